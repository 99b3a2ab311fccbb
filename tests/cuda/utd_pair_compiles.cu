// Compiled by nvcc in the CUDA build only: the edge-diffraction pair routines called from
// kernels shaped like the edge-diffraction kernels (slot tables, per-thread records), so that
// they compile for the GPU before and beside the kernels that use them.

#include "core/device.h"
#include "diffraction/material_params.h"
#include "diffraction/pair_field.h"
#include "diffraction/pair_inputs.h"
#include "diffraction/pair_tangent.h"

namespace tarnel::channel::native_ext {

__global__ void utd_pair_compiles_kernel(const float *const *state_slots,
                                         const float *const *tangent_slots, const float *x,
                                         const float *y, const float *z, float *out, int n,
                                         float k, MaterialParams material) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const PairInputs inputs = load_pair_inputs(state_slots, i);
  const float3a receiver = load_point(x, y, z, i);
  const PairOutputs primal = compute_pair_outputs_for_vjp(inputs, receiver, k, material, false);
  const PairOutputs field = evaluate_utd_pair<PairResults::kVectorOnly>(inputs, receiver, k, material);
  const PairInputsGrad grad = load_pair_inputs_grad(tangent_slots, i);
  const float3a receiver_tangent{1.0f, 0.0f, 0.0f};
  const PairOutputs pair = pair_outputs_jvp_finite_difference(inputs, grad, receiver,
                                                              receiver_tangent, k, material, false);
  const PairOutputs tiled =
      pair_vector_jvp_finite_difference(inputs, grad, receiver, receiver_tangent, k, material);
  const PairOutputs partial = pair_outputs_partial(inputs, i % kUtdInputCount, receiver, k, material);
  const PairOutputs vector_partial =
      pair_vector_partial(inputs, kUtdReceiverInput, receiver, k, material);
  for (int j = 0; j < kPairOutputCount; ++j)
    out[i * kPairOutputCount + j] = primal.value[j] + field.value[j] + pair.value[j] +
                                    tiled.value[j] + partial.value[j] + vector_partial.value[j];
}

}  // namespace tarnel::channel::native_ext
