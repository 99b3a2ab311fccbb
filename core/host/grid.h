#pragma once
// Runs a one-dimensional kernel grid on the CPU: blocks in parallel on Dr.Jit's nanothread
// pool, the threads of a block one after another, or the whole grid on the calling thread when
// its work is too small to pay for a round trip through the pool. A launch returns when the
// grid has finished, so its results are visible at once.
//
// A grid may run as smaller blocks of the same threads (a launch of few heavy threads is then
// split finer than its blocks): kernels see their flat index blockIdx.x * blockDim.x +
// threadIdx.x unchanged, use no shared memory and no barriers, and a block-wide count
// (core/block_count.h) sums to the same total whatever the block size.

#include <algorithm>
#include <cstdint>

#include "core/host/runtime.h"
#include "core/host/thread_state.h"

namespace morvane::host {

// What a launch asks of the runner: `items` threads that do work (the threads past them return
// at once) and the work of each, roughly in float additions or comparable steps (1 for a light
// element-wise thread; the suffix grid states 16 for each cell of a walk). Where the grid is
// split, each task takes at least `granule` items: the lanes of a packet for items that run as
// packets, so that no task runs a packet partly empty.
struct GridWork {
  unsigned long long items = 0;
  unsigned long long per_item = 1;
  unsigned int granule = 1;
};

// How a grid runs: blocks of `block_size` threads (a divisor of the launch's block size),
// `blocks` of them, in `tasks` pool tasks of contiguous blocks; one task: the calling thread.
// The threads that do work lie in the first `busy_blocks` blocks, which the tasks share evenly;
// the last task also runs the blocks after them.
struct GridPlan {
  unsigned int block_size = 1, blocks = 0, busy_blocks = 0, tasks = 1;
};

// The plan for a grid of blocks x threads_per_block threads with `work` on a pool of `workers`
// threads (the calling one included).
GridPlan plan_grid(unsigned int blocks, unsigned int threads_per_block, GridWork work,
                   unsigned int workers);

// Blocks [begin, end) of range r of a plan's `tasks` ranges: the busy blocks shared evenly,
// the last range with the blocks of threads past the end.
struct BlockSpan {
  unsigned int begin, end;
};
inline BlockSpan plan_range(const GridPlan &plan, unsigned int r) {
  const auto bound = [&plan](unsigned int k) {
    return static_cast<unsigned int>(1ull * k * plan.busy_blocks / plan.tasks);
  };
  return {bound(r), r + 1 == plan.tasks ? plan.blocks : bound(r + 1)};
}

// Threads of Dr.Jit's pool, the calling thread included (1: no worker threads).
unsigned int pool_workers();

// Checks the configuration, consumes an injected launch fault and waits for Dr.Jit's queue.
// On failure it records the launch error (read by cudaGetLastError) and returns false.
bool begin_grid(int blocks, int threads_per_block);

// Runs blocks [begin, end) of a plan; `context` is the caller's.
using BlockRange = void (*)(unsigned int begin, unsigned int end, void *context);

// Runs every block of `plan`: inline for one task, else its tasks on the pool.
void run_plan(const GridPlan &plan, BlockRange run, void *context);

// The most coarse threads worth a launch: a few per worker of the pool.
int coarse_thread_limit();

// The threads of blocks [begin, end) of `block_size` threads, one after another. Flattened, so
// that the kernel body is inlined into the loop: its by-value records are then read in place
// instead of copied per thread.
template <typename Kernel> struct BlockRunner {
  const Kernel *kernel;
  unsigned int block_size, blocks;

  [[gnu::flatten]] static void run(unsigned int begin, unsigned int end, void *payload) {
    const BlockRunner &r = *static_cast<const BlockRunner *>(payload);
    blockDim.x = r.block_size;
    gridDim.x = r.blocks;
    for (unsigned int b = begin; b < end; ++b) {
      blockIdx.x = b;
      for (unsigned int t = 0; t < r.block_size; ++t) {
        threadIdx.x = t;
        (*r.kernel)();
      }
    }
  }
};

// Runs `kernel()` for every thread of `plan`.
template <typename Kernel> void run_planned(const GridPlan &plan, const Kernel &kernel) {
  BlockRunner<Kernel> runner{&kernel, plan.block_size, plan.blocks};
  run_plan(plan, &BlockRunner<Kernel>::run, &runner);
}

// Launches `kernel()` for every thread of a blocks x threads_per_block grid whose first
// work.items threads do work.per_item each.
template <typename Kernel>
void run_grid(int blocks, int threads_per_block, GridWork work, const Kernel &kernel) {
  if (!begin_grid(blocks, threads_per_block)) return;
  run_planned(plan_grid(static_cast<unsigned int>(blocks),
                        static_cast<unsigned int>(threads_per_block), work, pool_workers()),
              kernel);
}

// Calls body(begin, end) on runs [begin, end) of the items 0 ... work.items - 1 of a blocks x
// threads_per_block grid, item i standing for thread i: runs of whole blocks of the plan.
template <typename Body>
void run_item_ranges(int blocks, int threads_per_block, GridWork work, const Body &body) {
  if (!begin_grid(blocks, threads_per_block)) return;
  const GridPlan plan = plan_grid(static_cast<unsigned int>(blocks),
                                  static_cast<unsigned int>(threads_per_block), work, pool_workers());
  struct Ranges {
    const Body &body;
    unsigned long long block_size, items;
    static void run(unsigned int begin, unsigned int end, void *payload) {
      const Ranges &r = *static_cast<const Ranges *>(payload);
      const unsigned long long first = begin * r.block_size;
      const unsigned long long last = std::min(r.items, end * r.block_size);
      if (first < last) r.body(static_cast<int>(first), static_cast<int>(last));
    }
  } ranges{body, plan.block_size, work.items};
  run_plan(plan, &Ranges::run, &ranges);
}

// Work of a coarse thread: enough for a pool task of its own.
inline constexpr unsigned long long kCoarseThreadWork = 1ull << 20;

// Launches `kernel()` for each of `threads` coarse threads (one-thread blocks), each of which
// works through a run of items on its own: every one is a pool task of its own, unless there
// is only one.
template <typename Kernel> void run_coarse_grid(int threads, const Kernel &kernel) {
  run_grid(threads, 1, {static_cast<unsigned long long>(threads > 0 ? threads : 0),
                        kCoarseThreadWork}, kernel);
}

}  // namespace morvane::host
