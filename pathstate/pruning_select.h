#pragma once
// The host shape of pruning: the budget's states are picked around two sampled pivots by coarse
// threads and written in index order, without ranking the whole population. The pruning order
// is total (the index breaks every tie), so they are the states of the ranking's prefix.

#include "pathstate/pruning_order.h"

namespace tarnel::channel::native_ext {

// The number of states sampled for the pivots, and sample j's state (stratified_sample).
int pruning_sample_count(int n_states);

// Writes the m best states by `order` (1 <= m <= n_states) to `out` in ascending index order.
void select_best_states(const PruningLexicographicLess &order, int n_states, int m, int *out);

}  // namespace tarnel::channel::native_ext
