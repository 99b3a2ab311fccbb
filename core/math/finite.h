#pragma once
// Not-a-number and finiteness tests that mean the same in device and host code and survive
// any floating-point mode short of fast-math (which the module never uses).

#include <cfloat>
#include <cmath>

#include "core/device.h"

namespace tarnel::channel::native_ext {

__host__ __device__ inline bool is_nan(float x) { return x != x; }
__host__ __device__ inline bool is_finite(float x) { return fabsf(x) <= FLT_MAX; }

}  // namespace tarnel::channel::native_ext
