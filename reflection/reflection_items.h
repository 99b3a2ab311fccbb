#pragma once
// The primal item routines of the reflection accumulations over a value type (core/math/
// lanes.h): the pairs of one call (a GPU thread's, or a CPU packet's lanes) traced, their
// fields formed and added into the outputs at their receivers. The kernels and the CPU's
// packet loops call them alike.

#include "core/device.h"
#include "core/math/lanes.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_f_weight.h"
#include "reflection/reflection_planes.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// Saturated chains: every active pair adds its field.
template <typename F>
__device__ inline void reflection_forward_items(const ReflectionOpInput<ReadAddresses> &in,
                                                const ReflectionOpOutput<WriteAddresses> &out,
                                                const ChainIndexBounds &bounds,
                                                const ItemLanes<F> &items) {
  const PairLanes<F> pair = pair_lanes(in, bounds, items);
  if (!any_lane(pair.active)) return;
  const Vec3T<F> image = image_of(in.arrays.chain, pair);
  const Vec3T<F> receiver = receiver_of(in.arrays.receiver, pair);
  const IndexedPlanes<F> planes{in.arrays.chain, in.arrays.plane, nullptr, pair.chain,
                                in.level_stride, pair.active};
  NoTangents none;
  EpcPathResultT<F> path;
  trace_reflection_chain<TraceMode::kSaturated>(image, receiver, in.chain_depth, planes, path, none);
  const CVec3T<F> jones =
      jones_chain(path, in.chain_depth, planes, {in.tx_pol_x, in.tx_pol_y, in.tx_pol_z}, in.omega, none);
  atomic_add_field(out, pair.active, pair.receiver, chain_field(jones, receiver, image, in.k));
}

// Exact chains weighted per level, with adjacent residuals.
template <typename F>
__device__ inline void f_weight_forward_items(const FWeightReflectionOpInput<ReadAddresses> &in,
                                              const ReflectionOpOutput<WriteAddresses> &out,
                                              const ChainIndexBounds &bounds,
                                              const ItemLanes<F> &items) {
  const PairLanes<F> pair = pair_lanes(in, bounds, items);
  if (!any_lane(pair.active)) return;
  lane_mask_t<F> adds = pair.active;
  const CVec3T<F> field = f_weight_field(in, pair, adds);
  atomic_add_field(out, adds, pair.receiver, field);
}

}  // namespace tarnel::channel::native_ext
