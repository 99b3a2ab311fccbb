#pragma once
// Fresnel integrals C(x) - j S(x) = integral from 0 to x of e^(-jt) / sqrt(2 pi t) dt by
// Boersma's twelve-term approximation (C, S tend to 0.5), and their exact derivatives, over a
// value type (core/math/lanes.h).
//
// The arithmetic is written with explicit roundings (mul_rn and friends, fmaf for Horner):
// isb_transition_weight must give the same bits in every kernel that calls it, and so must
// everything it calls.

#include <cmath>

#include "core/device.h"
#include "core/math/boersma_coefficients.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
#include "core/math/lanes.h"
#include "core/math/rounded.h"

namespace tarnel::channel::native_ext {

// The two guard forms of the Fresnel integral and the transition function; they differ only
// near zero.
enum class GuardForm {
  // 4 / x, sqrt(t), magnitude factor sqrt(max(X, 0) pi / 2); v > 0 keeps the sign.
  kPlain,
  // 4 / max(x, 1e-12), sqrt(max(t, 1e-12)), sqrt(max(X, 1e-6) pi / 2); v >= 0 keeps the sign.
  kFloored,
};

template <typename F> struct FresnelPairT {
  F c, s;
};
using FresnelPair = FresnelPairT<float>;

template <typename F> struct FresnelPairWithDerivativeT {
  FresnelPairT<F> value;
  FresnelPairT<F> derivative;  // dC/dx, dS/dx
};
using FresnelPairWithDerivative = FresnelPairWithDerivativeT<float>;

template <typename F>
__host__ __device__ inline FresnelPairT<F> lane_select(const lane_mask_t<F> &m, const FresnelPairT<F> &a,
                                                       const FresnelPairT<F> &b) {
  return {lane_select(m, a.c, b.c), lane_select(m, a.s, b.s)};
}

namespace detail {

// P(t) = sum p_n t^n and P'(t), by Horner's rule from t^11 down with fused multiply-adds.
template <typename F> struct SeriesValueT {
  F value, slope;
};

// `coefficient(n)` gives p_n: a series' constant for a float, each lane's range's for a packet.
template <typename F, typename Coefficient>
__host__ __device__ inline SeriesValueT<F> boersma_horner(const Coefficient &coefficient, const F &t) {
  F value = coefficient(11);
  F slope = F(0.0f);
#if defined(__CUDACC__)
#pragma unroll
#endif
  for (int n = 10; n >= 0; --n) {
    slope = lane_fma(slope, t, value);
    value = lane_fma(value, t, coefficient(n));
  }
  return {value, slope};
}

template <typename F> struct BoersmaPolynomials {
  SeriesValueT<F> p, q;
};

// The pair of one range, each bound to its own constants so that Horner reads immediates.
__host__ __device__ inline BoersmaPolynomials<float> boersma_small_range(float t) {
  constexpr BoersmaSeries a = boersma_a();
  constexpr BoersmaSeries b = boersma_b();
  return {boersma_horner([&](int n) { return a.coefficient[n]; }, t),
          boersma_horner([&](int n) { return b.coefficient[n]; }, t)};
}

__host__ __device__ inline BoersmaPolynomials<float> boersma_large_range(float t) {
  constexpr BoersmaSeries c = boersma_c();
  constexpr BoersmaSeries d = boersma_d();
  return {boersma_horner([&](int n) { return c.coefficient[n]; }, t),
          boersma_horner([&](int n) { return d.coefficient[n]; }, t)};
}

// A packet whose lanes lie in both ranges: each lane's coefficients (`large`: x >= 4).
template <typename F>
__host__ __device__ inline BoersmaPolynomials<F> boersma_blended_ranges(const F &t, const lane_mask_t<F> &large) {
  constexpr BoersmaSeries a = boersma_a();
  constexpr BoersmaSeries b = boersma_b();
  constexpr BoersmaSeries c = boersma_c();
  constexpr BoersmaSeries d = boersma_d();
  const auto blend = [&](const BoersmaSeries &small_series, const BoersmaSeries &large_series) {
    return [&](int n) {
      return lane_select(large, F(large_series.coefficient[n]), F(small_series.coefficient[n]));
    };
  };
  return {boersma_horner(blend(a, c), t), boersma_horner(blend(b, d), t)};
}

// C, S and their derivatives at |v|, signed by the odd extension. The derivative of the
// oddly extended function is even: it is the derivative at |v| for either sign. Callers that
// take only the value leave the derivative arithmetic to dead-code elimination.
template <GuardForm Form, typename F>
__host__ __device__ inline FresnelPairWithDerivativeT<F> boersma_evaluate(F v) {
  constexpr bool floored = Form == GuardForm::kFloored;
  const F x = lane_abs(v);
  const lane_mask_t<F> keeps_sign = floored ? v >= 0.0f : v > 0.0f;
  // At infinity the series' phase factor cos x, sin x has no value, but the integrals have
  // their limits +-(1/2, 1/2) and slope 0: an unbounded edge end must not turn into NaN.
  const lane_mask_t<F> unbounded = x > FLT_MAX;
  const F half = lane_select(keeps_sign, F(0.5f), F(-0.5f));
  const FresnelPairWithDerivativeT<F> limit{{half, half}, {F(0.0f), F(0.0f)}};
  if constexpr (kLanesOf<F> == 1) {
    if (unbounded) return limit;
  }
  const lane_mask_t<F> large = !(x < 4.0f);
  F t, dt_dx;
  BoersmaPolynomials<F> poly;
  // t = 4 / x, dt/dx = -4 / x^2 above 4 (x floored in the floored form); x / 4, 1/4 below.
  const F divisor = floored ? lane_max(x, kFresnelFloor) : x;
  if constexpr (kLanesOf<F> == 1) {
    if (large) {
      t = 4.0f / divisor;
      dt_dx = -4.0f / mul_rn(divisor, divisor);
      poly = boersma_large_range(t);
    } else {
      t = mul_rn(0.25f, x);
      dt_dx = 0.25f;
      poly = boersma_small_range(t);
    }
  } else {
    t = lane_select(large, F(4.0f) / divisor, mul_rn(F(0.25f), x));
    dt_dx = lane_select(large, F(-4.0f) / mul_rn(divisor, divisor), F(0.25f));
    poly = boersma_blended_ranges(t, large);
  }
  const F root = lane_sqrt(floored ? lane_max(t, kFresnelFloor) : t);
  const F a = mul_rn(root, poly.p.value);
  const F b = mul_rn(root, poly.q.value);
  const SinCos<F> phase = lane_sincos(x);
  // e^(-jx) (A + jB): C is its real part, S its negated imaginary part.
  F c = add_rn(mul_rn(a, phase.cos), mul_rn(b, phase.sin));
  F s = sub_rn(mul_rn(a, phase.sin), mul_rn(b, phase.cos));
  c = lane_select(large, add_rn(c, F(0.5f)), c);
  s = lane_select(large, add_rn(s, F(0.5f)), s);

  const F twice_root = mul_rn(F(2.0f), root);
  const F da = mul_rn(add_rn(mul_rn(root, poly.p.slope), poly.p.value / twice_root), dt_dx);
  const F db = mul_rn(add_rn(mul_rn(root, poly.q.slope), poly.q.value / twice_root), dt_dx);
  const F in_phase = add_rn(da, b);
  const F quadrature = sub_rn(a, db);
  const FresnelPairT<F> derivative{sub_rn(mul_rn(in_phase, phase.cos), mul_rn(quadrature, phase.sin)),
                                   add_rn(mul_rn(in_phase, phase.sin), mul_rn(quadrature, phase.cos))};

  const FresnelPairWithDerivativeT<F> result{
      {lane_select(keeps_sign, c, -c), lane_select(keeps_sign, s, -s)}, derivative};
  if constexpr (kLanesOf<F> == 1) return result;
  else return {lane_select(unbounded, limit.value, result.value),
               lane_select(unbounded, limit.derivative, result.derivative)};
}

}  // namespace detail

// C(v), S(v) in the given guard form; a negative v by odd extension.
template <GuardForm Form, typename F>
__host__ __device__ inline FresnelPairT<F> fresnel_integral_boersma(F v) {
  return detail::boersma_evaluate<Form>(v).value;
}

// C, S (floored form) and the exact derivatives dC/dx, dS/dx of the approximation.
template <typename F>
__host__ __device__ inline FresnelPairWithDerivativeT<F> fresnel_integral_boersma_derivative(F v) {
  return detail::boersma_evaluate<GuardForm::kFloored>(v);
}

}  // namespace tarnel::channel::native_ext
