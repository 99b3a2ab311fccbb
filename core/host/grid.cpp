#include "core/host/grid.h"

#include <algorithm>

#include <nanothread/nanothread.h>

#include "core/host/fault_injection.h"

namespace morvane::host {
namespace {

// CUDA's limits for a one-dimensional launch.
constexpr long long kMaxThreadsPerBlock = 1024;
constexpr long long kMaxGridBlocks = 2147483647LL;

// Grids of fewer threads run on the calling thread: a pool round trip costs more.
constexpr unsigned long long kInlineThreads = 4096;

// Blocks per pool task: enough tasks to balance the load, few enough to keep overhead low.
constexpr unsigned int kTasksPerWorker = 4;

}  // namespace

bool begin_grid(int blocks, int threads_per_block) {
  if (blocks < 1 || blocks > kMaxGridBlocks || threads_per_block < 1 ||
      threads_per_block > kMaxThreadsPerBlock) {
    record_error(cudaErrorInvalidConfiguration);
    return false;
  }
  if (cudaError_t injected = consume_fault(FaultSite::Launch)) {
    record_error(injected);
    return false;
  }
  wait_for_jit();
  return true;
}

int coarse_thread_limit() {
  return static_cast<int>(std::max(1u, pool_size(nullptr)) * kTasksPerWorker);
}

void run_blocks(unsigned int blocks, unsigned int threads_per_block,
                void (*run_block)(unsigned int, void *), void *context, bool coarse) {
  const unsigned int workers = std::max(1u, pool_size(nullptr));
  const unsigned int tasks = coarse ? blocks : std::min(blocks, workers * kTasksPerWorker);
  if (tasks <= 1 || (!coarse && 1ull * blocks * threads_per_block <= kInlineThreads)) {
    for (unsigned int b = 0; b < blocks; ++b) run_block(b, context);
    return;
  }
  struct Payload {
    void (*run_block)(unsigned int, void *);
    void *context;
    unsigned int blocks, tasks;
  } payload{run_block, context, blocks, tasks};
  task_submit_and_wait(nullptr, tasks, [](uint32_t task, void *p) {
    const Payload &pl = *static_cast<const Payload *>(p);
    // Task t runs blocks [t * blocks / tasks, (t + 1) * blocks / tasks).
    const unsigned int begin = static_cast<unsigned int>(1ull * task * pl.blocks / pl.tasks);
    const unsigned int end = static_cast<unsigned int>(1ull * (task + 1) * pl.blocks / pl.tasks);
    for (unsigned int b = begin; b < end; ++b) pl.run_block(b, pl.context);
  }, &payload);
}

}  // namespace morvane::host
