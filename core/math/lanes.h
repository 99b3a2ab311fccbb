#pragma once
// The value types the shared device maths is written over. `float` holds one item: a GPU
// thread's, or the CPU build's scalar form. In the CPU build a packet of kFloatLanes floats
// holds one item per lane (core/host/lanes.h, Dr.Jit's packets), so that a block's items run
// as vector instructions.
//
// A routine over a value type F spells every branch on data as a lane mask:
// - lane_select(m, a, b): a in the lanes of m, b in the others (both are computed);
// - lane_where(m, compute, otherwise): compute() in the lanes of m, run only when some lane
//   needs it. For float that is the routine's `if`, so the GPU's code keeps its branches.
// Loads through load_lanes read only the lanes of their mask; callers load after testing
// any_lane(mask), so that the one lane of a float always reads.

#include <cmath>
#include <cstdint>

#include "core/device.h"

namespace tarnel::channel::native_ext {

// What goes with a value type: its mask, its 32-bit integers, its element indices, its lanes.
template <typename F> struct LaneTraits;

template <> struct LaneTraits<float> {
  using Mask = bool;
  using Int = int32_t;     // 32-bit integers read from arrays (indices, flags)
  using Wide = int64_t;    // the same widened, for bounds tests
  using Index = int64_t;   // element indices
  static constexpr int kLanes = 1;
};

template <typename F> using lane_mask_t = typename LaneTraits<F>::Mask;
template <typename F> using lane_int_t = typename LaneTraits<F>::Int;
template <typename F> using lane_wide_t = typename LaneTraits<F>::Wide;
template <typename F> using lane_index_t = typename LaneTraits<F>::Index;
template <typename F> inline constexpr int kLanesOf = LaneTraits<F>::kLanes;

// F itself, where a routine's argument must not decide F (a float constant for a packet).
template <typename F> struct LaneIdentity {
  using type = F;
};
template <typename F> using lane_identity_t = typename LaneIdentity<F>::type;

__host__ __device__ inline bool any_lane(bool m) { return m; }
__host__ __device__ inline bool all_lanes(bool m) { return m; }

__host__ __device__ inline float lane_select(bool m, float a, float b) { return m ? a : b; }
__host__ __device__ inline int32_t lane_select(bool m, int32_t a, int32_t b) { return m ? a : b; }
__host__ __device__ inline int64_t lane_select(bool m, int64_t a, int64_t b) { return m ? a : b; }

// The CUDA semantics of each operation: fmaxf and fminf return the other operand of a NaN.
__host__ __device__ inline float lane_abs(float x) { return fabsf(x); }
__host__ __device__ inline float lane_sqrt(float x) { return sqrtf(x); }
__host__ __device__ inline float lane_max(float a, float b) { return fmaxf(a, b); }
__host__ __device__ inline float lane_min(float a, float b) { return fminf(a, b); }
// (A packet takes a scalar bound, which is a number, as its own overload.)
__host__ __device__ inline float lane_hypot(float a, float b) { return hypotf(a, b); }
__host__ __device__ inline float lane_fma(float a, float b, float c) { return fmaf(a, b, c); }
template <typename F> struct SinCos {
  F sin, cos;
};
__host__ __device__ inline SinCos<float> lane_sincos(float x) { return {sinf(x), cosf(x)}; }

// A float of the value type from a scalar (a packet broadcasts it), and a mask of one value.
template <typename F> __host__ __device__ inline F lane_splat(float x) { return F(x); }
template <typename F> __host__ __device__ inline lane_mask_t<F> lane_bool(bool b) {
  return lane_mask_t<F>(b);
}

// The value of lane j, and f(j) for every lane j of m.
__host__ __device__ inline float lane_value(float x, int) { return x; }
__host__ __device__ inline int32_t lane_value(int32_t x, int) { return x; }
__host__ __device__ inline int64_t lane_value(int64_t x, int) { return x; }
__host__ __device__ inline bool lane_value(bool x, int) { return x; }
template <typename Body> __host__ __device__ inline void for_each_lane(bool m, Body &&body) {
  if (m) body(0);
}

// Conversions between the lane integers: a mask of any of them as a mask of F, integers
// widened for a bounds test, and an in-bounds (so non-negative) integer as an element index.
__host__ __device__ inline bool as_float_mask(bool m) { return m; }
__host__ __device__ inline int64_t to_wide(int32_t x) { return x; }
__host__ __device__ inline int64_t to_index(int64_t x) { return x; }

// Entry l * stride + base of a level-major array (64-bit: depth times stride exceeds int).
__host__ __device__ inline int64_t strided_entry(int l, int64_t stride, int64_t base) {
  return l * stride + base;
}

// The items of one call of a routine over F: their indices, and which of them the call runs.
// A GPU thread runs its own; the CPU runs kLanesOf<F> consecutive items of a block at a time.
template <typename F> struct ItemLanes {
  lane_int_t<F> index;
  lane_mask_t<F> in_range;
};

// The item of a GPU thread: its flat index in the grid.
__device__ inline ItemLanes<float> thread_item() {
  return {static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x), true};
}

// p[j] in the lanes of m (see the header comment).
__device__ inline float load_lanes(const float *p, int64_t j, bool) { return __ldg(p + j); }
__device__ inline int32_t load_lanes(const int32_t *p, int64_t j, bool) { return __ldg(p + j); }

// p[i] of the items, in the lanes of m (which must lie in their items' range).
template <typename T>
__device__ inline T load_item_lanes(const T *p, const ItemLanes<float> &items, bool) {
  return __ldg(p + items.index);
}

}  // namespace tarnel::channel::native_ext

// Packets and their operations, declared before any routine over a value type uses them.
#if defined(MORVANE_BACKEND_CPU) && !defined(__CUDACC__)
#include "core/host/lanes.h"
#endif

namespace tarnel::channel::native_ext {

template <typename M, typename Compute, typename T>
__host__ __device__ inline T lane_where(const M &m, Compute &&compute, const T &otherwise) {
  if (!any_lane(m)) return otherwise;
  return lane_select(m, compute(), otherwise);
}

}  // namespace tarnel::channel::native_ext
