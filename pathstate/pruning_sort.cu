#include "pathstate/pruning_sort.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "core/device_algorithms.h"
#include "core/launch.h"

namespace tarnel::channel::native_ext {
namespace {

// The pruning order on state indices, read through the key addresses (nothing is gathered):
// score descending, sort_key_1 … sort_key_4, the edge history slots, the reflection history
// slots and sort_key_5 ascending, then the index. A NaN score ranks after every number and ties
// with another NaN, so the order stays a strict weak order and both backends agree.
struct PruningLexicographicLess {
  const float *score;
  const int *sort_keys[5];
  const int *edge_history[PS_MAX_HISTORY_SLOTS];
  const int *reflection_history[PS_MAX_HISTORY_SLOTS];
  int history_size;

  __host__ __device__ bool operator()(int a, int b) const {
    const float score_a = score[a], score_b = score[b];
    const bool nan_a = score_a != score_a, nan_b = score_b != score_b;
    if (nan_a != nan_b) return nan_b;
    if (score_a > score_b) return true;
    if (score_a < score_b) return false;
    for (int k = 0; k < 4; ++k)
      if (sort_keys[k][a] != sort_keys[k][b]) return sort_keys[k][a] < sort_keys[k][b];
    for (int h = 0; h < history_size; ++h)
      if (edge_history[h][a] != edge_history[h][b]) return edge_history[h][a] < edge_history[h][b];
    for (int h = 0; h < history_size; ++h)
      if (reflection_history[h][a] != reflection_history[h][b])
        return reflection_history[h][a] < reflection_history[h][b];
    if (sort_keys[4][a] != sort_keys[4][b]) return sort_keys[4][a] < sort_keys[4][b];
    return a < b;
  }
};

void check_history_size(int history_size) {
  if (history_size > PS_MAX_HISTORY_SLOTS)
    throw std::runtime_error("history_size exceeds PS_MAX_HISTORY_SLOTS");
}

PruningLexicographicLess pruning_order(const PruningKeyArrays &keys) {
  PruningLexicographicLess order{};
  order.score = keys.score;
  std::copy(keys.sort_keys, keys.sort_keys + 5, order.sort_keys);
  order.history_size = std::max(keys.history_size, 0);
  for (int h = 0; h < order.history_size; ++h) {
    order.edge_history[h] = keys.edge_history[h];
    order.reflection_history[h] = keys.reflection_history[h];
  }
  return order;
}

// Fills `indices` with 0 … n_states - 1 and sorts them by the pruning order (a merge sort).
void rank_states(const PruningKeyArrays &keys, int n_states, int *indices) {
  const PruningLexicographicLess order = pruning_order(keys);
  thrust::sequence(device_execution_policy(), indices, indices + n_states);
  thrust::sort(device_execution_policy(), indices, indices + n_states, order);
}

// Ascending order of the first `count` indices (integer keys with the default order: a radix
// sort on the GPU).
void sort_ascending(int *indices, int count) {
  thrust::sort(device_execution_policy(), indices, indices + count);
}

void copy_indices(int *dst, const int *src, int count, const char *memcpy_context) {
  check_cuda(cudaMemcpy(dst, src, static_cast<std::size_t>(count) * sizeof(int),
                        cudaMemcpyDeviceToDevice),
             memcpy_context);
}

// One budget's prefix of the ranking, copied to `out` and put in index order there.
void write_prefix(const int *ranked, int count, int *out, const char *memcpy_context) {
  if (count < 1) return;
  copy_indices(out, ranked, count, memcpy_context);
  sort_ascending(out, count);
}

// The number of states a budget selects.
int selected_count(int n_states, int budget) { return budget > 0 ? std::min(n_states, budget) : 0; }

}  // namespace

int prune_state_arrays_by_budget(const PruningKeyArrays &keys, int n_states, int budget,
                                 int *out_indices) {
  if (n_states < 1 || budget < 1) return 0;
  check_history_size(keys.history_size);
  DeviceScratch<int> d_indices(static_cast<std::size_t>(n_states), "malloc d_indices");
  rank_states(keys, n_states, d_indices.get());
  const int m = selected_count(n_states, budget);
  sort_ascending(d_indices.get(), m);
  copy_indices(out_indices, d_indices.get(), m, "memcpy out_indices");
  synchronize_device("prune_state_arrays_by_budget sync");
  return m;
}

void prune_state_arrays_by_budget_pair(const PruningKeyArrays &keys, int n_states,
                                       int budget_higher, int budget_inserted, int *out_higher,
                                       int *out_inserted) {
  if (n_states < 1 || (budget_higher < 1 && budget_inserted < 1)) return;
  check_history_size(keys.history_size);
  const int m_higher = selected_count(n_states, budget_higher);
  const int m_inserted = selected_count(n_states, budget_inserted);
  const int m = std::max(m_higher, m_inserted);
  DeviceScratch<int> d_indices(static_cast<std::size_t>(n_states), "malloc d_indices");
  DeviceScratch<int> d_ranked(static_cast<std::size_t>(m), "malloc d_ranked");
  rank_states(keys, n_states, d_indices.get());
  copy_indices(d_ranked.get(), d_indices.get(), m, "memcpy ranked indices");
  write_prefix(d_ranked.get(), m_higher, out_higher, "memcpy higher indices");
  write_prefix(d_ranked.get(), m_inserted, out_inserted, "memcpy inserted indices");
  synchronize_device("prune_state_arrays_by_budget_pair sync");
}

}  // namespace tarnel::channel::native_ext
