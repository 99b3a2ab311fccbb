#include "core/host/grid.h"

#include <algorithm>
#include <climits>

#include <nanothread/nanothread.h>

#include "core/host/fault_injection.h"

namespace morvane::host {
namespace {

// CUDA's limits for a one-dimensional launch.
constexpr long long kMaxThreadsPerBlock = 1024;
constexpr long long kMaxGridBlocks = 2147483647LL;

// Grids with less work run on the calling thread: waking the pool costs more. 4096 units are
// some 5 to 10 microseconds of work.
constexpr unsigned long long kInlineWork = 4096;

// Work worth a pool task of its own, so that a grid just above the inline limit wakes a few
// workers rather than all.
constexpr unsigned long long kTaskWork = 1024;

// Pool tasks per worker: enough to balance the load when items differ in cost, few enough to
// keep the overhead low.
constexpr unsigned int kTasksPerWorker = 4;

// Work of a task when there is much: tasks this size keep the workers on neighbouring
// memory (the pool hands them out in order) and balance uneven items.
constexpr unsigned long long kChunkWork = 16384;

unsigned long long ceil_div(unsigned long long a, unsigned long long b) { return (a + b - 1) / b; }

}  // namespace

GridPlan plan_grid(unsigned int blocks, unsigned int threads_per_block, GridWork work,
                   unsigned int workers) {
  GridPlan plan{threads_per_block, blocks, blocks, 1};
  const unsigned long long threads = 1ull * blocks * threads_per_block;
  const unsigned long long busy = std::min(work.items, threads);
  const unsigned long long per_item = std::max(work.per_item, 1ull);
  const unsigned long long total =
      busy > ULLONG_MAX / per_item ? ULLONG_MAX : busy * per_item;
  if (workers <= 1 || busy == 0 || total <= kInlineWork) return plan;

  unsigned long long tasks = std::max(
      std::min<unsigned long long>(1ull * workers * kTasksPerWorker, std::max(total / kTaskWork, 2ull)),
      total / kChunkWork);
  const unsigned long long granule = std::max(work.granule, 1u);
  tasks = std::min(tasks, ceil_div(busy, granule));
  // Smaller blocks until the busy threads fill the tasks: a few heavy threads are then split
  // one by one (a granule at a time). Every block size divides the launch's, so the threads
  // stay the same.
  unsigned int block_size = threads_per_block;
  while (block_size % 2 == 0 && block_size / 2 >= granule && ceil_div(busy, block_size) < tasks &&
         threads / (block_size / 2) <= UINT_MAX)
    block_size /= 2;
  plan.block_size = block_size;
  plan.blocks = static_cast<unsigned int>(threads / block_size);
  plan.busy_blocks = static_cast<unsigned int>(ceil_div(busy, block_size));
  plan.tasks = static_cast<unsigned int>(std::min<unsigned long long>(tasks, plan.busy_blocks));
  return plan;
}

unsigned int pool_workers() { return std::max(1u, pool_size(nullptr)); }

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

int coarse_thread_limit() { return static_cast<int>(pool_workers() * kTasksPerWorker); }

void run_plan(const GridPlan &plan, BlockRange run, void *context) {
  if (plan.tasks <= 1) {
    run(0, plan.blocks, context);
    return;
  }
  struct Payload {
    BlockRange run;
    void *context;
    const GridPlan &plan;
  } payload{run, context, plan};
  task_submit_and_wait(nullptr, plan.tasks, [](uint32_t task, void *p) {
    const Payload &pl = *static_cast<const Payload *>(p);
    const BlockSpan span = plan_range(pl.plan, task);
    pl.run(span.begin, span.end, pl.context);
  }, &payload);
}

}  // namespace morvane::host
