#include "pathstate/pruning_select.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <thrust/reduce.h>
#include <thrust/sequence.h>

#include "core/device_algorithms.h"
#include "core/launch.h"
#include "core/ordered_output.h"
#include "core/sampling.h"

namespace tarnel::channel::native_ext {
namespace {

constexpr long long kStatesPerRun = 4096;
constexpr int kMinSamples = 1024, kMaxSamples = 65536;

// Where a state stands against the pivots: before the lower one (selected), after the upper
// one (dropped), or between them, to be decided by ranking the few states there.
enum StateClass : unsigned char { kSelected = 0, kUndecided = 1, kDropped = 2 };

__global__ void sample_states_kernel(int n_states, int *samples, int n_samples) {
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= n_samples) return;
  samples[j] = static_cast<int>(stratified_sample(n_states, j, n_samples));
}

// The pivots are the samples of rank lo and hi, at those positions; lo < 0 means no lower pivot (none
// is selected for sure), hi >= n_samples no upper pivot (none is dropped).
__global__ void classify_states_kernel(kernel_record<PruningLexicographicLess> order, int n_states,
                                       int runs, const int *ranked_samples, int lo, int hi,
                                       int n_samples, unsigned char *classes,
                                       int *selected_counts, int *undecided_counts) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  const int lower = lo >= 0 ? ranked_samples[lo] : -1;
  const int upper = hi < n_samples ? ranked_samples[hi] : -1;
  const ItemRun run = item_run(n_states, t, runs);
  int selected = 0, undecided = 0;
  for (long long i = run.begin; i < run.end; ++i) {
    const int s = static_cast<int>(i);
    StateClass c = kUndecided;
    if (lower >= 0 && order(s, lower)) c = kSelected;
    else if (upper >= 0 && order(upper, s)) c = kDropped;
    classes[i] = c;
    selected += c == kSelected;
    undecided += c == kUndecided;
  }
  selected_counts[t] = selected;
  undecided_counts[t] = undecided;
}

// The states of one class, as indices in index order.
struct StatesOfClass {
  const unsigned char *classes;
  StateClass wanted;
  int *out;

  __device__ int count(long long i) const { return classes[i] == wanted; }
  __device__ int write(long long i, long long slot) const {
    if (classes[i] != wanted) return 0;
    out[slot] = static_cast<int>(i);
    return 1;
  }
};

// Rearranges states[0, count) so that states[k] holds the state of rank k, those before it
// better ones and those after it worse ones (a quickselect; the order is total, so no two
// states tie). Pivots at hashed positions keep it linear on ordered input.
__device__ void select_rank(const PruningLexicographicLess &order, int *states, int count, int k) {
  int lo = 0, hi = count - 1;
  unsigned int step = 0;
  auto swap = [states](int a, int b) {
    const int t = states[a];
    states[a] = states[b];
    states[b] = t;
  };
  while (lo < hi) {
    swap(lo + static_cast<int>((2654435761u * ++step) % static_cast<unsigned int>(hi - lo + 1)), hi);
    const int pivot = states[hi];
    int at = lo;
    for (int i = lo; i < hi; ++i)
      if (order(states[i], pivot)) swap(i, at++);
    swap(at, hi);
    if (k == at) return;
    if (k < at) hi = at - 1;
    else lo = at + 1;
  }
}

// The pivots into place: sample rank lo at position lo, rank hi at position hi (each when it
// is a position of the samples).
__global__ void place_pivots_kernel(kernel_record<PruningLexicographicLess> order, int *samples,
                                    int n_samples, int lo, int hi) {
  if (blockIdx.x * blockDim.x + threadIdx.x != 0) return;
  if (lo >= 0) select_rank(order, samples, n_samples, lo);
  if (hi < n_samples) select_rank(order, samples + (lo + 1), n_samples - (lo + 1), hi - (lo + 1));
}

// The best `wanted` of the undecided states to the front.
__global__ void select_best_kernel(kernel_record<PruningLexicographicLess> order, int *states,
                                   int count, int wanted) {
  if (blockIdx.x * blockDim.x + threadIdx.x != 0) return;
  if (wanted < count) select_rank(order, states, count, wanted - 1);
}

__global__ void mark_selected_kernel(const int *states, int count, unsigned char *classes) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  classes[states[i]] = kSelected;
}

int sum(const int *counts, int n) {
  return thrust::reduce(device_execution_policy(), counts, counts + n);
}

}  // namespace

int pruning_sample_count(int n_states) {
  return std::min(n_states, std::clamp(n_states / 64, kMinSamples, kMaxSamples));
}

void select_best_states(const PruningLexicographicLess &order, int n_states, int m, int *out) {
  if (m >= n_states) {
    thrust::sequence(device_execution_policy(), out, out + n_states);
    return;
  }
  const int n_samples = pruning_sample_count(n_states);
  DeviceScratch<int> samples(static_cast<std::size_t>(n_samples), "malloc pruning samples");
  MORVANE_LAUNCH_1D(sample_states_kernel, n_samples, n_states, samples.get(), n_samples);

  // The m-th best state's expected rank among the samples, give or take four standard
  // deviations of a sampled rank.
  const double p = static_cast<double>(m) / n_states;
  const long long rank = static_cast<long long>(m) * n_samples / n_states;
  const long long margin = static_cast<long long>(4.0 * std::sqrt(n_samples * p * (1.0 - p))) + 2;
  int lo = static_cast<int>(std::max(-1LL, rank - margin - 1));
  int hi = static_cast<int>(std::min<long long>(n_samples, rank + margin));
  MORVANE_LAUNCH_SINGLE(place_pivots_kernel, order, samples.get(), n_samples, lo, hi);

  DeviceScratch<unsigned char> classes(static_cast<std::size_t>(n_states), "malloc pruning classes");
  const int runs = coarse_thread_count(n_states, kStatesPerRun);
  DeviceScratch<int> counts(2 * static_cast<std::size_t>(runs), "malloc pruning class counts");
  int selected = 0, undecided = 0;
  for (;;) {
    launch_coarse<classify_states_kernel>("classify_states_kernel launch", runs, order, n_states,
                                          runs, static_cast<const int *>(samples.get()), lo, hi,
                                          n_samples, classes.get(), counts.get(),
                                          counts.get() + runs);
    selected = sum(counts.get(), runs);
    undecided = sum(counts.get() + runs, runs);
    // A pivot on the wrong side of the m-th state (a rare sample): the next pass classifies
    // against the other pivot only, which must then hold.
    if (selected > m) {
      hi = lo;
      lo = -1;
    } else if (selected + undecided < m) {
      lo = hi;
      hi = n_samples;
    } else {
      break;
    }
  }

  if (m > selected) {
    DeviceScratch<int> between(static_cast<std::size_t>(undecided), "malloc pruning undecided");
    emit_in_order(StatesOfClass{classes.get(), kUndecided, between.get()}, n_states,
                  "undecided states launch", "malloc pruning run counts");
    MORVANE_LAUNCH_SINGLE(select_best_kernel, order, between.get(), undecided, m - selected);
    MORVANE_LAUNCH_1D(mark_selected_kernel, m - selected, static_cast<const int *>(between.get()),
                      m - selected, classes.get());
  }
  emit_in_order(StatesOfClass{classes.get(), kSelected, out}, n_states, "selected states launch",
                "malloc pruning run counts");
}

}  // namespace tarnel::channel::native_ext
