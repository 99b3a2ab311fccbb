#pragma once
// The F-weight of reflection chains on finite faces: each level weighted by the UTD transition
// function of its reflection point's distance to the face edge, and, for a level outside its
// face, the residual of the same chain reflected by the adjacent face instead.

#include <cmath>
#include <cstdint>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
#include "core/math/transition_function.h"
#include "core/math/vec3.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_planes.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// A part counts as non-zero when it is neither zero nor NaN.
__device__ inline bool complex_is_nonzero(Complex z) {
  return z.re > 0.0f || z.re < 0.0f || z.im > 0.0f || z.im < 0.0f;
}

// The flags of level l of pair i, at q = l * n_pairs + i.
struct LevelFlags {
  bool use_transition, inside_face, has_adjacent;
};

__device__ inline LevelFlags level_flags(const FWeightReflectionOpArrays<ReadAddresses> &a,
                                         int64_t q) {
  return {__ldg(a.use_transition + q) != 0, __ldg(a.inside_face + q) != 0,
          __ldg(a.has_adjacent + q) != 0};
}

__device__ inline int64_t level_pair_entry(int l, int n_pairs, int i) {
  return static_cast<int64_t>(l) * n_pairs + i;
}

// A weight with its tangent (the tangent stays zero in the primal kernel).
struct WeightWithTangent {
  Complex value, tangent;
};

// Main and residual weight of a level from its transition value T: with the transition, T
// goes to the main weight inside the face and to the residual outside it when an adjacent face
// exists; without it, the main weight is 1 inside and 0 outside and there is no residual.
struct LevelWeights {
  WeightWithTangent main, residual;
};

__device__ inline LevelWeights level_weights(LevelFlags f, WeightWithTangent t) {
  const WeightWithTangent zero{{0.0f, 0.0f}, {0.0f, 0.0f}};
  const WeightWithTangent one{{1.0f, 0.0f}, {0.0f, 0.0f}};
  if (!f.use_transition) return {f.inside_face ? one : zero, zero};
  return {f.inside_face ? t : zero, !f.inside_face && f.has_adjacent ? t : zero};
}

// Distances to the neighbours of a reflection point and their reduced distance.
struct SegmentDistances {
  float s1, s2, rho;
};

__device__ inline SegmentDistances segment_distances(Vec3 prev, Vec3 hit, Vec3 next) {
  const float s1 = norm(vec3_sub(hit, prev)) + kNormGuard;
  const float s2 = norm(vec3_sub(next, hit)) + kNormGuard;
  return {s1, s2, s1 * s2 / (s1 + s2 + kNormGuard)};
}

// X0 = k d^2 / (rho + 1e-10), formed as d (d k).
__device__ inline float transition_argument(float d, float k, float rho) {
  return d * (d * k) / (rho + kNormGuard);
}

// The product of a level list's weights, skipping one level (-1: none), with its tangent.
__device__ inline WeightWithTangent weight_product(const WeightWithTangent *weights, int depth,
                                                   int skip, WeightWithTangent start) {
  WeightWithTangent p = start;
  for (int l = 0; l < depth; ++l) {
    if (l == skip) continue;
    p.tangent = complex_add(complex_mul(p.tangent, weights[l].value),
                            complex_mul(p.value, weights[l].tangent));
    p.value = complex_mul(p.value, weights[l].value);
  }
  return p;
}

// The adjacent face of level m of pair i as the plane that replaces level m.
template <typename Planes>
__device__ inline SwappedLevelPlanes<Planes> adjacent_chain(
    const Planes &planes, const FWeightReflectionOpArrays<ReadAddresses> &a,
    const FWeightReflectionOpArrays<ReadAddresses> *tangents, int m, int64_t q) {
  const AdjacentPlane<ReadAddresses> &p = a.adjacent;
  const AdjacentMaterial<ReadAddresses> &mat = a.adjacent_material;
  ChainPlane dplane{{0, 0, 0}, {0, 0, 0}};
  if (tangents)
    dplane = {load_vec3(tangents->adjacent.adjacent_point_x, tangents->adjacent.adjacent_point_y,
                        tangents->adjacent.adjacent_point_z, q),
              load_vec3(tangents->adjacent.adjacent_normal_x, tangents->adjacent.adjacent_normal_y,
                        tangents->adjacent.adjacent_normal_z, q)};
  return {planes,
          m,
          {load_vec3(p.adjacent_point_x, p.adjacent_point_y, p.adjacent_point_z, q),
           load_vec3(p.adjacent_normal_x, p.adjacent_normal_y, p.adjacent_normal_z, q)},
          dplane,
          {__ldg(mat.adjacent_eta_r + q), __ldg(mat.adjacent_mu_r + q),
           __ldg(mat.adjacent_sigma + q), __ldg(mat.adjacent_gain + q)}};
}

// The primal field of pair i (already found active); false when it adds nothing.
__device__ inline bool f_weight_field(const FWeightReflectionOpInput<ReadAddresses> &in,
                                      PairIndices pair, CVec3 &field) {
  const int i = pair.i;
  const FWeightReflectionOpArrays<ReadAddresses> &a = in.arrays;
  const int depth = in.chain_depth;
  const Vec3 image = image_of(a.chain, pair.chain);
  const Vec3 receiver = receiver_of(a.receiver, pair.receiver);
  const Vec3 polarization{in.tx_pol_x, in.tx_pol_y, in.tx_pol_z};
  const IndexedPlanes planes{a.chain, a.plane, nullptr, pair.chain, in.level_stride};
  NoTangents none;
  EpcPathResult path;
  trace_reflection_chain<TraceMode::kExact>(image, receiver, depth, planes, path, none);
  if (!path.valid) return false;
  const CVec3 jones = jones_chain(path, depth, planes, polarization, in.omega, none);

  bool any_transition = false, all_inside = true;
  for (int l = 0; l < depth; ++l) {
    const LevelFlags f = level_flags(a, level_pair_entry(l, in.n_pairs, i));
    any_transition = any_transition || f.use_transition;
    all_inside = all_inside && f.inside_face;
  }
  if (!any_transition) {
    if (!all_inside) return false;
    field = chain_field(jones, receiver, image, in.k);
    return true;
  }

  WeightWithTangent main[REFL_MAX_CHAIN_DEPTH], residual[REFL_MAX_CHAIN_DEPTH];
  for (int l = 0; l < depth; ++l) {
    const int64_t q = level_pair_entry(l, in.n_pairs, i);
    const Vec3 prev = l == 0 ? path.source : path.hit[l - 1];
    const Vec3 next = l == depth - 1 ? receiver : path.hit[l + 1];
    const SegmentDistances s = segment_distances(prev, path.hit[l], next);
    const float x0 = transition_argument(__ldg(a.edge_distance + q), in.k, s.rho);
    const LevelWeights w = level_weights(level_flags(a, q), {f_weight_transition(x0), {0, 0}});
    main[l] = w.main;
    residual[l] = w.residual;
  }
  const WeightWithTangent one{{1.0f, 0.0f}, {0.0f, 0.0f}};
  field = cvec3_mul(chain_field(jones, receiver, image, in.k),
                    weight_product(main, depth, -1, one).value);

  const Vec3 tx{in.tx_x, in.tx_y, in.tx_z};
  for (int m = 0; m < depth; ++m) {
    if (!complex_is_nonzero(residual[m].value)) continue;
    const Complex weight = weight_product(main, depth, m, residual[m]).value;
    if (!complex_is_nonzero(weight)) continue;
    const auto swapped = adjacent_chain(planes, a, nullptr, m, level_pair_entry(m, in.n_pairs, i));
    Vec3 swapped_image = tx;
    for (int l = 0; l < depth; ++l) swapped_image = mirror_point(swapped_image, swapped.plane(l));
    trace_reflection_chain<TraceMode::kExact>(swapped_image, receiver, depth, swapped, path, none);
    if (!path.valid) continue;
    const CVec3 swapped_jones = jones_chain(path, depth, swapped, polarization, in.omega, none);
    field = cvec3_add(field, cvec3_mul(chain_field(swapped_jones, receiver, swapped_image, in.k),
                                       weight));
  }
  return true;
}

}  // namespace tarnel::channel::native_ext
