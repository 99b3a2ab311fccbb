#pragma once
// Thrust on device memory, on the default stream: CUDA's backend under nvcc, Thrust's host
// backend in the CPU build (THRUST_DEVICE_SYSTEM_CPP), so that one source serves both.

#include <thrust/execution_policy.h>

#include "core/device.h"

namespace tarnel::channel::native_ext {

// The execution policy for a Thrust call on device memory. The CPU build first waits for
// Dr.Jit's queue, since the host backend reads and writes the memory directly.
inline auto device_execution_policy() {
#if !defined(__CUDACC__)
  morvane::host::begin_algorithm();
#endif
  return thrust::device;
}

}  // namespace tarnel::channel::native_ext
