#pragma once
// Single-precision complex arithmetic of the kernels: a number is a (re, im) pair of floats.

#include <cmath>

#include "core/device.h"
#include "core/math/constants.h"
#include "core/math/finite.h"

namespace tarnel::channel::native_ext {

struct Complex {
  float re, im;
};

__host__ __device__ inline Complex complex_add(Complex a, Complex b) {
  return {a.re + b.re, a.im + b.im};
}

__host__ __device__ inline Complex complex_sub(Complex a, Complex b) {
  return {a.re - b.re, a.im - b.im};
}

// (a + jb)(c + jd) = (ac - bd) + j(ad + bc).
__host__ __device__ inline Complex complex_mul(Complex a, Complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// A real factor multiplies both parts.
__host__ __device__ inline Complex complex_scale(Complex a, float s) { return {a.re * s, a.im * s}; }

__host__ __device__ inline float complex_abs2(Complex a) { return a.re * a.re + a.im * a.im; }

__host__ __device__ inline bool complex_is_finite(Complex a) {
  return is_finite(a.re) && is_finite(a.im);
}

// n / d as n conj(d) / (|d|^2 + 1e-10): a zero denominator gives zero, not a division by zero.
__host__ __device__ inline Complex complex_div_guarded(Complex n, Complex d) {
  const float den = d.re * d.re + d.im * d.im + kNormGuard;
  return {(n.re * d.re + n.im * d.im) / den, (d.re * n.im - n.re * d.im) / den};
}

// e^(-j phi), formed as cos(-phi) + j sin(-phi).
__host__ __device__ inline Complex complex_exp_neg_j(float phi) {
  return {cosf(-phi), sinf(-phi)};
}

}  // namespace tarnel::channel::native_ext
