#pragma once
// Launches of item kernels: each item has one value per output array and no atomics (vector
// power, say). Both backends share the item routine, item(i) -> ItemValues<K>: the GPU kernel
// stores the values of its thread i < n; on the CPU each pool task runs its items as one loop
// over a plain 32-bit item index, which the compiler vectorises (items must not depend on one
// another, outputs must not alias inputs), and stores outputs larger than a core's cache past
// the caches (core/host/item_loop.h).

#include "core/launch.h"

namespace tarnel::channel::native_ext {

// The values of one item, value k for output array k.
template <int K> struct ItemValues {
  float v[K];
};

// The output arrays of an item kernel.
template <int K> struct ItemOutputs {
  static constexpr int count = K;
  float *c[K];
};

// The kernels' form of the store: item i's values into their arrays.
template <int K>
__device__ inline void store_item_values(const ItemOutputs<K> &outputs, int i,
                                                  const ItemValues<K> &values) {
  for (int k = 0; k < K; ++k) outputs.c[k][i] = values.v[k];
}

// `kernel(kernel_args..., n)` over n items of `work_per_item` units each (launch_items), or on
// the CPU the values item(i) of every i < n into `outputs`. The status is checked with
// `context`. `item` is a generic lambda (its parameter `auto`), so that nvcc never compiles it.
template <auto Kernel, int K, typename Item, typename... Args>
inline void launch_map(const char *context, int n, unsigned long long work_per_item,
                       const ItemOutputs<K> &outputs, const Item &item,
                       const Args &...kernel_args) {
#if defined(__CUDACC__)
  static_cast<void>(outputs);
  static_cast<void>(item);
  launch_items<Kernel>(context, n, kThreadsPerBlock, work_per_item, kernel_args..., n);
#else
  static_cast<void>(Kernel);  // the GPU's form of the same items
  (static_cast<void>(kernel_args), ...);
  const unsigned long long items = n > 0 ? static_cast<unsigned long long>(n) : 0;
  const bool stream = items * sizeof(float) >= morvane::host::kStreamedOutputBytes;
  morvane::host::run_item_ranges(grid_blocks(n), kThreadsPerBlock, {items, work_per_item},
                                 [&](int begin, int end) {
                                   morvane::host::store_items(outputs, begin, end, stream, item);
                                 });
  check_cuda(cudaGetLastError(), context);
#endif
}

}  // namespace tarnel::channel::native_ext

// launch_map with the context "<kernel> launch". `item` is a lambda `[=](auto i) {...}`: its
// captures are copied into each loop, where they stay in registers.
#define MORVANE_LAUNCH_MAP(kernel, n, work, outputs, item, ...)                                \
  ::tarnel::channel::native_ext::launch_map<kernel>(#kernel " launch", n, work, outputs, item, \
                                                    __VA_ARGS__)
