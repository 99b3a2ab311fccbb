// Forward accumulation: every visited cell receives F_j G for the item's four field values.

#include "core/launch.h"
#include "radiomap/suffix_grid.h"
#include "radiomap/suffix_grid_item.h"

namespace tarnel::channel::native_ext {
namespace {

template <SuffixGridForm Form>
__device__ __forceinline__ void suffix_grid_forward_item(const SuffixGridLaunch &a) {
  SuffixGridItem item;
  if (!suffix_grid_item<Form>(a, blockIdx.x * blockDim.x + threadIdx.x, item)) return;
  suffix_grid_walk(a.grid, item.bounds, item.du, item.dv, item.t_max, a.max_steps, item.state,
                   [&](int iu, int iv, const SuffixWalkState &) {
                     const SuffixGridCell cell = suffix_grid_cell(a, item, iu, iv);
                     for (int j = 0; j < 4; ++j) {
                       const Complex value = complex_mul(item.field[j], cell.g);
                       atomicAdd(a.out[2 * j] + cell.index, value.re);
                       atomicAdd(a.out[2 * j + 1] + cell.index, value.im);
                     }
                   });
}

}  // namespace

MORVANE_SUFFIX_GRID_KERNELS(forward, suffix_grid_forward_item, SuffixGridSums::Cells)

}  // namespace tarnel::channel::native_ext
