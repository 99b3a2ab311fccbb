#pragma once
// The reflected-suffix tile plan: every segment walked over the grid, its visited cells
// grouped into maximal runs within one tile, one entry per run with the walk state at the
// run's first cell. Two passes of one kernel (count, write) with an exclusive scan between.
// Pointers are device addresses.

#include <cstdint>
#include <functional>

#include "radiomap/suffix_grid_walk.h"

namespace tarnel::channel::native_ext {

// The grid and its tiles of tile_w x tile_h cells; max_steps bounds every walk.
struct SuffixTileGrid {
  SuffixGrid grid;
  int tile_w, tile_h;
  int max_steps;
};

// The segments: start point and direction of the projection, end parameter, validity flag.
struct SuffixTileSegments {
  const float *start_u, *start_v, *dir_u, *dir_v, *t_max;
  const int32_t *valid;
  int n_segments;
};

// The seven plan arrays, each of plan_total elements.
struct SuffixTilePlanArrays {
  uint32_t *segment, *tile;
  float *u, *v, *t, *t_next_u, *t_next_v;
};

// Plan sizes beyond this raise std::invalid_argument: Dr.Jit arrays hold at most 2^32 - 1.
inline constexpr uint64_t kSuffixPlanMaxEntries = 4294967295ull;

// Number of tile columns.
inline int suffix_tiles_u(int nu, int tile_w) {
  return static_cast<int>((static_cast<int64_t>(nu) + tile_w - 1) / tile_w);
}

// Count pass: segment_counts[s] = number of entries of segment s.
void launch_suffix_segment_tile_plan_count(const SuffixTileGrid &grid,
                                           const SuffixTileSegments &segments,
                                           uint32_t *segment_counts);

// Write pass: the entries of segment s from segment_offsets[s] on.
void launch_suffix_segment_tile_plan_write(const SuffixTileGrid &grid,
                                           const SuffixTileSegments &segments,
                                           const uint64_t *segment_offsets,
                                           const SuffixTilePlanArrays &plan);

// Exclusive prefix sum of the counts into segment_offsets (64-bit, so that the sum cannot
// wrap); returns the plan size, read back from the device.
uint64_t suffix_segment_tile_plan_scan(const uint32_t *segment_counts, int n_segments,
                                       uint64_t *segment_offsets);

// Both passes with the scan between them, for n_segments >= 1 and a non-empty grid and tile:
// make_plan(plan_total) creates the plan arrays once the size is known. The offsets buffer is
// freed on every path; a plan above kSuffixPlanMaxEntries raises std::invalid_argument.
void build_suffix_segment_tile_plan(
    const SuffixTileGrid &grid, const SuffixTileSegments &segments, uint32_t *segment_counts,
    const std::function<SuffixTilePlanArrays(uint64_t plan_total)> &make_plan);

}  // namespace tarnel::channel::native_ext
