#pragma once
// Where the reflection kernels read a chain: its planes at j(l) = l * level_stride + chain
// (64-bit), the swap of one level onto the adjacent face, and the bounds test of a pair. Over
// a value type (core/math/lanes.h): a lane's reads happen only where it is active.

#include <cstdint>

#include "core/device.h"
#include "core/math/lanes.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// The planes of one chain per lane in the per-level arrays, read in the lanes of `active`;
// their tangents, where traced, from a tangent source (reflection_tangent_sources.h).
template <typename F, typename Tangents = NoTangents> struct IndexedPlanes {
  const ChainGeometry<ReadAddresses> &geometry;
  const PlaneMaterial<ReadAddresses> &materials;
  const Tangents *tangents;
  lane_index_t<F> chain;
  int64_t stride;
  lane_mask_t<F> active;

  __device__ lane_index_t<F> entry(int l) const { return strided_entry(l, stride, chain); }

  __device__ ChainPlaneT<F> plane(int l) const {
    const lane_index_t<F> j = entry(l);
    const ChainGeometry<ReadAddresses> &g = geometry;
    return {load_vec3<F>(g.plane_point_x, g.plane_point_y, g.plane_point_z, j, active),
            load_vec3<F>(g.plane_normal_x, g.plane_normal_y, g.plane_normal_z, j, active)};
  }
  __device__ ChainPlaneT<F> plane_tangent(int l) const { return tangents->plane(l, entry(l), active); }
  __device__ FaceMaterialValueT<F> material(int l) const {
    const lane_index_t<F> j = entry(l);
    return {load_lanes(materials.plane_eta_r, j, active), load_lanes(materials.plane_mu_r, j, active),
            load_lanes(materials.plane_sigma, j, active), load_lanes(materials.plane_gain, j, active)};
  }
};

// A chain with one level reflected by another face instead.
template <typename F, typename Base> struct SwappedLevelPlanes {
  const Base &base;
  int level;
  ChainPlaneT<F> swapped, swapped_tangent;
  FaceMaterialValueT<F> swapped_material;

  __device__ ChainPlaneT<F> plane(int l) const { return l == level ? swapped : base.plane(l); }
  __device__ ChainPlaneT<F> plane_tangent(int l) const {
    return l == level ? swapped_tangent : base.plane_tangent(l);
  }
  __device__ FaceMaterialValueT<F> material(int l) const {
    return l == level ? swapped_material : base.material(l);
  }
};

// Every level's plane entry of chain c lies inside the per-level arrays (j is linear in l,
// so the first and the last level decide).
template <typename W>
__device__ inline auto chain_levels_in_bounds(const ChainIndexBounds &bounds, const W &c,
                                              int64_t stride, int depth) {
  const auto chain_ok = (c >= 0) & (c < bounds.chains);
  if (depth < 1) return chain_ok;
  const W last = c + static_cast<int64_t>(depth - 1) * stride;
  return chain_ok & (c < bounds.plane_entries) & (last >= 0) & (last < bounds.plane_entries);
}

// The pairs of a call in an accumulation: inactive past n_pairs, when `valid` is 0 or when an
// index falls outside its arrays.
template <typename F> struct PairLanes {
  lane_mask_t<F> active;
  lane_int_t<F> i;
  lane_index_t<F> chain, receiver;
};

template <typename F, typename Input>
__device__ inline PairLanes<F> pair_lanes(const Input &in, const ChainIndexBounds &bounds,
                                          const ItemLanes<F> &items) {
  PairLanes<F> pair{};
  pair.active = items.in_range & as_float_mask(items.index < in.n_pairs);
  pair.i = items.index;
  if (!any_lane(pair.active)) return pair;
  const lane_mask_t<F> in_range = pair.active;
  pair.active = pair.active & as_float_mask(load_item_lanes(in.valid, items, in_range) != 0);
  if (!any_lane(pair.active)) return pair;
  const lane_wide_t<F> c = to_wide(load_item_lanes(in.chain_index, items, in_range));
  const lane_wide_t<F> r = to_wide(load_item_lanes(in.receiver_index, items, in_range));
  pair.active = pair.active &
                as_float_mask((r >= 0) & (r < bounds.receivers) &
                              chain_levels_in_bounds(bounds, c, in.level_stride, in.chain_depth));
  pair.chain = to_index(c);
  pair.receiver = to_index(r);
  return pair;
}

template <typename F>
__device__ inline Vec3T<F> image_of(const ChainGeometry<ReadAddresses> &g, const PairLanes<F> &pair) {
  return load_vec3<F>(g.image_x, g.image_y, g.image_z, pair.chain, pair.active);
}

template <typename F>
__device__ inline Vec3T<F> receiver_of(const ReceiverPoints<ReadAddresses> &p, const PairLanes<F> &pair) {
  return load_vec3<F>(p.receiver_x, p.receiver_y, p.receiver_z, pair.receiver, pair.active);
}

}  // namespace tarnel::channel::native_ext
