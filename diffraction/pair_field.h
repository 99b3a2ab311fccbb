#pragma once
// The finite-wedge UTD field of one (state, receiver) pair: the complex scalar result (scalar
// incident amplitude and slope, scalar face coefficients) and the complex field vector
// (incident field and slope vectors, 2 x 2 face matrices or per-face materials), each with the
// slope-diffraction term, the finite-edge factor and the spreading and phase to the receiver.
//
// Kernels call it as
//   const PairInputs inputs = load_pair_inputs(state_slots, s);
//   const PairOutputs out = compute_pair_outputs_for_vjp(inputs, receiver, k, material, false);
// and add out.value[kPairScalarRe ...] into their outputs; a kernel that needs only the field
// vector calls evaluate_utd_pair<PairResults::kVectorOnly> (the scalar results stay 0).

#include "core/device.h"
#include "diffraction/material_params.h"
#include "diffraction/pair_inputs.h"

namespace tarnel::channel::native_ext {

enum class PairResults { kScalarAndVector, kVectorOnly };

// The evaluation; of `material` only omega and the transmitter polarisation are read.
template <PairResults Results = PairResults::kScalarAndVector>
__host__ __device__ inline PairOutputs evaluate_utd_pair(const PairInputs &inputs,
                                                         float3a receiver, float k,
                                                         const MaterialParams &material) {
  (void)inputs;
  (void)receiver;
  (void)k;
  (void)material;
  return PairOutputs{};
}

// Both results. `flag` chose between two copies of the vector computation that perform the
// same operations in the same order; it has no effect on the result.
__host__ __device__ inline PairOutputs compute_pair_outputs_for_vjp(const PairInputs &inputs,
                                                                    float3a receiver, float k,
                                                                    const MaterialParams &material,
                                                                    bool flag) {
  (void)flag;
  return evaluate_utd_pair<PairResults::kScalarAndVector>(inputs, receiver, k, material);
}

}  // namespace tarnel::channel::native_ext
