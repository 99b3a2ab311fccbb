#pragma once
// Deterministic samples of n items for splitters and pivots.

#include "core/device.h"

namespace tarnel::channel::native_ext {

// The item of sample j of `samples` (at most n): one per stratum [n j / samples,
// n (j + 1) / samples), placed within it by a multiplicative hash, so that a period in the
// items does not line the samples up.
__host__ __device__ inline long long stratified_sample(long long n, int j, int samples) {
  const long long begin = n * j / samples, end = n * (j + 1) / samples;
  const unsigned long long spread = (static_cast<unsigned long long>(j) * 2654435761ull) >> 7;
  return begin + static_cast<long long>(spread % static_cast<unsigned long long>(end - begin));
}

}  // namespace tarnel::channel::native_ext
