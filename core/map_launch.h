#pragma once
// Launches of kernels with one output per item and no atomics (vector power, say): kernel
// thread i < n calls an item routine item(i, args...) that both backends share. On the GPU the
// kernel runs as any other; on the CPU each pool task runs its items as one loop over a plain
// 32-bit item index, which the compiler vectorises (MORVANE_INDEPENDENT_ITERATIONS: items must
// not depend on one another and outputs must not alias inputs).

#include "core/launch.h"

namespace tarnel::channel::native_ext {

// `kernel(args..., n)` over n items of `work_per_item` units each (launch_items), or on the CPU
// `item(i, args...)` for every i < n. The status is checked with `context`.
template <auto Kernel, typename Item, typename... Args>
inline void launch_map(const char *context, int n, unsigned long long work_per_item,
                       const Item &item, const Args &...args) {
#if defined(__CUDACC__)
  static_cast<void>(item);
  launch_items<Kernel>(context, n, kThreadsPerBlock, work_per_item, args..., n);
#else
  static_cast<void>(Kernel);  // the GPU's form of the same items
  const unsigned long long items = n > 0 ? static_cast<unsigned long long>(n) : 0;
  morvane::host::run_item_ranges(grid_blocks(n), kThreadsPerBlock, {items, work_per_item},
                                 [&](int begin, int end) {
                                   MORVANE_INDEPENDENT_ITERATIONS
                                   for (int i = begin; i < end; ++i) item(i, args...);
                                 });
  check_cuda(cudaGetLastError(), context);
#endif
}

}  // namespace tarnel::channel::native_ext

// launch_map with the context "<kernel> launch" for `kernel(args..., n)` and its item routine
// `item(i, args...)`.
#define MORVANE_LAUNCH_MAP(kernel, item, n, work, ...)                                         \
  ::tarnel::channel::native_ext::launch_map<kernel>(                                           \
      #kernel " launch", n, work, [](int i, const auto &...a) { item(i, a...); }, __VA_ARGS__)
