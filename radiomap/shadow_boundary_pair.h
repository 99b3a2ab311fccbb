#pragma once
// One (receiver, edge) pair of the shadow-boundary statistics: the stationary point Q of the
// edge for source S and receiver R (the receiver unfolded about the edge line onto the
// incident shadow boundary), the finite-edge factor T from the Fresnel integrals over the edge
// seen from Q, and the weight w = min(|T|, 1) max(0, 1 - min(|F|, 1)) with the value v = T F
// of the incident-shadow-boundary transition term F. Every factor is clamped, so w is a
// finite number in [0, 1] for any geometry; an invalid pair has w = 0 and v = 0.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/fresnel_integral.h"
#include "core/math/vec3.h"
#include "core/math/wedge.h"

namespace tarnel::channel::native_ext {

// The inputs of one pair, read by the kernel.
struct ShadowBoundaryPairInput {
  Vec3 source, receiver, edge_origin, edge_dir, n0, n1;
  float wedge_n, t0, t1;
  int active;
};

// The pair's weight and value with what the tangent and gradient kernels linearise.
struct ShadowBoundaryPair {
  bool valid;
  float w;
  Complex v;
  // Edge frame and stationary point.
  Vec3 t;          // unit edge direction
  float tau, len;  // Q = E0 + tau t, edge length t1 - t0
  Vec3 i_perp, o_perp;  // (Q - S) and (R - Q) perpendicular to t
  float rho_s, rho_r;   // their norms + 1e-10
  float z_sq, z_rq;     // t . (S - Q), t . (R - Q)
  Vec3 q_minus_s, r_minus_q;
  float s_prime, s;  // |Q - S| + 1e-10, |R - Q| + 1e-10
  // Finite-edge factor.
  float sf_prime, sf;  // sqrt(z^2 + rho^2 + 1e-10) on either side
  float kh, g;         // k H and sqrt(max(k H, 1e-10) / pi)
  float nu1, nu2;      // -tau g, (len - tau) g
  Complex big_t;
  float abs_t;
  // Transition term.
  WedgeFaceCosine incidence, diffraction;  // of phi' and phi
  float beta;  // phi - phi'
  float kl;
  IsbTransitionWeight isb;
  float abs_f;
};

namespace detail {

__host__ __device__ inline Vec3 perp_to(Vec3 t, Vec3 x) { return vec3_sub(x, vec3_scale(t, dot(t, x))); }

// x / max(|x|, 1e-6).
__host__ __device__ inline Vec3 divide_by_floored_norm(Vec3 x) { return vec3_div(x, fmaxf(norm(x), kDegenerate)); }

// x x^2 + 1e-10 in one fused step.
__host__ __device__ inline float guarded_cube(float x) { return fmaf(x, x * x, kNormGuard); }

// Distance along the edge from E0 to where the line from S through the receiver unfolded onto
// the far side of the edge line crosses it; NaN or infinite where the geometry degenerates.
__host__ __device__ inline float unfolded_crossing(Vec3 t, Vec3 e0, Vec3 source, Vec3 receiver) {
  const Vec3 tt = safe_normalize(t, {0.0f, 0.0f, 1.0f});
  const Vec3 re = vec3_sub(receiver, e0), se = vec3_sub(source, e0);
  const Vec3 r_perp = perp_to(tt, re), s_perp = perp_to(tt, se);
  const Vec3 r_hat = divide_by_floored_norm(r_perp), s_hat = divide_by_floored_norm(s_perp);
  const float cos_psi = fminf(fmaxf(dot(r_hat, s_hat), -1.0f), 1.0f);
  const float psi = atan2f(sqrtf(fmaxf(1.0f - cos_psi * cos_psi, 0.0f)), cos_psi);
  const float theta = kPi - psi;
  const Vec3 axis = safe_normalize(cross(s_perp, r_perp), tt);
  const float cos_theta = cosf(theta), sin_theta = sinf(theta);
  const Vec3 rotated = vec3_add(vec3_add(vec3_scale(re, cos_theta), vec3_scale(cross(axis, re), sin_theta)),
                                vec3_scale(axis, dot(axis, re) * (1.0f - cos_theta)));
  const Vec3 d = divide_by_floored_norm(vec3_sub(rotated, se));
  const Vec3 w1 = cross(se, d), w2 = cross(tt, d);
  const float sign = dot(w1, w2) >= 0.0f ? 1.0f : -1.0f;
  return sign * norm(w1) / fmaxf(norm(w2), kDegenerate);
}

}  // namespace detail

inline constexpr float kShadowBoundaryMinDistance = 0.05f;
inline constexpr float kShadowBoundaryMinWedgeN = 1.01f;

// The pair evaluation. The forward, argmax and second-maximum kernels compare the weights they
// recompute with a stored maximum bit for bit, so this is compiled once per unit and called
// from every kernel, never inlined (nvcc could contract an inlined copy differently).
MORVANE_NOINLINE __host__ __device__ inline ShadowBoundaryPair evaluate_shadow_boundary_pair(
    const ShadowBoundaryPairInput &in, float k) {
  ShadowBoundaryPair p{};
  const Vec3 t = safe_normalize(in.edge_dir, {0.0f, 0.0f, 1.0f});
  p.t = t;
  p.len = in.t1 - in.t0;
  // Invalid pairs give w = 0 and v = 0 whatever else they hold, so each test returns as soon
  // as its inputs are known: the column's own first, then the stationary point's.
  if (!(in.active != 0 && p.len > kDegenerate && in.wedge_n > kShadowBoundaryMinWedgeN)) return p;
  const Vec3 e0 = vec3_add(in.edge_origin, vec3_scale(t, in.t0));
  const float tau = detail::unfolded_crossing(t, e0, in.source, in.receiver);
  if (!is_finite(tau)) return p;
  p.tau = tau;
  const Vec3 q = vec3_add(e0, vec3_scale(t, tau));

  // Distances at Q.
  const Vec3 i = vec3_sub(q, in.source), o = vec3_sub(in.receiver, q);
  p.q_minus_s = i;
  p.r_minus_q = o;
  p.i_perp = detail::perp_to(t, i);
  p.o_perp = detail::perp_to(t, o);
  const Vec3 s_minus_q = vec3_sub(in.source, q);
  p.s_prime = norm(i) + kNormGuard;
  p.s = norm(o) + kNormGuard;
  p.valid = outside_wedge(detail::perp_to(t, s_minus_q), in.n0, in.n1) &&
            outside_wedge(p.o_perp, in.n0, in.n1) &&
            p.s_prime > kShadowBoundaryMinDistance && p.s > kShadowBoundaryMinDistance;
  if (!p.valid) return p;
  p.rho_s = norm(p.i_perp) + kNormGuard;
  p.rho_r = norm(p.o_perp) + kNormGuard;
  p.z_sq = dot(t, s_minus_q);
  p.z_rq = dot(t, o);
  const float zs = -p.z_sq;
  p.sf_prime = sqrtf(zs * zs + p.rho_s * p.rho_s + kNormGuard);
  p.sf = sqrtf(p.z_rq * p.z_rq + p.rho_r * p.rho_r + kNormGuard);

  // Finite-edge factor.
  const float h = (p.rho_s * p.rho_s) / detail::guarded_cube(p.sf_prime) +
                  (p.rho_r * p.rho_r) / detail::guarded_cube(p.sf);
  p.kh = k * h;
  p.g = sqrtf(fmaxf(p.kh, kNormGuard) / kPi);
  p.nu1 = -tau * p.g;
  p.nu2 = (p.len - tau) * p.g;
  const FresnelPair f1 = fresnel_integral_boersma<GuardForm::kFloored>(p.nu1);
  const FresnelPair f2 = fresnel_integral_boersma<GuardForm::kFloored>(p.nu2);
  const float dc = f2.c - f1.c, ds = f2.s - f1.s;
  p.big_t = {dc * 0.5f + ds * 0.5f, dc * 0.5f - ds * 0.5f};
  p.abs_t = sqrtf(fmaxf(p.big_t.re * p.big_t.re + p.big_t.im * p.big_t.im, 0.0f));

  // Wedge angles: toward the source and toward the receiver.
  p.incidence = wedge_face_cosine(t, in.n0, vec3_div(vec3_scale(p.i_perp, -1.0f), p.rho_s));
  p.diffraction = wedge_face_cosine(t, in.n0, vec3_div(p.o_perp, p.rho_r));
  const float phi_prime = wedge_face_angle(p.incidence);
  const float phi = wedge_face_angle(p.diffraction);

  p.kl = radio_map_distance_parameter(k, p.s, p.s_prime);
  p.beta = phi - phi_prime;
  p.isb = isb_transition_weight(p.kl, p.beta, in.wedge_n);
  const Complex f = p.isb.transition;
  p.abs_f = sqrtf(fmaxf(f.re * f.re + f.im * f.im, 0.0f));
  p.w = fminf(p.abs_t, 1.0f) * fmaxf(0.0f, p.isb.weight);
  p.v = complex_mul(p.big_t, f);
  return p;
}

}  // namespace tarnel::channel::native_ext
