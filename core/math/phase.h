#pragma once
// Propagation phase k L reduced modulo 2 pi in double precision.

#include <cmath>

#include "core/device.h"
#include "core/math/constants.h"
#include "core/math/lanes.h"

namespace tarnel::channel::native_ext {

// fmod is exact, and the product of k with a single-precision length is exact in double
// precision, so for such a length the only rounding is the final narrowing: long paths keep
// their phase. A length formed in double precision (distance_double) adds one rounding of the
// product, 1e-16 of it. The result has the sign of k L and magnitude below 2 pi; an infinite
// or NaN product gives NaN.
__host__ __device__ inline float wrap_phase_2pi(float k, double length) {
  const double phase = static_cast<double>(k) * length;
#if defined(__CUDACC__)
  return static_cast<float>(fmod(phase, kTwoPiDouble));
#else
  // fmod's value, several times faster than glibc's (core/host/intrinsics.h).
  return static_cast<float>(morvane::host::fmod_positive_divisor(phase, kTwoPiDouble));
#endif
}

#if defined(MORVANE_BACKEND_CPU) && !defined(__CUDACC__)
// The same lane by lane, for single-precision lengths.
inline FloatLanes wrap_phase_2pi(float k, const FloatLanes &length) {
  return FloatLanes(fmod_positive_divisor(static_cast<double>(k) * DoubleLanes(length), kTwoPiDouble));
}
#endif

}  // namespace tarnel::channel::native_ext
