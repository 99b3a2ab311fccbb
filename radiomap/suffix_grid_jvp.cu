// Jacobian-vector product: the grid tangents from the tangents of the origin and of the field
// values, with the visited cells held fixed.

#include "core/launch.h"
#include "radiomap/suffix_grid.h"
#include "radiomap/suffix_grid_item.h"

namespace tarnel::channel::native_ext {
namespace {

template <SuffixGridForm Form>
__device__ __forceinline__ void suffix_grid_jvp_item(const SuffixGridLaunch &a) {
  SuffixGridItem item;
  if (!suffix_grid_item<Form>(a, blockIdx.x * blockDim.x + threadIdx.x, item)) return;
  const int s = item.segment;
  float origin_tangent[3];
  Complex field_tangent[4];
  for (int c = 0; c < 3; ++c) origin_tangent[c] = __ldg(a.tangent[c] + s);
  for (int j = 0; j < 4; ++j)
    field_tangent[j] = {__ldg(a.tangent[3 + 2 * j] + s), __ldg(a.tangent[4 + 2 * j] + s)};
  suffix_grid_walk(
      a.grid, item.bounds, item.du, item.dv, item.t_max, a.max_steps, item.state,
      [&](int iu, int iv, const SuffixWalkState &) {
        const SuffixGridCell cell = suffix_grid_cell(a, item, iu, iv);
        const SuffixGridSlope slope = suffix_grid_slope(cell, a.scale, a.k);
        // The distance falls as the origin moves towards the point.
        const float r_dot = -fmaf(origin_tangent[2], slope.unit[2],
                                  fmaf(origin_tangent[0], slope.unit[0],
                                       origin_tangent[1] * slope.unit[1]));
        const Complex g_dot = complex_scale(slope.dg_dr, r_dot);
        for (int j = 0; j < 4; ++j) {
          const Complex value = complex_add(complex_mul(field_tangent[j], cell.g),
                                            complex_mul(item.field[j], g_dot));
          atomicAdd(a.out[2 * j] + cell.index, value.re);
          atomicAdd(a.out[2 * j + 1] + cell.index, value.im);
        }
      });
}

}  // namespace

MORVANE_SUFFIX_GRID_KERNELS(jvp, suffix_grid_jvp_item, SuffixGridSums::Cells)

}  // namespace tarnel::channel::native_ext
