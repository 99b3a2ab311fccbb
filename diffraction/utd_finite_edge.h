#pragma once
// The finite-edge factor: how much of the edge's diffracted field the finite interval
// (tau0, tau1) around the diffraction point carries, from the Fresnel integrals over the
// interval scaled by the local Fresnel scale c(tc) of a stationary point at tc. It tends to 1
// for a long interval around an interior stationary point.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/fresnel_integral.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

struct FiniteEdgeGeometry {
  float ts, tr;          // axial coordinates of source and receiver relative to P
  float rho_s, rho_r;    // their distances from the edge line (the source side lengthened)
  float tau0, tau1;      // the interval relative to P
};

namespace detail {

// d = (G(xb) - G(xa)) / 2 of the signed Fresnel pair G, as (d.C + d.S) + j (d.C - d.S).
__host__ __device__ inline Complex fresnel_half_difference(float xb, float xa) {
  const FresnelPair b = fresnel_integral_boersma<GuardForm::kFloored>(xb);
  const FresnelPair a = fresnel_integral_boersma<GuardForm::kFloored>(xa);
  const float c = (b.c - a.c) * 0.5f;
  const float s = (b.s - a.s) * 0.5f;
  return {c + s, c - s};
}

// c(tc) = sqrt(max(k (rho_s^2 / (rs^3 + 1e-10) + rho_r^2 / (rr^3 + 1e-10)), 1e-10) / pi).
__host__ __device__ inline float fresnel_scale(const FiniteEdgeGeometry &g, float k, float tc) {
  const float ds = tc - g.ts;
  const float dr = g.tr - tc;
  const float rs = sqrtf(ds * ds + g.rho_s * g.rho_s + kNormGuard);
  const float rr = sqrtf(dr * dr + g.rho_r * g.rho_r + kNormGuard);
  const float curvature = g.rho_s * g.rho_s / (rs * rs * rs + kNormGuard) +
                          g.rho_r * g.rho_r / (rr * rr * rr + kNormGuard);
  return sqrtf(fmaxf(k * curvature, kNormGuard) / kPi);
}

}  // namespace detail

// interior: the re-anchored point lies inside the interval (then the stationary point lies
// between source and receiver); point_source with interior gives exactly 1. Otherwise the
// stationary point is taken at P, the ratio to the integral over an interval of the same
// length from P is formed and tapered by exp(-u^2) as P leaves the interval.
__host__ __device__ inline Complex finite_edge_factor(const FiniteEdgeGeometry &g, float k,
                                                      bool interior, bool point_source) {
  if (interior) {
    if (point_source) return {1.0f, 0.0f};
    const float t_stationary = (g.rho_s * g.tr + g.rho_r * g.ts) / (g.rho_s + g.rho_r + kNormGuard);
    const float c = detail::fresnel_scale(g, k, t_stationary);
    return detail::fresnel_half_difference(c * (g.tau1 - t_stationary), c * (g.tau0 - t_stationary));
  }
  const float length = g.tau1 - g.tau0;
  const float half_wavelength = fmaxf((kTwoPi / fmaxf(k, kDegenerate)) * 0.5f, kNormGuard);
  const float u = fmaxf(fmaxf(g.tau0, -g.tau1), 0.0f) /
                  fmaxf(fminf(length * 0.25f, half_wavelength), kNormGuard);
  const float taper = expf(-(u * u));
  const float c0 = detail::fresnel_scale(g, k, 0.0f);
  const Complex numerator = detail::fresnel_half_difference(c0 * g.tau1, c0 * g.tau0);
  const Complex m = g.tau0 >= 0.0f ? detail::fresnel_half_difference(c0 * length, 0.0f)
                                   : detail::fresnel_half_difference(0.0f, -c0 * length);
  const float m2 = complex_abs2(m);
  if (!(m2 > kNormGuard)) return complex_scale(numerator, taper);
  const float den = m2 + kNormGuard;
  return {taper * (numerator.re * m.re + numerator.im * m.im) / den,
          taper * (numerator.im * m.re - numerator.re * m.im) / den};
}

}  // namespace tarnel::channel::native_ext
