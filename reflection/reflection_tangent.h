#pragma once
// The tangent routines of the reflection accumulations over a value type (core/math/lanes.h):
// every primal quantity recomputed beside its tangent (chain back-trace, Jones chain, path
// factor with the phase of the forward kernels, and for the F-weight the transition weights
// and adjacent residuals), along the input tangents of a tangent source (reflection_tangent_
// sources.h). The forward-mode items add the field tangent into the output tangents at each
// pair's receiver; reverse mode runs the same field tangents along unit directions.

#include "core/device.h"
#include "core/math/finite.h"
#include "core/math/lanes.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_f_weight.h"
#include "reflection/reflection_planes.h"
#include "reflection/reflection_records.h"
#include "reflection/reflection_tangent_sources.h"

namespace tarnel::channel::native_ext {

// The main chain of the active pairs traced with tangents (saturated points, exact validity),
// with its Jones vector and path factor.
template <typename F> struct TracedChain {
  EpcPathResultT<F> path;
  EpcPathTangentT<F> tangent;
  CVec3T<F> jones;
  PathFactorWithTangentT<F> factor;
};

template <typename F, typename Planes>
__device__ inline void trace_with_tangents(TracedChain<F> &c, const Vec3T<F> &image,
                                           const Vec3T<F> &dimage, const Vec3T<F> &receiver,
                                           const Vec3T<F> &dreceiver, int depth, const Planes &planes,
                                           const Vec3 &polarization, float omega, float k) {
  trace_reflection_chain<TraceMode::kSaturated>(image, receiver, depth, planes, c.path, c.tangent,
                                                dimage, dreceiver);
  c.jones = jones_chain(c.path, depth, planes, polarization, omega, c.tangent);
  c.factor = path_factor_tangent(k, receiver, dreceiver, image, dimage);
}

// The field tangent of the active pairs of a saturated chain, handed to sink(adds, field) with
// the lanes that add one (every active pair).
template <typename F, typename Tangents, typename Sink>
__device__ inline void reflection_tangent_field(const ReflectionOpInput<ReadAddresses> &in,
                                                const Tangents &tangents, const PairLanes<F> &pair,
                                                Sink &&sink) {
  const IndexedPlanes<F, Tangents> planes{in.arrays.chain, in.arrays.plane, &tangents, pair.chain,
                                          in.level_stride, pair.active};
  TracedChain<F> c;
  trace_with_tangents(c, image_of(in.arrays.chain, pair), tangents.image(pair),
                      receiver_of(in.arrays.receiver, pair), tangents.receiver(pair), in.chain_depth,
                      planes, {in.tx_pol_x, in.tx_pol_y, in.tx_pol_z}, in.omega, in.k);
  sink(pair.active, chain_field_tangent(c.jones, c.tangent.jones, c.factor));
}

// The kernels' forward mode: the field tangent along the input tangents, added at the receiver.
template <typename F> struct AddTangentAtReceiver {
  const ReflectionOpOutput<WriteAddresses> &out;
  const PairLanes<F> &pair;
  __device__ void operator()(const lane_mask_t<F> &adds, const CVec3T<F> &field) const {
    atomic_add_field(out, adds, pair.receiver, field);
  }
};

template <typename F>
__device__ inline void reflection_tangent_items(const ReflectionOpInput<ReadAddresses> &in,
                                                const ReflectionOpInput<ReadAddresses> &tangents,
                                                const ReflectionOpOutput<WriteAddresses> &out,
                                                const ChainIndexBounds &bounds,
                                                const ItemLanes<F> &items) {
  const PairLanes<F> pair = pair_lanes(in, bounds, items);
  if (!any_lane(pair.active)) return;
  const ArrayTangents<F, ReflectionOpArrays<ReadAddresses>> source{tangents.arrays};
  reflection_tangent_field(in, source, pair, AddTangentAtReceiver<F>{out, pair});
}

// Tangent of the distance from a reflection point to the nearest point of the face-edge
// segment; where it is not finite, the distance's own tangent.
template <typename F>
__device__ inline F edge_distance_tangent(const Vec3T<F> &hit, const Vec3T<F> &dhit, const Vec3T<F> &a,
                                          const Vec3T<F> &da, const Vec3T<F> &b, const Vec3T<F> &db,
                                          const F &fallback) {
  const Vec3T<F> e = vec3_sub(b, a);
  const F length = norm(e);
  Vec3T<F> nearest = a, dnearest = da;
  const lane_mask_t<F> segment = !(length <= kDegenerate);
  if (any_lane(segment)) {
    const Vec3T<F> de = vec3_sub(db, da);
    const Vec3T<F> u = vec3_div(e, length + kNormGuard);
    const Vec3T<F> du = vec3_div(vec3_sub(de, vec3_scale(u, dot(de, u))), length);
    const Vec3T<F> offset = vec3_sub(hit, a);
    const F sigma = dot(offset, u);
    const F dsigma = dot(vec3_sub(dhit, da), u) + dot(offset, du);
    // sigma <= 0: the start point, as set above.
    const lane_mask_t<F> past_end = segment & !(sigma <= 0.0f) & (sigma >= length);
    const lane_mask_t<F> inside = segment & !(sigma <= 0.0f) & !(sigma >= length);
    nearest = lane_select(past_end, b, lane_select(inside, vec3_add(a, vec3_scale(u, sigma)), nearest));
    dnearest = lane_select(
        past_end, db,
        lane_select(inside, vec3_add(vec3_add(da, vec3_scale(u, dsigma)), vec3_scale(du, sigma)), dnearest));
  }
  const Vec3T<F> delta = vec3_sub(hit, nearest);
  const F delta_norm = norm(delta);
  const F dd = lane_where(delta_norm > kDegenerate, [&] {
    return dot(vec3_sub(dhit, dnearest), delta) / (delta_norm + kNormGuard);
  }, lane_splat<F>(0.0f));
  return lane_select(is_finite(dd), dd, fallback);
}

// Tangent of a distance |to - from| + 1e-10, zero for a degenerate segment.
template <typename F>
__device__ inline F distance_tangent(const Vec3T<F> &from, const Vec3T<F> &dfrom, const Vec3T<F> &to,
                                     const Vec3T<F> &dto, const F &guarded) {
  const Vec3T<F> offset = vec3_sub(to, from);
  return lane_where(norm(offset) > kDegenerate,
                    [&] { return dot(vec3_sub(dto, dfrom), offset) / guarded; }, lane_splat<F>(0.0f));
}

// The field tangent of the active pairs of an F-weighted chain, handed to sink(adds, field)
// with the lanes that add one (none where no main chain has an exact path).
template <typename F, typename Tangents, typename Sink>
__device__ inline void f_weight_tangent_field(const FWeightReflectionOpInput<ReadAddresses> &in,
                                              const Tangents &tangents, const PairLanes<F> &pair,
                                              Sink &&sink) {
  const FWeightReflectionOpArrays<ReadAddresses> &a = in.arrays;
  const int depth = in.chain_depth;
  const Vec3 polarization{in.tx_pol_x, in.tx_pol_y, in.tx_pol_z};
  const Vec3T<F> receiver = receiver_of(a.receiver, pair);
  const Vec3T<F> dreceiver = tangents.receiver(pair);
  const IndexedPlanes<F, Tangents> planes{a.chain, a.plane, &tangents, pair.chain, in.level_stride,
                                          pair.active};

  TracedChain<F> c;
  trace_with_tangents(c, image_of(a.chain, pair), tangents.image(pair), receiver, dreceiver,
                      depth, planes, polarization, in.omega, in.k);
  // What the primal skips adds no tangent: a main chain without an exact path.
  const lane_mask_t<F> adds = pair.active & c.path.valid;
  if (!any_lane(adds)) return;

  WeightWithTangentT<F> main[REFL_MAX_CHAIN_DEPTH], residual[REFL_MAX_CHAIN_DEPTH];
  for (int l = 0; l < depth; ++l) {
    const lane_index_t<F> q = level_pair_entry(l, in.n_pairs, pair);
    const Vec3T<F> hit = c.path.hit[l], dhit = c.tangent.hit[l];
    const Vec3T<F> prev = l == 0 ? c.path.source : c.path.hit[l - 1];
    const Vec3T<F> dprev = l == 0 ? c.tangent.source : c.tangent.hit[l - 1];
    const Vec3T<F> next = l == depth - 1 ? receiver : c.path.hit[l + 1];
    const Vec3T<F> dnext = l == depth - 1 ? dreceiver : c.tangent.hit[l + 1];
    const SegmentDistances<F> s = segment_distances(prev, hit, next);
    const F ds1 = distance_tangent(prev, dprev, hit, dhit, s.s1);
    const F ds2 = distance_tangent(hit, dhit, next, dnext, s.s2);
    const F sum = s.s1 + s.s2 + kNormGuard;
    const F drho = (sum * (s.s1 * ds2 + s.s2 * ds1) - s.s1 * s.s2 * (ds1 + ds2)) / (sum * sum);
    const F d = load_lanes(a.edge_distance, q, adds);
    const F dd = edge_distance_tangent(
        hit, dhit, load_vec3<F>(a.edge.edge_start_x, a.edge.edge_start_y, a.edge.edge_start_z, q, adds),
        tangents.edge_start(l, q, adds),
        load_vec3<F>(a.edge.edge_end_x, a.edge.edge_end_y, a.edge.edge_end_z, q, adds),
        tangents.edge_end(l, q, adds), tangents.edge_distance(l, q, adds));
    const F rho = s.rho + kNormGuard;
    const F x = transition_argument(d, in.k, s.rho);
    const F dx = in.k * (2.0f * d * dd * rho - d * d * drho) / (rho * rho);
    const LevelWeights<F> w = level_weights(level_flags<F>(a, q, adds), transition_weight_tangent(x, dx));
    main[l] = w.main;
    residual[l] = w.residual;
  }
  const WeightWithTangentT<F> one{complex_splat<F>(1.0f, 0.0f), complex_splat<F>(0.0f, 0.0f)};
  const WeightWithTangentT<F> product = weight_product(main, depth, -1, one);
  const CVec3T<F> field = cvec3_mul(c.jones, c.factor.value);
  CVec3T<F> acc = cvec3_add(cvec3_mul(field, product.tangent),
                            cvec3_mul(chain_field_tangent(c.jones, c.tangent.jones, c.factor),
                                      product.value));

  const Vec3T<F> dsource = c.tangent.source;
  for (int m = 0; m < depth; ++m) {
    lane_mask_t<F> takes =
        adds & (complex_is_nonzero(residual[m].value) | complex_is_nonzero(residual[m].tangent));
    if (!any_lane(takes)) continue;
    const WeightWithTangentT<F> weight = weight_product(main, depth, m, residual[m]);
    takes = takes & (complex_is_nonzero(weight.value) | complex_is_nonzero(weight.tangent));
    if (!any_lane(takes)) continue;
    const auto swapped = adjacent_chain<F>(planes, a, &tangents, m, level_pair_entry(m, in.n_pairs, pair), takes);
    // The image as the primal builds it, from the transmitter position, moving with the main
    // chain's source. Built from the source itself it would differ from the primal's by the
    // rounding of the back-trace (1e-4 m for a turned scene 2 km from the origin), and so
    // would the phase that the tangent turns with: a power derivative cancels its k dL term
    // only with the primal's own phase.
    Vec3T<F> image = vec3_splat<F>(in.tx_x, in.tx_y, in.tx_z), dimage = dsource;
    for (int l = 0; l < depth; ++l) {
      const ChainPlaneT<F> plane = swapped.plane(l);
      dimage = mirror_point_tangent(image, dimage, plane, swapped.plane_tangent(l));
      image = mirror_point(image, plane);
    }
    trace_with_tangents(c, image, dimage, receiver, dreceiver, depth, swapped, polarization,
                        in.omega, in.k);
    takes = takes & c.path.valid;
    if (!any_lane(takes)) continue;
    const CVec3T<F> swapped_field = cvec3_mul(c.jones, c.factor.value);
    const CVec3T<F> dswapped_field = chain_field_tangent(c.jones, c.tangent.jones, c.factor);
    acc = lane_select(takes,
                      cvec3_add(acc, cvec3_add(cvec3_mul(swapped_field, weight.tangent),
                                               cvec3_mul(dswapped_field, weight.value))),
                      acc);
  }
  sink(adds, acc);
}

template <typename F>
__device__ inline void f_weight_tangent_items(const FWeightReflectionOpInput<ReadAddresses> &in,
                                              const FWeightReflectionOpInput<ReadAddresses> &tangents,
                                              const ReflectionOpOutput<WriteAddresses> &out,
                                              const ChainIndexBounds &bounds,
                                              const ItemLanes<F> &items) {
  const PairLanes<F> pair = pair_lanes(in, bounds, items);
  if (!any_lane(pair.active)) return;
  const ArrayTangents<F, FWeightReflectionOpArrays<ReadAddresses>> source{tangents.arrays};
  f_weight_tangent_field(in, source, pair, AddTangentAtReceiver<F>{out, pair});
}

}  // namespace tarnel::channel::native_ext
