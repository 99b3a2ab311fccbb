#pragma once
// Free-space spreading and phase factors (the reflection chain's over a value type, core/math/
// lanes.h). Each takes the plain distance and adds its own guard; 2 pi and 4 pi are the
// single-precision constants, the wavelength is 2 pi / k.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/phase.h"

namespace tarnel::channel::native_ext {

// Amplitude lambda / (4 pi L) of a reflection chain over the guarded path length L.
template <typename F> __host__ __device__ inline F reflection_chain_amplitude(float k, const F &length) {
  return (kTwoPi / k) / (kFourPi * length);
}

// A e^(-j phi) over L = distance + 1e-10, the phase reduced in double precision.
template <typename F>
__host__ __device__ inline ComplexT<F> reflection_chain_factor(float k, const F &distance) {
  const F length = distance + kNormGuard;
  return complex_scale(complex_exp_neg_j(wrap_phase_2pi(k, length)),
                       reflection_chain_amplitude(k, length));
}

// Amplitude of the reflection-prefix power test: amplitude / (4 pi (distance + 1e-10)).
__host__ __device__ inline float reflection_prefix_amplitude(float amplitude, float distance) {
  return amplitude / ((distance + kNormGuard) * kFourPi);
}

// Amplitude (scale / 4 pi) / max(r', 0.01) of the suffix grid over the guarded distance r'.
__host__ __device__ inline float suffix_grid_amplitude(float scale, float guarded) {
  return (scale / kFourPi) / fmaxf(guarded, kSuffixMinDistance);
}

// (scale / 4 pi) / max(r', 0.01) e^(-j phi) with r' = distance + 1e-8: the suffix grid's
// factor, bounded near the segment.
__host__ __device__ inline Complex suffix_grid_factor(float scale, float k, float distance) {
  const float guarded = distance + kTraversalGuard;
  return complex_scale(complex_exp_neg_j(wrap_phase_2pi(k, guarded)),
                       suffix_grid_amplitude(scale, guarded));
}

}  // namespace tarnel::channel::native_ext
