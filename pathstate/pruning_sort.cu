#include "pathstate/pruning_sort.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <thrust/sequence.h>
#include <thrust/sort.h>

#include "core/device_algorithms.h"
#include "core/launch.h"
#include "pathstate/pruning_order.h"
#include "pathstate/pruning_select.h"

namespace tarnel::channel::native_ext {
namespace {

void check_history_size(int history_size) {
  if (history_size > PS_MAX_HISTORY_SLOTS)
    throw std::runtime_error("history_size exceeds PS_MAX_HISTORY_SLOTS");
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
                                 int *out_indices, StepShape shape) {
  if (n_states < 1 || budget < 1) return 0;
  check_history_size(keys.history_size);
  DeviceScratch<int> d_indices(static_cast<std::size_t>(n_states), "malloc d_indices");
  const int m = selected_count(n_states, budget);
  if (shape == StepShape::Host) {
    select_best_states(pruning_order(keys), n_states, m, d_indices.get());
  } else {
    rank_states(keys, n_states, d_indices.get());
    sort_ascending(d_indices.get(), m);
  }
  copy_indices(out_indices, d_indices.get(), m, "memcpy out_indices");
  synchronize_device("prune_state_arrays_by_budget sync");
  return m;
}

void prune_state_arrays_by_budget_pair(const PruningKeyArrays &keys, int n_states,
                                       int budget_higher, int budget_inserted, int *out_higher,
                                       int *out_inserted, StepShape shape) {
  if (n_states < 1 || (budget_higher < 1 && budget_inserted < 1)) return;
  check_history_size(keys.history_size);
  const int m_higher = selected_count(n_states, budget_higher);
  const int m_inserted = selected_count(n_states, budget_inserted);
  const int m = std::max(m_higher, m_inserted);
  DeviceScratch<int> d_indices(static_cast<std::size_t>(n_states), "malloc d_indices");
  if (shape == StepShape::Host) {
    // Each budget's states by selection: the prefixes of one ranking, as the order is total.
    const PruningLexicographicLess order = pruning_order(keys);
    const struct {
      int count;
      int *out;
      const char *memcpy_context;
    } budgets[] = {{m_higher, out_higher, "memcpy higher indices"},
                   {m_inserted, out_inserted, "memcpy inserted indices"}};
    for (const auto &b : budgets) {
      if (b.count < 1) continue;
      select_best_states(order, n_states, b.count, d_indices.get());
      copy_indices(b.out, d_indices.get(), b.count, b.memcpy_context);
    }
    synchronize_device("prune_state_arrays_by_budget_pair sync");
    return;
  }
  DeviceScratch<int> d_ranked(static_cast<std::size_t>(m), "malloc d_ranked");
  rank_states(keys, n_states, d_indices.get());
  copy_indices(d_ranked.get(), d_indices.get(), m, "memcpy ranked indices");
  write_prefix(d_ranked.get(), m_higher, out_higher, "memcpy higher indices");
  write_prefix(d_ranked.get(), m_inserted, out_inserted, "memcpy inserted indices");
  synchronize_device("prune_state_arrays_by_budget_pair sync");
}

}  // namespace tarnel::channel::native_ext
