#pragma once
// Fresnel reflection coefficients of a lossy dielectric half-space: TE (field perpendicular
// to the plane of incidence) and TM (field in it), their tangent along the cosine of
// incidence, and the two ways the reflection kernels absorb non-finite values. Over a value
// type (core/math/lanes.h); the angular frequency is one for all lanes.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
#include "core/math/lanes.h"

namespace tarnel::channel::native_ext {

template <typename F> struct FresnelCoefficientsT {
  ComplexT<F> te, tm;
};
using FresnelCoefficients = FresnelCoefficientsT<float>;

template <typename F> struct FresnelCoefficientsWithTangentT {
  FresnelCoefficientsT<F> value;
  FresnelCoefficientsT<F> tangent;
};
using FresnelCoefficientsWithTangent = FresnelCoefficientsWithTangentT<float>;

// sqrt(a^2 + b^2). The squares overflow for a strong conductor at low angular frequency
// (sigma = 200 S/m at the 1e-6 floor of omega already): then the scaled modulus, so that the
// coefficients reach the perfect conductor's instead of NaN. Other inputs keep the plain form.
template <typename F> __host__ __device__ inline F complex_modulus(const ComplexT<F> &z) {
  const F squared = z.re * z.re + z.im * z.im;
  const F modulus = lane_sqrt(squared);
  return lane_where(!is_finite(squared), [&] {
    return lane_select(is_finite(z.re) & is_finite(z.im), lane_hypot(z.re, z.im), modulus);
  }, modulus);
}

// The principal square root: real part never negative; a zero or NaN modulus gives 0.
template <typename F>
__host__ __device__ inline ComplexT<F> complex_sqrt_principal(const ComplexT<F> &z) {
  const F a = z.re;
  const F b = z.im;
  const F m = complex_modulus(z);
  const lane_mask_t<F> has_root = !((m == 0.0f) | is_nan(m));
  const lane_mask_t<F> right = a >= 0.0f;
  ComplexT<F> root = complex_splat<F>(0.0f, 0.0f);
  root = lane_where(has_root & right, [&] {
    const F re = lane_sqrt((m + a) / 2.0f);
    return ComplexT<F>{re, lane_select(re > 0.0f, b / (2.0f * re), b / 2.0f)};
  }, root);
  return lane_where(has_root & !right, [&] {
    const F q = lane_sqrt((m - a) / 2.0f);
    const F re = lane_select(q > 0.0f, lane_abs(b) / (2.0f * q), lane_abs(b) / 2.0f);
    return ComplexT<F>{re, lane_select(b < 0.0f, -q, q)};  // a negative zero b counts as non-negative
  }, root);
}

namespace detail {

// A conductor's permittivity at low angular frequency makes the products of the TM quotient
// (and of its tangent) overflow although the ratio is near 1 (near 0 for the tangent): such a
// quotient is redone on its operands divided by the denominator's larger part, which leaves
// the ratio unchanged. Quotients that come out finite, or have non-finite operands, stay.
// The operands are tested, and `redo()` run, only where some quotient is not finite.
template <typename F, typename OperandsFinite, typename Redo>
__host__ __device__ inline ComplexT<F> redone_where_overflowed(const ComplexT<F> &result,
                                                               OperandsFinite &&operands_finite,
                                                               Redo &&redo) {
  return lane_where(!complex_is_finite(result), [&] {
    return lane_where(operands_finite(), redo, result);
  }, result);
}

template <typename F> __host__ __device__ inline F overflow_scale(const ComplexT<F> &d) {
  return lane_max(lane_abs(d.re), lane_abs(d.im));
}

template <typename F>
__host__ __device__ inline ComplexT<F> shrink(const ComplexT<F> &z, const F &scale) {
  return {z.re / scale, z.im / scale};
}

// (D dN - N dD) / D^2 with D^2 = D D and the guarded quotient; 0 when |D^2|^2 <= 1e-10.
template <typename F>
__host__ __device__ inline ComplexT<F> quotient_tangent(const ComplexT<F> &n, const ComplexT<F> &d,
                                                        const ComplexT<F> &dn, const ComplexT<F> &dd) {
  const ComplexT<F> d_squared = complex_mul(d, d);
  return lane_where(!(complex_abs2(d_squared) <= kNormGuard), [&] {
    return complex_div_guarded(complex_sub(complex_mul(d, dn), complex_mul(n, dd)), d_squared);
  }, complex_splat<F>(0.0f, 0.0f));
}

// The guarded quotient n / d of a coefficient, redone scaled where it overflowed.
template <typename F>
__host__ __device__ inline ComplexT<F> reflection_quotient(const ComplexT<F> &n, const ComplexT<F> &d) {
  const ComplexT<F> q = complex_div_guarded(n, d);
  return redone_where_overflowed(q, [&] { return complex_is_finite(n) & complex_is_finite(d); }, [&] {
    const F scale = overflow_scale(d);
    return complex_div_guarded(shrink(n, scale), shrink(d, scale));
  });
}

// The tangent of n / d along (dn, dd), redone scaled where it overflowed.
template <typename F>
__host__ __device__ inline ComplexT<F> reflection_quotient_tangent(const ComplexT<F> &n,
                                                                   const ComplexT<F> &d,
                                                                   const ComplexT<F> &dn,
                                                                   const ComplexT<F> &dd) {
  const ComplexT<F> t = quotient_tangent(n, d, dn, dd);
  return redone_where_overflowed(
      t,
      [&] {
        return complex_is_finite(n) & complex_is_finite(d) & complex_is_finite(dn) & complex_is_finite(dd);
      },
      [&] {
        const F scale = overflow_scale(d);
        return quotient_tangent(shrink(n, scale), shrink(d, scale), shrink(dn, scale), shrink(dd, scale));
      });
}

// What both the coefficients and their tangent build on.
template <typename F> struct ReflectionMedium {
  F c;              // |cos| clamped to [1e-6, 1]
  ComplexT<F> eps_c;  // eta_r + j eps_im, eps_im = -sigma / (max(omega, 1e-6) eps_0)
  ComplexT<F> root;   // principal sqrt(mu_r eps_c - (1 - c^2))
};

template <typename F>
__host__ __device__ inline ReflectionMedium<F> reflection_medium(const F &cos_incidence, const F &eta_r,
                                                                 const F &mu_r, const F &sigma,
                                                                 float omega) {
  const F c = lane_min(lane_max(lane_abs(cos_incidence), kDegenerate), 1.0f);
  const F eps_im = -sigma / (fmaxf(omega, kDegenerate) * kVacuumPermittivity);
  const ComplexT<F> z{eta_r * mu_r - (1.0f - c * c), mu_r * eps_im};
  return {c, {eta_r, eps_im}, complex_sqrt_principal(z)};
}

// (a - root) / (a + root) with a = mu_r c for TE, eps_c c for TM.
template <typename F>
__host__ __device__ inline ComplexT<F> coefficient_of(const ComplexT<F> &a, const ComplexT<F> &root) {
  return reflection_quotient(complex_sub(a, root), complex_add(a, root));
}

// d[(a - root) / (a + root)] along (da, droot).
template <typename F>
__host__ __device__ inline ComplexT<F> coefficient_tangent(const ComplexT<F> &a, const ComplexT<F> &da,
                                                           const ComplexT<F> &root,
                                                           const ComplexT<F> &droot) {
  return reflection_quotient_tangent(complex_sub(a, root), complex_add(a, root),
                                     complex_sub(da, droot), complex_add(da, droot));
}

}  // namespace detail

// TE and TM times gain, without any replacement of non-finite values (the edge-diffraction
// kernels use them so; the reflection kernels apply zero_nonfinite_components).
template <typename F>
__host__ __device__ inline FresnelCoefficientsT<F> fresnel_reflection_coefficients(
    const F &cos_incidence, const lane_identity_t<F> &eta_r, const lane_identity_t<F> &mu_r,
    const lane_identity_t<F> &sigma, const lane_identity_t<F> &gain, float omega) {
  const detail::ReflectionMedium<F> m = detail::reflection_medium(cos_incidence, eta_r, mu_r, sigma, omega);
  const ComplexT<F> te = detail::coefficient_of(ComplexT<F>{mu_r * m.c, lane_splat<F>(0.0f)}, m.root);
  const ComplexT<F> tm = detail::coefficient_of(complex_scale(m.eps_c, m.c), m.root);
  return {complex_scale(te, gain), complex_scale(tm, gain)};
}

// The coefficients and their tangent along dcos, the tangent of the signed cosine (the
// material carries none). The clamp of |cos| is flat outside (1e-6, 1).
template <typename F>
__host__ __device__ inline FresnelCoefficientsWithTangentT<F> fresnel_reflection_coefficients_tangent(
    const F &cos_incidence, const lane_identity_t<F> &dcos, const lane_identity_t<F> &eta_r,
    const lane_identity_t<F> &mu_r, const lane_identity_t<F> &sigma,
    const lane_identity_t<F> &gain, float omega) {
  const detail::ReflectionMedium<F> m = detail::reflection_medium(cos_incidence, eta_r, mu_r, sigma, omega);
  const F magnitude = lane_abs(cos_incidence);
  const F dc = lane_select((magnitude > kDegenerate) & (magnitude < 1.0f),
                           lane_select(cos_incidence >= 0.0f, dcos, -dcos), lane_splat<F>(0.0f));
  const F dz = 2.0f * m.c * dc;
  const ComplexT<F> droot = lane_where(complex_abs2(m.root) > kNormGuard, [&] {
    return complex_div_guarded(ComplexT<F>{dz, lane_splat<F>(0.0f)}, complex_scale(m.root, 2.0f));
  }, complex_splat<F>(0.0f, 0.0f));

  const ComplexT<F> a_te{mu_r * m.c, lane_splat<F>(0.0f)};
  const ComplexT<F> da_te{mu_r * dc, lane_splat<F>(0.0f)};
  const ComplexT<F> a_tm = complex_scale(m.eps_c, m.c);
  const ComplexT<F> da_tm = complex_scale(m.eps_c, dc);
  const FresnelCoefficientsT<F> value{complex_scale(detail::coefficient_of(a_te, m.root), gain),
                                      complex_scale(detail::coefficient_of(a_tm, m.root), gain)};
  const FresnelCoefficientsT<F> tangent{
      complex_scale(detail::coefficient_tangent(a_te, da_te, m.root, droot), gain),
      complex_scale(detail::coefficient_tangent(a_tm, da_tm, m.root, droot), gain)};
  return {value, tangent};
}

// Reflection forward kernels and exact paths: each non-finite real component becomes 0 on
// its own.
template <typename F> __host__ __device__ inline ComplexT<F> zero_nonfinite_parts(const ComplexT<F> &z) {
  return {lane_select(is_finite(z.re), z.re, lane_splat<F>(0.0f)),
          lane_select(is_finite(z.im), z.im, lane_splat<F>(0.0f))};
}

template <typename F>
__host__ __device__ inline FresnelCoefficientsT<F> zero_nonfinite_components(const FresnelCoefficientsT<F> &r) {
  return {zero_nonfinite_parts(r.te), zero_nonfinite_parts(r.tm)};
}

// Reflection tangent kernels: a coefficient that is not finite takes its tangent with it to
// 0; otherwise a tangent that is not finite becomes 0 alone.
template <typename F>
__host__ __device__ inline void zero_nonfinite_with_tangent(ComplexT<F> &value, ComplexT<F> &tangent) {
  const lane_mask_t<F> bad_value = !complex_is_finite(value);
  const ComplexT<F> zero = complex_splat<F>(0.0f, 0.0f);
  tangent = lane_select(bad_value | !complex_is_finite(tangent), zero, tangent);
  value = lane_select(bad_value, zero, value);
}

template <typename F>
__host__ __device__ inline FresnelCoefficientsWithTangentT<F> zero_nonfinite_with_tangents(
    FresnelCoefficientsWithTangentT<F> r) {
  zero_nonfinite_with_tangent(r.value.te, r.tangent.te);
  zero_nonfinite_with_tangent(r.value.tm, r.tangent.tm);
  return r;
}

}  // namespace tarnel::channel::native_ext
