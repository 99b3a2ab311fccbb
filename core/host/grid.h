#pragma once
// Runs a one-dimensional kernel grid on the CPU: blocks in parallel on Dr.Jit's nanothread
// pool (small grids inline on the calling thread), the threads of a block one after another.
// A launch returns when the grid has finished, so its results are visible at once.

#include <cstdint>

#include "core/host/runtime.h"
#include "core/host/thread_state.h"

namespace morvane::host {

// Checks the configuration, consumes an injected launch fault and waits for Dr.Jit's queue.
// On failure it records the launch error (read by cudaGetLastError) and returns false.
bool begin_grid(int blocks, int threads_per_block);

// Calls run_block(block, context) for every block, in parallel when the grid is large enough.
// A coarse grid's blocks are pool tasks of their own and run inline only when there is one.
void run_blocks(unsigned int blocks, unsigned int threads_per_block,
                void (*run_block)(unsigned int, void *), void *context, bool coarse = false);

// The most coarse threads worth a launch: a few per worker of the pool.
int coarse_thread_limit();

// The threads of one block, one after another. Flattened, so that the kernel body is inlined
// into the loop: its by-value records are then read in place instead of copied per thread.
template <typename Kernel> struct BlockRunner {
  const Kernel *kernel;
  unsigned int blocks, threads;

  [[gnu::flatten]] static void run(unsigned int block, void *payload) {
    const BlockRunner &r = *static_cast<const BlockRunner *>(payload);
    blockDim.x = r.threads;
    gridDim.x = r.blocks;
    blockIdx.x = block;
    for (unsigned int t = 0; t < r.threads; ++t) {
      threadIdx.x = t;
      (*r.kernel)();
    }
  }
};

// Launches `kernel()` for every thread of a blocks x threads_per_block grid.
template <typename Kernel>
void run_grid(int blocks, int threads_per_block, const Kernel &kernel) {
  if (!begin_grid(blocks, threads_per_block)) return;
  BlockRunner<Kernel> runner{&kernel, static_cast<unsigned int>(blocks),
                             static_cast<unsigned int>(threads_per_block)};
  run_blocks(runner.blocks, runner.threads, &BlockRunner<Kernel>::run, &runner);
}

// Launches `kernel()` for each of `threads` coarse threads (one-thread blocks), each of which
// works through a run of items on its own.
template <typename Kernel> void run_coarse_grid(int threads, const Kernel &kernel) {
  if (!begin_grid(threads, 1)) return;
  BlockRunner<Kernel> runner{&kernel, static_cast<unsigned int>(threads), 1u};
  run_blocks(runner.blocks, 1u, &BlockRunner<Kernel>::run, &runner, /*coarse=*/true);
}

}  // namespace morvane::host
