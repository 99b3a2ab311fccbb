#pragma once
// Launchers of the kernel file pruning_sort: the states ranked by the pruning order, and the
// first budget of them returned in index order. Pointers are device addresses. The device
// shape ranks the whole population; the host shape selects each budget's states around sampled
// pivots (the order is total, so they are the same states).

#include "core/step_shape.h"

namespace tarnel::channel::native_ext {

// The largest history size the pruning order accepts.
inline constexpr int PS_MAX_HISTORY_SLOTS = 8;

// The per-state keys of the pruning order, each array holding at least n_states entries.
struct PruningKeyArrays {
  const float *score = nullptr;                    // descending, NaN after every number
  const int *sort_keys[5] = {};                    // sort_key_1 … sort_key_5
  const int *const *edge_history = nullptr;        // history_size arrays, slot-major
  const int *const *reflection_history = nullptr;  // history_size arrays
  int history_size = 0;
};

// Writes the min(n_states, budget) best states, in ascending index order, to out_indices and
// returns their number (0, without any check, for no states or no budget). Throws
// std::runtime_error "history_size exceeds PS_MAX_HISTORY_SLOTS" above 8, and the contexts of
// its scratch memory, copy and synchronisation.
int prune_state_arrays_by_budget(const PruningKeyArrays &keys, int n_states, int budget,
                                 int *out_indices, StepShape shape = kBuildStepShape);

// Ranks once and writes the first min(n_states, budget) ranked states of each budget, each
// prefix in ascending index order; a budget below 1 writes nothing.
void prune_state_arrays_by_budget_pair(const PruningKeyArrays &keys, int n_states,
                                       int budget_higher, int budget_inserted, int *out_higher,
                                       int *out_inserted, StepShape shape = kBuildStepShape);

}  // namespace tarnel::channel::native_ext
