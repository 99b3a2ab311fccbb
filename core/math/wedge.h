#pragma once
// Uniform theory of diffraction for a straight wedge of exterior angle n pi: face angles,
// the integers N+- and factors a+-, the radio map's distance parameter, the base
// Kouyoumjian-Pathak coefficient and the incident-shadow-boundary transition weight.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/fresnel_integral.h"
#include "core/math/rounded.h"
#include "core/math/transition_function.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

struct WedgeFaceCosine {
  Vec3 b0;      // n0 x t normalised, (0, 1, 0) where it degenerates
  float c;      // d . b0 clamped to [-1, 1]
  float sigma;  // -1 on the side n0 points to, +1 on the other
};

// What wedge_face_angle measures the angle from; tangents of the angle need it too.
__host__ __device__ inline WedgeFaceCosine wedge_face_cosine(Vec3 t, Vec3 n0, Vec3 d) {
  const Vec3 b0 = safe_normalize(cross(n0, t), {0.0f, 1.0f, 0.0f});
  return {b0, fminf(fmaxf(dot(d, b0), -1.0f), 1.0f), dot(n0, d) >= 0.0f ? -1.0f : 1.0f};
}

// Angle of the unit direction d (perpendicular to the edge t, from the edge toward the point)
// measured from face 0 of the wedge whose face-0 normal is n0: 0 along b0 = n0 x t (into
// face 0), pi / 2 along n0, up to n pi along face 1. pi + sigma (pi - a) with a the angle to
// b0 in [0, pi] and sigma = -1 on the side n0 points to (n0 . d >= 0).
__host__ __device__ inline float wedge_face_angle(const WedgeFaceCosine &f) {
  const float s = sqrtf(fmaxf(1.0f - f.c * f.c, 0.0f));
  const float a = atan2f(s, f.c);
  return kPi + f.sigma * (kPi - a);
}

__host__ __device__ inline float wedge_face_angle(Vec3 t, Vec3 n0, Vec3 d) {
  return wedge_face_angle(wedge_face_cosine(t, n0, d));
}

// A point whose perpendicular offset from the edge is `perp` lies outside the wedge: in front
// of at least one face (within 1e-6) and off the edge line.
__host__ __device__ inline bool outside_wedge(Vec3 perp, Vec3 n0, Vec3 n1) {
  return (dot(n0, perp) >= -kDegenerate || dot(n1, perp) >= -kDegenerate) &&
         norm(perp) > kDegenerate;
}

// Distance parameter of the radio map, kL = (s' (s k)) / (s' + s), unguarded: its callers
// keep s, s' above 0.05.
__host__ __device__ inline float radio_map_distance_parameter(float k, float s, float s_prime) {
  return (s_prime * (s * k)) / (s_prime + s);
}

// The routines from here to isb_transition_weight round every operation explicitly (see
// isb_transition_weight).

// 2 n pi, the sum first.
__host__ __device__ inline float wedge_period(float n) { return mul_rn(add_rn(n, n), kPi); }

// N = round((beta + sign pi) / (2 n pi)), halves away from zero; sign +1 for N+, -1 for N-.
__host__ __device__ inline float wedge_n_index(float beta, float n, float sign) {
  return roundf(add_rn(beta, mul_rn(sign, kPi)) / wedge_period(n));
}

// a = 2 cos^2((2 n pi N - beta) / 2), as c (c + c) with c = cos((2 n pi N - beta) 0.5).
__host__ __device__ inline float wedge_a_factor(float beta, float n, float big_n) {
  const float theta = mul_rn(sub_rn(mul_rn(wedge_period(n), big_n), beta), 0.5f);
  const float c = cosf(theta);
  return mul_rn(c, add_rn(c, c));
}

struct IsbTransitionWeight {
  // 1 - min(|F|, 1): 0 far from the incident shadow boundary, and on it 1 - |F(0)|, about
  // 0.998 (the floored form's magnitude factor keeps F(0) at sqrt(1e-6 pi / 2)(1 + j))
  float weight;
  Complex transition;  // F(kL a), floored form
  float a;             // the factor chosen, a+ or a-
  float big_n;         // its integer N
};

// The incident-shadow-boundary term of the smaller of a+(beta-) and a-(beta-), which
// vanishes on the boundary. Three kernels recompute it and compare their results bit for bit
// with a stored maximum, so it is compiled once per unit (no inlining into each caller) and
// every operation in it and in what it calls is rounded explicitly: nvcc cannot contract the
// arithmetic differently at different call sites.
MORVANE_NOINLINE __host__ __device__ inline IsbTransitionWeight isb_transition_weight(
    float kl, float beta_minus, float n) {
  const float n_plus = wedge_n_index(beta_minus, n, 1.0f);
  const float n_minus = wedge_n_index(beta_minus, n, -1.0f);
  const float a_plus = wedge_a_factor(beta_minus, n, n_plus);
  const float a_minus = wedge_a_factor(beta_minus, n, n_minus);
  const bool plus = a_plus <= a_minus;  // a- also when unordered (NaN)
  const float a = plus ? a_plus : a_minus;
  const Complex f = utd_transition_function<GuardForm::kFloored>(mul_rn(kl, a));
  const float magnitude = sqrtf(fmaxf(add_rn(mul_rn(f.re, f.re), mul_rn(f.im, f.im)), 0.0f));
  return {sub_rn(1.0f, fminf(magnitude, 1.0f)), f, a, plus ? n_plus : n_minus};
}

// The pieces of the base Kouyoumjian-Pathak coefficient: D = prefactor times a combination
// of the four terms that the caller forms (with its face reflection coefficients).
struct WedgeCoefficient {
  // -e^(-j pi / 4) / (2n sqrt(2 pi k + 1e-10) max(sin beta0, 1e-6))
  Complex prefactor;
  // cot((pi + b-) / 2n) F(kL a+(b-)), cot((pi - b-) / 2n) F(kL a-(b-)),
  // cot((pi + b+) / 2n) F(kL a+(b+)), cot((pi - b+) / 2n) F(kL a-(b+))
  Complex terms[4];
};

namespace detail {

// cot((pi + sign beta) / 2n) F(kL a_sign(beta)).
template <GuardForm Form>
__host__ __device__ inline Complex wedge_term(float beta, float sign, float n, float kl) {
  const float a = wedge_a_factor(beta, n, wedge_n_index(beta, n, sign));
  const Complex f = utd_transition_function<Form>(kl * a);
  const float u = (kPi + sign * beta) / (n + n);
  return complex_scale(f, cosf(u) / sinf(u));
}

}  // namespace detail

// phi, phi_prime: diffraction and incidence angles from face 0; kl: the caller's distance
// parameter (radio map or edge diffraction form); sin_beta0: 1 for normal incidence on the
// edge. Form: plain for the edge-diffraction kernels.
// -e^(-j pi / 4) / (2n sqrt(2 pi k + 1e-10) max(sin beta0, 1e-6)), e^(-j pi / 4) from the
// single-precision cosine and sine, 2n as n + n, 2 pi k + 1e-10 as one fused multiply-add.
__host__ __device__ inline Complex utd_wedge_prefactor(float n, float k, float sin_beta0) {
  const float quarter_pi = 0.25f * kPi;
  const Complex e{cosf(-quarter_pi), sinf(-quarter_pi)};
  const float denominator =
      (n + n) * sqrtf(fmaf(kTwoPi, k, kNormGuard)) * fmaxf(sin_beta0, kDegenerate);
  return {-e.re / denominator, -e.im / denominator};
}

template <GuardForm Form>
__host__ __device__ inline WedgeCoefficient utd_wedge_coefficient(float phi, float phi_prime,
                                                                  float n, float k, float kl,
                                                                  float sin_beta0) {
  const float beta_minus = phi - phi_prime;
  const float beta_plus = phi + phi_prime;
  return {utd_wedge_prefactor(n, k, sin_beta0),
          {detail::wedge_term<Form>(beta_minus, 1.0f, n, kl),
           detail::wedge_term<Form>(beta_minus, -1.0f, n, kl),
           detail::wedge_term<Form>(beta_plus, 1.0f, n, kl),
           detail::wedge_term<Form>(beta_plus, -1.0f, n, kl)}};
}

}  // namespace tarnel::channel::native_ext
