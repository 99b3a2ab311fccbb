#pragma once
// Launcher of the kernel file reflection_prefix_compact: reflection-chain prefixes grouped by
// their leading interaction ids and the grid point of their last compared level, one
// representative per group. Pointers are device addresses.

namespace tarnel::channel::native_ext {

// Prefix rows of `prefix_stride` entries (prefix i, level l at i * prefix_stride + l).
// `valid_depth`, `discovery_count` and `first_seen_key` hold n_prefixes entries, the four row
// arrays n_prefixes * prefix_stride, and prefix_depth <= prefix_stride; `id_remap` (null when
// id_remap_length is 0) is read only inside its length.
//
// Writes count[0] = the number of groups, representatives[0 .. count) = the member of each
// group with the smallest (first_seen_key, index), ordered by that pair, and discovery[k] = the
// summed discovery_count of the group of representatives[k]; later elements are -1 and 0.
// Returns at once, writing nothing, when n_prefixes, prefix_stride or prefix_depth is below 1.
// Throws std::runtime_error with the context of a failed fill, scratch allocation or launch,
// having freed its scratch memory. Does not synchronise.
void reflection_prefix_compact(const int *valid_depth, const int *discovery_count,
                               const int *first_seen_key, const int *prefix_ids,
                               const float *prefix_x, const float *prefix_y,
                               const float *prefix_z, const int *id_remap, int id_remap_length,
                               int n_prefixes, int prefix_stride, int prefix_depth,
                               double tolerance, int *count, int *representatives,
                               int *discovery);

}  // namespace tarnel::channel::native_ext
