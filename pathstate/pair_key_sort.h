#pragma once
// A sort of 64-bit keys by coarse threads: keys go to buckets between sampled splitters, one
// thread per run of keys, and every bucket is then sorted by a thread of its own. The host
// shape of the pair sort; the GPU sorts with the library's radix sort.

#include <cstdint>

#include "core/device.h"

namespace tarnel::channel::native_ext {

// The sort key of a pair: first in the high word, second in the low word, both as unsigned
// 32-bit values, so that key order is canonical order and distinct pairs never share a key.
__host__ __device__ inline unsigned long long pair_sort_key(int first, int second) {
  return static_cast<unsigned long long>(static_cast<uint32_t>(first)) << 32 |
         static_cast<uint32_t>(second);
}

// Sorts the n keys ascending and returns where they are: in `keys` (a short array, sorted in
// place) or in `scratch` (n entries). Each scratch allocation and launch names itself.
const unsigned long long *sort_keys_in_buckets(unsigned long long *keys,
                                               unsigned long long *scratch, long long n);

}  // namespace tarnel::channel::native_ext
