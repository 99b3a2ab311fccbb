#pragma once
// Propagation phase k L reduced modulo 2 pi in double precision.

#include <cmath>

#include "core/device.h"
#include "core/math/constants.h"

namespace tarnel::channel::native_ext {

// The product of two floats is exact in double precision and fmod is exact, so the only
// rounding is the final narrowing: long paths keep their phase. The result has the sign of
// k L and magnitude below 2 pi; an infinite or NaN product gives NaN.
__host__ __device__ inline float wrap_phase_2pi(float k, float length) {
  const double phase = static_cast<double>(k) * static_cast<double>(length);
  return static_cast<float>(fmod(phase, kTwoPiDouble));
}

}  // namespace tarnel::channel::native_ext
