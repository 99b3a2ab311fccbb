#pragma once
// The Kouyoumjian-Pathak transition function F(X) = 2j sqrt(X) e^(jX) times the integral from
// sqrt(X) to infinity of e^(-j tau^2) d tau, built on the Boersma Fresnel integrals: it tends
// to 1 for large X and to sqrt(pi X / 2)(1 + j) for small X. Its derivative, and the
// small-argument convention of the reflection F-weight, over a value type (core/math/lanes.h).
//
// Explicit roundings throughout, for the reason given in fresnel_integral.h.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/fresnel_integral.h"
#include "core/math/lanes.h"
#include "core/math/rounded.h"

namespace tarnel::channel::native_ext {

template <typename F> struct TransitionWithDerivativeT {
  ComplexT<F> value;
  ComplexT<F> derivative;  // dF/dX
};
using TransitionWithDerivative = TransitionWithDerivativeT<float>;

template <typename F>
__host__ __device__ inline TransitionWithDerivativeT<F> lane_select(const lane_mask_t<F> &m,
                                                                    const TransitionWithDerivativeT<F> &a,
                                                                    const TransitionWithDerivativeT<F> &b) {
  return {lane_select(m, a.value, b.value), lane_select(m, a.derivative, b.derivative)};
}

namespace detail {

// e^(jX) w with e^(jX) = (cos_x, sin_x).
template <typename F>
__host__ __device__ inline ComplexT<F> rotate_by_phase(ComplexT<F> w, const SinCos<F> &phase) {
  return {sub_rn(mul_rn(w.re, phase.cos), mul_rn(w.im, phase.sin)),
          add_rn(mul_rn(w.im, phase.cos), mul_rn(w.re, phase.sin))};
}

template <typename F> __host__ __device__ inline ComplexT<F> scale_rn(ComplexT<F> w, F s) {
  return {mul_rn(s, w.re), mul_rn(s, w.im)};
}

// F = g e^(jX) (u + jv) with u = 1 - 2S, v = 1 - 2C, and
// F' = g' e^(jX) (u + jv) + g j e^(jX) (u + jv) + g e^(jX) (du + j dv), g' = 0.5 g / max(X, 1e-6).
template <GuardForm Form, typename F>
__host__ __device__ inline TransitionWithDerivativeT<F> transition_evaluate(F x) {
  constexpr bool floored = Form == GuardForm::kFloored;
  // The limits where the phase factor e^(jX) has no value: F tends to 1 (slope 0) as X grows
  // without bound; the plain form's magnitude factor is exactly 0 for every X <= 0. (The
  // floored form keeps oscillating as X falls, so it has no limit there.)
  const TransitionWithDerivativeT<F> one{complex_splat<F>(1.0f, 0.0f), complex_splat<F>(0.0f, 0.0f)};
  const TransitionWithDerivativeT<F> zero{complex_splat<F>(0.0f, 0.0f), complex_splat<F>(0.0f, 0.0f)};
  const lane_mask_t<F> unbounded = x > FLT_MAX;
  const lane_mask_t<F> vanishing = lane_bool<F>(!floored) & (x < -FLT_MAX);
  if constexpr (kLanesOf<F> == 1) {
    if (unbounded) return one;
    if (vanishing) return zero;
  }
  const FresnelPairWithDerivativeT<F> fresnel = boersma_evaluate<Form>(x);
  const ComplexT<F> w{sub_rn(F(1.0f), mul_rn(F(2.0f), fresnel.value.s)),
                      sub_rn(F(1.0f), mul_rn(F(2.0f), fresnel.value.c))};
  const F magnitude_argument = floored ? lane_max(x, kDegenerate) : lane_max(x, 0.0f);
  const F g = lane_sqrt(mul_rn(mul_rn(magnitude_argument, F(kPi)), F(0.5f)));
  const SinCos<F> phase = lane_sincos(x);
  const ComplexT<F> rotated = rotate_by_phase(w, phase);

  const F g_slope = mul_rn(F(0.5f), g) / lane_max(x, kDegenerate);
  const ComplexT<F> dw{mul_rn(F(-2.0f), fresnel.derivative.s), mul_rn(F(-2.0f), fresnel.derivative.c)};
  const ComplexT<F> rotated_dw = rotate_by_phase(dw, phase);
  const ComplexT<F> derivative{
      add_rn(sub_rn(mul_rn(g_slope, rotated.re), mul_rn(g, rotated.im)), mul_rn(g, rotated_dw.re)),
      add_rn(add_rn(mul_rn(g_slope, rotated.im), mul_rn(g, rotated.re)), mul_rn(g, rotated_dw.im))};
  const TransitionWithDerivativeT<F> result{scale_rn(rotated, g), derivative};
  if constexpr (kLanesOf<F> == 1) return result;
  else return lane_select(unbounded, one, lane_select(vanishing, zero, result));
}

}  // namespace detail

// F(X) in the given guard form.
template <GuardForm Form, typename F>
__host__ __device__ inline ComplexT<F> utd_transition_function(F x) {
  return detail::transition_evaluate<Form>(x).value;
}

// F(X) and the exact derivative F'(X) of the approximation, floored form.
template <typename F>
__host__ __device__ inline TransitionWithDerivativeT<F> utd_transition_function_derivative(F x) {
  return detail::transition_evaluate<GuardForm::kFloored>(x);
}

// The reflection F-weight T(X0) = min(1, max(X0, 0) / 1e-6) F(max(X0, 1e-6)), plain form:
// 0 for X0 <= 0 (and NaN), a linear ramp to F(1e-6) below 1e-6, F(X0) above.
template <typename F> __host__ __device__ inline ComplexT<F> f_weight_transition(F x0) {
  const ComplexT<F> f = utd_transition_function<GuardForm::kPlain>(lane_max(x0, kDegenerate));
  const F ramp = lane_min(F(1.0f), lane_max(x0, 0.0f) / kDegenerate);
  return detail::scale_rn(f, ramp);
}

// T(X0) and its tangent along dX0 (floored form): 0 for X0 <= 0 and for a NaN X0, as the
// weight itself; the ramp's slope times F(1e-6) below 1e-6; F'(X0) dX0 above.
template <typename F>
__host__ __device__ inline TransitionWithDerivativeT<F> f_weight_transition_tangent(F x0, F dx0) {
  const TransitionWithDerivativeT<F> zero{complex_splat<F>(0.0f, 0.0f), complex_splat<F>(0.0f, 0.0f)};
  const lane_mask_t<F> positive = x0 > 0.0f;
  const lane_mask_t<F> ramp = x0 < kDegenerate;
  const auto on_ramp = [&] {
    const Complex f = utd_transition_function<GuardForm::kFloored>(kDegenerate);
    const ComplexT<F> fl{F(f.re), F(f.im)};
    return TransitionWithDerivativeT<F>{detail::scale_rn(fl, x0 / kDegenerate),
                                        detail::scale_rn(fl, dx0 / kDegenerate)};
  };
  const auto above = [&] {
    const TransitionWithDerivativeT<F> f = utd_transition_function_derivative(x0);
    return TransitionWithDerivativeT<F>{f.value, detail::scale_rn(f.derivative, dx0)};
  };
  if constexpr (kLanesOf<F> == 1) {
    if (!positive) return zero;
    if (ramp) return on_ramp();
    return above();
  } else {
    return lane_select(positive, lane_select(ramp, on_ramp(), above()), zero);
  }
}

}  // namespace tarnel::channel::native_ext
