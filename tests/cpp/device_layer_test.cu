// The CPU device layer: grid shapes, every thread run once, parallel atomics, the last-error
// rules and fault injection.

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <set>
#include <thread>
#include <vector>

#include "core/block_count.h"
#include "core/host/fault_injection.h"
#include "core/launch.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

__global__ void count_threads_kernel(int *hits, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  atomicAdd(&hits[i], 1);
}

__global__ void atomics_kernel(float *sum, int *count, int *max_value, int *min_value,
                               unsigned int *max_unsigned, int *first, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  atomicAdd(sum, 0.5f);
  atomicAdd(count, 1);
  const int spread = static_cast<int>(static_cast<long long>(i) * 7919 % n) - n / 2;
  atomicMax(max_value, spread);
  atomicMin(min_value, spread);
  atomicMax(max_unsigned, static_cast<unsigned int>(i));
  atomicCAS(first, -1, i);
}

// Counts the items i < n with i % 3 != 0, once per block.
__global__ void block_count_kernel(unsigned int *tally, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  add_block_count(tally, i < n && i % 3 != 0);
}

__global__ void thread_of_block_kernel(std::thread::id *ids) {
  ids[threadIdx.x] = std::this_thread::get_id();
}

class DeviceLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    morvane::host::clear_faults();
    cudaGetLastError();
  }
  void TearDown() override { morvane::host::clear_faults(); }
};

TEST_F(DeviceLayer, GridBlocksRoundUp) {
  EXPECT_EQ(grid_blocks(0), 0);
  EXPECT_EQ(grid_blocks(1), 1);
  EXPECT_EQ(grid_blocks(256), 1);
  EXPECT_EQ(grid_blocks(257), 2);
  EXPECT_EQ(grid_blocks(2147483647), 8388608);  // no overflow of n + 255
  EXPECT_EQ(grid_blocks(129, 128), 2);
}

TEST_F(DeviceLayer, EveryThreadRunsOnce) {
  for (int n : {1, 255, 256, 257, 4097, 300001}) {
    std::vector<int> hits(static_cast<std::size_t>(n), 0);
    MORVANE_LAUNCH_1D(count_threads_kernel, n, hits.data(), n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)], 1) << "n=" << n << " i=" << i;
  }
}

TEST_F(DeviceLayer, ParallelAtomicsAgreeWithSerialResults) {
  const int n = 1 << 20;
  float sum = 0.0f;
  int count = 0, max_value = -(1 << 30), min_value = 1 << 30, first = -1;
  unsigned int max_unsigned = 0;
  MORVANE_LAUNCH_1D(atomics_kernel, n, &sum, &count, &max_value, &min_value, &max_unsigned, &first, n);
  EXPECT_EQ(sum, 0.5f * n);  // exact: every partial sum is a multiple of 0.5 below 2^24
  EXPECT_EQ(count, n);
  EXPECT_EQ(max_value, n - 1 - n / 2);
  EXPECT_EQ(min_value, -n / 2);
  EXPECT_EQ(max_unsigned, static_cast<unsigned int>(n - 1));
  EXPECT_GE(first, 0);
  EXPECT_LT(first, n);
}

TEST_F(DeviceLayer, BlockCountsAreExact) {
  // Block sizes that divide the grid unevenly, grids that run inline and on the pool.
  struct Case { int n, threads; };
  for (const Case c : {Case{1, 256}, Case{700, 256}, Case{1000, 128}, Case{300001, 256},
                       Case{300001, 1}}) {
    unsigned int tally = 0;
    launch_checked<block_count_kernel>("block_count_kernel launch", grid_blocks(c.n, c.threads),
                                       c.threads, &tally, c.n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(tally, static_cast<unsigned int>(c.n - (c.n + 2) / 3)) << "n=" << c.n;
  }
}

TEST_F(DeviceLayer, SingleBlockRunsOnTheCallingThread) {
  std::vector<std::thread::id> ids(32);
  launch_checked<thread_of_block_kernel>("thread_of_block_kernel launch", 1, 32, ids.data());
  for (const auto &id : ids) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(DeviceLayer, LastErrorIsReadAndCleared) {
  launch_kernel<count_threads_kernel>(0, 256, static_cast<int *>(nullptr), 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  launch_kernel<count_threads_kernel>(1, 2048, static_cast<int *>(nullptr), 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);

  // A failed runtime call also leaves its status as the last error.
  morvane::host::inject_fault(FaultSite::Allocation, 1, cudaErrorMemoryAllocation);
  void *p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(DeviceLayer, FaultHitsOnlyTheKthCallOfItsSite) {
  morvane::host::inject_fault(FaultSite::Copy, 2, cudaErrorInvalidValue);
  int a = 1, b = 0;
  EXPECT_EQ(cudaMemset(&b, 0, sizeof b), cudaSuccess);  // other sites are not counted
  EXPECT_EQ(cudaMemcpy(&b, &a, sizeof a, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(&b, &a, sizeof a, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(&b, &a, sizeof a, cudaMemcpyHostToDevice), cudaSuccess);
  cudaGetLastError();

  std::vector<int> hits(300, 0);
  morvane::host::inject_fault(FaultSite::Launch, 1, cudaErrorLaunchFailure);
  launch_kernel<count_threads_kernel>(grid_blocks(300), 256, hits.data(), 300);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(hits[0], 0);  // a failed launch runs nothing
}

TEST_F(DeviceLayer, MemoryCallsBehaveLikeTheRuntime) {
  void *p = reinterpret_cast<void *>(1);
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);

  const long before = morvane::host::live_allocations();
  void *raw = nullptr;
  ASSERT_EQ(cudaMalloc(&raw, 4 * sizeof(int)), cudaSuccess);
  int *d = static_cast<int *>(raw);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 256, 0u);
  EXPECT_EQ(morvane::host::live_allocations(), before + 1);
  ASSERT_EQ(cudaMemset(d, 0xff, 4 * sizeof(int)), cudaSuccess);
  int h[4] = {0, 0, 0, 0};
  ASSERT_EQ(cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(h[3], -1);
  EXPECT_EQ(cudaMemcpy(h, d, sizeof h, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  cudaGetLastError();
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(morvane::host::live_allocations(), before);

  // A double free is refused and counted; an injected free fault still frees.
  const long rejected = morvane::host::rejected_frees();
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(morvane::host::rejected_frees(), rejected + 1);
  ASSERT_EQ(cudaMalloc(&raw, 16), cudaSuccess);
  morvane::host::inject_fault(FaultSite::Free, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(cudaFree(raw), cudaErrorLaunchFailure);
  EXPECT_EQ(morvane::host::live_allocations(), before);
  cudaGetLastError();

  int version = 0;
  EXPECT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 12000);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitized build allocates exactly what is asked for, so that AddressSanitizer reports a
// kernel that runs one element past its scratch memory.
TEST_F(DeviceLayer, SanitizedAllocationsEndAtTheRequestedSize) {
  void *raw = nullptr;
  ASSERT_EQ(cudaMalloc(&raw, 5 * sizeof(int)), cudaSuccess);
  char *bytes = static_cast<char *>(raw);
  EXPECT_EQ(__asan_region_is_poisoned(bytes, 5 * sizeof(int)), nullptr);
  EXPECT_EQ(__asan_address_is_poisoned(bytes + 5 * sizeof(int)), 1);
  EXPECT_EQ(cudaFree(raw), cudaSuccess);
}
#endif

}  // namespace
