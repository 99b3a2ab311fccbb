#pragma once
// Where the reflection tangent routines take the tangents of a pair's inputs from. Forward
// mode reads them from the input tangent arrays at the entries the primal reads; reverse mode
// runs the same routines along one unit direction at a time: tangent 1 in one component of one
// input at the entry that one level of the pair reads, 0 everywhere else. The tangent
// arithmetic is linear in its input tangents, so the result along a unit direction is that
// column of the pair's Jacobian, exactly as forward mode forms it.
//
// A source gives, for the pairs of a call (core/math/lanes.h), the tangents of
//   image(pair), receiver(pair)        the chain's image and the receiver
//   plane(l, j, m)                     level l's plane point and normal, at plane entry j
// and for the F-weight operation, at per-level-per-pair entry q of level l,
//   edge_distance(l, q, m), edge_start(l, q, m), edge_end(l, q, m), adjacent(l, q, m).

#include <cstdint>

#include "core/device.h"
#include "core/math/lanes.h"
#include "core/math/vec3.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_planes.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// The input ordinals of an operation's derivative-tracking members, in member order
// (core/gradient_buffers.h), at the first component of each input; -1 for an input the
// operation does not have.
struct TangentOrdinals {
  int image, plane_point, plane_normal, edge_distance, edge_start, edge_end, adjacent_point,
      adjacent_normal, receiver;
};

__host__ __device__ constexpr TangentOrdinals reflection_ordinals() {
  return {0, 3, 6, -1, -1, -1, -1, -1, 9};
}
__host__ __device__ constexpr TangentOrdinals f_weight_ordinals() {
  return {0, 3, 6, 9, 10, 13, 16, 19, 22};
}

// Tangents read from the tangent arrays of an operation's input (ReflectionOpArrays or
// FWeightReflectionOpArrays; the per-level ones exist in the second only).
template <typename F, typename Arrays> struct ArrayTangents {
  const Arrays &arrays;

  __device__ Vec3T<F> image(const PairLanes<F> &pair) const { return image_of(arrays.chain, pair); }
  __device__ Vec3T<F> receiver(const PairLanes<F> &pair) const {
    return receiver_of(arrays.receiver, pair);
  }
  __device__ ChainPlaneT<F> plane(int, const lane_index_t<F> &j, const lane_mask_t<F> &m) const {
    const ChainGeometry<ReadAddresses> &g = arrays.chain;
    return {load_vec3<F>(g.plane_point_x, g.plane_point_y, g.plane_point_z, j, m),
            load_vec3<F>(g.plane_normal_x, g.plane_normal_y, g.plane_normal_z, j, m)};
  }
  __device__ F edge_distance(int, const lane_index_t<F> &q, const lane_mask_t<F> &m) const {
    return load_lanes(arrays.edge_distance, q, m);
  }
  __device__ Vec3T<F> edge_start(int, const lane_index_t<F> &q, const lane_mask_t<F> &m) const {
    const EdgeSegment<ReadAddresses> &e = arrays.edge;
    return load_vec3<F>(e.edge_start_x, e.edge_start_y, e.edge_start_z, q, m);
  }
  __device__ Vec3T<F> edge_end(int, const lane_index_t<F> &q, const lane_mask_t<F> &m) const {
    const EdgeSegment<ReadAddresses> &e = arrays.edge;
    return load_vec3<F>(e.edge_end_x, e.edge_end_y, e.edge_end_z, q, m);
  }
  __device__ ChainPlaneT<F> adjacent(int, const lane_index_t<F> &q, const lane_mask_t<F> &m) const {
    const AdjacentPlane<ReadAddresses> &a = arrays.adjacent;
    return {load_vec3<F>(a.adjacent_point_x, a.adjacent_point_y, a.adjacent_point_z, q, m),
            load_vec3<F>(a.adjacent_normal_x, a.adjacent_normal_y, a.adjacent_normal_z, q, m)};
  }
};

// The unit direction of component `input` (an ordinal of `ordinals`) at the entry that level
// `level` reads; inputs read once per pair (image, receiver) ignore the level.
template <typename F> struct UnitTangent {
  TangentOrdinals ordinals;
  int input, level;

  // e_(input - first) for an input of three components starting at `first`, else 0.
  __device__ Vec3T<F> axis(int first) const {
    const int c = first < 0 ? -1 : input - first;
    return vec3_splat<F>(c == 0 ? 1.0f : 0.0f, c == 1 ? 1.0f : 0.0f, c == 2 ? 1.0f : 0.0f);
  }
  __device__ Vec3T<F> level_axis(int l, int first) const {
    return l == level ? axis(first) : vec3_splat<F>(0.0f, 0.0f, 0.0f);
  }

  __device__ Vec3T<F> image(const PairLanes<F> &) const { return axis(ordinals.image); }
  __device__ Vec3T<F> receiver(const PairLanes<F> &) const { return axis(ordinals.receiver); }
  __device__ ChainPlaneT<F> plane(int l, const lane_index_t<F> &, const lane_mask_t<F> &) const {
    return {level_axis(l, ordinals.plane_point), level_axis(l, ordinals.plane_normal)};
  }
  __device__ F edge_distance(int l, const lane_index_t<F> &, const lane_mask_t<F> &) const {
    return lane_splat<F>(l == level && input == ordinals.edge_distance ? 1.0f : 0.0f);
  }
  __device__ Vec3T<F> edge_start(int l, const lane_index_t<F> &, const lane_mask_t<F> &) const {
    return level_axis(l, ordinals.edge_start);
  }
  __device__ Vec3T<F> edge_end(int l, const lane_index_t<F> &, const lane_mask_t<F> &) const {
    return level_axis(l, ordinals.edge_end);
  }
  __device__ ChainPlaneT<F> adjacent(int l, const lane_index_t<F> &, const lane_mask_t<F> &) const {
    return {level_axis(l, ordinals.adjacent_point), level_axis(l, ordinals.adjacent_normal)};
  }
};

// Whether an input is read once per level (so that its directions are one per level).
__host__ __device__ inline bool is_per_level_input(const TangentOrdinals &o, int input) {
  return input >= o.plane_point && input < o.receiver;
}

}  // namespace tarnel::channel::native_ext
