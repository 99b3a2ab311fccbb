// Primal kernels of the reflection functions: field accumulation along saturated chains,
// F-weight accumulation along exact chains with adjacent residuals (both from the item routines
// of reflection_items.h, a thread's pair on the GPU and packets of pairs on the CPU), and exact
// paths to targets.

#include "reflection/reflection_accumulate.h"

#include <stdexcept>

#include "core/launch.h"
#include "reflection/receiver_sums.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_items.h"
#include "reflection/reflection_planes.h"

namespace tarnel::channel::native_ext {
namespace {

__global__ void reflection_accumulate_forward_kernel(kernel_record<ReflectionKernelInput> in,
                                                     kernel_record<ReflectionKernelOutput> out,
                                                     kernel_record<ChainIndexBounds> bounds) {
  reflection_forward_items(in, out, bounds, thread_item());
}

__global__ void reflection_accumulate_f_weight_forward_kernel(
    kernel_record<FWeightKernelInput> in, kernel_record<ReflectionKernelOutput> out,
    kernel_record<ChainIndexBounds> bounds) {
  f_weight_forward_items(in, out, bounds, thread_item());
}

__global__ void reflection_epc_targets_forward_kernel(
    kernel_record<EpcTargetsInput<ReadAddresses>> in,
    kernel_record<EpcTargetsOutput<WriteAddresses>> out, kernel_record<ChainIndexBounds> bounds) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= in.n_pairs) return;
  const int64_t c = __ldg(in.chain_index + i);
  const int depth = in.chain_depth;
  if (!chain_levels_in_bounds(bounds, c, in.level_stride, depth)) return;  // stays invalid
  const Vec3 image = load_vec3<float>(in.chain.image_x, in.chain.image_y, in.chain.image_z, c, true);
  const Vec3 target =
      load_vec3<float>(in.target.target_x, in.target.target_y, in.target.target_z, i, true);
  const IndexedPlanes<float> planes{in.chain, in.plane, nullptr, c, in.level_stride, true};
  NoTangents none;
  EpcPathResult path;
  trace_reflection_chain<TraceMode::kExact>(image, target, depth, planes, path, none);
  const CVec3 jones = jones_chain(path, depth, planes, {in.tx_pol_x, in.tx_pol_y, in.tx_pol_z},
                                  in.omega, none);
  for (int l = 0; l < depth; ++l) {
    const int64_t q = static_cast<int64_t>(l) * in.n_pairs + i;
    out.hit_x[q] = path.hit[l].x;
    out.hit_y[q] = path.hit[l].y;
    out.hit_z[q] = path.hit[l].z;
  }
  out.valid[i] = path.valid ? 1 : 0;
  out.source_x[i] = path.source.x;
  out.source_y[i] = path.source.y;
  out.source_z[i] = path.source.z;
  out.jones_re_x[i] = jones.x.re;
  out.jones_im_x[i] = jones.x.im;
  out.jones_re_y[i] = jones.y.re;
  out.jones_im_y[i] = jones.y.im;
  out.jones_re_z[i] = jones.z.re;
  out.jones_im_z[i] = jones.z.im;
}

}  // namespace

void require_chain_depth(int chain_depth) {
  if (chain_depth > REFL_MAX_CHAIN_DEPTH)
    throw std::runtime_error("chain_depth exceeds REFL_MAX_CHAIN_DEPTH");
}

void launch_reflection_accumulate_forward(const ReflectionKernelInput &in,
                                          const ReflectionKernelOutput &out,
                                          const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1) return;
  require_chain_depth(in.chain_depth);
  launch_receiver_sums<reflection_accumulate_forward_kernel>(
      "reflection_accumulate_forward_kernel launch", in.n_pairs, chain_pair_work(in.chain_depth),
      out, bounds,
      [](const auto &items, const auto &input, const auto &output, const auto &index_bounds) {
        reflection_forward_items(input, output, index_bounds, items);
      },
      in);
}

void launch_reflection_accumulate_f_weight_forward(const FWeightKernelInput &in,
                                                   const ReflectionKernelOutput &out,
                                                   const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1) return;
  require_chain_depth(in.chain_depth);
  launch_receiver_sums<reflection_accumulate_f_weight_forward_kernel>(
      "reflection_accumulate_f_weight_forward_kernel launch", in.n_pairs,
      chain_pair_work(in.chain_depth, 1 + in.chain_depth), out, bounds,
      [](const auto &items, const auto &input, const auto &output, const auto &index_bounds) {
        f_weight_forward_items(input, output, index_bounds, items);
      },
      in);
}

void launch_reflection_epc_targets_forward(const EpcTargetsInput<ReadAddresses> &in,
                                           const EpcTargetsOutput<WriteAddresses> &out,
                                           const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1) return;
  require_chain_depth(in.chain_depth);
  MORVANE_LAUNCH_1D_WORK(reflection_epc_targets_forward_kernel, in.n_pairs,
                         chain_pair_work(in.chain_depth), in, out, bounds);
}

}  // namespace tarnel::channel::native_ext
