#pragma once
// Single operations rounded on their own. nvcc contracts a product followed by an addition
// into a fused multiply-add wherever it sees fit, and what it sees fit depends on the code
// around an inlined routine; routines whose bits must not depend on their call site spell
// every product and sum with these. The CPU build never contracts, so there they are the
// CPU layer's plain stand-ins; the host pass of nvcc never runs device routines and gets the
// same plain arithmetic.

#include <cmath>

#include "core/device.h"

namespace tarnel::channel::native_ext {

#if defined(__CUDA_ARCH__) || !defined(__CUDACC__)
__host__ __device__ inline float mul_rn(float a, float b) { return __fmul_rn(a, b); }
__host__ __device__ inline float add_rn(float a, float b) { return __fadd_rn(a, b); }
__host__ __device__ inline float sub_rn(float a, float b) { return __fsub_rn(a, b); }
__host__ __device__ inline float fma_rn(float a, float b, float c) { return __fmaf_rn(a, b, c); }
#else
__host__ __device__ inline float mul_rn(float a, float b) { return a * b; }
__host__ __device__ inline float add_rn(float a, float b) { return a + b; }
__host__ __device__ inline float sub_rn(float a, float b) { return a - b; }
__host__ __device__ inline float fma_rn(float a, float b, float c) { return fmaf(a, b, c); }
#endif

}  // namespace tarnel::channel::native_ext
