#pragma once
// Boersma's coefficients of the Fresnel integrals (J. Boersma, Computation of Fresnel
// integrals, Math. Comp. 14, 1960), rounded to single precision: (a, b) for x < 4 with
// t = x / 4, (c, d) for x >= 4 with t = 4 / x, coefficient n of t^n at index n.
//
// They are returned by constexpr functions rather than held in namespace-scope arrays, which
// nvcc does not let device code read; a caller binds them to a local constexpr object and the
// unrolled Horner loops see immediates.

#include "core/device.h"

namespace tarnel::channel::native_ext {

struct BoersmaSeries {
  float coefficient[12];
};

__host__ __device__ constexpr BoersmaSeries boersma_a() {
  return {{+1.595769140f, -0.000001702f, -6.808568854f, -0.000576361f, +6.920691902f,
           -0.016898657f, -3.050485660f, -0.075752419f, +0.850663781f, -0.025639041f,
           -0.150230960f, +0.034404779f}};
}

__host__ __device__ constexpr BoersmaSeries boersma_b() {
  return {{-0.000000033f, +4.255387524f, -0.000092810f, -7.780020400f, -0.009520895f,
           +5.075161298f, -0.138341947f, -1.363729124f, -0.403349276f, +0.702222016f,
           -0.216195929f, +0.019547031f}};
}

__host__ __device__ constexpr BoersmaSeries boersma_c() {
  return {{+0.000000000f, -0.024933975f, +0.000003936f, +0.005770956f, +0.000689892f,
           -0.009497136f, +0.011948809f, -0.006748873f, +0.000246420f, +0.002102967f,
           -0.001217930f, +0.000233939f}};
}

__host__ __device__ constexpr BoersmaSeries boersma_d() {
  return {{+0.199471140f, +0.000000023f, -0.009351341f, +0.000023006f, +0.004851466f,
           +0.001903218f, -0.017122914f, +0.029064067f, -0.027928955f, +0.016497308f,
           -0.005598515f, +0.000838386f}};
}

}  // namespace tarnel::channel::native_ext
