// Vector-Jacobian product: the gradients of the origin and of the field values from the grid
// gradients, with the visited cells held fixed. Each thread sums over its whole walk and writes
// once: atomically at the segment (plain, batched), by plain stores at the item (resume).

#include "core/launch.h"
#include "radiomap/suffix_grid.h"
#include "radiomap/suffix_grid_item.h"

namespace tarnel::channel::native_ext {
namespace {

template <SuffixGridForm Form>
__device__ __forceinline__ void suffix_grid_backward_item(const SuffixGridLaunch &a) {
  SuffixGridItem item;
  if (!suffix_grid_item<Form>(a, blockIdx.x * blockDim.x + threadIdx.x, item)) return;
  float sum[kSuffixSegmentInputs] = {};  // origin x, y, z, then field 0 re, 0 im, ..., 3 im
  suffix_grid_walk(
      a.grid, item.bounds, item.du, item.dv, item.t_max, a.max_steps, item.state,
      [&](int iu, int iv, const SuffixWalkState &) {
        const SuffixGridCell cell = suffix_grid_cell(a, item, iu, iv);
        const SuffixGridSlope slope = suffix_grid_slope(cell, a.scale, a.k);
        Complex dg = {0.0f, 0.0f};  // gradient with respect to G
        for (int j = 0; j < 4; ++j) {
          const Complex g = {__ldg(a.grad_out[2 * j] + cell.index),
                             __ldg(a.grad_out[2 * j + 1] + cell.index)};
          sum[3 + 2 * j] += g.re * cell.g.re + g.im * cell.g.im;
          sum[4 + 2 * j] += g.im * cell.g.re - g.re * cell.g.im;
          const Complex f = item.field[j];
          dg = complex_add(dg, {f.re * g.re + f.im * g.im, f.re * g.im - f.im * g.re});
        }
        const float l_r = dg.re * slope.dg_dr.re + dg.im * slope.dg_dr.im;
        for (int c = 0; c < 3; ++c) sum[c] -= slope.unit[c] * l_r;
      });
  for (int n = 0; n < kSuffixSegmentInputs; ++n) {
    if (Form == SuffixGridForm::Resume)
      a.out[n][item.segment] = sum[n];
    else
      atomicAdd(a.out[n] + item.segment, sum[n]);
  }
}

}  // namespace

MORVANE_SUFFIX_GRID_KERNELS(backward, suffix_grid_backward_item, SuffixGridSums::Segments)

}  // namespace tarnel::channel::native_ext
