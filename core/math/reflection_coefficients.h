#pragma once
// Fresnel reflection coefficients of a lossy dielectric half-space: TE (field perpendicular
// to the plane of incidence) and TM (field in it), their tangent along the cosine of
// incidence, and the two ways the reflection kernels absorb non-finite values.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/finite.h"

namespace tarnel::channel::native_ext {

struct FresnelCoefficients {
  Complex te, tm;
};

struct FresnelCoefficientsWithTangent {
  FresnelCoefficients value;
  FresnelCoefficients tangent;
};

// sqrt(a^2 + b^2). The squares overflow for a strong conductor at low angular frequency
// (sigma = 200 S/m at the 1e-6 floor of omega already): then the scaled modulus, so that the
// coefficients reach the perfect conductor's instead of NaN. Other inputs keep the plain form.
__host__ __device__ inline float complex_modulus(Complex z) {
  const float squared = z.re * z.re + z.im * z.im;
  if (!is_finite(squared) && is_finite(z.re) && is_finite(z.im)) return hypotf(z.re, z.im);
  return sqrtf(squared);
}

// The principal square root: real part never negative; a zero or NaN modulus gives 0.
__host__ __device__ inline Complex complex_sqrt_principal(Complex z) {
  const float a = z.re;
  const float b = z.im;
  const float m = complex_modulus(z);
  if (m == 0.0f || is_nan(m)) return {0.0f, 0.0f};
  if (a >= 0.0f) {
    const float re = sqrtf((m + a) / 2.0f);
    return {re, re > 0.0f ? b / (2.0f * re) : b / 2.0f};
  }
  const float q = sqrtf((m - a) / 2.0f);
  const float re = q > 0.0f ? fabsf(b) / (2.0f * q) : fabsf(b) / 2.0f;
  return {re, b < 0.0f ? -q : q};  // a negative zero b counts as non-negative
}

namespace detail {

// A conductor's permittivity at low angular frequency makes the products of the TM quotient
// (and of its tangent) overflow although the ratio is near 1 (near 0 for the tangent): such a
// quotient is redone on its operands divided by the denominator's larger part, which leaves
// the ratio unchanged. Quotients that come out finite, or have non-finite operands, stay.
__host__ __device__ inline bool overflowed(Complex result, Complex n, Complex d) {
  return !complex_is_finite(result) && complex_is_finite(n) && complex_is_finite(d);
}

__host__ __device__ inline float overflow_scale(Complex d) { return fmaxf(fabsf(d.re), fabsf(d.im)); }

__host__ __device__ inline Complex shrink(Complex z, float scale) {
  return {z.re / scale, z.im / scale};
}

// (D dN - N dD) / D^2 with D^2 = D D and the guarded quotient; 0 when |D^2|^2 <= 1e-10.
__host__ __device__ inline Complex quotient_tangent(Complex n, Complex d, Complex dn, Complex dd) {
  const Complex d_squared = complex_mul(d, d);
  if (complex_abs2(d_squared) <= kNormGuard) return {0.0f, 0.0f};
  return complex_div_guarded(complex_sub(complex_mul(d, dn), complex_mul(n, dd)), d_squared);
}

// The guarded quotient n / d of a coefficient, redone scaled where it overflowed.
__host__ __device__ inline Complex reflection_quotient(Complex n, Complex d) {
  const Complex q = complex_div_guarded(n, d);
  if (!overflowed(q, n, d)) return q;
  const float scale = overflow_scale(d);
  return complex_div_guarded(shrink(n, scale), shrink(d, scale));
}

// The tangent of n / d along (dn, dd), redone scaled where it overflowed.
__host__ __device__ inline Complex reflection_quotient_tangent(Complex n, Complex d, Complex dn,
                                                               Complex dd) {
  const Complex t = quotient_tangent(n, d, dn, dd);
  if (!overflowed(t, n, d) || !complex_is_finite(dn) || !complex_is_finite(dd)) return t;
  const float scale = overflow_scale(d);
  return quotient_tangent(shrink(n, scale), shrink(d, scale), shrink(dn, scale), shrink(dd, scale));
}

// What both the coefficients and their tangent build on.
struct ReflectionMedium {
  float c;        // |cos| clamped to [1e-6, 1]
  Complex eps_c;  // eta_r + j eps_im, eps_im = -sigma / (max(omega, 1e-6) eps_0)
  Complex root;   // principal sqrt(mu_r eps_c - (1 - c^2))
};

__host__ __device__ inline ReflectionMedium reflection_medium(float cos_incidence, float eta_r,
                                                              float mu_r, float sigma,
                                                              float omega) {
  const float c = fminf(fmaxf(fabsf(cos_incidence), kDegenerate), 1.0f);
  const float eps_im = -sigma / (fmaxf(omega, kDegenerate) * kVacuumPermittivity);
  const Complex z{eta_r * mu_r - (1.0f - c * c), mu_r * eps_im};
  return {c, {eta_r, eps_im}, complex_sqrt_principal(z)};
}

// (a - root) / (a + root) with a = mu_r c for TE, eps_c c for TM.
__host__ __device__ inline Complex coefficient_of(Complex a, Complex root) {
  return reflection_quotient(complex_sub(a, root), complex_add(a, root));
}

// d[(a - root) / (a + root)] along (da, droot).
__host__ __device__ inline Complex coefficient_tangent(Complex a, Complex da, Complex root,
                                                       Complex droot) {
  return reflection_quotient_tangent(complex_sub(a, root), complex_add(a, root),
                                     complex_sub(da, droot), complex_add(da, droot));
}

}  // namespace detail

// TE and TM times gain, without any replacement of non-finite values (the edge-diffraction
// kernels use them so; the reflection kernels apply zero_nonfinite_components).
__host__ __device__ inline FresnelCoefficients fresnel_reflection_coefficients(
    float cos_incidence, float eta_r, float mu_r, float sigma, float gain, float omega) {
  const detail::ReflectionMedium m = detail::reflection_medium(cos_incidence, eta_r, mu_r, sigma, omega);
  const Complex te = detail::coefficient_of({mu_r * m.c, 0.0f}, m.root);
  const Complex tm = detail::coefficient_of(complex_scale(m.eps_c, m.c), m.root);
  return {complex_scale(te, gain), complex_scale(tm, gain)};
}

// The coefficients and their tangent along dcos, the tangent of the signed cosine (the
// material carries none). The clamp of |cos| is flat outside (1e-6, 1).
__host__ __device__ inline FresnelCoefficientsWithTangent fresnel_reflection_coefficients_tangent(
    float cos_incidence, float dcos, float eta_r, float mu_r, float sigma, float gain,
    float omega) {
  const detail::ReflectionMedium m = detail::reflection_medium(cos_incidence, eta_r, mu_r, sigma, omega);
  const float magnitude = fabsf(cos_incidence);
  float dc = 0.0f;
  if (magnitude > kDegenerate && magnitude < 1.0f) dc = cos_incidence >= 0.0f ? dcos : -dcos;
  const float dz = 2.0f * m.c * dc;
  Complex droot{0.0f, 0.0f};
  if (complex_abs2(m.root) > kNormGuard)
    droot = complex_div_guarded({dz, 0.0f}, complex_scale(m.root, 2.0f));

  const Complex a_te{mu_r * m.c, 0.0f};
  const Complex da_te{mu_r * dc, 0.0f};
  const Complex a_tm = complex_scale(m.eps_c, m.c);
  const Complex da_tm = complex_scale(m.eps_c, dc);
  const FresnelCoefficients value{complex_scale(detail::coefficient_of(a_te, m.root), gain),
                                  complex_scale(detail::coefficient_of(a_tm, m.root), gain)};
  const FresnelCoefficients tangent{
      complex_scale(detail::coefficient_tangent(a_te, da_te, m.root, droot), gain),
      complex_scale(detail::coefficient_tangent(a_tm, da_tm, m.root, droot), gain)};
  return {value, tangent};
}

// Reflection forward kernels and exact paths: each non-finite real component becomes 0 on
// its own.
__host__ __device__ inline Complex zero_nonfinite_parts(Complex z) {
  return {is_finite(z.re) ? z.re : 0.0f, is_finite(z.im) ? z.im : 0.0f};
}

__host__ __device__ inline FresnelCoefficients zero_nonfinite_components(FresnelCoefficients r) {
  return {zero_nonfinite_parts(r.te), zero_nonfinite_parts(r.tm)};
}

// Reflection tangent kernels: a coefficient that is not finite takes its tangent with it to
// 0; otherwise a tangent that is not finite becomes 0 alone.
__host__ __device__ inline void zero_nonfinite_with_tangent(Complex &value, Complex &tangent) {
  if (!complex_is_finite(value)) {
    value = {0.0f, 0.0f};
    tangent = {0.0f, 0.0f};
  } else if (!complex_is_finite(tangent)) {
    tangent = {0.0f, 0.0f};
  }
}

__host__ __device__ inline FresnelCoefficientsWithTangent zero_nonfinite_with_tangents(
    FresnelCoefficientsWithTangent r) {
  zero_nonfinite_with_tangent(r.value.te, r.tangent.te);
  zero_nonfinite_with_tangent(r.value.tm, r.tangent.tm);
  return r;
}

}  // namespace tarnel::channel::native_ext
