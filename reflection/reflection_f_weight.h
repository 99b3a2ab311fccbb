#pragma once
// The F-weight of reflection chains on finite faces: each level weighted by the UTD transition
// function of its reflection point's distance to the face edge, and, for a level outside its
// face, the residual of the same chain reflected by the adjacent face instead. Over a value
// type (core/math/lanes.h).

#include <cmath>
#include <cstdint>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
#include "core/math/lanes.h"
#include "core/math/transition_function.h"
#include "core/math/vec3.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_planes.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// A part counts as non-zero when it is neither zero nor NaN.
template <typename F> __device__ inline lane_mask_t<F> complex_is_nonzero(const ComplexT<F> &z) {
  return (z.re > 0.0f) | (z.re < 0.0f) | (z.im > 0.0f) | (z.im < 0.0f);
}

// The flags of level l of the pairs, at q = l * n_pairs + i.
template <typename F> struct LevelFlags {
  lane_mask_t<F> use_transition, inside_face, has_adjacent;
};

template <typename F>
__device__ inline LevelFlags<F> level_flags(const FWeightReflectionOpArrays<ReadAddresses> &a,
                                            const lane_index_t<F> &q, const lane_mask_t<F> &m) {
  return {as_float_mask(load_lanes(a.use_transition, q, m) != 0),
          as_float_mask(load_lanes(a.inside_face, q, m) != 0),
          as_float_mask(load_lanes(a.has_adjacent, q, m) != 0)};
}

template <typename F>
__device__ inline lane_index_t<F> level_pair_entry(int l, int n_pairs, const PairLanes<F> &pair) {
  return strided_entry(l, n_pairs, to_index(pair.i));
}

// A weight with its tangent (the tangent stays zero in the primal kernel).
template <typename F> struct WeightWithTangentT {
  ComplexT<F> value, tangent;
};

template <typename F>
__device__ inline WeightWithTangentT<F> lane_select(const lane_mask_t<F> &m, const WeightWithTangentT<F> &a,
                                                    const WeightWithTangentT<F> &b) {
  return {lane_select(m, a.value, b.value), lane_select(m, a.tangent, b.tangent)};
}

// Main and residual weight of a level from its transition value T: with the transition, T
// goes to the main weight inside the face and to the residual outside it when an adjacent face
// exists; without it, the main weight is 1 inside and 0 outside and there is no residual.
template <typename F> struct LevelWeights {
  WeightWithTangentT<F> main, residual;
};

template <typename F>
__device__ inline LevelWeights<F> level_weights(const LevelFlags<F> &f, const WeightWithTangentT<F> &t) {
  const WeightWithTangentT<F> zero{complex_splat<F>(0.0f, 0.0f), complex_splat<F>(0.0f, 0.0f)};
  const WeightWithTangentT<F> one{complex_splat<F>(1.0f, 0.0f), complex_splat<F>(0.0f, 0.0f)};
  return {lane_select(f.use_transition, lane_select(f.inside_face, t, zero),
                      lane_select(f.inside_face, one, zero)),
          lane_select(f.use_transition & !f.inside_face & f.has_adjacent, t, zero)};
}

// Distances to the neighbours of a reflection point and their reduced distance.
template <typename F> struct SegmentDistances {
  F s1, s2, rho;
};

template <typename F>
__device__ inline SegmentDistances<F> segment_distances(const Vec3T<F> &prev, const Vec3T<F> &hit,
                                                        const Vec3T<F> &next) {
  const F s1 = norm(vec3_sub(hit, prev)) + kNormGuard;
  const F s2 = norm(vec3_sub(next, hit)) + kNormGuard;
  return {s1, s2, s1 * s2 / (s1 + s2 + kNormGuard)};
}

// X0 = k d^2 / (rho + 1e-10), formed as d (d k).
template <typename F> __device__ inline F transition_argument(const F &d, float k, const F &rho) {
  return d * (d * k) / (rho + kNormGuard);
}

// The transition weight T(X0) with its tangent along dX0.
template <typename F>
__device__ inline WeightWithTangentT<F> transition_weight_tangent(const F &x0, const F &dx0) {
  const TransitionWithDerivativeT<F> t = f_weight_transition_tangent(x0, dx0);
  return {t.value, t.derivative};
}

// The product of a level list's weights, skipping one level (-1: none), with its tangent.
template <typename F>
__device__ inline WeightWithTangentT<F> weight_product(const WeightWithTangentT<F> *weights, int depth,
                                                       int skip, WeightWithTangentT<F> start) {
  WeightWithTangentT<F> p = start;
  for (int l = 0; l < depth; ++l) {
    if (l == skip) continue;
    p.tangent = complex_add(complex_mul(p.tangent, weights[l].value),
                            complex_mul(p.value, weights[l].tangent));
    p.value = complex_mul(p.value, weights[l].value);
  }
  return p;
}

// The adjacent face of level m of the pairs as the plane that replaces level m, read in the
// lanes of `active`; its tangent from the tangent source where there is one.
template <typename F, typename Planes, typename Tangents>
__device__ inline SwappedLevelPlanes<F, Planes> adjacent_chain(
    const Planes &planes, const FWeightReflectionOpArrays<ReadAddresses> &a,
    const Tangents *tangents, int m, const lane_index_t<F> &q, const lane_mask_t<F> &active) {
  const AdjacentPlane<ReadAddresses> &p = a.adjacent;
  const AdjacentMaterial<ReadAddresses> &mat = a.adjacent_material;
  ChainPlaneT<F> dplane{vec3_splat<F>(0, 0, 0), vec3_splat<F>(0, 0, 0)};
  if constexpr (kTraced<Tangents>) dplane = tangents->adjacent(m, q, active);
  return {planes,
          m,
          {load_vec3<F>(p.adjacent_point_x, p.adjacent_point_y, p.adjacent_point_z, q, active),
           load_vec3<F>(p.adjacent_normal_x, p.adjacent_normal_y, p.adjacent_normal_z, q, active)},
          dplane,
          {load_lanes(mat.adjacent_eta_r, q, active), load_lanes(mat.adjacent_mu_r, q, active),
           load_lanes(mat.adjacent_sigma, q, active), load_lanes(mat.adjacent_gain, q, active)}};
}

// The primal field of the pairs (already found active); the lanes that add something come
// back in `adds`.
template <typename F>
__device__ inline CVec3T<F> f_weight_field(const FWeightReflectionOpInput<ReadAddresses> &in,
                                           const PairLanes<F> &pair, lane_mask_t<F> &adds) {
  const FWeightReflectionOpArrays<ReadAddresses> &a = in.arrays;
  const int depth = in.chain_depth;
  const Vec3T<F> image = image_of(a.chain, pair);
  const Vec3T<F> receiver = receiver_of(a.receiver, pair);
  const Vec3 polarization{in.tx_pol_x, in.tx_pol_y, in.tx_pol_z};
  const IndexedPlanes<F> planes{a.chain, a.plane, nullptr, pair.chain, in.level_stride, pair.active};
  NoTangents none;
  EpcPathResultT<F> path;
  trace_reflection_chain<TraceMode::kExact>(image, receiver, depth, planes, path, none);
  adds = pair.active & path.valid;
  CVec3T<F> field = cvec3_zero<F>();
  if (!any_lane(adds)) return field;
  const CVec3T<F> jones = jones_chain(path, depth, planes, polarization, in.omega, none);

  lane_mask_t<F> any_transition = lane_bool<F>(false), all_inside = adds;
  for (int l = 0; l < depth; ++l) {
    const LevelFlags<F> f = level_flags<F>(a, level_pair_entry(l, in.n_pairs, pair), adds);
    any_transition = any_transition | f.use_transition;
    all_inside = all_inside & f.inside_face;
  }
  any_transition = any_transition & adds;
  // Without the transition: the plain field where every level is inside, nothing elsewhere.
  adds = adds & (any_transition | all_inside);
  field = chain_field(jones, receiver, image, in.k);
  if (!any_lane(any_transition)) return field;

  const lane_mask_t<F> weighted = any_transition;
  WeightWithTangentT<F> main[REFL_MAX_CHAIN_DEPTH], residual[REFL_MAX_CHAIN_DEPTH];
  for (int l = 0; l < depth; ++l) {
    const lane_index_t<F> q = level_pair_entry(l, in.n_pairs, pair);
    const Vec3T<F> prev = l == 0 ? path.source : path.hit[l - 1];
    const Vec3T<F> next = l == depth - 1 ? receiver : path.hit[l + 1];
    const SegmentDistances<F> s = segment_distances(prev, path.hit[l], next);
    const F x0 = transition_argument(load_lanes(a.edge_distance, q, weighted), in.k, s.rho);
    const LevelWeights<F> w = level_weights(level_flags<F>(a, q, weighted),
                                            {f_weight_transition(x0), complex_splat<F>(0, 0)});
    main[l] = w.main;
    residual[l] = w.residual;
  }
  const WeightWithTangentT<F> one{complex_splat<F>(1.0f, 0.0f), complex_splat<F>(0.0f, 0.0f)};
  CVec3T<F> weighted_field = cvec3_mul(field, weight_product(main, depth, -1, one).value);

  const Vec3T<F> tx = vec3_splat<F>(in.tx_x, in.tx_y, in.tx_z);
  for (int m = 0; m < depth; ++m) {
    lane_mask_t<F> takes = weighted & complex_is_nonzero(residual[m].value);
    if (!any_lane(takes)) continue;
    const ComplexT<F> weight = weight_product(main, depth, m, residual[m]).value;
    takes = takes & complex_is_nonzero(weight);
    if (!any_lane(takes)) continue;
    const auto swapped = adjacent_chain<F>(planes, a, static_cast<const NoTangents *>(nullptr), m,
                                          level_pair_entry(m, in.n_pairs, pair), takes);
    Vec3T<F> swapped_image = tx;
    for (int l = 0; l < depth; ++l) swapped_image = mirror_point(swapped_image, swapped.plane(l));
    trace_reflection_chain<TraceMode::kExact>(swapped_image, receiver, depth, swapped, path, none);
    takes = takes & path.valid;
    if (!any_lane(takes)) continue;
    const CVec3T<F> swapped_jones = jones_chain(path, depth, swapped, polarization, in.omega, none);
    weighted_field = lane_select(
        takes,
        cvec3_add(weighted_field, cvec3_mul(chain_field(swapped_jones, receiver, swapped_image, in.k), weight)),
        weighted_field);
  }
  return lane_select(weighted, weighted_field, field);
}

}  // namespace tarnel::channel::native_ext
