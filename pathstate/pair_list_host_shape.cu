#include "pathstate/pair_list_host_shape.h"

#include <thrust/reduce.h>

#include "core/launch.h"
#include "core/ordered_output.h"
#include "pathstate/cartesian_filter.h"
#include "pathstate/pair_key_sort.h"

namespace tarnel::channel::native_ext {
namespace {

// The filter's candidates by state: state s makes the pairs (s, e) of its kept edges, all but
// its current edge and the edges in its history slots.
struct KeptCandidates {
  const int *state_edge;
  const int *edge_history;
  int history_size;
  const float *state_power;
  int n_states, n_edges;
  float threshold;
  int *out_states, *out_edges;

  // An ordered comparison: a NaN power or threshold keeps the state's candidates.
  __device__ bool passes_threshold(int s) const { return !(state_power[s] <= threshold); }

  // The edges a state excludes: entry 0 its current edge, entries 1 … history_size its slots
  // (none for a negative size). An empty (negative) slot excludes nothing.
  __device__ int exclusions(int s, int *edges) const {
    const int slots = history_size > 0 ? history_size : 0;
    edges[0] = state_edge[s];
    for (int h = 0; h < slots; ++h) edges[1 + h] = edge_history[static_cast<long long>(h) * n_states + s];
    return 1 + slots;
  }

  // Up to 64 edges, the excluded ones as a bit set; otherwise each edge is tested in turn.
  template <bool Write> __device__ int visit(long long state, long long slot) const {
    const int s = static_cast<int>(state);
    if (!passes_threshold(s)) return 0;
    int excluded[CF_MAX_HISTORY_SLOTS + 1];
    const int n_excluded = exclusions(s, excluded);
    if (n_edges <= 64) {
      unsigned long long bits = 0;
      for (int k = 0; k < n_excluded; ++k)
        if (excluded[k] >= 0 && excluded[k] < n_edges) bits |= 1ull << excluded[k];
      if (!Write) return n_edges - __popcll(bits);
      unsigned long long kept = ~bits & (n_edges == 64 ? ~0ull : (1ull << n_edges) - 1);
      int written = 0;
      for (; kept != 0; kept &= kept - 1, ++written) {
        out_states[slot + written] = s;
        out_edges[slot + written] = __ffsll(static_cast<long long>(kept)) - 1;
      }
      return written;
    }
    int written = 0;
    for (int e = 0; e < n_edges; ++e) {
      bool drop = false;
      for (int k = 0; k < n_excluded; ++k) drop |= excluded[k] == e;
      if (drop) continue;
      if (Write) {
        out_states[slot + written] = s;
        out_edges[slot + written] = e;
      }
      ++written;
    }
    return written;
  }
  __device__ int count(long long s) const { return visit<false>(s, 0); }
  __device__ int write(long long s, long long slot) const { return visit<true>(s, slot); }
};

// Pairs that differ from the pair before them.
struct FirstOfEqualPairs {
  const int *first, *second;
  int *out_first, *out_second;

  // Both comparisons without a branch between them: on unsorted runs they are unpredictable.
  __device__ int count(long long j) const {
    return j == 0 || ((first[j] != first[j - 1]) | (second[j] != second[j - 1]));
  }
  __device__ int write(long long j, long long slot) const {
    if (!count(j)) return 0;
    out_first[slot] = first[j];
    out_second[slot] = second[j];
    return 1;
  }
};

// Pairs whose mask value is non-zero.
struct MaskedPairs {
  const int *first, *second, *mask;
  int *out_first, *out_second;

  __device__ int count(long long j) const { return mask[j] != 0; }
  __device__ int write(long long j, long long slot) const {
    if (mask[j] == 0) return 0;
    out_first[slot] = first[j];
    out_second[slot] = second[j];
    return 1;
  }
};

constexpr long long kPairsPerRun = 4096;

// Keys of a run of pairs, and whether the run (with the pair before it) is out of order.
__global__ void build_pair_keys_in_runs_kernel(const int *first, const int *second,
                                               unsigned long long *keys, long long n_pairs,
                                               int runs, int *out_of_order) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  const ItemRun run = item_run(n_pairs, t, runs);
  unsigned long long previous =
      run.begin > 0 ? pair_sort_key(first[run.begin - 1], second[run.begin - 1]) : 0;
  int descents = 0;
  for (long long i = run.begin; i < run.end; ++i) {
    const unsigned long long key = pair_sort_key(first[i], second[i]);
    keys[i] = key;
    descents |= key < previous;
    previous = key;
  }
  out_of_order[t] = descents;
}

__global__ void decode_pair_keys_kernel(const unsigned long long *keys, int *first, int *second,
                                        int n_pairs) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_pairs) return;
  first[i] = static_cast<int>(static_cast<unsigned int>(keys[i] >> 32));
  second[i] = static_cast<int>(static_cast<unsigned int>(keys[i]));
}

}  // namespace

void filter_candidates_in_order(const int *state_edge, const int *edge_history, int history_size,
                                const float *state_power, int n_states, int n_edges,
                                float threshold, int *out_states, int *out_edges, int *counter) {
  const KeptCandidates candidates{state_edge, edge_history, history_size, state_power, n_states,
                                  n_edges,    threshold,    out_states,   out_edges};
  emit_in_order(candidates, n_states, "cartesian_filter_bruteforce_kernel launch",
                "malloc filter run counts", counter);
}

void sort_pairs_by_keys(int *first, int *second, int n_pairs, unsigned long long *keys) {
  const int runs = coarse_thread_count(n_pairs, kPairsPerRun);
  DeviceScratch<int> out_of_order(static_cast<std::size_t>(runs), "malloc pair order flags");
  launch_coarse<build_pair_keys_in_runs_kernel>(
      "build_pair_sort_keys_kernel launch", runs, static_cast<const int *>(first),
      static_cast<const int *>(second), keys, static_cast<long long>(n_pairs), runs,
      out_of_order.get());
  // Keys are distinct for distinct pairs, so pairs in key order already stay where they are.
  if (thrust::reduce(device_execution_policy(), out_of_order.get(), out_of_order.get() + runs) == 0)
    return;
  DeviceScratch<unsigned long long> scratch(static_cast<std::size_t>(n_pairs),
                                            "malloc pair sort buckets");
  const unsigned long long *sorted = sort_keys_in_buckets(keys, scratch.get(), n_pairs);
  MORVANE_LAUNCH_1D(decode_pair_keys_kernel, n_pairs, sorted, first, second, n_pairs);
}

void unique_pairs_in_order(const int *first, const int *second, int n_pairs, int *out_first,
                           int *out_second, int *counter) {
  const int kept = emit_in_order(FirstOfEqualPairs{first, second, out_first, out_second}, n_pairs,
                                 "unique_sorted_cartesian_pairs_kernel launch",
                                 "malloc unique run counts");
  store_count(counter, kept, "unique_sorted_cartesian_pairs_kernel launch");
}

int compact_pairs_in_order(const int *first, const int *second, const int *mask, int n_pairs,
                           int *out_first, int *out_second) {
  return emit_in_order(MaskedPairs{first, second, mask, out_first, out_second}, n_pairs,
                       "compact_index_pairs launch", "malloc compaction run counts");
}

}  // namespace tarnel::channel::native_ext
