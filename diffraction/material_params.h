#pragma once
// The material and transmitter record that every edge-diffraction call carries and every
// edge-diffraction kernel takes by value. The kernels read only `omega` (the conductivity term
// of the face materials) and the transmitter polarisation; the other five fields travel with
// the call unchanged.

#include <cstdint>

namespace tarnel::channel::native_ext {

struct MaterialParams {
  int32_t use_fresnel = 0;
  float eta_r = 0.0f;
  float mu_r = 0.0f;
  float sigma = 0.0f;
  float gain = 0.0f;
  float omega = 0.0f;
  float tx_pol_x = 0.0f;
  float tx_pol_y = 0.0f;
  float tx_pol_z = 0.0f;
};

static_assert(sizeof(MaterialParams) == 9 * 4, "nine 32-bit fields, no padding");

}  // namespace tarnel::channel::native_ext
