#pragma once
// The Kouyoumjian-Pathak transition function F(X) = 2j sqrt(X) e^(jX) times the integral from
// sqrt(X) to infinity of e^(-j tau^2) d tau, built on the Boersma Fresnel integrals: it tends
// to 1 for large X and to sqrt(pi X / 2)(1 + j) for small X. Its derivative, and the
// small-argument convention of the reflection F-weight.
//
// Explicit roundings throughout, for the reason given in fresnel_integral.h.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/fresnel_integral.h"
#include "core/math/rounded.h"

namespace tarnel::channel::native_ext {

struct TransitionWithDerivative {
  Complex value;
  Complex derivative;  // dF/dX
};

namespace detail {

// e^(jX) w with e^(jX) = (cos_x, sin_x).
__host__ __device__ inline Complex rotate_by_phase(Complex w, float cos_x, float sin_x) {
  return {sub_rn(mul_rn(w.re, cos_x), mul_rn(w.im, sin_x)),
          add_rn(mul_rn(w.im, cos_x), mul_rn(w.re, sin_x))};
}

__host__ __device__ inline Complex scale_rn(Complex w, float s) {
  return {mul_rn(s, w.re), mul_rn(s, w.im)};
}

// F = g e^(jX) (u + jv) with u = 1 - 2S, v = 1 - 2C, and
// F' = g' e^(jX) (u + jv) + g j e^(jX) (u + jv) + g e^(jX) (du + j dv), g' = 0.5 g / max(X, 1e-6).
template <GuardForm Form>
__host__ __device__ inline TransitionWithDerivative transition_evaluate(float x) {
  constexpr bool floored = Form == GuardForm::kFloored;
  // The limits where the phase factor e^(jX) has no value: F tends to 1 (slope 0) as X grows
  // without bound; the plain form's magnitude factor is exactly 0 for every X <= 0. (The
  // floored form keeps oscillating as X falls, so it has no limit there.)
  if (x > FLT_MAX) return {{1.0f, 0.0f}, {0.0f, 0.0f}};
  if (!floored && x < -FLT_MAX) return {{0.0f, 0.0f}, {0.0f, 0.0f}};
  const FresnelPairWithDerivative fresnel = boersma_evaluate<Form>(x);
  const Complex w{sub_rn(1.0f, mul_rn(2.0f, fresnel.value.s)),
                  sub_rn(1.0f, mul_rn(2.0f, fresnel.value.c))};
  const float magnitude_argument = floored ? fmaxf(x, kDegenerate) : fmaxf(x, 0.0f);
  const float g = sqrtf(mul_rn(mul_rn(magnitude_argument, kPi), 0.5f));
  const float cos_x = cosf(x);
  const float sin_x = sinf(x);
  const Complex rotated = rotate_by_phase(w, cos_x, sin_x);

  const float g_slope = mul_rn(0.5f, g) / fmaxf(x, kDegenerate);
  const Complex dw{mul_rn(-2.0f, fresnel.derivative.s), mul_rn(-2.0f, fresnel.derivative.c)};
  const Complex rotated_dw = rotate_by_phase(dw, cos_x, sin_x);
  const Complex derivative{
      add_rn(sub_rn(mul_rn(g_slope, rotated.re), mul_rn(g, rotated.im)), mul_rn(g, rotated_dw.re)),
      add_rn(add_rn(mul_rn(g_slope, rotated.im), mul_rn(g, rotated.re)), mul_rn(g, rotated_dw.im))};
  return {scale_rn(rotated, g), derivative};
}

}  // namespace detail

// F(X) in the given guard form.
template <GuardForm Form>
__host__ __device__ inline Complex utd_transition_function(float x) {
  return detail::transition_evaluate<Form>(x).value;
}

// F(X) and the exact derivative F'(X) of the approximation, floored form.
__host__ __device__ inline TransitionWithDerivative utd_transition_function_derivative(float x) {
  return detail::transition_evaluate<GuardForm::kFloored>(x);
}

// The reflection F-weight T(X0) = min(1, max(X0, 0) / 1e-6) F(max(X0, 1e-6)), plain form:
// 0 for X0 <= 0 (and NaN), a linear ramp to F(1e-6) below 1e-6, F(X0) above.
__host__ __device__ inline Complex f_weight_transition(float x0) {
  const Complex f = utd_transition_function<GuardForm::kPlain>(fmaxf(x0, kDegenerate));
  const float ramp = fminf(1.0f, fmaxf(x0, 0.0f) / kDegenerate);
  return detail::scale_rn(f, ramp);
}

// T(X0) and its tangent along dX0 (floored form): 0 for X0 <= 0 and for a NaN X0, as the
// weight itself; the ramp's slope times F(1e-6) below 1e-6; F'(X0) dX0 above.
__host__ __device__ inline TransitionWithDerivative f_weight_transition_tangent(float x0, float dx0) {
  if (!(x0 > 0.0f)) return {{0.0f, 0.0f}, {0.0f, 0.0f}};
  if (x0 < kDegenerate) {
    const Complex f = utd_transition_function<GuardForm::kFloored>(kDegenerate);
    return {detail::scale_rn(f, x0 / kDegenerate), detail::scale_rn(f, dx0 / kDegenerate)};
  }
  const TransitionWithDerivative f = utd_transition_function_derivative(x0);
  return {f.value, detail::scale_rn(f.derivative, dx0)};
}

}  // namespace tarnel::channel::native_ext
