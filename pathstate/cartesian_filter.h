#pragma once
// Launchers of the kernel file cartesian_filter: the fused (state, edge) filter, the count
// read-back, canonical pair order, removal of consecutive duplicates and compaction by a mask.
// Pointers are device addresses; counts are 32-bit signed. Each launcher runs in the build's
// step shape unless told otherwise; both shapes give the same results.

#include "core/step_shape.h"

namespace tarnel::channel::native_ext {

// The largest edge-history size the filter accepts.
inline constexpr int CF_MAX_HISTORY_SLOTS = 8;

// Appends every kept candidate c = s * n_edges + e as (s, e) at the counter, which it advances
// and never resets. A candidate is kept when state_power[s] > threshold is not false (a NaN
// keeps it), e != state_edge[s] and e is in no non-negative history slot of s (slot h of s at
// h * n_states + s). The device shape appends in scheduling order (one atomic per pair), the
// host shape in candidate order, so that from a zero counter its pairs are canonical already.
// Returns at once unless both counts are at least 1; throws
// std::invalid_argument when their product does not fit a 32-bit count, std::runtime_error
// "history_size exceeds CF_MAX_HISTORY_SLOTS" above 8.
void cartesian_filter_bruteforce(const int *state_edge, const int *edge_history, int history_size,
                                 const float *state_power, int n_states, int n_edges,
                                 float power_threshold, int *out_states, int *out_edges,
                                 int *counter, StepShape shape = kBuildStepShape);

// The 32-bit count at `counter`, by a blocking copy.
int read_compacted_count(const int *counter);

// Sorts the pairs in place by (first, second), both compared as unsigned 32-bit values, which
// for non-negative values is the canonical order. Returns for fewer than two pairs. key_base
// is the caller's bound on the second values; the order does not depend on it. The device
// shape radix-sorts their keys; the host shape leaves pairs already in order where they are
// and sorts others in buckets.
void sort_cartesian_pairs(int *first, int *second, int n_pairs, int key_base,
                          StepShape shape = kBuildStepShape);

// Copies the pairs to the output, dropping each one equal to the last one kept, and writes the
// number kept to the counter (0 for no pairs). The input should be sorted. The device shape is
// one thread; the host shape tests every pair against the one before it, by coarse threads.
void unique_sorted_cartesian_pairs(const int *first, const int *second, int n_pairs,
                                   int *out_first, int *out_second, int *counter,
                                   StepShape shape = kBuildStepShape);

// Copies the pairs whose mask value is non-zero to the output, in order, and returns their
// number, which it also writes to `counter` when given. Returns 0 at once for no pairs,
// leaving the counter untouched.
int compact_index_pairs(const int *first, const int *second, const int *mask, int n_pairs,
                        int *out_first, int *out_second, int *counter,
                        StepShape shape = kBuildStepShape);

}  // namespace tarnel::channel::native_ext
