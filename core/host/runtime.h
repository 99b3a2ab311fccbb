#pragma once
// CPU stand-in for the part of the CUDA runtime API that the module calls. Device memory is
// host memory, the device is the thread pool that runs kernel grids, and every call that
// touches memory first waits for Dr.Jit's CPU queue, whose kernels run asynchronously.
//
// The declarations, status codes and qualifiers (__global__, __device__, ...) are the CUDA
// toolkit's own: Thrust's host backend includes this header wherever the toolkit is installed,
// so the layer implements those declarations rather than competing with them. Statuses, texts
// and the last-error rules follow the CUDA 12 runtime.

#include <cuda_runtime_api.h>

// Runtime API version this layer follows (CUDA 12.0).
inline constexpr int kHostRuntimeVersion = 12000;

namespace morvane::host {

// Orders host work after everything Dr.Jit has queued on its CPU backend.
void wait_for_jit();

// Records a failed status as the thread's last error, as the runtime does, and returns it.
cudaError_t record_error(cudaError_t status);

// Waits for Dr.Jit's queue before a Thrust call on device memory (and consumes an injected
// algorithm fault).
void begin_algorithm();

// Number of allocations made by cudaMalloc and not yet freed (for leak checks in tests).
long live_allocations();

// Number of cudaFree calls on pointers that were not live, that is double frees (for tests);
// such a call frees nothing and returns cudaErrorInvalidDevicePointer.
long rejected_frees();

}  // namespace morvane::host
