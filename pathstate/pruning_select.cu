#include "pathstate/pruning_select.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <thrust/fill.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>

#include "core/device_algorithms.h"
#include "core/launch.h"
#include "core/ordered_output.h"
#include "core/sampling.h"

namespace tarnel::channel::native_ext {
namespace {

constexpr long long kCandidatesPerRun = 4096;
constexpr int kMinSamples = 1024, kMaxSamples = 65536;
// Candidates few enough to pick by one sequential quickselect.
constexpr int kSequentialCandidates = 4096;

// Where a candidate stands against the pivots: before the lower one (selected), after the
// upper one (dropped), or between them, to be decided among the few candidates there.
enum CandidateClass : unsigned char { kSelected = 0, kUndecided = 1, kDropped = 2 };

// The pruning order on candidate positions: candidate i is state states[i], or state i when
// there is no list. The states are distinct, so the order stays total.
struct CandidateOrder {
  PruningLexicographicLess order;
  const int *states;

  __host__ __device__ int state(long long i) const {
    return states ? states[i] : static_cast<int>(i);
  }
  __host__ __device__ bool operator()(int a, int b) const { return order(state(a), state(b)); }
};

__global__ void sample_candidates_kernel(int count, int *samples, int n_samples) {
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= n_samples) return;
  samples[j] = static_cast<int>(stratified_sample(count, j, n_samples));
}

// Rearranges positions[0, count) so that positions[k] holds the candidate of rank k, those
// before it better ones and those after it worse ones (a quickselect; no two candidates tie).
// Pivots at hashed positions keep it linear on ordered input.
__device__ void select_rank(const CandidateOrder &order, int *positions, int count, int k) {
  int lo = 0, hi = count - 1;
  unsigned int step = 0;
  auto swap = [positions](int a, int b) {
    const int t = positions[a];
    positions[a] = positions[b];
    positions[b] = t;
  };
  while (lo < hi) {
    swap(lo + static_cast<int>((2654435761u * ++step) % static_cast<unsigned int>(hi - lo + 1)), hi);
    const int pivot = positions[hi];
    int at = lo;
    for (int i = lo; i < hi; ++i)
      if (order(positions[i], pivot)) swap(i, at++);
    swap(at, hi);
    if (k == at) return;
    if (k < at) hi = at - 1;
    else lo = at + 1;
  }
}

// The pivots into place: sample rank lo at position lo, rank hi at position hi (each when it
// is a position of the samples).
__global__ void place_pivots_kernel(kernel_record<CandidateOrder> order, int *samples,
                                    int n_samples, int lo, int hi) {
  if (blockIdx.x * blockDim.x + threadIdx.x != 0) return;
  if (lo >= 0) select_rank(order, samples, n_samples, lo);
  if (hi < n_samples) select_rank(order, samples + (lo + 1), n_samples - (lo + 1), hi - (lo + 1));
}

// The best `wanted` (< count) positions to the front.
__global__ void select_best_kernel(kernel_record<CandidateOrder> order, int *positions, int count,
                                   int wanted) {
  if (blockIdx.x * blockDim.x + threadIdx.x != 0) return;
  select_rank(order, positions, count, wanted - 1);
}

__global__ void mark_positions_kernel(const int *positions, int count, unsigned char *classes) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  classes[positions[i]] = kSelected;
}

// Candidate k of a nested selection is position positions[k] of the outer one.
__global__ void mark_nested_kernel(const unsigned char *nested_classes, const int *positions,
                                   int count, unsigned char *classes) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k >= count) return;
  if (nested_classes[k] == kSelected) classes[positions[k]] = kSelected;
}

// The pivots are the samples of rank lo and hi, at those positions; lo < 0 means no lower
// pivot (none is selected for sure), hi >= n_samples no upper pivot (none is dropped).
__global__ void classify_candidates_kernel(kernel_record<CandidateOrder> order, int count,
                                           int runs, const int *ranked_samples, int lo, int hi,
                                           int n_samples, unsigned char *classes,
                                           int *selected_counts, int *undecided_counts) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  const int lower = lo >= 0 ? ranked_samples[lo] : -1;
  const int upper = hi < n_samples ? ranked_samples[hi] : -1;
  const ItemRun run = item_run(count, t, runs);
  int selected = 0, undecided = 0;
  for (long long i = run.begin; i < run.end; ++i) {
    const int position = static_cast<int>(i);
    CandidateClass c = kUndecided;
    if (lower >= 0 && order(position, lower)) c = kSelected;
    else if (upper >= 0 && order(upper, position)) c = kDropped;
    classes[i] = c;
    selected += c == kSelected;
    undecided += c == kUndecided;
  }
  selected_counts[t] = selected;
  undecided_counts[t] = undecided;
}

// The candidates of one class in position order: their positions and, when asked, their
// states.
struct CandidatesOfClass {
  const unsigned char *classes;
  CandidateClass wanted;
  CandidateOrder order;
  int *positions, *states;

  __device__ int count(long long i) const { return classes[i] == wanted; }
  __device__ int write(long long i, long long slot) const {
    if (classes[i] != wanted) return 0;
    if (positions) positions[slot] = static_cast<int>(i);
    if (states) states[slot] = order.state(i);
    return 1;
  }
};

int sum(const int *counts, int n) {
  return thrust::reduce(device_execution_policy(), counts, counts + n);
}

// Classes the `count` candidates so that exactly the best m (1 <= m < count) are kSelected.
// Few candidates are picked by a quickselect; more are classed against two sampled pivots by
// coarse threads, and the few between the pivots by the same steps on them alone.
void mark_best(const CandidateOrder &order, int count, int m, unsigned char *classes) {
  if (count <= kSequentialCandidates) {
    DeviceScratch<int> positions(static_cast<std::size_t>(count), "malloc pruning candidates");
    thrust::sequence(device_execution_policy(), positions.get(), positions.get() + count);
    thrust::fill(device_execution_policy(), classes, classes + count,
                 static_cast<unsigned char>(kDropped));
    MORVANE_LAUNCH_SINGLE(select_best_kernel, order, positions.get(), count, m);
    MORVANE_LAUNCH_1D(mark_positions_kernel, m, static_cast<const int *>(positions.get()), m,
                      classes);
    return;
  }
  const int n_samples = pruning_sample_count(count);
  DeviceScratch<int> samples(static_cast<std::size_t>(n_samples), "malloc pruning samples");
  MORVANE_LAUNCH_1D(sample_candidates_kernel, n_samples, count, samples.get(), n_samples);

  // The m-th best candidate's expected rank among the samples, give or take four standard
  // deviations of a sampled rank.
  const double p = static_cast<double>(m) / count;
  const long long rank = static_cast<long long>(m) * n_samples / count;
  const long long margin = static_cast<long long>(4.0 * std::sqrt(n_samples * p * (1.0 - p))) + 2;
  int lo = static_cast<int>(std::max(-1LL, rank - margin - 1));
  int hi = static_cast<int>(std::min<long long>(n_samples, rank + margin));
  MORVANE_LAUNCH_SINGLE(place_pivots_kernel, order, samples.get(), n_samples, lo, hi);

  const int runs = coarse_thread_count(count, kCandidatesPerRun);
  DeviceScratch<int> counts(2 * static_cast<std::size_t>(runs), "malloc pruning class counts");
  int selected = 0, undecided = 0;
  for (;;) {
    launch_coarse<classify_candidates_kernel>(
        "classify_candidates_kernel launch", runs, order, count, runs,
        static_cast<const int *>(samples.get()), lo, hi, n_samples, classes, counts.get(),
        counts.get() + runs);
    selected = sum(counts.get(), runs);
    undecided = sum(counts.get() + runs, runs);
    // A pivot on the wrong side of the m-th candidate (a rare sample): the next pass classes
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
  if (m == selected) return;

  DeviceScratch<int> positions(static_cast<std::size_t>(undecided), "malloc pruning undecided");
  if (m - selected == undecided) {
    emit_in_order(CandidatesOfClass{classes, kUndecided, order, positions.get(), nullptr}, count,
                  "undecided candidates launch", "malloc pruning run counts");
    MORVANE_LAUNCH_1D(mark_positions_kernel, undecided,
                      static_cast<const int *>(positions.get()), undecided, classes);
    return;
  }
  DeviceScratch<int> states(static_cast<std::size_t>(undecided), "malloc pruning undecided");
  DeviceScratch<unsigned char> nested(static_cast<std::size_t>(undecided),
                                      "malloc pruning classes");
  emit_in_order(CandidatesOfClass{classes, kUndecided, order, positions.get(), states.get()},
                count, "undecided candidates launch", "malloc pruning run counts");
  mark_best(CandidateOrder{order.order, states.get()}, undecided, m - selected, nested.get());
  MORVANE_LAUNCH_1D(mark_nested_kernel, undecided, static_cast<const unsigned char *>(nested.get()),
                    static_cast<const int *>(positions.get()), undecided, classes);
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
  DeviceScratch<unsigned char> classes(static_cast<std::size_t>(n_states), "malloc pruning classes");
  const CandidateOrder states{order, nullptr};
  mark_best(states, n_states, m, classes.get());
  emit_in_order(CandidatesOfClass{classes.get(), kSelected, states, out, nullptr}, n_states,
                "selected states launch", "malloc pruning run counts");
}

}  // namespace tarnel::channel::native_ext
