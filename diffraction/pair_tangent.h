#pragma once
// Derivatives of the pair evaluation by one central difference along a direction of its
// inputs, step h = 0.001 and scale 499.99997 (1 / (2h) for the single-precision h, rounded to
// single precision). Slots without a tangent position (13, 14, 83-85) keep their values at
// both points.
//
// Forward mode steps along the input tangents; reverse mode along one input at a time, a unit
// tangent on a slot or a receiver coordinate, and takes the dot product of that partial
// derivative with the output gradients: the transpose of the same difference, with the same
// stepped points, the same phase derivative and the same step.
//
// The difference is taken so that it does not depend on where the scene lies:
// - the stepped points (edge origin, source, receiver) are exact, v +- h t in double
//   precision, and reach the evaluation as offsets from the unstepped edge origin, which both
//   evaluations share (PairFrame); every other slot is stepped in single precision;
// - each evaluation's results carry the phase e^(-j k L+-) of their own phase length. Both are
//   turned back to the mean length, by e^(+j k (L+- - Lbar)), the central difference is taken
//   of what is left, which varies slowly, and the phase's own derivative is added exactly:
//   -j k (L+ - L-) / (2h) times the mean of the turned results. A plain difference of the
//   phases would give sin(k h L') / h in place of k L', and would divide the rounding of a
//   point far from the origin by 2h.
// Where either evaluation contributes nothing (it stopped early), the plain difference
// (f+ - f-) * 499.99997 stands.
//
// The pair tangent kernel calls
//   const PairOutputs d = pair_outputs_jvp_finite_difference(
//       load_pair_inputs(state_slots, s), load_pair_inputs_grad(tangent_slots, s),
//       receiver, receiver_tangent, k, material, false);
// and adds all eight values; the tiled tangent kernel calls pair_vector_jvp_finite_difference
// with the same arguments (no flag) and adds the six field values. The reverse kernels call
// pair_outputs_partial and pair_vector_partial with an input ordinal (utd_state_slots.h) in
// place of the tangents.

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/path_length.h"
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

// The directions a difference steps along: at(position) is the tangent at a position of
// PairInputsGrad, receiver() the receiver's tangent.
//
// Forward mode: the inputs' tangents.
struct InputTangents {
  const PairInputsGrad &tangents;
  float3a receiver_tangent;
  __host__ __device__ float at(int position) const { return tangents.tangent[position]; }
  __host__ __device__ Vec3 receiver() const {
    return {receiver_tangent.x, receiver_tangent.y, receiver_tangent.z};
  }
};

// Reverse mode: the unit tangent of one input (an ordinal of utd_state_slots.h, one that
// utd_input_is_stepped accepts), 0 along every other. Stepped by it, each slot and point gets
// the values a forward-mode tangent of 1 on that input gives it, bit for bit.
struct UnitTangent {
  __host__ __device__ explicit UnitTangent(int input)
      : position(input < kUtdReceiverInput && utd_slot_has_tangent_position(input)
                     ? utd_tangent_position(input)
                     : -1),
        coordinate(input - kUtdReceiverInput) {}
  __host__ __device__ float at(int p) const { return p == position ? 1.0f : 0.0f; }
  __host__ __device__ Vec3 receiver() const {
    return {coordinate == 0 ? 1.0f : 0.0f, coordinate == 1 ? 1.0f : 0.0f,
            coordinate == 2 ? 1.0f : 0.0f};
  }
  int position;    // of the slot's tangent, or -1
  int coordinate;  // of the receiver: 0, 1, 2 (negative for a slot)
};

// The slots of one stepped point, in single precision (sign +1 or -1). The position slots are
// stepped too but not read: the evaluation takes its points from the frame.
template <TangentStep Step, typename Tangents>
__host__ __device__ inline void step_slots(PairInputs &stepped, const PairInputs &inputs,
                                           const Tangents &tangents, int sign) {
  for (int position = 0; position < kUtdTangentCount; ++position) {
    // Slots 13 and 14 have no tangent position: positions 13-80 are slots 15-82.
    const int slot = position < utd_slot::interval_start ? position : position + 2;
    const float tangent = tangents.at(position);
    const float product = mul_rn(tangent, kUtdTangentStep);
    if (sign < 0)
      stepped.value[slot] = sub_rn(inputs.value[slot], product);
    else
      stepped.value[slot] = Step == TangentStep::kFusedPlus
                                ? fma_rn(tangent, kUtdTangentStep, inputs.value[slot])
                                : add_rn(inputs.value[slot], product);
  }
}

template <typename Tangents>
__host__ __device__ inline Vec3 tangent_vec3(const Tangents &tangents, int slot) {
  const int first = utd_tangent_position(slot);
  return {tangents.at(first), tangents.at(first + 1), tangents.at(first + 2)};
}

// The points of one stepped evaluation, v + step t exactly, relative to the unstepped edge
// origin; step is +h or -h.
template <typename Tangents>
__host__ __device__ inline PairFrame stepped_frame(const PairInputs &inputs,
                                                   const Tangents &tangents, float3a receiver,
                                                   double step) {
  const PairFrame frame = pair_frame(inputs, receiver);
  return {vec3d_add_scaled(frame.origin, tangent_vec3(tangents, utd_slot::edge_origin_x), step),
          vec3d_add_scaled(frame.source, tangent_vec3(tangents, utd_slot::source_x), step),
          vec3d_add_scaled(frame.receiver, tangents.receiver(), step)};
}

// (f+ - f-) * 499.99997: the scalar pair component-wise, each field component as the complex
// product (d_re + j d_im)(s + 0j), so that an infinite part turns the other into NaN as a
// complex multiplication would.
template <PairResults Results>
__host__ __device__ inline PairOutputs plain_difference(const PairOutputs &f_plus,
                                                        const PairOutputs &f_minus) {
  PairOutputs d{};
  if constexpr (Results == PairResults::kScalarAndVector) {
    for (int i = kPairScalarRe; i <= kPairScalarIm; ++i)
      d.value[i] = mul_rn(sub_rn(f_plus.value[i], f_minus.value[i]), kUtdTangentScale);
  }
  for (int i = kPairFieldXRe; i < kPairOutputCount; i += 2) {
    const float re = sub_rn(f_plus.value[i], f_minus.value[i]);
    const float im = sub_rn(f_plus.value[i + 1], f_minus.value[i + 1]);
    d.value[i] = sub_rn(mul_rn(re, kUtdTangentScale), mul_rn(im, 0.0f));
    d.value[i + 1] = add_rn(mul_rn(re, 0.0f), mul_rn(im, kUtdTangentScale));
  }
  return d;
}

// e^(j x), as a call of its own: the full-range reduction of its sine and cosine would
// otherwise need registers where the two evaluations' results hold them.
MORVANE_NOINLINE __host__ __device__ inline Complex unit_turn(float x) {
  return {cosf(x), sinf(x)};
}

// The difference of two evaluations that both contribute, with their phases taken apart:
// g+- = f+- e^(+-j k dL / 2), dL = L+ - L- in double; d = (g+ - g-) s - j k dL s (g+ + g-) / 2.
template <PairResults Results>
__host__ __device__ inline PairOutputs phase_split_difference(const PairEvaluation &plus,
                                                              const PairEvaluation &minus,
                                                              float k) {
  const double length_difference = plus.phase_length - minus.phase_length;
  const float half_turn = static_cast<float>(static_cast<double>(k) * length_difference * 0.5);
  const float phase_rate = static_cast<float>(static_cast<double>(k) * length_difference *
                                              static_cast<double>(kUtdTangentScale));
  const Complex turn_plus = unit_turn(half_turn);
  const Complex turn_minus{turn_plus.re, -turn_plus.im};
  PairOutputs d{};
  const int first = Results == PairResults::kScalarAndVector ? kPairScalarRe : kPairFieldXRe;
  for (int i = first; i < kPairOutputCount; i += 2) {
    const Complex g_plus =
        complex_mul({plus.outputs.value[i], plus.outputs.value[i + 1]}, turn_plus);
    const Complex g_minus =
        complex_mul({minus.outputs.value[i], minus.outputs.value[i + 1]}, turn_minus);
    const Complex mean{(g_plus.re + g_minus.re) * 0.5f, (g_plus.im + g_minus.im) * 0.5f};
    d.value[i] = (g_plus.re - g_minus.re) * kUtdTangentScale + phase_rate * mean.im;
    d.value[i + 1] = (g_plus.im - g_minus.im) * kUtdTangentScale - phase_rate * mean.re;
  }
  return d;
}

// Inlined into each tangent routine: its records then stay in registers rather than being
// copied to the stack for a call.
template <TangentStep Step, PairResults Results, typename Tangents>
__host__ __device__ __forceinline__ PairOutputs central_difference(const PairInputs &inputs,
                                                                   const Tangents &tangents,
                                                                   float3a receiver, float k,
                                                                   const MaterialParams &material) {
  const double h = static_cast<double>(kUtdTangentStep);
  PairInputs plus_inputs = inputs;
  PairInputs minus_inputs = inputs;
  step_slots<Step>(plus_inputs, inputs, tangents, +1);
  step_slots<Step>(minus_inputs, inputs, tangents, -1);
  const PairEvaluation plus = evaluate_utd_pair<Results>(
      plus_inputs, stepped_frame(inputs, tangents, receiver, h), k, material);
  const PairEvaluation minus = evaluate_utd_pair<Results>(
      minus_inputs, stepped_frame(inputs, tangents, receiver, -h), k, material);
  if (!plus.contributes || !minus.contributes)
    return plain_difference<Results>(plus.outputs, minus.outputs);
  return phase_split_difference<Results>(plus, minus, k);
}

}  // namespace detail

// All eight tangents. The plus point steps each slot as one fused multiply-add,
// value + tangent * h; the minus point subtracts the rounded product; the points are stepped
// exactly. `flag` is not used.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_outputs_jvp_finite_difference(
    PairInputs inputs, PairInputsGrad tangents, float3a receiver, float3a receiver_tangent,
    float k, MaterialParams material, bool flag) {
  (void)flag;
  return detail::central_difference<detail::TangentStep::kFusedPlus,
                                    PairResults::kScalarAndVector>(
      inputs, detail::InputTangents{tangents, receiver_tangent}, receiver, k, material);
}

// The six field tangents (the scalar positions stay 0), each slot stepped by its rounded
// product tangent * h on both sides, the points exactly: the form of the tiled tangent kernel.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_vector_jvp_finite_difference(
    PairInputs inputs, PairInputsGrad tangents, float3a receiver, float3a receiver_tangent,
    float k, MaterialParams material) {
  return detail::central_difference<detail::TangentStep::kRoundedProduct, PairResults::kVectorOnly>(
      inputs, detail::InputTangents{tangents, receiver_tangent}, receiver, k, material);
}

// The partial derivatives of all eight results along input `input` (a slot or a receiver
// coordinate that utd_input_is_stepped accepts): the difference of
// pair_outputs_jvp_finite_difference with a tangent of 1 on that input and 0 elsewhere.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_outputs_partial(
    const PairInputs &inputs, int input, float3a receiver, float k,
    const MaterialParams &material) {
  return detail::central_difference<detail::TangentStep::kFusedPlus,
                                    PairResults::kScalarAndVector>(
      inputs, detail::UnitTangent{input}, receiver, k, material);
}

// The partial derivatives of the six field results along input `input` (the scalar positions
// stay 0): the difference of pair_vector_jvp_finite_difference along that input.
MORVANE_NOINLINE __host__ __device__ inline PairOutputs pair_vector_partial(
    const PairInputs &inputs, int input, float3a receiver, float k,
    const MaterialParams &material) {
  return detail::central_difference<detail::TangentStep::kRoundedProduct, PairResults::kVectorOnly>(
      inputs, detail::UnitTangent{input}, receiver, k, material);
}

}  // namespace tarnel::channel::native_ext
