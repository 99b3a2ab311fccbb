#pragma once
// A count over a grid, kept exact: every block adds the number of its threads that count to an
// integer tally in one atomic addition. Threads adding 1.0 to a float themselves would stop
// counting at 2^24 (1.0 no longer changes a float that large) and make the total the one
// address that every thread of the grid writes.

#include "core/device.h"

#if !defined(__CUDACC__)
#include "core/host/block_count.h"
#endif

namespace tarnel::channel::native_ext {

// Adds the number of this block's threads whose `counts` holds to *tally, in one atomic
// addition per block. Every thread of the block must call it, threads past the end of the
// items included: on the GPU it is a barrier.
__device__ inline void add_block_count(unsigned int *tally, bool counts) {
#if defined(__CUDACC__)
  const int n = __syncthreads_count(counts);
  if (threadIdx.x == 0 && n > 0) atomicAdd(tally, static_cast<unsigned int>(n));
#else
  morvane::host::add_block_count(tally, counts);
#endif
}

}  // namespace tarnel::channel::native_ext
