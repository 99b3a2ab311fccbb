#include "radiomap/suffix_segment_tiles.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <thrust/scan.h>

#include "core/device_algorithms.h"
#include "core/launch.h"
#include "core/math/finite.h"

namespace tarnel::channel::native_ext {
namespace {

constexpr int kPlanThreadsPerBlock = 128;

struct PlanKernelArgs {
  SuffixTileGrid grid;
  int tiles_u;
  SuffixTileSegments segments;
  const uint64_t *segment_offsets;  // write pass
  uint32_t *segment_counts;         // count pass
  SuffixTilePlanArrays plan;        // write pass
};

// A segment is walked only if it is flagged valid, finite, starts inside the grid and has a
// positive length.
__device__ __forceinline__ bool plan_segment_valid(const SuffixGrid &g, float su, float sv,
                                                   float du, float dv, float t_max, int valid) {
  return valid != 0 && is_finite(su) && is_finite(sv) && is_finite(du) && is_finite(dv) &&
         is_finite(t_max) && t_max > 0.0f && g.u_min <= su && su < g.u_max && g.v_min <= sv &&
         sv < g.v_max;
}

template <bool Write>
__global__ void suffix_segment_tile_plan_kernel(kernel_record<PlanKernelArgs> a) {
  const int s = blockIdx.x * blockDim.x + threadIdx.x;
  if (s >= a.segments.n_segments) return;
  const SuffixGrid &g = a.grid.grid;
  const float su = __ldg(a.segments.start_u + s), sv = __ldg(a.segments.start_v + s);
  const float du = __ldg(a.segments.dir_u + s), dv = __ldg(a.segments.dir_v + s);
  const float t_max = __ldg(a.segments.t_max + s);
  if (!plan_segment_valid(g, su, sv, du, dv, t_max, __ldg(a.segments.valid + s))) {
    if (!Write) a.segment_counts[s] = 0;
    return;
  }
  const int tile_w = a.grid.tile_w, tile_h = a.grid.tile_h;
  const int64_t tiles_u = a.tiles_u;
  int64_t previous_tile = -1;
  // A step changes the column or the row, so each division is redone only when its index moved.
  int last_iu = -1, last_iv = -1;
  int64_t tile_column = 0, tile_row_start = 0;
  uint64_t p = Write ? a.segment_offsets[s] : 0;  // next entry (count pass: the count)
  suffix_grid_walk(g, suffix_grid_bounds(g), du, dv, t_max, a.grid.max_steps,
                   suffix_walk_start(g, su, sv, du, dv),
                   [&](int iu, int iv, const SuffixWalkState &state) {
                     if (iu != last_iu) tile_column = (last_iu = iu) / tile_w;
                     if (iv != last_iv) tile_row_start = ((last_iv = iv) / tile_h) * tiles_u;
                     const int64_t tile = tile_row_start + tile_column;
                     if (tile == previous_tile) return;
                     previous_tile = tile;
                     if (Write) {
                       a.plan.segment[p] = static_cast<uint32_t>(s);
                       a.plan.tile[p] = static_cast<uint32_t>(tile);
                       a.plan.u[p] = state.u;
                       a.plan.v[p] = state.v;
                       a.plan.t[p] = state.t;
                       a.plan.t_next_u[p] = state.t_next_u;
                       a.plan.t_next_v[p] = state.t_next_v;
                     }
                     ++p;
                   });
  if (!Write) a.segment_counts[s] = static_cast<uint32_t>(p);
}

// Work of a segment (core/launch.h): a walk of at most nu + nv cells, never more than
// max_steps, with a few integer steps per cell.
unsigned long long plan_segment_work(const SuffixTileGrid &grid) {
  const long long cells = std::min<long long>(grid.max_steps, 1ll * grid.grid.nu + grid.grid.nv);
  return 1 + 4 * static_cast<unsigned long long>(cells > 0 ? cells : 0);
}

template <bool Write>
void launch_plan_pass(const char *context, const PlanKernelArgs &args) {
  if (args.segments.n_segments < 1) return;
  launch_items<suffix_segment_tile_plan_kernel<Write>>(context, args.segments.n_segments,
                                                       kPlanThreadsPerBlock,
                                                       plan_segment_work(args.grid), args);
}

PlanKernelArgs plan_args(const SuffixTileGrid &grid, const SuffixTileSegments &segments) {
  PlanKernelArgs args{};
  args.grid = grid;
  args.tiles_u = suffix_tiles_u(grid.grid.nu, grid.tile_w);
  args.segments = segments;
  return args;
}

uint64_t read_back(const uint64_t *device, const char *context) {
  uint64_t value = 0;
  check_cuda(cudaMemcpy(&value, device, sizeof(value), cudaMemcpyDeviceToHost), context);
  return value;
}

}  // namespace

void launch_suffix_segment_tile_plan_count(const SuffixTileGrid &grid,
                                           const SuffixTileSegments &segments,
                                           uint32_t *segment_counts) {
  PlanKernelArgs args = plan_args(grid, segments);
  args.segment_counts = segment_counts;
  launch_plan_pass<false>("suffix_segment_tile_plan_count kernel launch", args);
}

void launch_suffix_segment_tile_plan_write(const SuffixTileGrid &grid,
                                           const SuffixTileSegments &segments,
                                           const uint64_t *segment_offsets,
                                           const SuffixTilePlanArrays &plan) {
  PlanKernelArgs args = plan_args(grid, segments);
  args.segment_offsets = segment_offsets;
  args.plan = plan;
  launch_plan_pass<true>("suffix_segment_tile_plan_write kernel launch", args);
}

uint64_t suffix_segment_tile_plan_scan(const uint32_t *segment_counts, int n_segments,
                                       uint64_t *segment_offsets) {
  if (n_segments <= 0) return 0;
  // A 64-bit initial value makes the running sum 64-bit.
  thrust::exclusive_scan(device_execution_policy(), segment_counts, segment_counts + n_segments,
                         segment_offsets, uint64_t{0});
  check_cuda(cudaGetLastError(), "suffix_segment_tile_plan_scan thrust::exclusive_scan");
  uint32_t last_count = 0;
  check_cuda(cudaMemcpy(&last_count, segment_counts + (n_segments - 1), sizeof(last_count),
                        cudaMemcpyDeviceToHost),
             "suffix_segment_tile_plan_scan copy last_count");
  const uint64_t last_offset =
      read_back(segment_offsets + (n_segments - 1), "suffix_segment_tile_plan_scan copy last_offset");
  return last_offset + last_count;
}

void build_suffix_segment_tile_plan(
    const SuffixTileGrid &grid, const SuffixTileSegments &segments, uint32_t *segment_counts,
    const std::function<SuffixTilePlanArrays(uint64_t plan_total)> &make_plan) {
  launch_suffix_segment_tile_plan_count(grid, segments, segment_counts);
  DeviceScratch<uint64_t> offsets(static_cast<std::size_t>(segments.n_segments),
                                  "build_suffix_segment_tile_plan_raw cudaMalloc(segment_offsets)");
  const uint64_t plan_total =
      suffix_segment_tile_plan_scan(segment_counts, segments.n_segments, offsets.get());
  if (plan_total > kSuffixPlanMaxEntries)
    throw std::invalid_argument("build_suffix_segment_tile_plan_raw: the plan holds " +
                                std::to_string(plan_total) + " entries, more than " +
                                std::to_string(kSuffixPlanMaxEntries));
  const SuffixTilePlanArrays plan = make_plan(plan_total);
  if (plan_total > 0) launch_suffix_segment_tile_plan_write(grid, segments, offsets.get(), plan);
  // The free waits for the write pass; a failing free must not be freed again by the guard.
  offsets.free_checked("build_suffix_segment_tile_plan_raw cudaFree(segment_offsets)");
}

}  // namespace tarnel::channel::native_ext
