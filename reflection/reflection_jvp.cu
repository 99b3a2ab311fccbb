// Tangent kernels of the reflection operations: every primal quantity recomputed beside its
// tangent (chain back-trace, Jones chain, path factor with the phase of the forward kernels,
// and for the F-weight the transition weights and adjacent residuals).

#include "reflection/reflection_jvp.h"

#include "core/launch.h"
#include "core/math/finite.h"
#include "reflection/receiver_sums.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_f_weight.h"
#include "reflection/reflection_planes.h"

namespace tarnel::channel::native_ext {
namespace {

// The main chain of an active pair traced with tangents (saturated points, exact validity),
// with its Jones vector and path factor.
struct TracedChain {
  EpcPathResult path;
  EpcPathTangent tangent;
  CVec3 jones;
  PathFactorWithTangent factor;
};

template <typename Planes>
__device__ inline void trace_with_tangents(TracedChain &c, Vec3 image, Vec3 dimage, Vec3 receiver,
                                           Vec3 dreceiver, int depth, const Planes &planes,
                                           Vec3 polarization, float omega, float k) {
  trace_reflection_chain<TraceMode::kSaturated>(image, receiver, depth, planes, c.path, c.tangent,
                                                dimage, dreceiver);
  c.jones = jones_chain(c.path, depth, planes, polarization, omega, c.tangent);
  c.factor = path_factor_tangent(k, receiver, dreceiver, image, dimage);
}

__global__ void reflection_jvp_kernel(kernel_record<ReflectionKernelInput> in,
                                      kernel_record<ReflectionKernelInput> tangents,
                                      kernel_record<ReflectionKernelOutput> out,
                                      kernel_record<ChainIndexBounds> bounds) {
  const PairIndices pair = thread_pair(in, bounds);
  if (!pair.active) return;
  const IndexedPlanes planes{in.arrays.chain, in.arrays.plane, &tangents.arrays.chain, pair.chain,
                             in.level_stride};
  TracedChain c;
  trace_with_tangents(c, image_of(in.arrays.chain, pair.chain),
                      image_of(tangents.arrays.chain, pair.chain),
                      receiver_of(in.arrays.receiver, pair.receiver),
                      receiver_of(tangents.arrays.receiver, pair.receiver), in.chain_depth, planes,
                      {in.tx_pol_x, in.tx_pol_y, in.tx_pol_z}, in.omega, in.k);
  atomic_add_field(out, pair.receiver, chain_field_tangent(c.jones, c.tangent.jones, c.factor));
}

// Tangent of the distance from a reflection point to the nearest point of the face-edge
// segment; where it is not finite, the distance's own tangent.
__device__ inline float edge_distance_tangent(Vec3 hit, Vec3 dhit, Vec3 a, Vec3 da, Vec3 b,
                                              Vec3 db, float fallback) {
  const Vec3 e = vec3_sub(b, a);
  const float length = norm(e);
  Vec3 nearest = a, dnearest = da;
  if (!(length <= kDegenerate)) {
    const Vec3 de = vec3_sub(db, da);
    const Vec3 u = vec3_div(e, length + kNormGuard);
    const Vec3 du = vec3_div(vec3_sub(de, vec3_scale(u, dot(de, u))), length);
    const Vec3 offset = vec3_sub(hit, a);
    const float sigma = dot(offset, u);
    const float dsigma = dot(vec3_sub(dhit, da), u) + dot(offset, du);
    if (sigma <= 0.0f) {
      // the start point, as set above
    } else if (sigma >= length) {
      nearest = b;
      dnearest = db;
    } else {
      nearest = vec3_add(a, vec3_scale(u, sigma));
      dnearest = vec3_add(vec3_add(da, vec3_scale(u, dsigma)), vec3_scale(du, sigma));
    }
  }
  const Vec3 delta = vec3_sub(hit, nearest);
  const float delta_norm = norm(delta);
  float dd = 0.0f;
  if (delta_norm > kDegenerate) dd = dot(vec3_sub(dhit, dnearest), delta) / (delta_norm + kNormGuard);
  return is_finite(dd) ? dd : fallback;
}

// Tangent of a distance |to - from| + 1e-10, zero for a degenerate segment.
__device__ inline float distance_tangent(Vec3 from, Vec3 dfrom, Vec3 to, Vec3 dto, float guarded) {
  const Vec3 offset = vec3_sub(to, from);
  if (!(norm(offset) > kDegenerate)) return 0.0f;
  return dot(vec3_sub(dto, dfrom), offset) / guarded;
}

__global__ void reflection_f_weight_jvp_kernel(kernel_record<FWeightKernelInput> in,
                                               kernel_record<FWeightKernelInput> tangents,
                                               kernel_record<ReflectionKernelOutput> out,
                                               kernel_record<ChainIndexBounds> bounds) {
  const PairIndices pair = thread_pair(in, bounds);
  if (!pair.active) return;
  const FWeightReflectionOpArrays<ReadAddresses> &a = in.arrays;
  const FWeightReflectionOpArrays<ReadAddresses> &t = tangents.arrays;
  const int depth = in.chain_depth;
  const Vec3 polarization{in.tx_pol_x, in.tx_pol_y, in.tx_pol_z};
  const Vec3 receiver = receiver_of(a.receiver, pair.receiver);
  const Vec3 dreceiver = receiver_of(t.receiver, pair.receiver);
  const IndexedPlanes planes{a.chain, a.plane, &t.chain, pair.chain, in.level_stride};

  TracedChain c;
  trace_with_tangents(c, image_of(a.chain, pair.chain), image_of(t.chain, pair.chain), receiver,
                      dreceiver, depth, planes, polarization, in.omega, in.k);
  // What the primal skips adds no tangent: a main chain without an exact path.
  if (!c.path.valid) return;

  WeightWithTangent main[REFL_MAX_CHAIN_DEPTH], residual[REFL_MAX_CHAIN_DEPTH];
  for (int l = 0; l < depth; ++l) {
    const int64_t q = level_pair_entry(l, in.n_pairs, pair.i);
    const Vec3 hit = c.path.hit[l], dhit = c.tangent.hit[l];
    const Vec3 prev = l == 0 ? c.path.source : c.path.hit[l - 1];
    const Vec3 dprev = l == 0 ? c.tangent.source : c.tangent.hit[l - 1];
    const Vec3 next = l == depth - 1 ? receiver : c.path.hit[l + 1];
    const Vec3 dnext = l == depth - 1 ? dreceiver : c.tangent.hit[l + 1];
    const SegmentDistances s = segment_distances(prev, hit, next);
    const float ds1 = distance_tangent(prev, dprev, hit, dhit, s.s1);
    const float ds2 = distance_tangent(hit, dhit, next, dnext, s.s2);
    const float sum = s.s1 + s.s2 + kNormGuard;
    const float drho = (sum * (s.s1 * ds2 + s.s2 * ds1) - s.s1 * s.s2 * (ds1 + ds2)) / (sum * sum);
    const float d = __ldg(a.edge_distance + q);
    const float dd = edge_distance_tangent(
        hit, dhit, load_vec3(a.edge.edge_start_x, a.edge.edge_start_y, a.edge.edge_start_z, q),
        load_vec3(t.edge.edge_start_x, t.edge.edge_start_y, t.edge.edge_start_z, q),
        load_vec3(a.edge.edge_end_x, a.edge.edge_end_y, a.edge.edge_end_z, q),
        load_vec3(t.edge.edge_end_x, t.edge.edge_end_y, t.edge.edge_end_z, q),
        __ldg(t.edge_distance + q));
    const float rho = s.rho + kNormGuard;
    const float x = transition_argument(d, in.k, s.rho);
    const float dx = in.k * (2.0f * d * dd * rho - d * d * drho) / (rho * rho);
    const TransitionWithDerivative tw = f_weight_transition_tangent(x, dx);
    const LevelWeights w = level_weights(level_flags(a, q), {tw.value, tw.derivative});
    main[l] = w.main;
    residual[l] = w.residual;
  }
  const WeightWithTangent one{{1.0f, 0.0f}, {0.0f, 0.0f}};
  const WeightWithTangent product = weight_product(main, depth, -1, one);
  const CVec3 field = cvec3_mul(c.jones, c.factor.value);
  CVec3 acc = cvec3_add(cvec3_mul(field, product.tangent),
                        cvec3_mul(chain_field_tangent(c.jones, c.tangent.jones, c.factor),
                                  product.value));

  const Vec3 source = c.path.source, dsource = c.tangent.source;
  for (int m = 0; m < depth; ++m) {
    if (!complex_is_nonzero(residual[m].value) && !complex_is_nonzero(residual[m].tangent))
      continue;
    const WeightWithTangent weight = weight_product(main, depth, m, residual[m]);
    if (!complex_is_nonzero(weight.value) && !complex_is_nonzero(weight.tangent)) continue;
    const auto swapped = adjacent_chain(planes, a, &t, m, level_pair_entry(m, in.n_pairs, pair.i));
    Vec3 image = source, dimage = dsource;
    for (int l = 0; l < depth; ++l) {
      const ChainPlane plane = swapped.plane(l);
      dimage = mirror_point_tangent(image, dimage, plane, swapped.plane_tangent(l));
      image = mirror_point(image, plane);
    }
    trace_with_tangents(c, image, dimage, receiver, dreceiver, depth, swapped, polarization,
                        in.omega, in.k);
    if (!c.path.valid) continue;
    const CVec3 swapped_field = cvec3_mul(c.jones, c.factor.value);
    const CVec3 dswapped_field = chain_field_tangent(c.jones, c.tangent.jones, c.factor);
    acc = cvec3_add(acc, cvec3_add(cvec3_mul(swapped_field, weight.tangent),
                                   cvec3_mul(dswapped_field, weight.value)));
  }
  atomic_add_field(out, pair.receiver, acc);
}

}  // namespace

void launch_reflection_jvp(const ReflectionKernelInput &in, const ReflectionKernelInput &tangents,
                           const ReflectionKernelOutput &out_tangents,
                           const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1) return;
  require_chain_depth(in.chain_depth);
  launch_receiver_sums<reflection_jvp_kernel>("reflection_jvp_kernel launch", in.n_pairs,
                                              2 * chain_pair_work(in.chain_depth), out_tangents,
                                              bounds, in, tangents);
}

void launch_reflection_f_weight_jvp(const FWeightKernelInput &in,
                                    const FWeightKernelInput &tangents,
                                    const ReflectionKernelOutput &out_tangents,
                                    const ChainIndexBounds &bounds) {
  if (in.n_pairs < 1) return;
  require_chain_depth(in.chain_depth);
  launch_receiver_sums<reflection_f_weight_jvp_kernel>(
      "reflection_f_weight_jvp_kernel launch", in.n_pairs,
      2 * chain_pair_work(in.chain_depth, 1 + in.chain_depth), out_tangents, bounds, in, tangents);
}

}  // namespace tarnel::channel::native_ext
