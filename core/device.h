#pragma once
// Included by every kernel source: the CUDA runtime and device built-ins under nvcc, the CPU
// device layer's stand-ins for them otherwise, so one source serves both builds.

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "core/host/atomics.h"
#include "core/host/grid.h"
#include "core/host/intrinsics.h"
#include "core/host/qualifiers.h"
#include "core/host/runtime.h"
#endif
