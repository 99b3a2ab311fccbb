#pragma once
// Fresnel integrals C(x) - j S(x) = integral from 0 to x of e^(-jt) / sqrt(2 pi t) dt by
// Boersma's twelve-term approximation (C, S tend to 0.5), and their exact derivatives.
//
// The arithmetic is written with explicit roundings (mul_rn and friends, fmaf for Horner):
// isb_transition_weight must give the same bits in every kernel that calls it, and so must
// everything it calls.

#include <cmath>

#include "core/device.h"
#include "core/math/boersma_coefficients.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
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

struct FresnelPair {
  float c, s;
};

struct FresnelPairWithDerivative {
  FresnelPair value;
  FresnelPair derivative;  // dC/dx, dS/dx
};

namespace detail {

// P(t) = sum p_n t^n and P'(t), by Horner's rule from t^11 down with fused multiply-adds.
struct SeriesValue {
  float value, slope;
};

__host__ __device__ inline SeriesValue boersma_horner(const BoersmaSeries &series, float t) {
  float value = series.coefficient[11];
  float slope = 0.0f;
#if defined(__CUDACC__)
#pragma unroll
#endif
  for (int n = 10; n >= 0; --n) {
    slope = fmaf(slope, t, value);
    value = fmaf(value, t, series.coefficient[n]);
  }
  return {value, slope};
}

struct BoersmaPolynomials {
  SeriesValue p, q;
};

// The pair of one range, each bound to its own constants so that Horner reads immediates.
__host__ __device__ inline BoersmaPolynomials boersma_small_range(float t) {
  constexpr BoersmaSeries a = boersma_a();
  constexpr BoersmaSeries b = boersma_b();
  return {boersma_horner(a, t), boersma_horner(b, t)};
}

__host__ __device__ inline BoersmaPolynomials boersma_large_range(float t) {
  constexpr BoersmaSeries c = boersma_c();
  constexpr BoersmaSeries d = boersma_d();
  return {boersma_horner(c, t), boersma_horner(d, t)};
}

// C, S and their derivatives at |v|, signed by the odd extension. The derivative of the
// oddly extended function is even: it is the derivative at |v| for either sign. Callers that
// take only the value leave the derivative arithmetic to dead-code elimination.
template <GuardForm Form>
__host__ __device__ inline FresnelPairWithDerivative boersma_evaluate(float v) {
  constexpr bool floored = Form == GuardForm::kFloored;
  const float x = fabsf(v);
  const bool keeps_sign = floored ? v >= 0.0f : v > 0.0f;
  // At infinity the series' phase factor cos x, sin x has no value, but the integrals have
  // their limits +-(1/2, 1/2) and slope 0: an unbounded edge end must not turn into NaN.
  if (x > FLT_MAX) {
    const float half = keeps_sign ? 0.5f : -0.5f;
    return {{half, half}, {0.0f, 0.0f}};
  }
  const bool large = !(x < 4.0f);
  float t, dt_dx;
  BoersmaPolynomials poly;
  if (large) {
    const float divisor = floored ? fmaxf(x, kFresnelFloor) : x;
    t = 4.0f / divisor;
    dt_dx = -4.0f / mul_rn(divisor, divisor);
    poly = boersma_large_range(t);
  } else {
    t = mul_rn(0.25f, x);
    dt_dx = 0.25f;
    poly = boersma_small_range(t);
  }
  const float root = sqrtf(floored ? fmaxf(t, kFresnelFloor) : t);
  const float a = mul_rn(root, poly.p.value);
  const float b = mul_rn(root, poly.q.value);
  const float cos_x = cosf(x);
  const float sin_x = sinf(x);
  // e^(-jx) (A + jB): C is its real part, S its negated imaginary part.
  float c = add_rn(mul_rn(a, cos_x), mul_rn(b, sin_x));
  float s = sub_rn(mul_rn(a, sin_x), mul_rn(b, cos_x));
  if (large) {
    c = add_rn(c, 0.5f);
    s = add_rn(s, 0.5f);
  }

  const float twice_root = mul_rn(2.0f, root);
  const float da = mul_rn(add_rn(mul_rn(root, poly.p.slope), poly.p.value / twice_root), dt_dx);
  const float db = mul_rn(add_rn(mul_rn(root, poly.q.slope), poly.q.value / twice_root), dt_dx);
  const float in_phase = add_rn(da, b);
  const float quadrature = sub_rn(a, db);
  const FresnelPair derivative{sub_rn(mul_rn(in_phase, cos_x), mul_rn(quadrature, sin_x)),
                               add_rn(mul_rn(in_phase, sin_x), mul_rn(quadrature, cos_x))};

  if (!keeps_sign) {
    c = -c;
    s = -s;
  }
  return {{c, s}, derivative};
}

}  // namespace detail

// C(v), S(v) in the given guard form; a negative v by odd extension.
template <GuardForm Form>
__host__ __device__ inline FresnelPair fresnel_integral_boersma(float v) {
  return detail::boersma_evaluate<Form>(v).value;
}

// C, S (floored form) and the exact derivatives dC/dx, dS/dx of the approximation.
__host__ __device__ inline FresnelPairWithDerivative fresnel_integral_boersma_derivative(float v) {
  return detail::boersma_evaluate<GuardForm::kFloored>(v);
}

}  // namespace tarnel::channel::native_ext
