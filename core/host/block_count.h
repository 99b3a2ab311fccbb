#pragma once
// The CPU form of a block-wide count. The threads of a block run one after another on one
// worker (grid.h), so a per-thread tally that the block's first thread starts and its last
// thread hands on is the block's count, without a barrier.

#include "core/host/atomics.h"
#include "core/host/grid.h"

namespace morvane::host {

inline void add_block_count(unsigned int *tally, bool counts) {
  if (threadIdx.x == 0) block_tally = 0;
  if (counts) ++block_tally;
  if (threadIdx.x + 1 == blockDim.x && block_tally != 0) atomicAdd(tally, block_tally);
}

}  // namespace morvane::host
