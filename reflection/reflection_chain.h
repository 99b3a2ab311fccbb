#pragma once
// Device routines shared by the reflection kernels: the back-trace of a chain from its end
// point to its image (saturated or exact), the polarisation (Jones) chain through its planes,
// the path factor, and the tangents of all three. Over a value type (core/math/lanes.h): one
// chain per GPU thread, one per lane of a CPU packet.
//
// A chain's planes come from a plane source: plane(l) and material(l) give level l's plane
// and face material, and, where tangents are traced, plane_tangent(l) the tangents of its
// point and normal. Planes are used unnormalised for mirroring and back-tracing.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/lanes.h"
#include "core/math/polarization_basis.h"
#include "core/math/reflection_coefficients.h"
#include "core/math/spreading.h"
#include "core/math/vec3.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// A complex 3-vector: the components in the order x, y, z.
template <typename F> struct CVec3T {
  ComplexT<F> x, y, z;
};
using CVec3 = CVec3T<float>;

template <typename F> struct ChainPlaneT {
  Vec3T<F> point, normal;
};
using ChainPlane = ChainPlaneT<float>;

template <typename F> struct FaceMaterialValueT {
  F eta_r, mu_r, sigma, gain;
};

enum class TraceMode {
  kSaturated,  // line parameter clamped to [0, 1], a NaN to 0
  kExact,      // unclamped; the path is valid only where every level is hit strictly inside
};

// One exactly traced chain, as a thread holds it.
template <typename F> struct EpcPathResultT {
  lane_mask_t<F> valid;
  Vec3T<F> image;                         // where the back-trace started from
  Vec3T<F> source;                        // the image mirrored back through every level
  Vec3T<F> hit[REFL_MAX_CHAIN_DEPTH];     // reflection points, level order
  Vec3T<F> normal[REFL_MAX_CHAIN_DEPTH];  // raw plane normals, level order
  CVec3T<F> jones;                        // polarisation vector after the chain
};
using EpcPathResult = EpcPathResultT<float>;

// Tangents beside an EpcPathResult.
template <typename F> struct EpcPathTangentT {
  Vec3T<F> source;
  Vec3T<F> hit[REFL_MAX_CHAIN_DEPTH];
  Vec3T<F> normal[REFL_MAX_CHAIN_DEPTH];
  CVec3T<F> jones;
};

// Stands for EpcPathTangent where a routine runs without tangents.
struct NoTangents {};

template <typename T> inline constexpr bool kTraced = !std::is_same_v<T, NoTangents>;

// The point at entry j of three coordinate arrays, in the lanes of m.
template <typename F>
__device__ inline Vec3T<F> load_vec3(const float *x, const float *y, const float *z,
                                     const lane_index_t<F> &j, const lane_mask_t<F> &m) {
  return {load_lanes(x, j, m), load_lanes(y, j, m), load_lanes(z, j, m)};
}

template <typename F> __device__ inline CVec3T<F> cvec3_zero() {
  return {complex_splat<F>(0, 0), complex_splat<F>(0, 0), complex_splat<F>(0, 0)};
}

template <typename F>
__device__ inline CVec3T<F> lane_select(const lane_mask_t<F> &m, const CVec3T<F> &a, const CVec3T<F> &b) {
  return {lane_select(m, a.x, b.x), lane_select(m, a.y, b.y), lane_select(m, a.z, b.z)};
}

template <typename F> __device__ inline CVec3T<F> cvec3_add(const CVec3T<F> &a, const CVec3T<F> &b) {
  return {complex_add(a.x, b.x), complex_add(a.y, b.y), complex_add(a.z, b.z)};
}

template <typename F> __device__ inline CVec3T<F> cvec3_mul(const CVec3T<F> &a, const ComplexT<F> &s) {
  return {complex_mul(a.x, s), complex_mul(a.y, s), complex_mul(a.z, s)};
}

// The real vector v times the complex s.
template <typename F> __device__ inline CVec3T<F> cvec3_from(const Vec3T<F> &v, const ComplexT<F> &s) {
  return {complex_scale(s, v.x), complex_scale(s, v.y), complex_scale(s, v.z)};
}

// E . v = sum E_k v_k, without conjugation.
template <typename F> __device__ inline ComplexT<F> cvec3_dot(const CVec3T<F> &e, const Vec3T<F> &v) {
  return complex_add(complex_add(complex_scale(e.x, v.x), complex_scale(e.y, v.y)),
                     complex_scale(e.z, v.z));
}

// A denominator of magnitude below 1e-10 becomes +-1e-10 (+ for zero).
template <typename F> __device__ inline F guarded_denominator(const F &den) {
  return lane_select(lane_abs(den) < kNormGuard,
                     lane_select(den >= 0.0f, lane_splat<F>(kNormGuard), lane_splat<F>(-kNormGuard)), den);
}

// I - 2((I - P) . N) N: the point mirrored through the plane.
template <typename F>
__device__ inline Vec3T<F> mirror_point(const Vec3T<F> &point, const ChainPlaneT<F> &plane) {
  const F m = dot(vec3_sub(point, plane.point), plane.normal);
  return vec3_sub(point, vec3_scale(plane.normal, 2.0f * m));
}

// Its tangent along the point's and the plane's tangents.
template <typename F>
__device__ inline Vec3T<F> mirror_point_tangent(const Vec3T<F> &point, const Vec3T<F> &dpoint,
                                                const ChainPlaneT<F> &plane,
                                                const ChainPlaneT<F> &dplane) {
  const Vec3T<F> offset = vec3_sub(point, plane.point);
  const F m = dot(offset, plane.normal);
  const F dm = dot(vec3_sub(dpoint, dplane.point), plane.normal) + dot(offset, dplane.normal);
  return vec3_sub(vec3_sub(dpoint, vec3_scale(plane.normal, 2.0f * dm)),
                  vec3_scale(dplane.normal, 2.0f * m));
}

// trace_reflection_chain: from `end` back to `image` over `depth` levels, last level first.
// Each level's reflection point is where the segment from the current end point to the
// current image meets the plane; the image is then mirrored back through the plane. Fills the
// points, raw normals, source and validity of `path` (validity by the exact test in either
// mode). With tangents, follows the saturated points; where the clamp acts the line parameter
// does not move, so its tangent is 0.
template <TraceMode Mode, typename F, typename Planes, typename Tangents = NoTangents>
__device__ inline void trace_reflection_chain(const Vec3T<F> &image, const Vec3T<F> &end, int depth,
                                              const Planes &planes, EpcPathResultT<F> &path,
                                              Tangents &tangent, Vec3T<F> dimage = {},
                                              Vec3T<F> dend = {}) {
  Vec3T<F> current_image = image, current_end = end;
  Vec3T<F> d_image = dimage, d_end = dend;
  lane_mask_t<F> valid = lane_bool<F>(true);
  for (int l = depth - 1; l >= 0; --l) {
    const ChainPlaneT<F> plane = planes.plane(l);
    const Vec3T<F> d = vec3_sub(current_end, current_image);
    const F raw_den = dot(d, plane.normal);
    const F den = guarded_denominator(raw_den);
    const Vec3T<F> to_plane = vec3_sub(plane.point, current_image);
    const F t_line = dot(to_plane, plane.normal) / den;
    valid = valid & (lane_abs(raw_den) > kNormGuard) & (t_line > kNormGuard) & (t_line < 1.0f);
    const lane_mask_t<F> clamped = !((t_line >= 0.0f) & (t_line <= 1.0f));
    F t = t_line;
    if constexpr (Mode == TraceMode::kSaturated)
      t = lane_min(lane_max(t_line, 0.0f), 1.0f);
    const Vec3T<F> hit = vec3_add(current_image, vec3_scale(d, t));
    path.hit[l] = hit;
    path.normal[l] = plane.normal;
    if constexpr (kTraced<Tangents>) {
      const ChainPlaneT<F> dplane = planes.plane_tangent(l);
      const Vec3T<F> dd = vec3_sub(d_end, d_image);
      const F dnum = dot(vec3_sub(dplane.point, d_image), plane.normal) + dot(to_plane, dplane.normal);
      const F dden = dot(dd, plane.normal) + dot(d, dplane.normal);
      const F dt = lane_select(clamped, lane_splat<F>(0.0f), (dnum - t * dden) / den);
      const Vec3T<F> dhit = vec3_add(vec3_add(d_image, vec3_scale(d, dt)), vec3_scale(dd, t));
      tangent.hit[l] = dhit;
      tangent.normal[l] = dplane.normal;
      d_image = mirror_point_tangent(current_image, d_image, plane, dplane);
      d_end = dhit;
    }
    current_image = mirror_point(current_image, plane);
    current_end = hit;
  }
  path.valid = valid;
  path.image = image;
  path.source = current_image;
  if constexpr (kTraced<Tangents>) tangent.source = d_image;
}

// A unit vector along `raw`, or, where raw is degenerate, along `preferred` (else b-perp of
// d) divided by its length + 1e-10; then divided once more by its length + 1e-10.
template <typename F>
__device__ inline Vec3T<F> unit_perpendicular(const Vec3T<F> &raw, const Vec3T<F> &preferred,
                                              const Vec3T<F> &d) {
  const Vec3T<F> v = lane_where(!(norm(raw) > kDegenerate), [&] {
    return divide_by_guarded_norm(lane_select(norm(preferred) > kDegenerate, preferred, b_perp(d)));
  }, raw);
  return divide_by_guarded_norm(v);
}

// d(E . v) = dE . v + E . dv.
template <typename F>
__device__ inline ComplexT<F> cvec3_dot_tangent(const CVec3T<F> &e, const CVec3T<F> &de,
                                                const Vec3T<F> &v, const Vec3T<F> &dv) {
  return complex_add(cvec3_dot(de, v), cvec3_dot(e, dv));
}

// jones_chain: the transmitter polarisation carried from the source through every level of a
// traced chain, each level reflecting its TE and TM parts by the face's Fresnel coefficients.
// Zero for a chain without levels. With tangents, also the Jones tangent from the tangents of
// the source, the reflection points and the raw normals.
template <typename F, typename Planes, typename Tangents = NoTangents>
__device__ inline CVec3T<F> jones_chain(const EpcPathResultT<F> &path, int depth, const Planes &planes,
                                        const Vec3 &polarization, float omega, Tangents &tangent) {
  if (depth < 1) {
    if constexpr (kTraced<Tangents>) tangent.jones = cvec3_zero<F>();
    return cvec3_zero<F>();
  }
  const ComplexT<F> one = complex_splat<F>(1.0f, 0.0f);
  const Vec3T<F> z_axis = vec3_splat<F>(0.0f, 0.0f, 1.0f), y_axis = vec3_splat<F>(0.0f, 1.0f, 0.0f);
  const Vec3T<F> pol = vec3_splat<F>(polarization.x, polarization.y, polarization.z);
  const Vec3T<F> start_ray = vec3_sub(path.hit[0], path.source);
  CVec3T<F> e = cvec3_from(perpendicular_polarization_basis<BasisForm::kReflectionStart>(start_ray, pol), one);
  CVec3T<F> de = cvec3_zero<F>();
  if constexpr (kTraced<Tangents>) {
    const Vec3T<F> u1 = safe_normalize(start_ray, z_axis);
    const Vec3T<F> du1 = safe_normalize_tangent(start_ray, vec3_sub(tangent.hit[0], tangent.source));
    const Vec3T<F> u = safe_normalize(u1, z_axis);
    const Vec3T<F> du = safe_normalize_tangent(u1, du1);
    const Vec3T<F> raw = axis_projection(u, pol);
    const Vec3T<F> draw = vec3_scale(vec3_add(vec3_scale(du, dot(u, pol)), vec3_scale(u, dot(du, pol))), -1.0f);
    de = cvec3_from(safe_normalize_tangent(raw, draw), one);
  }
  for (int l = 0; l < depth; ++l) {
    const Vec3T<F> prev = l == 0 ? path.source : path.hit[l - 1];
    const Vec3T<F> segment = vec3_sub(path.hit[l], prev);
    const Vec3T<F> d = safe_normalize(segment, z_axis);
    const Vec3T<F> n = safe_normalize(path.normal[l], y_axis);
    const F cos_incidence = dot(d, n);
    const Vec3T<F> s_raw = cross(n, d);
    const Vec3T<F> s = unit_perpendicular(s_raw, y_perp(d), d);
    const Vec3T<F> r = vec3_sub(d, vec3_scale(n, 2.0f * cos_incidence));
    const Vec3T<F> p_in_raw = cross(s, d);
    const Vec3T<F> p_in = unit_perpendicular(p_in_raw, x_perp(d), d);
    const Vec3T<F> p_out_raw = cross(s, r);
    const Vec3T<F> p_out = unit_perpendicular(p_out_raw, x_perp(r), r);
    const FaceMaterialValueT<F> m = planes.material(l);
    const ComplexT<F> e_s = cvec3_dot(e, s);
    const ComplexT<F> e_p = cvec3_dot(e, p_in);
    if constexpr (kTraced<Tangents>) {
      const Vec3T<F> dprev = l == 0 ? tangent.source : tangent.hit[l - 1];
      const Vec3T<F> dd = safe_normalize_tangent(segment, vec3_sub(tangent.hit[l], dprev));
      const Vec3T<F> dn = safe_normalize_tangent(path.normal[l], tangent.normal[l]);
      const F dcos = dot(dd, n) + dot(d, dn);
      const Vec3T<F> ds = safe_normalize_tangent(s_raw, vec3_add(cross(dn, d), cross(n, dd)));
      const Vec3T<F> dr = vec3_sub(dd, vec3_scale(vec3_add(vec3_scale(n, dcos), vec3_scale(dn, cos_incidence)), 2.0f));
      const Vec3T<F> dp_in = safe_normalize_tangent(p_in_raw, vec3_add(cross(ds, d), cross(s, dd)));
      const Vec3T<F> dp_out = safe_normalize_tangent(p_out_raw, vec3_add(cross(ds, r), cross(s, dr)));
      const FresnelCoefficientsWithTangentT<F> g = zero_nonfinite_with_tangents(
          fresnel_reflection_coefficients_tangent(cos_incidence, dcos, m.eta_r, m.mu_r, m.sigma,
                                                  m.gain, omega));
      const ComplexT<F> a_s = complex_mul(e_s, g.value.te);
      const ComplexT<F> a_p = complex_mul(e_p, g.value.tm);
      const ComplexT<F> da_s = complex_add(complex_mul(cvec3_dot_tangent(e, de, s, ds), g.value.te),
                                           complex_mul(e_s, g.tangent.te));
      const ComplexT<F> da_p = complex_add(complex_mul(cvec3_dot_tangent(e, de, p_in, dp_in), g.value.tm),
                                           complex_mul(e_p, g.tangent.tm));
      de = cvec3_add(cvec3_add(cvec3_from(ds, a_s), cvec3_from(s, da_s)),
                     cvec3_add(cvec3_from(dp_out, a_p), cvec3_from(p_out, da_p)));
      e = cvec3_add(cvec3_from(s, a_s), cvec3_from(p_out, a_p));
    } else {
      const FresnelCoefficientsT<F> g = zero_nonfinite_components(fresnel_reflection_coefficients(
          cos_incidence, m.eta_r, m.mu_r, m.sigma, m.gain, omega));
      e = cvec3_add(cvec3_from(s, complex_mul(e_s, g.te)), cvec3_from(p_out, complex_mul(e_p, g.tm)));
    }
  }
  if constexpr (kTraced<Tangents>) tangent.jones = de;
  return e;
}

// The path factor of the tangent kernels over L = |R - I| + 1e-10, with its tangent along the
// receiver's and the image's tangents. The phase is reduced in double precision on the same
// length as the forward kernels reduce it: a power's derivative, 2 Re(E* dE), cancels its
// k dL term only if dE turns with the very phase of E, and a single-precision k L is off by up
// to half an ulp of k L (0.5 rad at 10^7).
template <typename F> struct PathFactorWithTangentT {
  ComplexT<F> value, tangent;
};

template <typename F>
__device__ inline PathFactorWithTangentT<F> path_factor_tangent(float k, const Vec3T<F> &receiver,
                                                                const Vec3T<F> &dreceiver,
                                                                const Vec3T<F> &image,
                                                                const Vec3T<F> &dimage) {
  const Vec3T<F> offset = vec3_sub(receiver, image);
  const F length = norm(offset) + kNormGuard;
  const ComplexT<F> phase = complex_exp_neg_j(wrap_phase_2pi(k, length));
  const F amplitude = reflection_chain_amplitude(k, length);
  const F dlength = dot(vec3_sub(dreceiver, dimage), offset) / length;
  const F damplitude = -(kTwoPi / k) / (length * kFourPi * length);
  const ComplexT<F> slope{dlength * damplitude, -dlength * k * amplitude};
  return {complex_scale(phase, amplitude), complex_mul(slope, phase)};
}

// The field E F of a chain: the Jones vector times the path factor (forward kernels: the
// phase reduced in double precision).
template <typename F>
__device__ inline CVec3T<F> chain_field(const CVec3T<F> &jones, const Vec3T<F> &receiver,
                                        const Vec3T<F> &image, float k) {
  return cvec3_mul(jones, reflection_chain_factor(k, norm(vec3_sub(receiver, image))));
}

// d(E F) = dE F + E dF.
template <typename F>
__device__ inline CVec3T<F> chain_field_tangent(const CVec3T<F> &jones, const CVec3T<F> &djones,
                                                const PathFactorWithTangentT<F> &factor) {
  return cvec3_add(cvec3_mul(djones, factor.value), cvec3_mul(jones, factor.tangent));
}

// Each lane of m adds its field into the six outputs at its receiver r.
template <typename F>
__device__ inline void atomic_add_field(const ReflectionOpOutput<WriteAddresses> &out,
                                        const lane_mask_t<F> &m, const lane_index_t<F> &r,
                                        const CVec3T<F> &field) {
  for_each_lane(m, [&](int j) {
    const int64_t rj = lane_value(r, j);
    atomicAdd(out.field_re_x + rj, lane_value(field.x.re, j));
    atomicAdd(out.field_im_x + rj, lane_value(field.x.im, j));
    atomicAdd(out.field_re_y + rj, lane_value(field.y.re, j));
    atomicAdd(out.field_im_y + rj, lane_value(field.y.im, j));
    atomicAdd(out.field_re_z + rj, lane_value(field.z.re, j));
    atomicAdd(out.field_im_z + rj, lane_value(field.z.im, j));
  });
}

}  // namespace tarnel::channel::native_ext
