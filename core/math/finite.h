#pragma once
// Not-a-number and finiteness tests that mean the same in device and host code and survive
// any floating-point mode short of fast-math (which the module never uses), over a value type
// (core/math/lanes.h).

#include <cfloat>
#include <cmath>

#include "core/device.h"
#include "core/math/lanes.h"

namespace tarnel::channel::native_ext {

template <typename F> __host__ __device__ inline lane_mask_t<F> is_nan(const F &x) { return x != x; }
template <typename F> __host__ __device__ inline lane_mask_t<F> is_finite(const F &x) {
  return lane_abs(x) <= FLT_MAX;
}

}  // namespace tarnel::channel::native_ext
