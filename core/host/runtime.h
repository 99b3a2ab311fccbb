#pragma once
// CPU stand-in for the part of the CUDA runtime API that the module calls. Device memory is
// host memory, the device is the thread pool that runs kernel grids, and every call that
// touches memory first waits for Dr.Jit's CPU queue, whose kernels run asynchronously.
// Status codes, texts and the last-error rules follow the CUDA 12 runtime.

#include <cstddef>

enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorLaunchFailure = 719,
  cudaErrorUnknown = 999,
};

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// Runtime API version this layer follows (CUDA 12.0).
inline constexpr int kHostRuntimeVersion = 12000;

cudaError_t cudaMalloc(void **ptr, std::size_t size);
cudaError_t cudaFree(void *ptr);
cudaError_t cudaMemcpy(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void *ptr, int value, std::size_t count);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
const char *cudaGetErrorString(cudaError_t error);
cudaError_t cudaRuntimeGetVersion(int *version);

template <typename T> inline cudaError_t cudaMalloc(T **ptr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void **>(ptr), size);
}

namespace morvane::host {

// Orders host work after everything Dr.Jit has queued on its CPU backend.
void wait_for_jit();

// Records a failed status as the thread's last error, as the runtime does, and returns it.
cudaError_t record_error(cudaError_t status);

// Number of allocations made by cudaMalloc and not yet freed (for leak checks in tests).
long live_allocations();

}  // namespace morvane::host
