#pragma once
// Launchers of the suffix-grid family: the fields of reflected-suffix segments added into every
// cell of a planar receiver grid that their walk visits (forward), the grid tangents of eleven
// input tangents per segment (Jacobian-vector product) and the eleven input gradients of the
// grid gradients (vector-Jacobian product). Each comes in three forms that differ only in how
// an item finds its segment and where its walk starts. Pointers are device addresses.

#include <cstdint>

#include "radiomap/suffix_grid_walk.h"

namespace tarnel::channel::native_ext {

enum class SuffixGridForm {
  Plain,    // item -> segment_index; the walk starts at the origin's projection
  Resume,   // the item carries its segment data and a walk state
  Batched,  // item -> segment_index, a walk state and a cell window
};

// Positions in SuffixGridLaunch::segment, in the order of the Python arguments.
enum SuffixSegmentArray {
  kOriginX, kOriginY, kOriginZ, kDirX, kDirY, kDirZ, kTMax, kField0Re,
  kSuffixSegmentArrays = kField0Re + 8
};
inline constexpr int kSuffixGridOutputs = 8;   // four complex sums per cell
inline constexpr int kSuffixSegmentInputs = 11;  // origin x, y, z and the eight field parts

// Everything one launch reads and writes. Members a form does not use stay null.
struct SuffixGridLaunch {
  int axis;     // normal of the grid plane: 0 -> (u, v) = (y, z), 1 -> (x, z), else (x, y)
  float plane;  // coordinate of the plane along its normal
  SuffixGrid grid;
  int max_steps;
  const float *u_centres, *v_centres;
  const int32_t *active;
  const int32_t *segment_index;                  // plain and batched
  const float *segment[kSuffixSegmentArrays];    // per segment, per item in the resume form
  const float *walk_state[5];                    // u, v, t, t_next_u, t_next_v: resume, batched
  const int32_t *window[4];                      // u0, v0, w, h: batched
  const float *tangent[kSuffixSegmentInputs];    // Jacobian-vector product
  const float *grad_out[kSuffixGridOutputs];     // vector-Jacobian product, per cell
  float scale, k;
  int n_items;
  int n_segments;  // plain and batched: items whose segment_index lies outside are skipped
  float *out[kSuffixSegmentInputs];  // 8 grid outputs or tangents, or 11 gradients
};

// One thread per item, (n_items + 255) / 256 blocks; nothing happens for n_items < 1. The
// grid outputs (and the plain and batched gradients) are summed with atomic additions; the CPU
// build sums the grid outputs in private copies instead (core/summing_launch.h).
void launch_suffix_grid_forward(SuffixGridForm form, const SuffixGridLaunch &launch);
void launch_suffix_grid_jvp(SuffixGridForm form, const SuffixGridLaunch &launch);
void launch_suffix_grid_backward(SuffixGridForm form, const SuffixGridLaunch &launch);

}  // namespace tarnel::channel::native_ext
