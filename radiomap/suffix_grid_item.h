#pragma once
// What every suffix-grid kernel does per item and per visited cell before its own arithmetic:
// the item's segment and walk set-up in each form, the cell's distance from the origin and its
// free-space factor, and the slopes of that factor that both derivative directions share.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <tuple>

#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/phase.h"
#include "core/math/spreading.h"
#include "core/summing_launch.h"
#include "radiomap/suffix_grid.h"
#include "radiomap/suffix_grid_walk.h"

namespace tarnel::channel::native_ext {

// One active item, ready to walk.
struct SuffixGridItem {
  int segment;  // element of the segment arrays (and of the tangents and gradients)
  float origin[3];
  Complex field[4];
  float du, dv, t_max;
  SuffixWalkState state;
  SuffixWalkBounds bounds;
};

// (u, v) components of a 3-D vector on the grid plane.
__device__ __forceinline__ void suffix_plane_components(int axis, float x, float y, float z,
                                                        float &u, float &v) {
  u = axis == 0 ? y : x;
  v = axis == 0 || axis == 1 ? z : y;
}

// Sets up item i; false for an item past the end, an inactive one, or one whose segment index
// lies outside the segments.
template <SuffixGridForm Form>
__device__ __forceinline__ bool suffix_grid_item(const SuffixGridLaunch &a, int i,
                                                 SuffixGridItem &item) {
  if (i >= a.n_items || __ldg(a.active + i) == 0) return false;
  const int s = Form == SuffixGridForm::Resume ? i : __ldg(a.segment_index + i);
  if (Form != SuffixGridForm::Resume && (s < 0 || s >= a.n_segments)) return false;
  item.segment = s;
  for (int c = 0; c < 3; ++c) item.origin[c] = __ldg(a.segment[kOriginX + c] + s);
  for (int j = 0; j < 4; ++j)
    item.field[j] = {__ldg(a.segment[kField0Re + 2 * j] + s),
                     __ldg(a.segment[kField0Re + 2 * j + 1] + s)};
  suffix_plane_components(a.axis, __ldg(a.segment[kDirX] + s), __ldg(a.segment[kDirY] + s),
                          __ldg(a.segment[kDirZ] + s), item.du, item.dv);
  item.t_max = __ldg(a.segment[kTMax] + s);
  item.bounds = suffix_grid_bounds(a.grid);
  if (Form == SuffixGridForm::Plain) {
    float o_u, o_v;
    suffix_plane_components(a.axis, item.origin[0], item.origin[1], item.origin[2], o_u, o_v);
    item.state = suffix_walk_start(a.grid, o_u, o_v, item.du, item.dv);
    return true;
  }
  item.state = {__ldg(a.walk_state[0] + i), __ldg(a.walk_state[1] + i),
                __ldg(a.walk_state[2] + i), __ldg(a.walk_state[3] + i),
                __ldg(a.walk_state[4] + i)};
  if (Form == SuffixGridForm::Batched) {
    // The window, cut to the grid on all four sides.
    const SuffixGrid &g = a.grid;
    const float u_lo = fmaf(static_cast<float>(__ldg(a.window[0] + i)), g.cell_u, g.u_min);
    const float v_lo = fmaf(static_cast<float>(__ldg(a.window[1] + i)), g.cell_v, g.v_min);
    const float u_hi = fmaf(static_cast<float>(__ldg(a.window[2] + i)), g.cell_u, u_lo);
    const float v_hi = fmaf(static_cast<float>(__ldg(a.window[3] + i)), g.cell_v, v_lo);
    item.bounds = {fmaxf(g.u_min, u_lo), fminf(g.u_max, u_hi), fmaxf(g.v_min, v_lo),
                   fminf(g.v_max, v_hi)};
  }
  return true;
}

// A visited cell seen from the item's origin.
struct SuffixGridCell {
  int index;        // iv * nu + iu
  float d[3];       // cell point minus origin
  float rho;        // distance
  float guarded;    // rho + 1e-8
  float amplitude;  // (scale / 4 pi) / max(guarded, 0.01)
  Complex phasor;   // e^(-j phi), phi = k guarded reduced modulo 2 pi
  Complex g;        // amplitude * phasor
};

__device__ __forceinline__ SuffixGridCell suffix_grid_cell(const SuffixGridLaunch &a,
                                                           const SuffixGridItem &item, int iu,
                                                           int iv) {
  SuffixGridCell cell;
  cell.index = iv * a.grid.nu + iu;
  const float uc = __ldg(a.u_centres + iu), vc = __ldg(a.v_centres + iv);
  const float p[3] = {a.axis == 0 ? a.plane : uc, a.axis == 0 ? uc : (a.axis == 1 ? a.plane : vc),
                      a.axis == 0 || a.axis == 1 ? vc : a.plane};
  for (int c = 0; c < 3; ++c) cell.d[c] = p[c] - item.origin[c];
  const float r2 = fmaf(cell.d[2], cell.d[2], fmaf(cell.d[0], cell.d[0], cell.d[1] * cell.d[1]));
  cell.rho = sqrtf(fmaxf(r2, 0.0f));
  cell.guarded = cell.rho + kTraversalGuard;
  cell.amplitude = suffix_grid_amplitude(a.scale, cell.guarded);
  cell.phasor = complex_exp_neg_j(wrap_phase_2pi(a.k, cell.guarded));
  cell.g = complex_scale(cell.phasor, cell.amplitude);
  return cell;
}

// How the cell's factor moves with the origin: the unit vector from the origin to the point
// (zero at the origin itself) and dG/dr. The clamped amplitude has zero slope.
struct SuffixGridSlope {
  float unit[3];
  Complex dg_dr;
};

__device__ __forceinline__ SuffixGridSlope suffix_grid_slope(const SuffixGridCell &cell,
                                                             float scale, float k) {
  SuffixGridSlope slope;
  const bool away = cell.rho > kTraversalGuard;
  const float inv_rho = away ? 1.0f / cell.rho : 0.0f;
  for (int c = 0; c < 3; ++c) slope.unit[c] = away ? cell.d[c] * inv_rho : 0.0f;
  const float clamped = fmaxf(cell.guarded, kSuffixMinDistance);
  const float amplitude_slope =
      cell.guarded > kSuffixMinDistance ? -(scale / kFourPi) / (clamped * clamped) : 0.0f;
  // G = A (cos phi, -sin phi) with phasor = (cos phi, -sin phi).
  const float ak = cell.amplitude * k;
  slope.dg_dr = {amplitude_slope * cell.phasor.re + ak * cell.phasor.im,
                 -ak * cell.phasor.re + amplitude_slope * cell.phasor.im};
  return slope;
}

// The cells an item's walk visits at most: nu + nv, and never more than max_steps.
inline unsigned long long suffix_grid_walk_cells(const SuffixGridLaunch &a) {
  const long long cells = std::min<long long>(a.max_steps, 1ll * a.grid.nu + a.grid.nv);
  return static_cast<unsigned long long>(cells > 0 ? cells : 0);
}

// Work of an item (core/launch.h): its walk, each cell with its free-space factor (a double
// remainder, a sine and a cosine) and eight sums.
inline unsigned long long suffix_grid_item_work(const SuffixGridLaunch &a) {
  return 1 + 16 * suffix_grid_walk_cells(a);
}

// Where a direction's items add: into the grid's cells (forward, Jacobian-vector product), the
// summed targets of the launch (core/summing_launch.h), or at their segment (vector-Jacobian
// product, whose resume form stores rather than adds).
enum class SuffixGridSums { Cells, Segments };

template <auto Kernel>
void launch_suffix_grid_kernel(const char *context, SuffixGridSums sums,
                               const SuffixGridLaunch &a) {
  const unsigned long long work = suffix_grid_item_work(a);
  if (sums == SuffixGridSums::Segments)
    return launch_items<Kernel>(context, a.n_items, kThreadsPerBlock, work, a);
  const long long cells = 1ll * std::max(a.grid.nu, 0) * std::max(a.grid.nv, 0);
  const unsigned long long additions = kSuffixGridOutputs * suffix_grid_walk_cells(a);
  launch_summing<Kernel>(context, a.n_items, work, additions, a.out, kSuffixGridOutputs,
                         static_cast<std::size_t>(cells), [&](float *const *arrays) {
                           SuffixGridLaunch b = a;
                           for (int n = 0; n < kSuffixGridOutputs; ++n) b.out[n] = arrays[n];
                           return std::make_tuple(b);
                         });
}

}  // namespace tarnel::channel::native_ext

// The three kernels of one direction, suffix_grid_<direction>_kernel, _resume_kernel and
// _resume_batched_kernel, each running `item_body<Form>` for its thread, and their launcher
// launch_suffix_grid_<direction>, whose items add as `sums` says. Expands inside the namespace
// of the unit.
#define MORVANE_SUFFIX_GRID_KERNELS(direction, item_body, sums)                               \
  namespace {                                                                                \
  __global__ void suffix_grid_##direction##_kernel(kernel_record<SuffixGridLaunch> a) {      \
    item_body<SuffixGridForm::Plain>(a);                                                     \
  }                                                                                          \
  __global__ void suffix_grid_##direction##_resume_kernel(kernel_record<SuffixGridLaunch> a) { \
    item_body<SuffixGridForm::Resume>(a);                                                    \
  }                                                                                          \
  __global__ void suffix_grid_##direction##_resume_batched_kernel(                           \
      kernel_record<SuffixGridLaunch> a) {                                                   \
    item_body<SuffixGridForm::Batched>(a);                                                   \
  }                                                                                          \
  }                                                                                          \
  void launch_suffix_grid_##direction(SuffixGridForm form, const SuffixGridLaunch &a) {      \
    if (a.n_items < 1) return;                                                               \
    switch (form) {                                                                          \
      case SuffixGridForm::Plain:                                                            \
        launch_suffix_grid_kernel<suffix_grid_##direction##_kernel>(                         \
            "suffix_grid_" #direction "_kernel launch", sums, a);                            \
        break;                                                                               \
      case SuffixGridForm::Resume:                                                           \
        launch_suffix_grid_kernel<suffix_grid_##direction##_resume_kernel>(                  \
            "suffix_grid_" #direction "_resume_kernel launch", sums, a);                     \
        break;                                                                               \
      case SuffixGridForm::Batched:                                                          \
        launch_suffix_grid_kernel<suffix_grid_##direction##_resume_batched_kernel>(          \
            "suffix_grid_" #direction "_resume_batched_kernel launch", sums, a);             \
        break;                                                                               \
    }                                                                                        \
  }
