#pragma once
// The launcher shape shared by every kernel: one-dimensional grids on the default stream, the
// launch status read right after the launch, scratch memory owned by a guard so that every
// path frees it, and thread counts that never overflow.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/check_cuda.h"
#include "core/device.h"

namespace tarnel::channel::native_ext {

inline constexpr int kThreadsPerBlock = 256;

// Blocks of a grid of n threads: (n + threads - 1) / threads, without overflow near INT_MAX.
inline constexpr int grid_blocks(int n, int threads_per_block = kThreadsPerBlock) {
  return static_cast<int>((static_cast<long long>(n) + threads_per_block - 1) / threads_per_block);
}

// Thread count of a launch over count_a x count_b items, formed in 64 bits. Returns 0 when
// either count is below 1 (nothing to launch); throws std::invalid_argument when the product
// does not fit a 32-bit signed count.
inline int product_thread_count(int count_a, int count_b, const char *function,
                                const char *names) {
  if (count_a < 1 || count_b < 1) return 0;
  const long long product = static_cast<long long>(count_a) * count_b;
  if (product > std::numeric_limits<int>::max())
    throw std::invalid_argument(std::string(function) + ": " + names + " = " +
                                std::to_string(product) + " exceeds 2147483647 threads");
  return static_cast<int>(product);
}

// Launches Kernel(args...) on a grid of `blocks` x `threads_per_block`, without shared memory,
// on the default stream. The only place that spells a launch. The CPU build's runner weighs
// every thread as one unit of work (launch_items states more).
template <auto Kernel, typename... Args>
inline void launch_kernel(int blocks, int threads_per_block, const Args &...args) {
#if defined(__CUDACC__)
  Kernel<<<blocks, threads_per_block, 0, 0>>>(args...);
#else
  const unsigned long long threads =
      blocks > 0 && threads_per_block > 0 ? 1ull * blocks * threads_per_block : 0;
  morvane::host::run_grid(blocks, threads_per_block, {threads, 1}, [&] { Kernel(args...); });
#endif
}

// Launch, then check the launch status with the context "<kernel> launch".
template <auto Kernel, typename... Args>
inline void launch_checked(const char *context, int blocks, int threads_per_block,
                           const Args &...args) {
  launch_kernel<Kernel>(blocks, threads_per_block, args...);
  check_cuda(cudaGetLastError(), context);
}

// One thread per item, n items in blocks of `threads_per_block`, each item about
// `work_per_item` units of work (float additions or comparable steps; the CPU build's runner
// splits a grid of few heavy items over the pool). The status is checked with `context`.
template <auto Kernel, typename... Args>
inline void launch_items(const char *context, int n, int threads_per_block,
                         unsigned long long work_per_item, const Args &...args) {
#if defined(__CUDACC__)
  static_cast<void>(work_per_item);
  launch_checked<Kernel>(context, grid_blocks(n, threads_per_block), threads_per_block, args...);
#else
  const unsigned long long items = n > 0 ? static_cast<unsigned long long>(n) : 0;
  morvane::host::run_grid(grid_blocks(n, threads_per_block), threads_per_block,
                          {items, work_per_item}, [&] { Kernel(args...); });
  check_cuda(cudaGetLastError(), context);
#endif
}

// A grid of coarse threads, each of which works through a run of items: an ordinary grid on
// the GPU; in the CPU build every thread is a pool task of its own. The status is checked
// with `context`.
template <auto Kernel, typename... Args>
inline void launch_coarse(const char *context, int threads, const Args &...args) {
#if defined(__CUDACC__)
  launch_checked<Kernel>(context, grid_blocks(threads), kThreadsPerBlock, args...);
#else
  morvane::host::run_coarse_grid(threads, [&] { Kernel(args...); });
  check_cuda(cudaGetLastError(), context);
#endif
}

// The number of coarse threads for `items` items: at least `min_items` each where there are
// enough, at most what the device runs at once (a few per worker on the CPU).
inline int coarse_thread_count(long long items, long long min_items) {
#if defined(__CUDACC__)
  constexpr long long limit = 1 << 16;
#else
  const long long limit = morvane::host::coarse_thread_limit();
#endif
  const long long wanted = (items + min_items - 1) / min_items;
  return static_cast<int>(wanted < 1 ? 1 : wanted < limit ? wanted : limit);
}

// The run [begin, end) of `items` items that coarse thread t of `threads` works through.
struct ItemRun {
  long long begin, end;
};
__host__ __device__ inline ItemRun item_run(long long items, int t, int threads) {
  return {items * t / threads, items * (t + 1) / threads};
}

// One thread per item: (n + 255) / 256 blocks of 256 threads; the context is the kernel's name
// and " launch". Each item is one unit of work; _WORK states another (launch_items).
#define MORVANE_LAUNCH_1D(kernel, n, ...) MORVANE_LAUNCH_1D_WORK(kernel, n, 1, __VA_ARGS__)
#define MORVANE_LAUNCH_1D_WORK(kernel, n, work, ...)                                           \
  ::tarnel::channel::native_ext::launch_items<kernel>(                                         \
      #kernel " launch", n, ::tarnel::channel::native_ext::kThreadsPerBlock, work, __VA_ARGS__)

// A single thread: one block of one thread.
#define MORVANE_LAUNCH_SINGLE(kernel, ...)                                                       \
  ::tarnel::channel::native_ext::launch_checked<kernel>(#kernel " launch", 1, 1, ##__VA_ARGS__)

inline void synchronize_device(const char *context) {
  check_cuda(cudaDeviceSynchronize(), context);
}

// Device scratch memory for one launcher call; freed by the destructor on every path (the
// status of the free is ignored).
template <typename T> class DeviceScratch {
 public:
  DeviceScratch() = default;
  DeviceScratch(std::size_t count, const char *malloc_context) : count_(count) {
    void *p = nullptr;
    check_cuda(cudaMalloc(&p, count * sizeof(T)), malloc_context);
    ptr_ = static_cast<T *>(p);
  }
  DeviceScratch(const DeviceScratch &) = delete;
  DeviceScratch &operator=(const DeviceScratch &) = delete;
  DeviceScratch(DeviceScratch &&other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  DeviceScratch &operator=(DeviceScratch &&other) noexcept {
    if (this != &other) {
      release();
      ptr_ = std::exchange(other.ptr_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~DeviceScratch() { release(); }

  T *get() const { return ptr_; }
  std::size_t size() const { return count_; }

  // Blocking host-to-device copy of the first `count` elements.
  void upload(const T *host, std::size_t count, const char *memcpy_context) {
    check_cuda(cudaMemcpy(ptr_, host, count * sizeof(T), cudaMemcpyHostToDevice), memcpy_context);
  }

  // Frees the memory now and checks the status. The guard is disarmed first, so a failing
  // free is reported once and never repeated by the destructor.
  void free_checked(const char *free_context) {
    T *p = std::exchange(ptr_, nullptr);
    count_ = 0;
    check_cuda(cudaFree(p), free_context);
  }

 private:
  void release() {
    if (ptr_) cudaFree(ptr_);
    ptr_ = nullptr;
  }
  T *ptr_ = nullptr;
  std::size_t count_ = 0;
};

// Allocates scratch for `count` elements and uploads them from the host.
template <typename T>
inline DeviceScratch<T> upload_scratch(const T *host, std::size_t count, const char *malloc_context,
                                       const char *memcpy_context) {
  DeviceScratch<T> scratch(count, malloc_context);
  scratch.upload(host, count, memcpy_context);
  return scratch;
}

}  // namespace tarnel::channel::native_ext
