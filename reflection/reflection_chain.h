#pragma once
// Device routines shared by the reflection kernels: the back-trace of a chain from its end
// point to its image (saturated or exact), the polarisation (Jones) chain through its planes,
// the path factor, and the tangents of all three.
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
#include "core/math/polarization_basis.h"
#include "core/math/reflection_coefficients.h"
#include "core/math/spreading.h"
#include "core/math/vec3.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

// A complex 3-vector: the components in the order x, y, z.
struct CVec3 {
  Complex x, y, z;
};

struct ChainPlane {
  Vec3 point, normal;
};

struct FaceMaterialValue {
  float eta_r, mu_r, sigma, gain;
};

enum class TraceMode {
  kSaturated,  // line parameter clamped to [0, 1], a NaN to 0
  kExact,      // unclamped; the path is valid only where every level is hit strictly inside
};

// One exactly traced chain, as a thread holds it.
struct EpcPathResult {
  bool valid;
  Vec3 image;                         // where the back-trace started from
  Vec3 source;                        // the image mirrored back through every level
  Vec3 hit[REFL_MAX_CHAIN_DEPTH];     // reflection points, level order
  Vec3 normal[REFL_MAX_CHAIN_DEPTH];  // raw plane normals, level order
  CVec3 jones;                        // polarisation vector after the chain
};

// Tangents beside an EpcPathResult.
struct EpcPathTangent {
  Vec3 source;
  Vec3 hit[REFL_MAX_CHAIN_DEPTH];
  Vec3 normal[REFL_MAX_CHAIN_DEPTH];
  CVec3 jones;
};

// Stands for EpcPathTangent where a routine runs without tangents.
struct NoTangents {};

template <typename T> inline constexpr bool kTraced = !std::is_same_v<T, NoTangents>;

__device__ inline Vec3 load_vec3(const float *x, const float *y, const float *z,
                                          int64_t i) {
  return {__ldg(x + i), __ldg(y + i), __ldg(z + i)};
}

__device__ inline CVec3 cvec3_zero() { return {{0, 0}, {0, 0}, {0, 0}}; }

__device__ inline CVec3 cvec3_add(CVec3 a, CVec3 b) {
  return {complex_add(a.x, b.x), complex_add(a.y, b.y), complex_add(a.z, b.z)};
}

__device__ inline CVec3 cvec3_mul(CVec3 a, Complex s) {
  return {complex_mul(a.x, s), complex_mul(a.y, s), complex_mul(a.z, s)};
}

// The real vector v times the complex s.
__device__ inline CVec3 cvec3_from(Vec3 v, Complex s) {
  return {complex_scale(s, v.x), complex_scale(s, v.y), complex_scale(s, v.z)};
}

// E . v = sum E_k v_k, without conjugation.
__device__ inline Complex cvec3_dot(CVec3 e, Vec3 v) {
  return complex_add(complex_add(complex_scale(e.x, v.x), complex_scale(e.y, v.y)),
                     complex_scale(e.z, v.z));
}

// A denominator of magnitude below 1e-10 becomes +-1e-10 (+ for zero).
__device__ inline float guarded_denominator(float den) {
  if (fabsf(den) < kNormGuard) return den >= 0.0f ? kNormGuard : -kNormGuard;
  return den;
}

// I - 2((I - P) . N) N: the point mirrored through the plane.
__device__ inline Vec3 mirror_point(Vec3 point, ChainPlane plane) {
  const float m = dot(vec3_sub(point, plane.point), plane.normal);
  return vec3_sub(point, vec3_scale(plane.normal, 2.0f * m));
}

// Its tangent along the point's and the plane's tangents.
__device__ inline Vec3 mirror_point_tangent(Vec3 point, Vec3 dpoint, ChainPlane plane,
                                                     ChainPlane dplane) {
  const Vec3 offset = vec3_sub(point, plane.point);
  const float m = dot(offset, plane.normal);
  const float dm = dot(vec3_sub(dpoint, dplane.point), plane.normal) + dot(offset, dplane.normal);
  return vec3_sub(vec3_sub(dpoint, vec3_scale(plane.normal, 2.0f * dm)),
                  vec3_scale(dplane.normal, 2.0f * m));
}

// trace_reflection_chain: from `end` back to `image` over `depth` levels, last level first.
// Each level's reflection point is where the segment from the current end point to the
// current image meets the plane; the image is then mirrored back through the plane. Fills the
// points, raw normals, source and validity of `path` (validity by the exact test in either
// mode). With tangents, follows the saturated points; where the clamp acts the line parameter
// does not move, so its tangent is 0.
template <TraceMode Mode, typename Planes, typename Tangents = NoTangents>
__device__ inline void trace_reflection_chain(Vec3 image, Vec3 end, int depth,
                                                       const Planes &planes, EpcPathResult &path,
                                                       Tangents &tangent, Vec3 dimage = {},
                                                       Vec3 dend = {}) {
  Vec3 current_image = image, current_end = end;
  Vec3 d_image = dimage, d_end = dend;
  bool valid = true;
  for (int l = depth - 1; l >= 0; --l) {
    const ChainPlane plane = planes.plane(l);
    const Vec3 d = vec3_sub(current_end, current_image);
    const float raw_den = dot(d, plane.normal);
    const float den = guarded_denominator(raw_den);
    const Vec3 to_plane = vec3_sub(plane.point, current_image);
    const float t_line = dot(to_plane, plane.normal) / den;
    valid = valid && fabsf(raw_den) > kNormGuard && t_line > kNormGuard && t_line < 1.0f;
    const bool clamped = !(t_line >= 0.0f && t_line <= 1.0f);
    const float t = Mode == TraceMode::kExact ? t_line : fminf(fmaxf(t_line, 0.0f), 1.0f);
    const Vec3 hit = vec3_add(current_image, vec3_scale(d, t));
    path.hit[l] = hit;
    path.normal[l] = plane.normal;
    if constexpr (kTraced<Tangents>) {
      const ChainPlane dplane = planes.plane_tangent(l);
      const Vec3 dd = vec3_sub(d_end, d_image);
      const float dnum = dot(vec3_sub(dplane.point, d_image), plane.normal) +
                         dot(to_plane, dplane.normal);
      const float dden = dot(dd, plane.normal) + dot(d, dplane.normal);
      const float dt = clamped ? 0.0f : (dnum - t * dden) / den;
      const Vec3 dhit = vec3_add(vec3_add(d_image, vec3_scale(d, dt)), vec3_scale(dd, t));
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
__device__ inline Vec3 unit_perpendicular(Vec3 raw, Vec3 preferred, Vec3 d) {
  Vec3 v = raw;
  if (!(norm(raw) > kDegenerate))
    v = divide_by_guarded_norm(norm(preferred) > kDegenerate ? preferred : b_perp(d));
  return divide_by_guarded_norm(v);
}

// d(E . v) = dE . v + E . dv.
__device__ inline Complex cvec3_dot_tangent(CVec3 e, CVec3 de, Vec3 v, Vec3 dv) {
  return complex_add(cvec3_dot(de, v), cvec3_dot(e, dv));
}

// jones_chain: the transmitter polarisation carried from the source through every level of a
// traced chain, each level reflecting its TE and TM parts by the face's Fresnel coefficients.
// Zero for a chain without levels. With tangents, also the Jones tangent from the tangents of
// the source, the reflection points and the raw normals.
template <typename Planes, typename Tangents = NoTangents>
__device__ inline CVec3 jones_chain(const EpcPathResult &path, int depth,
                                             const Planes &planes, Vec3 polarization, float omega,
                                             Tangents &tangent) {
  if (depth < 1) {
    if constexpr (kTraced<Tangents>) tangent.jones = cvec3_zero();
    return cvec3_zero();
  }
  const Vec3 z_axis{0.0f, 0.0f, 1.0f}, y_axis{0.0f, 1.0f, 0.0f};
  const Vec3 start_ray = vec3_sub(path.hit[0], path.source);
  CVec3 e = cvec3_from(
      perpendicular_polarization_basis<BasisForm::kReflectionStart>(start_ray, polarization),
      {1.0f, 0.0f});
  CVec3 de = cvec3_zero();
  if constexpr (kTraced<Tangents>) {
    const Vec3 u1 = safe_normalize(start_ray, z_axis);
    const Vec3 du1 = safe_normalize_tangent(start_ray, vec3_sub(tangent.hit[0], tangent.source));
    const Vec3 u = safe_normalize(u1, z_axis);
    const Vec3 du = safe_normalize_tangent(u1, du1);
    const Vec3 raw = axis_projection(u, polarization);
    const Vec3 draw = vec3_scale(vec3_add(vec3_scale(du, dot(u, polarization)),
                                          vec3_scale(u, dot(du, polarization))),
                                 -1.0f);
    de = cvec3_from(safe_normalize_tangent(raw, draw), {1.0f, 0.0f});
  }
  for (int l = 0; l < depth; ++l) {
    const Vec3 prev = l == 0 ? path.source : path.hit[l - 1];
    const Vec3 segment = vec3_sub(path.hit[l], prev);
    const Vec3 d = safe_normalize(segment, z_axis);
    const Vec3 n = safe_normalize(path.normal[l], y_axis);
    const float cos_incidence = dot(d, n);
    const Vec3 s_raw = cross(n, d);
    const Vec3 s = unit_perpendicular(s_raw, y_perp(d), d);
    const Vec3 r = vec3_sub(d, vec3_scale(n, 2.0f * cos_incidence));
    const Vec3 p_in_raw = cross(s, d);
    const Vec3 p_in = unit_perpendicular(p_in_raw, x_perp(d), d);
    const Vec3 p_out_raw = cross(s, r);
    const Vec3 p_out = unit_perpendicular(p_out_raw, x_perp(r), r);
    const FaceMaterialValue m = planes.material(l);
    const Complex e_s = cvec3_dot(e, s);
    const Complex e_p = cvec3_dot(e, p_in);
    if constexpr (kTraced<Tangents>) {
      const Vec3 dprev = l == 0 ? tangent.source : tangent.hit[l - 1];
      const Vec3 dd = safe_normalize_tangent(segment, vec3_sub(tangent.hit[l], dprev));
      const Vec3 dn = safe_normalize_tangent(path.normal[l], tangent.normal[l]);
      const float dcos = dot(dd, n) + dot(d, dn);
      const Vec3 ds = safe_normalize_tangent(s_raw, vec3_add(cross(dn, d), cross(n, dd)));
      const Vec3 dr = vec3_sub(dd, vec3_scale(vec3_add(vec3_scale(n, dcos), vec3_scale(dn, cos_incidence)), 2.0f));
      const Vec3 dp_in = safe_normalize_tangent(p_in_raw, vec3_add(cross(ds, d), cross(s, dd)));
      const Vec3 dp_out = safe_normalize_tangent(p_out_raw, vec3_add(cross(ds, r), cross(s, dr)));
      const FresnelCoefficientsWithTangent g = zero_nonfinite_with_tangents(
          fresnel_reflection_coefficients_tangent(cos_incidence, dcos, m.eta_r, m.mu_r, m.sigma,
                                                  m.gain, omega));
      const Complex a_s = complex_mul(e_s, g.value.te);
      const Complex a_p = complex_mul(e_p, g.value.tm);
      const Complex da_s = complex_add(complex_mul(cvec3_dot_tangent(e, de, s, ds), g.value.te),
                                       complex_mul(e_s, g.tangent.te));
      const Complex da_p = complex_add(complex_mul(cvec3_dot_tangent(e, de, p_in, dp_in), g.value.tm),
                                       complex_mul(e_p, g.tangent.tm));
      de = cvec3_add(cvec3_add(cvec3_from(ds, a_s), cvec3_from(s, da_s)),
                     cvec3_add(cvec3_from(dp_out, a_p), cvec3_from(p_out, da_p)));
      e = cvec3_add(cvec3_from(s, a_s), cvec3_from(p_out, a_p));
    } else {
      const FresnelCoefficients g = zero_nonfinite_components(fresnel_reflection_coefficients(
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
struct PathFactorWithTangent {
  Complex value, tangent;
};

__device__ inline PathFactorWithTangent path_factor_tangent(float k, Vec3 receiver,
                                                                     Vec3 dreceiver, Vec3 image,
                                                                     Vec3 dimage) {
  const Vec3 offset = vec3_sub(receiver, image);
  const float length = norm(offset) + kNormGuard;
  const Complex phase = complex_exp_neg_j(wrap_phase_2pi(k, length));
  const float amplitude = reflection_chain_amplitude(k, length);
  const float dlength = dot(vec3_sub(dreceiver, dimage), offset) / length;
  const float damplitude = -(kTwoPi / k) / (length * kFourPi * length);
  const Complex slope{dlength * damplitude, -dlength * k * amplitude};
  return {complex_scale(phase, amplitude), complex_mul(slope, phase)};
}

// The field E F of a chain: the Jones vector times the path factor (forward kernels: the
// phase reduced in double precision).
__device__ inline CVec3 chain_field(CVec3 jones, Vec3 receiver, Vec3 image, float k) {
  return cvec3_mul(jones, reflection_chain_factor(k, norm(vec3_sub(receiver, image))));
}

// d(E F) = dE F + E dF.
__device__ inline CVec3 chain_field_tangent(CVec3 jones, CVec3 djones,
                                                     PathFactorWithTangent factor) {
  return cvec3_add(cvec3_mul(djones, factor.value), cvec3_mul(jones, factor.tangent));
}

__device__ inline void atomic_add_field(const ReflectionOpOutput<WriteAddresses> &out, int64_t r,
                                        CVec3 field) {
  atomicAdd(out.field_re_x + r, field.x.re);
  atomicAdd(out.field_im_x + r, field.x.im);
  atomicAdd(out.field_re_y + r, field.y.re);
  atomicAdd(out.field_im_y + r, field.y.im);
  atomicAdd(out.field_re_z + r, field.z.re);
  atomicAdd(out.field_im_z + r, field.z.im);
}

}  // namespace tarnel::channel::native_ext
