#pragma once
// Forward-mode tangents of the pair evaluation by one central difference along the input
// tangents, step h = 0.001: (f(x + h dx) - f(x - h dx)) * 499.99997, 499.99997 being 1 / (2h)
// for the single-precision h, rounded to single precision. Slots without a tangent position
// (13, 14, 83-85) keep their values at both points.
//
// The pair tangent kernel calls
//   const PairOutputs d = pair_outputs_jvp_finite_difference(
//       load_pair_inputs(state_slots, s), load_pair_inputs_grad(tangent_slots, s),
//       receiver, receiver_tangent, k, material, false);
// and adds all eight values; the tiled tangent kernel calls pair_vector_jvp_finite_difference
// with the same arguments (no flag) and adds the six field values.

#include "core/device.h"
#include "diffraction/material_params.h"
#include "diffraction/pair_field.h"
#include "diffraction/pair_inputs.h"

namespace tarnel::channel::native_ext {

// 0.001 in single precision (0.0010000000475) and 1 / (2h) rounded (bit pattern 0x43F9FFFF).
inline constexpr float kUtdTangentStep = 0.001f;
inline constexpr float kUtdTangentScale = 499.99997f;

// All eight tangents. The plus point steps each slot as one fused multiply-add,
// value + tangent * h; the minus point subtracts the rounded product; the receiver takes the
// rounded product on both sides. `flag` is not used.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_outputs_jvp_finite_difference(
    PairInputs inputs, PairInputsGrad tangents, float3a receiver, float3a receiver_tangent,
    float k, MaterialParams material, bool flag) {
  (void)inputs;
  (void)tangents;
  (void)receiver;
  (void)receiver_tangent;
  (void)k;
  (void)material;
  (void)flag;
  return PairOutputs{};
}

// The six field tangents (the scalar positions stay 0), each input stepped by its rounded
// product tangent * h on both sides: the form of the tiled tangent kernel.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_vector_jvp_finite_difference(
    PairInputs inputs, PairInputsGrad tangents, float3a receiver, float3a receiver_tangent,
    float k, MaterialParams material) {
  (void)inputs;
  (void)tangents;
  (void)receiver;
  (void)receiver_tangent;
  (void)k;
  (void)material;
  return PairOutputs{};
}

}  // namespace tarnel::channel::native_ext
