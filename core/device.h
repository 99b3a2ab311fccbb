#pragma once
// Included by every kernel source: the CUDA runtime and device built-ins under nvcc, the CPU
// device layer's stand-ins for them otherwise, so one source serves both builds.

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "core/host/atomics.h"
#include "core/host/grid.h"
#include "core/host/intrinsics.h"
#include "core/host/item_loop.h"
#include "core/host/private_sums.h"
#include "core/host/runtime.h"
#endif

// A device routine compiled once, whatever calls it, so that its arithmetic is the same at
// every call site. (libstdc++ spells __attribute__((__noinline__)), so the host build cannot
// define CUDA's __noinline__ itself.)
#if defined(__CUDACC__)
#define MORVANE_NOINLINE __noinline__
#else
#define MORVANE_NOINLINE __attribute__((noinline))
#endif

// MORVANE_INDEPENDENT_ITERATIONS marks a loop of independent iterations, which the CPU build
// vectorises (core/host/item_loop.h); nvcc ignores the mark.
#if defined(__CUDACC__)
#define MORVANE_INDEPENDENT_ITERATIONS
#endif

// A record that a kernel takes by value. A GPU thread receives its own copy in parameter
// space; on the CPU a kernel body runs once per thread, so the host build hands every thread a
// reference to the launch's one copy instead of copying the record each time.
#if defined(__CUDACC__)
template <typename T> using kernel_record = T;
#else
template <typename T> using kernel_record = const T &;
#endif
