#pragma once
// The four wedge terms of the finite-wedge evaluation and their slope-diffraction
// counterparts: term i = 1..4 pairs (beta-, +1), (beta-, -1), (beta+, +1), (beta+, -1).
// Main terms: guarded cotangent times the plain transition function, blended toward their
// limit where a+- vanishes. Slope terms: F kappa + q F' from the floored transition function
// and its derivative, at angles snapped off singular cotangents.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
#include "core/math/rounded.h"
#include "core/math/transition_function.h"
#include "core/math/wedge.h"

namespace tarnel::channel::native_ext {

struct WedgeTerms {
  Complex term[4];
};

// The sign of term i: +1 for terms 1 and 3, -1 for terms 2 and 4.
__host__ __device__ constexpr float wedge_term_sign(int i) { return i % 2 == 0 ? 1.0f : -1.0f; }

namespace detail {

struct WedgeTermGeometry {
  float theta;  // 2 n pi N - beta
  float x;      // kL a
  float cot;    // guarded cot((pi + sign beta) / 2n)
};

// sin u kept at least 1e-6 in magnitude (its sign from sin u + 1e-6), the quotient replaced by
// 0 when it is not finite.
__host__ __device__ inline float guarded_cotangent(float u) {
  float s = sinf(u);
  if (fabsf(s) < kDegenerate) s = s + kDegenerate >= 0.0f ? kDegenerate : -kDegenerate;
  const float cot = cosf(u) / s;
  return is_finite(cot) ? cot : 0.0f;
}

__host__ __device__ inline WedgeTermGeometry wedge_term_geometry(float beta, float sign, float n,
                                                                 float kl) {
  const float big_n = wedge_n_index(beta, n, sign);
  const float theta = sub_rn(mul_rn(wedge_period(n), big_n), beta);
  const float a = wedge_a_factor(beta, n, big_n);
  return {theta, kl * a, guarded_cotangent((kPi + sign * beta) / (n + n))};
}

// Near a+- = 0 the term tends to n sqrt(2 pi kL) sigma e^(j pi / 4): below the threshold
// h = max(n^2, 1) 8e-12 of r = X / kL both parts are drawn linearly toward B = sqrt(kL pi) n
// sigma.
__host__ __device__ inline Complex blend_near_singular(Complex term, const WedgeTermGeometry &g,
                                                       float sign, float n, float kl) {
  const float kl_guarded = fabsf(kl) > kNormGuard ? kl : 0.0f;
  const float r = kl_guarded != 0.0f ? fmaxf(g.x / kl_guarded, 0.0f) : 0.0f;
  const float h = fmaxf(n * n, 1.0f) * 8e-12f;
  if (!(r <= h)) return term;
  const float q = kl_guarded != 0.0f ? kl * sinf(g.theta) / kl_guarded : 0.0f;
  float sigma = q >= 0.0f ? sign : -sign;
  if (fabsf(q) <= kDegenerate) sigma = g.cot >= 0.0f ? 1.0f : -1.0f;
  const float b = sqrtf(fmaxf(kl, 0.0f) * kPi) * n * sigma;
  const float weight = fminf(1.0f, r / fmaxf(h, 1e-20f));
  return {weight * (term.re - b) + b, weight * (term.im - b) + b};
}

}  // namespace detail

// beta-, beta+ (beta- wrapped by the caller where it applies), the wedge index and kL.
__host__ __device__ inline WedgeTerms utd_main_terms(float beta_minus, float beta_plus, float n,
                                                     float kl) {
  WedgeTerms t;
  for (int i = 0; i < 4; ++i) {
    const float sign = wedge_term_sign(i);
    const detail::WedgeTermGeometry g =
        detail::wedge_term_geometry(i < 2 ? beta_minus : beta_plus, sign, n, kl);
    const Complex f = utd_transition_function<GuardForm::kPlain>(g.x);
    t.term[i] = detail::blend_near_singular(complex_scale(f, g.cot), g, sign, n, kl);
  }
  return t;
}

// Slope term i of one beta: F kappa + q F' with kappa = -sign (1 + cot^2) / 2n and
// q = cot kL sin theta.
__host__ __device__ inline Complex utd_slope_term(float beta, float sign, float n, float kl) {
  const detail::WedgeTermGeometry g = detail::wedge_term_geometry(beta, sign, n, kl);
  const TransitionWithDerivative f = utd_transition_function_derivative(g.x);
  const float kappa = -sign * (1.0f + g.cot * g.cot) / (n + n);
  const float q = g.cot * kl * sinf(g.theta);
  return complex_add(complex_scale(f.value, kappa), complex_scale(f.derivative, q));
}

// The slope terms 1 and 2 (of beta-) and 3 and 4 (of beta+) separately: the vector result
// may wrap beta- where the scalar result does not.
__host__ __device__ inline void utd_slope_terms_minus(WedgeTerms &t, float beta_minus, float n,
                                                      float kl) {
  t.term[0] = utd_slope_term(beta_minus, 1.0f, n, kl);
  t.term[1] = utd_slope_term(beta_minus, -1.0f, n, kl);
}

__host__ __device__ inline void utd_slope_terms_plus(WedgeTerms &t, float beta_plus, float n,
                                                     float kl) {
  t.term[2] = utd_slope_term(beta_plus, 1.0f, n, kl);
  t.term[3] = utd_slope_term(beta_plus, -1.0f, n, kl);
}

// Angles of the slope terms: when any of the four cotangent arguments (phi + pi - phi') / 2n,
// (phi' + pi - phi) / 2n, (phi' + phi + pi) / 2n, (pi - phi - phi') / 2n lies within 1e-6 of
// a multiple of pi, both angles move to n pi / 2. `safe`: the slope terms may be used; both
// angles lie in [1e-4, n pi - 1e-4] and no argument lies within 1e-4 / 2n of a multiple of pi.
struct SnappedAngles {
  float phi, phi_prime;
  bool safe;
};

namespace detail {

__host__ __device__ inline bool near_multiple_of_pi(float x, float tolerance) {
  const float m = roundf(x / kPi);
  return fabsf(x - m * kPi) <= tolerance;
}

__host__ __device__ inline bool any_argument_near_multiple_of_pi(float phi, float phi_prime,
                                                                 float n, float tolerance) {
  const float two_n = n + n;
  return near_multiple_of_pi((phi + kPi - phi_prime) / two_n, tolerance) ||
         near_multiple_of_pi((phi_prime + kPi - phi) / two_n, tolerance) ||
         near_multiple_of_pi((phi_prime + phi + kPi) / two_n, tolerance) ||
         near_multiple_of_pi((kPi - phi - phi_prime) / two_n, tolerance);
}

__host__ __device__ inline bool inside_wedge_range(float angle, float n) {
  return angle >= 1e-4f && angle <= n * kPi - 1e-4f;  // NaN: outside
}

}  // namespace detail

__host__ __device__ inline SnappedAngles snap_slope_angles(float phi, float phi_prime, float n) {
  SnappedAngles a{phi, phi_prime, false};
  if (detail::any_argument_near_multiple_of_pi(phi, phi_prime, n, kDegenerate)) {
    a.phi = n * kPi * 0.5f;
    a.phi_prime = a.phi;
  }
  a.safe = detail::inside_wedge_range(a.phi, n) && detail::inside_wedge_range(a.phi_prime, n) &&
           !detail::any_argument_near_multiple_of_pi(a.phi, a.phi_prime, n, 1e-4f / (n + n));
  return a;
}

// beta- of the point-source variant for a receiver inside the wedge: reduced modulo
// W = max(2 n pi, 1e-6) into [-W / 2, W / 2), then reflected into [-pi, pi] as 2 pi - w above
// pi and -2 pi - w below -pi.
__host__ __device__ inline float wrap_beta_minus(float beta, float n) {
  const float period = fmaxf(wedge_period(n), kDegenerate);
  float w = beta - period * floorf((beta + period * 0.5f) / period);
  if (w > kPi) {
    w = kTwoPi - w;
  } else if (w < -kPi) {
    w = -kTwoPi - w;
  }
  return w;
}

}  // namespace tarnel::channel::native_ext
