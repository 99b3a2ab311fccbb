#pragma once
// Output in item order from coarse threads. Each thread takes a run of items and counts the
// outputs they make; a scan of the run counts gives every run its first output slot; a second
// pass writes the outputs there. The result is the order of one sequential loop over the
// items, whatever the number of threads, with no shared write per output.
//
// An emitter is a record with two device routines:
//   int count(long long item) const;                   the number of outputs of the item
//   int write(long long item, long long slot) const;   writes them from `slot` on; their number

#include <thrust/reduce.h>
#include <thrust/scan.h>

#include "core/device_algorithms.h"
#include "core/launch.h"

namespace tarnel::channel::native_ext {
namespace {

// Items per coarse thread below which more threads cost more than they save.
constexpr long long kOrderedOutputItemsPerRun = 4096;

template <typename Emitter>
__global__ void count_run_outputs_kernel(kernel_record<Emitter> emitter, long long items,
                                         int runs, int *counts) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  const ItemRun run = item_run(items, t, runs);
  int count = 0;
  for (long long i = run.begin; i < run.end; ++i) count += emitter.count(i);
  counts[t] = count;
}

template <typename Emitter>
__global__ void write_run_outputs_kernel(kernel_record<Emitter> emitter, long long items,
                                         int runs, const int *offsets, const int *base) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  const ItemRun run = item_run(items, t, runs);
  long long slot = static_cast<long long>(base ? *base : 0) + offsets[t];
  for (long long i = run.begin; i < run.end; ++i) slot += emitter.write(i, slot);
}

__global__ void advance_counter_kernel(int *counter, int total) {
  if (blockIdx.x * blockDim.x + threadIdx.x == 0) *counter += total;
}

__global__ void store_count_kernel(int *counter, int count) {
  if (blockIdx.x * blockDim.x + threadIdx.x == 0) *counter = count;
}

// Writes `count` to the counter in device memory, by a one-thread launch checked with `context`.
inline void store_count(int *counter, int count, const char *context) {
  launch_checked<store_count_kernel>(context, 1, 1, counter, count);
}

// Writes the outputs of items 0 … items - 1 in item order and returns their number. They start
// at slot 0, or with a counter at its value, and the counter then advances by their number.
// Every launch is checked with `launch_context`; the run counts are scratch memory allocated
// with `malloc_context`.
template <typename Emitter>
int emit_in_order(const Emitter &emitter, long long items, const char *launch_context,
                  const char *malloc_context, int *counter = nullptr) {
  if (items < 1) return 0;
  const int runs = coarse_thread_count(items, kOrderedOutputItemsPerRun);
  DeviceScratch<int> counts(static_cast<std::size_t>(runs), malloc_context);
  launch_coarse<count_run_outputs_kernel<Emitter>>(launch_context, runs, emitter, items, runs,
                                                    counts.get());
  const int total = thrust::reduce(device_execution_policy(), counts.get(), counts.get() + runs);
  thrust::exclusive_scan(device_execution_policy(), counts.get(), counts.get() + runs,
                         counts.get());
  const int *base = counter;
  launch_coarse<write_run_outputs_kernel<Emitter>>(launch_context, runs, emitter, items, runs,
                                                    static_cast<const int *>(counts.get()), base);
  if (counter) launch_checked<advance_counter_kernel>(launch_context, 1, 1, counter, total);
  return total;
}

}  // namespace
}  // namespace tarnel::channel::native_ext
