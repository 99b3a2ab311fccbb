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
#include "core/math/rounded.h"
#include "diffraction/material_params.h"
#include "diffraction/pair_field.h"
#include "diffraction/pair_inputs.h"

namespace tarnel::channel::native_ext {

// 0.001 in single precision (0.0010000000475) and 1 / (2h) rounded (bit pattern 0x43F9FFFF).
inline constexpr float kUtdTangentStep = 0.001f;
inline constexpr float kUtdTangentScale = 499.99997f;

namespace detail {

enum class TangentStep {
  kFusedPlus,       // plus point value + tangent * h fused; minus point value - (tangent * h)
  kRoundedProduct,  // value +- (tangent * h) on both sides
};

template <TangentStep Step, PairResults Results>
__host__ __device__ inline PairOutputs central_difference(const PairInputs &inputs,
                                                          const PairInputsGrad &tangents,
                                                          float3a receiver,
                                                          float3a receiver_tangent, float k,
                                                          const MaterialParams &material) {
  PairInputs plus = inputs;
  PairInputs minus = inputs;
  for (int position = 0; position < kUtdTangentCount; ++position) {
    // Slots 13 and 14 have no tangent position: positions 13-80 are slots 15-82.
    const int slot = position < utd_slot::interval_start ? position : position + 2;
    const float tangent = tangents.tangent[position];
    const float product = mul_rn(tangent, kUtdTangentStep);
    plus.value[slot] = Step == TangentStep::kFusedPlus
                           ? fma_rn(tangent, kUtdTangentStep, inputs.value[slot])
                           : add_rn(inputs.value[slot], product);
    minus.value[slot] = sub_rn(inputs.value[slot], product);
  }
  const float3a step{mul_rn(receiver_tangent.x, kUtdTangentStep),
                     mul_rn(receiver_tangent.y, kUtdTangentStep),
                     mul_rn(receiver_tangent.z, kUtdTangentStep)};
  const float3a receiver_plus{add_rn(receiver.x, step.x), add_rn(receiver.y, step.y),
                              add_rn(receiver.z, step.z)};
  const float3a receiver_minus{sub_rn(receiver.x, step.x), sub_rn(receiver.y, step.y),
                               sub_rn(receiver.z, step.z)};
  const PairOutputs f_plus = evaluate_utd_pair<Results>(plus, receiver_plus, k, material);
  const PairOutputs f_minus = evaluate_utd_pair<Results>(minus, receiver_minus, k, material);

  PairOutputs d{};
  if constexpr (Results == PairResults::kScalarAndVector) {
    for (int i = kPairScalarRe; i <= kPairScalarIm; ++i)
      d.value[i] = mul_rn(sub_rn(f_plus.value[i], f_minus.value[i]), kUtdTangentScale);
  }
  // Each field component as the complex product (d_re + j d_im)(s + 0j): an infinite part
  // turns the other into NaN as a complex multiplication would.
  for (int i = kPairFieldXRe; i < kPairOutputCount; i += 2) {
    const float re = sub_rn(f_plus.value[i], f_minus.value[i]);
    const float im = sub_rn(f_plus.value[i + 1], f_minus.value[i + 1]);
    d.value[i] = sub_rn(mul_rn(re, kUtdTangentScale), mul_rn(im, 0.0f));
    d.value[i + 1] = add_rn(mul_rn(re, 0.0f), mul_rn(im, kUtdTangentScale));
  }
  return d;
}

}  // namespace detail

// All eight tangents. The plus point steps each slot as one fused multiply-add,
// value + tangent * h; the minus point subtracts the rounded product; the receiver takes the
// rounded product on both sides. `flag` is not used.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_outputs_jvp_finite_difference(
    PairInputs inputs, PairInputsGrad tangents, float3a receiver, float3a receiver_tangent,
    float k, MaterialParams material, bool flag) {
  (void)flag;
  return detail::central_difference<detail::TangentStep::kFusedPlus,
                                    PairResults::kScalarAndVector>(
      inputs, tangents, receiver, receiver_tangent, k, material);
}

// The six field tangents (the scalar positions stay 0), each input stepped by its rounded
// product tangent * h on both sides: the form of the tiled tangent kernel.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_vector_jvp_finite_difference(
    PairInputs inputs, PairInputsGrad tangents, float3a receiver, float3a receiver_tangent,
    float k, MaterialParams material) {
  return detail::central_difference<detail::TangentStep::kRoundedProduct, PairResults::kVectorOnly>(
      inputs, tangents, receiver, receiver_tangent, k, material);
}

}  // namespace tarnel::channel::native_ext
