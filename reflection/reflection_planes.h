#pragma once
// Where the reflection kernels read a chain: its planes at j(l) = l * level_stride + chain
// (64-bit), the swap of one level onto the adjacent face, and the bounds test of a pair.

#include <cstdint>

#include "core/device.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// The planes of one chain in the per-level arrays; tangents only where `tangents` is set.
struct IndexedPlanes {
  const ChainGeometry<ReadAddresses> &geometry;
  const PlaneMaterial<ReadAddresses> &materials;
  const ChainGeometry<ReadAddresses> *tangents;
  int64_t chain, stride;

  __device__ int64_t entry(int l) const { return static_cast<int64_t>(l) * stride + chain; }

  __device__ static ChainPlane plane_of(const ChainGeometry<ReadAddresses> &g, int64_t j) {
    return {load_vec3(g.plane_point_x, g.plane_point_y, g.plane_point_z, j),
            load_vec3(g.plane_normal_x, g.plane_normal_y, g.plane_normal_z, j)};
  }
  __device__ ChainPlane plane(int l) const { return plane_of(geometry, entry(l)); }
  __device__ ChainPlane plane_tangent(int l) const { return plane_of(*tangents, entry(l)); }
  __device__ FaceMaterialValue material(int l) const {
    const int64_t j = entry(l);
    return {__ldg(materials.plane_eta_r + j), __ldg(materials.plane_mu_r + j),
            __ldg(materials.plane_sigma + j), __ldg(materials.plane_gain + j)};
  }
};

// A chain with one level reflected by another face instead.
template <typename Base> struct SwappedLevelPlanes {
  const Base &base;
  int level;
  ChainPlane swapped, swapped_tangent;
  FaceMaterialValue swapped_material;

  __device__ ChainPlane plane(int l) const { return l == level ? swapped : base.plane(l); }
  __device__ ChainPlane plane_tangent(int l) const {
    return l == level ? swapped_tangent : base.plane_tangent(l);
  }
  __device__ FaceMaterialValue material(int l) const {
    return l == level ? swapped_material : base.material(l);
  }
};

// Every level's plane entry of chain c lies inside the per-level arrays (j is linear in l,
// so the first and the last level decide).
__device__ inline bool chain_levels_in_bounds(const ChainIndexBounds &bounds, int64_t c,
                                                       int64_t stride, int depth) {
  if (c < 0 || c >= bounds.chains) return false;
  if (depth < 1) return true;
  const int64_t last = static_cast<int64_t>(depth - 1) * stride + c;
  return c < bounds.plane_entries && last >= 0 && last < bounds.plane_entries;
}

// The pair of this thread in an accumulation: inactive past n_pairs, when `valid` is 0 or
// when an index falls outside its arrays.
struct PairIndices {
  bool active;
  int i;
  int64_t chain, receiver;
};

template <typename Input>
__device__ inline PairIndices thread_pair(const Input &in, const ChainIndexBounds &bounds) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= in.n_pairs || __ldg(in.valid + i) == 0) return {false, i, 0, 0};
  const int64_t c = __ldg(in.chain_index + i);
  const int64_t r = __ldg(in.receiver_index + i);
  const bool active = r >= 0 && r < bounds.receivers &&
                      chain_levels_in_bounds(bounds, c, in.level_stride, in.chain_depth);
  return {active, i, c, r};
}

__device__ inline Vec3 image_of(const ChainGeometry<ReadAddresses> &g, int64_t c) {
  return load_vec3(g.image_x, g.image_y, g.image_z, c);
}

__device__ inline Vec3 receiver_of(const ReceiverPoints<ReadAddresses> &p, int64_t r) {
  return load_vec3(p.receiver_x, p.receiver_y, p.receiver_z, r);
}

}  // namespace tarnel::channel::native_ext
