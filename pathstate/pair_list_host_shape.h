#pragma once
// Host shapes of the pair-list steps of cartesian_filter: coarse threads over runs of items
// that write in item order (see core/ordered_output.h). The launchers of cartesian_filter
// choose between these and the GPU's kernels.

namespace tarnel::channel::native_ext {

// The filter's kept candidates in candidate order, appended at the counter.
void filter_candidates_in_order(const int *state_edge, const int *edge_history, int history_size,
                                const float *state_power, int n_states, int n_edges,
                                float threshold, int *out_states, int *out_edges, int *counter);

// Puts n_pairs >= 2 pairs in canonical order through their keys (n_pairs entries of scratch);
// nothing moves when they are in that order already.
void sort_pairs_by_keys(int *first, int *second, int n_pairs, unsigned long long *keys);

// The pairs that differ from their predecessor, in order, and their number at the counter.
void unique_pairs_in_order(const int *first, const int *second, int n_pairs, int *out_first,
                           int *out_second, int *counter);

// The pairs whose mask value is non-zero, in order; returns their number.
int compact_pairs_in_order(const int *first, const int *second, const int *mask, int n_pairs,
                           int *out_first, int *out_second);

}  // namespace tarnel::channel::native_ext
