#pragma once
// CUDA's function and variable qualifiers, for kernel sources compiled as host C++.

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __shared__
#define __constant__
