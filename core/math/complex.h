#pragma once
// Single-precision complex arithmetic of the kernels over a value type (core/math/lanes.h): a
// number is a (re, im) pair, taken by value (with references, nvcc gave the diffraction tangent
// kernels stack frames almost twice as large).

#include <cmath>

#include "core/device.h"
#include "core/math/constants.h"
#include "core/math/finite.h"
#include "core/math/lanes.h"

namespace tarnel::channel::native_ext {

template <typename F> struct ComplexT {
  F re, im;
};
using Complex = ComplexT<float>;

template <typename F> __host__ __device__ inline ComplexT<F> complex_splat(float re, float im) {
  return {lane_splat<F>(re), lane_splat<F>(im)};
}

template <typename F>
__host__ __device__ inline ComplexT<F> lane_select(const lane_mask_t<F> &m, ComplexT<F> a,
                                                   ComplexT<F> b) {
  return {lane_select(m, a.re, b.re), lane_select(m, a.im, b.im)};
}

template <typename F>
__host__ __device__ inline ComplexT<F> complex_add(ComplexT<F> a, ComplexT<F> b) {
  return {a.re + b.re, a.im + b.im};
}

template <typename F>
__host__ __device__ inline ComplexT<F> complex_sub(ComplexT<F> a, ComplexT<F> b) {
  return {a.re - b.re, a.im - b.im};
}

// (a + jb)(c + jd) = (ac - bd) + j(ad + bc).
template <typename F>
__host__ __device__ inline ComplexT<F> complex_mul(ComplexT<F> a, ComplexT<F> b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// A real factor multiplies both parts.
template <typename F>
__host__ __device__ inline ComplexT<F> complex_scale(ComplexT<F> a, const lane_identity_t<F> &s) {
  return {a.re * s, a.im * s};
}

template <typename F> __host__ __device__ inline F complex_abs2(ComplexT<F> a) {
  return a.re * a.re + a.im * a.im;
}

template <typename F>
__host__ __device__ inline lane_mask_t<F> complex_is_finite(ComplexT<F> a) {
  return is_finite(a.re) & is_finite(a.im);
}

// n / d as n conj(d) / (|d|^2 + 1e-10): a zero denominator gives zero, not a division by zero.
template <typename F>
__host__ __device__ inline ComplexT<F> complex_div_guarded(ComplexT<F> n, ComplexT<F> d) {
  const F den = d.re * d.re + d.im * d.im + kNormGuard;
  return {(n.re * d.re + n.im * d.im) / den, (d.re * n.im - n.re * d.im) / den};
}

// e^(-j phi), formed as cos(-phi) + j sin(-phi).
template <typename F> __host__ __device__ inline ComplexT<F> complex_exp_neg_j(const F &phi) {
  const SinCos<F> t = lane_sincos(-phi);
  return {t.cos, t.sin};
}

}  // namespace tarnel::channel::native_ext
