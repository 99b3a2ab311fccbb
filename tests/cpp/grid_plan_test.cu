// The CPU runner's choice between the calling thread and the pool: by work, not by thread
// count. A grid of few heavy threads is split over the pool one thread (or packet) at a time, a light
// grid stays on the calling thread, and a split grid runs every thread once with block-wide
// counts that stay exact.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/block_count.h"
#include "core/host/fault_injection.h"
#include "core/launch.h"
#include "core/map_launch.h"

using namespace tarnel::channel::native_ext;
using morvane::host::GridPlan;
using morvane::host::GridWork;
using morvane::host::plan_grid;

namespace {

TEST(GridPlan, WorkDecidesBetweenTheCallingThreadAndThePool) {
  struct Case {
    const char *what;
    unsigned blocks, threads;
    GridWork work;
    unsigned workers;
    unsigned tasks;       // expected tasks (1: the calling thread)
    unsigned block_size;  // expected block size as run
  };
  const Case cases[] = {
      {"light grid below the inline work", 16, 256, {4096, 1}, 8, 1, 256},
      {"light grid above it", 40, 256, {10000, 1}, 8, 9, 256},
      {"one worker runs everything inline", 4, 256, {1000, 100000}, 1, 1, 256},
      {"ten heavy walks in one block: one thread per task", 1, 256, {10, 40000}, 8, 10, 1},
      {"a thousand heavy walks: blocks of two", 4, 256, {1000, 8193}, 8, 500, 2},
      {"few heavy threads on 128-thread blocks", 1, 128, {3, 100000}, 8, 3, 1},
      {"a big light grid: tasks of about 16384 units", 3907, 256, {1000000, 1}, 8, 61, 256},
      {"threads past the items do no work", 1000, 256, {100, 1}, 8, 1, 256},
      {"no items", 1, 256, {0, 1000}, 8, 1, 256},
      {"odd block size cannot split", 1, 3, {3, 1000000}, 8, 1, 3},
      {"coarse threads, each a task", 32, 1, {32, morvane::host::kCoarseThreadWork}, 8, 32, 1},
      // Items run as packets of 8: heavy ones are split a packet at a time, never below it.
      {"heavy packet items: a packet per task", 391, 256, {100000, 21504, 8}, 8, 12500, 8},
      {"ten heavy packet items: two tasks", 1, 256, {10, 40000, 8}, 8, 2, 8},
  };
  for (const Case &c : cases) {
    const GridPlan plan = plan_grid(c.blocks, c.threads, c.work, c.workers);
    EXPECT_EQ(plan.tasks, c.tasks) << c.what;
    EXPECT_EQ(plan.block_size, c.block_size) << c.what;
    // The same threads, in blocks of a divisor of the launch's block size.
    EXPECT_EQ(c.threads % plan.block_size, 0u) << c.what;
    EXPECT_EQ(1ull * plan.blocks * plan.block_size, 1ull * c.blocks * c.threads) << c.what;
    EXPECT_LE(plan.tasks, plan.busy_blocks > 0 ? plan.busy_blocks : 1) << c.what;
    EXPECT_LE(plan.busy_blocks, plan.blocks) << c.what;
    if (plan.tasks > 1) EXPECT_EQ(plan.block_size % c.work.granule, 0u) << c.what;
  }
}

TEST(GridPlan, TaskRangesCoverEveryBlockOnce) {
  for (const GridWork work : {GridWork{10, 40000}, GridWork{1000, 8193}, GridWork{999999, 3}}) {
    const unsigned blocks = static_cast<unsigned>(grid_blocks(static_cast<int>(work.items)));
    const GridPlan plan = plan_grid(blocks, 256, work, 8);
    ASSERT_GT(plan.tasks, 1u);
    unsigned next = 0;
    for (unsigned r = 0; r < plan.tasks; ++r) {
      const morvane::host::BlockSpan span = morvane::host::plan_range(plan, r);
      EXPECT_EQ(span.begin, next);
      EXPECT_LE(span.begin, span.end);
      next = span.end;
    }
    EXPECT_EQ(next, plan.blocks);
  }
}

// Each item waits, up to a bound, until a second thread has run an item: on the calling
// thread alone every item would wait the bound out.
struct ThreadLog {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<int> distinct{0};
  std::atomic<int> runs{0};
};

__global__ void note_thread_kernel(ThreadLog *log, int n, bool wait_for_another) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  {
    std::lock_guard<std::mutex> guard(log->mutex);
    if (log->ids.insert(std::this_thread::get_id()).second) ++log->distinct;
  }
  ++log->runs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (wait_for_another && log->distinct.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

TEST(GridRunner, FewHeavyThreadsAreSplitOverThePool) {
  if (morvane::host::pool_workers() < 2) GTEST_SKIP() << "a pool of one thread";
  cudaGetLastError();
  ThreadLog log;
  // Twelve threads of one block, each stated as a long walk.
  MORVANE_LAUNCH_1D_WORK(note_thread_kernel, 12, 100000, &log, 12, true);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(log.runs.load(), 12);
  EXPECT_GE(log.distinct.load(), 2);
}

TEST(GridRunner, LightGridsStayOnTheCallingThread) {
  ThreadLog log;
  MORVANE_LAUNCH_1D(note_thread_kernel, 300, &log, 300, false);
  EXPECT_EQ(log.runs.load(), 300);
  ASSERT_EQ(log.ids.size(), 1u);
  EXPECT_EQ(*log.ids.begin(), std::this_thread::get_id());
}

__global__ void count_hits_kernel(int *hits, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  atomicAdd(&hits[i], 1);
}

// Counts the items i < n with i % 3 != 0, once per block, whatever the block size as run.
__global__ void heavy_block_count_kernel(unsigned int *tally, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  add_block_count(tally, i < n && i % 3 != 0);
}

TEST(GridRunner, SplitGridsRunEveryThreadOnceAndCountExactly) {
  for (int n : {1, 7, 255, 257, 1000, 4097}) {
    for (unsigned long long work : {1ull, 5000ull, 1000000ull}) {
      std::vector<int> hits(static_cast<std::size_t>(n), 0);
      MORVANE_LAUNCH_1D_WORK(count_hits_kernel, n, work, hits.data(), n);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      for (int i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << "n=" << n << " work=" << work;
      unsigned int tally = 0;
      MORVANE_LAUNCH_1D_WORK(heavy_block_count_kernel, n, work, &tally, n);
      EXPECT_EQ(tally, static_cast<unsigned int>(n - (n + 2) / 3)) << "n=" << n << " work=" << work;
    }
  }
}

__device__ inline ItemValues<2> square_item(int i, const float *in) {
  return {{in[i] * in[i], -in[i]}};
}

__global__ void square_kernel(const float *in, ItemOutputs<2> out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) store_item_values(out, i, square_item(i, in));
}

// Every item once, in loops with and without streaming stores (from 2^18 items on), from
// outputs that start on a packet or not.
TEST(GridRunner, ItemLoopsStoreEveryItemOnce) {
  for (int n : {1, 255, 256, 257, 4097, 300001}) {
    for (int offset : {0, 1}) {
      std::vector<float> in(static_cast<std::size_t>(n)), a(in.size() + 1, -7.0f), b = a;
      for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i % 1000);
      const ItemOutputs<2> out{{a.data() + offset, b.data() + offset}};
      MORVANE_LAUNCH_MAP(square_kernel, n, 1, out,
                         [p = in.data()](auto i) { return square_item(i, p); }, in.data(), out);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(a[i + offset], in[i] * in[i]) << "n=" << n << " i=" << i;
        ASSERT_EQ(b[i + offset], -in[i]) << "n=" << n << " i=" << i;
      }
      EXPECT_EQ(a[offset ? 0 : n], -7.0f);  // nothing written outside
    }
  }
}

TEST(GridRunner, ItemLoopsReportAnInjectedLaunchFailure) {
  std::vector<float> in(300, 2.0f), a(300, -1.0f), b(300, -1.0f);
  const ItemOutputs<2> out{{a.data(), b.data()}};
  morvane::host::inject_fault(morvane::host::FaultSite::Launch, 1, cudaErrorLaunchFailure);
  try {
    MORVANE_LAUNCH_MAP(square_kernel, 300, 1, out,
                       [p = in.data()](auto i) { return square_item(i, p); }, in.data(), out);
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "square_kernel launch: unspecified launch failure");
  }
  EXPECT_EQ(a[0], -1.0f);  // a failed launch runs nothing
  morvane::host::clear_faults();
}

}  // namespace
