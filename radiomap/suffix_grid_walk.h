#pragma once
// The grid walk of the reflected-suffix family: a cell-by-cell traversal of a segment's
// projection over a regular grid of half-open cells. The tile plan, the forward accumulation
// and both derivative directions all inline this one routine, so that a walk resumed from a
// stored state visits exactly the cells the full walk visits from there on.

#include <cmath>
#include <cstdint>

#include "core/device.h"
#include "core/math/constants.h"

namespace tarnel::channel::native_ext {

// The grid the cell indices refer to: extents [u_min, u_max) x [v_min, v_max), cell sizes and
// cell counts (indices are clamped to the counts, whatever the extents).
struct SuffixGrid {
  float u_min, u_max, v_min, v_max;
  float cell_u, cell_v;
  int nu, nv;
};

// The complete walk state at a cell: the point moved by whole cells, the line parameter at
// which the walk entered the cell and the parameters of the next boundary along u and v.
struct SuffixWalkState {
  float u, v, t, t_next_u, t_next_v;
};

// The stop test's bounds: the walk ends once u or v leaves [lo, hi) (the grid, or a window).
struct SuffixWalkBounds {
  float u_lo, u_hi, v_lo, v_hi;
};

__host__ __device__ inline SuffixWalkBounds suffix_grid_bounds(const SuffixGrid &grid) {
  return {grid.u_min, grid.u_max, grid.v_min, grid.v_max};
}

// floor(x) as a 32-bit signed integer, saturated, NaN giving 0 (the GPU's conversion).
__host__ __device__ inline int suffix_floor_to_int(float x) {
  if (x != x) return 0;
  const float f = floorf(x);
  if (f >= 2147483648.0f) return 2147483647;
  if (f <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int>(f);
}

// Column (or row) of a walk point, clamped to [0, n - 1].
__host__ __device__ inline int suffix_cell_index(float x, float x_min, float cell, int n) {
  const int i = suffix_floor_to_int((x - x_min) / cell);
  return i < 0 ? 0 : (i < n - 1 ? i : n - 1);
}

// Smallest direction component a walk divides by; NaN counts as the guard too.
__host__ __device__ inline float suffix_walk_rate(float d) { return fmaxf(fabsf(d), kTraversalGuard); }

// Parameter of the first boundary crossed from s along d. A component of exactly zero from a
// point on a boundary takes the boundary above, as a positive one does: the line never crosses
// the boundary it starts on, and taking it would step out of the column at t = 0.
__host__ __device__ inline float suffix_first_boundary(float s, float d, float x_min, float cell) {
  const float cells = floorf((s - x_min) / cell);
  const float below = fmaf(cells, cell, x_min);
  const float boundary = (d > 0.0f || (d == 0.0f && below == s)) ? fmaf(cells + 1.0f, cell, x_min)
                                                                    : below;
  return fabsf((boundary - s) / suffix_walk_rate(d));
}

// The state of a walk that starts at the point (s_u, s_v).
__host__ __device__ inline SuffixWalkState suffix_walk_start(const SuffixGrid &grid, float s_u,
                                                             float s_v, float du, float dv) {
  return {s_u, s_v, 0.0f, suffix_first_boundary(s_u, du, grid.u_min, grid.cell_u),
          suffix_first_boundary(s_v, dv, grid.v_min, grid.cell_v)};
}

// Walks from `state` along (du, dv) until the point leaves `bounds`, t reaches t_max (a NaN
// comparison stops too) or max_steps cells were visited. For every visited cell calls
// visit(iu, iv, state) with the state before the advance; a tie of the two boundaries steps
// along v.
template <typename Visit>
__host__ __device__ __forceinline__ void suffix_grid_walk(const SuffixGrid &grid,
                                                          const SuffixWalkBounds &bounds,
                                                          float du, float dv, float t_max,
                                                          int max_steps, SuffixWalkState state,
                                                          Visit &&visit) {
  const float step_u = du > 0.0f ? grid.cell_u : -grid.cell_u;
  const float step_v = dv > 0.0f ? grid.cell_v : -grid.cell_v;
  const float t_delta_u = fabsf(grid.cell_u / suffix_walk_rate(du));
  const float t_delta_v = fabsf(grid.cell_v / suffix_walk_rate(dv));
  // A step moves u or v, so only the index along the axis that moved is computed again.
  int iu = suffix_cell_index(state.u, grid.u_min, grid.cell_u, grid.nu);
  int iv = suffix_cell_index(state.v, grid.v_min, grid.cell_v, grid.nv);
  for (int step = 0; step < max_steps; ++step) {
    if (!(state.u < bounds.u_hi && state.u >= bounds.u_lo && state.v >= bounds.v_lo &&
          state.v < bounds.v_hi && state.t < t_max))
      break;
    visit(iu, iv, state);
    if (state.t_next_u < state.t_next_v) {
      state.u = state.u + step_u;
      state.t = state.t_next_u;
      state.t_next_u = state.t_next_u + t_delta_u;
      iu = suffix_cell_index(state.u, grid.u_min, grid.cell_u, grid.nu);
    } else {
      state.v = state.v + step_v;
      state.t = state.t_next_v;
      state.t_next_v = state.t_next_v + t_delta_v;
      iv = suffix_cell_index(state.v, grid.v_min, grid.cell_v, grid.nv);
    }
  }
}

}  // namespace tarnel::channel::native_ext
