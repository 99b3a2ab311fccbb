// Tangent kernels of the reflection operations and their transposes, the reverse kernels, from
// the item routines of reflection_tangent.h and reflection_gradient.h: a thread's pair on the
// GPU, packets of pairs on the CPU.

#include "reflection/reflection_jvp.h"

#include "core/launch.h"
#include "reflection/input_gradient_sums.h"
#include "reflection/receiver_sums.h"
#include "reflection/reflection_gradient.h"
#include "reflection/reflection_tangent.h"

namespace tarnel::channel::native_ext {
namespace {

__global__ void reflection_jvp_kernel(kernel_record<ReflectionKernelInput> in,
                                      kernel_record<ReflectionKernelInput> tangents,
                                      kernel_record<ReflectionKernelOutput> out,
                                      kernel_record<ChainIndexBounds> bounds) {
  reflection_tangent_items(in, tangents, out, bounds, thread_item());
}

__global__ void reflection_f_weight_jvp_kernel(kernel_record<FWeightKernelInput> in,
                                               kernel_record<FWeightKernelInput> tangents,
                                               kernel_record<ReflectionKernelOutput> out,
                                               kernel_record<ChainIndexBounds> bounds) {
  f_weight_tangent_items(in, tangents, out, bounds, thread_item());
}

__global__ void reflection_vjp_kernel(kernel_record<ReflectionKernelInput> in,
                                      kernel_record<ReflectionOutputGradients> output_gradients,
                                      kernel_record<ReflectionGradients> gradients,
                                      kernel_record<ReflectionNeededInputs> needed,
                                      kernel_record<ChainIndexBounds> bounds) {
  reflection_gradient_items(in, output_gradients, gradients, needed, bounds, thread_item());
}

__global__ void reflection_f_weight_vjp_kernel(kernel_record<FWeightKernelInput> in,
                                               kernel_record<ReflectionOutputGradients> output_gradients,
                                               kernel_record<FWeightGradients> gradients,
                                               kernel_record<FWeightNeededInputs> needed,
                                               kernel_record<ChainIndexBounds> bounds) {
  f_weight_gradient_items(in, output_gradients, gradients, needed, bounds, thread_item());
}

}  // namespace

void launch_reflection_jvp(const ReflectionKernelInput &in, const ReflectionKernelInput &tangents,
                           const ReflectionKernelOutput &out_tangents,
                           const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1) return;
  require_chain_depth(in.chain_depth);
  launch_receiver_sums<reflection_jvp_kernel>(
      "reflection_jvp_kernel launch", in.n_pairs, 2 * chain_pair_work(in.chain_depth), out_tangents,
      bounds,
      [](const auto &items, const auto &input, const auto &input_tangents, const auto &output,
         const auto &index_bounds) {
        reflection_tangent_items(input, input_tangents, output, index_bounds, items);
      },
      in, tangents);
}

void launch_reflection_f_weight_jvp(const FWeightKernelInput &in,
                                    const FWeightKernelInput &tangents,
                                    const ReflectionKernelOutput &out_tangents,
                                    const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1) return;
  require_chain_depth(in.chain_depth);
  launch_receiver_sums<reflection_f_weight_jvp_kernel>(
      "reflection_f_weight_jvp_kernel launch", in.n_pairs,
      2 * chain_pair_work(in.chain_depth, 1 + in.chain_depth), out_tangents, bounds,
      [](const auto &items, const auto &input, const auto &input_tangents, const auto &output,
         const auto &index_bounds) {
        f_weight_tangent_items(input, input_tangents, output, index_bounds, items);
      },
      in, tangents);
}

void launch_reflection_vjp(const ReflectionKernelInput &in,
                           const ReflectionOutputGradients &output_gradients,
                           const ReflectionGradients &gradients,
                           const ReflectionNeededInputs &needed, const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1 || needed.empty()) return;
  require_chain_depth(in.chain_depth);
  launch_input_gradient_sums<reflection_vjp_kernel>(
      "reflection_vjp_kernel launch", reflection_ordinals(), in, output_gradients, gradients, needed,
      bounds, 2 * chain_pair_work(in.chain_depth),
      [](const auto &items, const auto &input, const auto &g, const auto &buffers,
         const auto &inputs, const auto &index_bounds) {
        reflection_gradient_items(input, g, buffers, inputs, index_bounds, items);
      });
}

void launch_reflection_f_weight_vjp(const FWeightKernelInput &in,
                                    const ReflectionOutputGradients &output_gradients,
                                    const FWeightGradients &gradients,
                                    const FWeightNeededInputs &needed,
                                    const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1 || needed.empty()) return;
  require_chain_depth(in.chain_depth);
  launch_input_gradient_sums<reflection_f_weight_vjp_kernel>(
      "reflection_f_weight_vjp_kernel launch", f_weight_ordinals(), in, output_gradients, gradients,
      needed, bounds, 2 * chain_pair_work(in.chain_depth, 1 + in.chain_depth),
      [](const auto &items, const auto &input, const auto &g, const auto &buffers,
         const auto &inputs, const auto &index_bounds) {
        f_weight_gradient_items(input, g, buffers, inputs, index_bounds, items);
      });
}

}  // namespace tarnel::channel::native_ext
