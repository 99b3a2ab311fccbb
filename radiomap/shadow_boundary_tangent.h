#pragma once
// The linearisation of a shadow-boundary pair's weight w and value v in the source S, the
// receiver R and the edge origin O. It is the derivative of evaluate_shadow_boundary_pair as
// that computes, the stationary point Q moving along the edge, with every decision held fixed
// (validity, the factor a and its N, the side signs of the angles, the Fresnel branches) and
// two regularised rules: angle slopes divide by sqrt(1 - c^2 + 1e-6), and the transition
// magnitude factor's slope is 0.5 g / max(X, 1e-6) also where its floor is active.
//
// The map depends on the inputs only through a = dO - dS and b = dR - dO. It is written once
// over a tangent type D: a float gives the tangent along one direction (the JVP kernel), a
// six-component Tangent6 the Jacobian in (a, b), whose transpose the gradient kernel applies,
// so the two kernels are transposes of one linear map.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
#include "core/math/fresnel_integral.h"
#include "core/math/transition_function.h"
#include "core/math/vec3.h"
#include "core/math/wedge.h"
#include "radiomap/shadow_boundary_pair.h"

namespace tarnel::channel::native_ext {

// Derivatives with respect to six variables.
struct Tangent6 {
  float c[6];
};

__host__ __device__ inline Tangent6 operator+(const Tangent6 &a, const Tangent6 &b) {
  Tangent6 r;
  for (int j = 0; j < 6; ++j) r.c[j] = a.c[j] + b.c[j];
  return r;
}
__host__ __device__ inline Tangent6 operator-(const Tangent6 &a, const Tangent6 &b) {
  Tangent6 r;
  for (int j = 0; j < 6; ++j) r.c[j] = a.c[j] - b.c[j];
  return r;
}
__host__ __device__ inline Tangent6 operator*(float s, const Tangent6 &a) {
  Tangent6 r;
  for (int j = 0; j < 6; ++j) r.c[j] = s * a.c[j];
  return r;
}
__host__ __device__ inline Tangent6 operator*(const Tangent6 &a, float s) { return s * a; }
__host__ __device__ inline Tangent6 operator/(const Tangent6 &a, float s) {
  Tangent6 r;
  for (int j = 0; j < 6; ++j) r.c[j] = a.c[j] / s;
  return r;
}

// A 3-vector of tangents.
template <typename D> struct Vec3Tangent {
  D x, y, z;
};

template <typename D>
__host__ __device__ inline Vec3Tangent<D> operator+(const Vec3Tangent<D> &a, const Vec3Tangent<D> &b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <typename D>
__host__ __device__ inline Vec3Tangent<D> operator-(const Vec3Tangent<D> &a, const Vec3Tangent<D> &b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <typename D>
__host__ __device__ inline Vec3Tangent<D> operator*(const Vec3Tangent<D> &a, float s) {
  return {a.x * s, a.y * s, a.z * s};
}
// A fixed vector times a tangent.
template <typename D> __host__ __device__ inline Vec3Tangent<D> operator*(Vec3 v, const D &d) {
  return {v.x * d, v.y * d, v.z * d};
}
template <typename D> __host__ __device__ inline D dot(Vec3 a, const Vec3Tangent<D> &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

template <typename D> struct FresnelEndTangent {
  D c, s;
};

template <typename D> struct ShadowBoundaryPairTangent {
  D w, v_re, v_im;
};

namespace detail {

// Rule of the norm: d|x| = x . dx / |x| above 1e-6, else 0.
template <typename D> __host__ __device__ inline D norm_tangent(Vec3 x, const Vec3Tangent<D> &dx) {
  const float n = norm(x);
  return n > kDegenerate ? dot(x, dx) / n : D{};
}

// Slope of the angle pi + sigma (pi - acos c) along dc, regularised at c = +-1.
template <typename D> __host__ __device__ inline D angle_tangent(const WedgeFaceCosine &f, const D &dc) {
  return (f.sigma / sqrtf(fmaxf(1.0f - f.c * f.c, 0.0f) + kDegenerate)) * dc;
}

// d(x / rho) . b0 for rho = |x| + 1e-10.
template <typename D>
__host__ __device__ inline D direction_cosine_tangent(Vec3 x, float rho, const Vec3Tangent<D> &dx,
                                                      const D &drho, Vec3 b0) {
  return (dot(b0, dx) * rho - dot(b0, x) * drho) / (rho * rho);
}

// One side's share of dH: d[rho^2 / (s^3 + 1e-10)].
template <typename D>
__host__ __device__ inline D spreading_share_tangent(float rho, const D &drho, float s, const D &ds) {
  const float cube = guarded_cube(s);
  return (2.0f * rho / cube) * drho - (3.0f * rho * rho * s * s / (cube * cube)) * ds;
}

// The tangents of C and S at one end of the edge, nu = offset g: C'(nu) dnu and S'(nu) dnu with
// dnu = offset dg - g dtau. An end at infinity has a constant (the integrals' limit), so its
// term is 0; formed as the product it would be 0 times an infinite dnu.
template <typename D>
__host__ __device__ inline FresnelEndTangent<D> fresnel_end_tangent(float nu, float offset, float g,
                                                                    const D &dg, const D &dtau) {
  if (!is_finite(nu)) return {};
  const D dnu = offset * dg - g * dtau;
  const FresnelPair slope = fresnel_integral_boersma_derivative(nu).derivative;
  return {slope.c * dnu, slope.s * dnu};
}

}  // namespace detail

// da = dO - dS, db = dR - dO; zero for an invalid pair.
template <typename D>
__host__ __device__ inline ShadowBoundaryPairTangent<D> linearize_shadow_boundary_pair(
    const ShadowBoundaryPair &p, float wedge_n, float k, const Vec3Tangent<D> &da,
    const Vec3Tangent<D> &db) {
  if (!p.valid) return {};
  const Vec3 t = p.t;

  // Perpendicular parts and their norms; Q's motion along the edge leaves them unchanged.
  const Vec3Tangent<D> di = da - t * dot(t, da), d_o = db - t * dot(t, db);
  const D drho_s = detail::norm_tangent(p.i_perp, di);
  const D drho_r = detail::norm_tangent(p.o_perp, d_o);

  // The stationary point: tau = (rho_r z_s + rho_s z_r) / (rho_s + rho_r + 1e-10) with z the
  // offsets of S and R along the edge.
  const D dz_s = -1.0f * dot(t, da), dz_r = dot(t, db);
  const float numerator = p.rho_r * p.z_sq + p.rho_s * p.z_rq;
  const float denominator = p.rho_s + p.rho_r + kNormGuard;
  const D d_numerator = p.z_sq * drho_r + p.rho_r * dz_s + p.z_rq * drho_s + p.rho_s * dz_r;
  const D dtau = (denominator * d_numerator - numerator * (drho_s + drho_r)) /
                 (denominator * denominator);

  // Distances from the moving Q, and kL.
  const D ds_prime = detail::norm_tangent(p.q_minus_s, da + t * dtau);
  const D ds = detail::norm_tangent(p.r_minus_q, db - t * dtau);
  const float sum = p.s_prime + p.s;
  const D dkl = (k / (sum * sum)) *
                (sum * (p.s * ds_prime + p.s_prime * ds) - p.s * p.s_prime * (ds_prime + ds));

  // Wedge angles and the transition argument X = kL a.
  const D dphi = detail::angle_tangent(
      p.diffraction, detail::direction_cosine_tangent(p.o_perp, p.rho_r, d_o, drho_r, p.diffraction.b0));
  const D dphi_prime = detail::angle_tangent(
      p.incidence, -1.0f * detail::direction_cosine_tangent(p.i_perp, p.rho_s, di, drho_s,
                                                             p.incidence.b0));
  const D dbeta = dphi - dphi_prime;
  const float arg = wedge_period(wedge_n) * p.isb.big_n - p.beta;
  const D dx = (p.kl * sinf(arg)) * dbeta + p.isb.a * dkl;

  // Transition function and the weight factor 1 - min(|F|, 1).
  const Complex f = p.isb.transition;
  const Complex f_slope = utd_transition_function_derivative(mul_rn(p.kl, p.isb.a)).derivative;
  const D df_re = f_slope.re * dx, df_im = f_slope.im * dx;
  const D dabs_f = p.abs_f > kDegenerate ? (f.re * df_re + f.im * df_im) / p.abs_f : D{};
  const D dweight = p.abs_f < 1.0f ? -1.0f * dabs_f : D{};

  // Finite-edge factor: g from the spreading H, then the Fresnel integrals at -tau g and
  // (len - tau) g.
  const float z_qs = -p.z_sq;  // t . (Q - S)
  const D dsf_prime = (z_qs * (dtau - dz_s) + p.rho_s * drho_s) / p.sf_prime;
  const D dsf = (p.z_rq * (dz_r - dtau) + p.rho_r * drho_r) / p.sf;
  const D dh = detail::spreading_share_tangent(p.rho_s, drho_s, p.sf_prime, dsf_prime) +
               detail::spreading_share_tangent(p.rho_r, drho_r, p.sf, dsf);
  const D dg = (p.g > kDegenerate && p.kh > kNormGuard) ? (k * 0.5f / (p.g * kPi)) * dh : D{};
  const FresnelEndTangent<D> start = detail::fresnel_end_tangent(p.nu1, -p.tau, p.g, dg, dtau);
  const FresnelEndTangent<D> end = detail::fresnel_end_tangent(p.nu2, p.len - p.tau, p.g, dg, dtau);
  const D d_delta_c = end.c - start.c;
  const D d_delta_s = end.s - start.s;
  const D dt_re = 0.5f * d_delta_c + 0.5f * d_delta_s;
  const D dt_im = 0.5f * d_delta_c - 0.5f * d_delta_s;
  const D dabs_t = (p.abs_t > kDegenerate && p.abs_t < 1.0f)
                       ? (p.big_t.re * dt_re + p.big_t.im * dt_im) / p.abs_t
                       : D{};

  const Complex big_t = p.big_t;
  ShadowBoundaryPairTangent<D> r;
  r.w = fminf(p.abs_t, 1.0f) * dweight + fmaxf(0.0f, p.isb.weight) * dabs_t;
  r.v_re = (f.re * dt_re - f.im * dt_im) + (big_t.re * df_re - big_t.im * df_im);
  r.v_im = (f.im * dt_re + f.re * dt_im) + (big_t.re * df_im + big_t.im * df_re);
  return r;
}

}  // namespace tarnel::channel::native_ext
