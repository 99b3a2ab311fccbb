/*
 * Implements the runtime calls on host memory: cudaMalloc hands out aligned blocks that a
 * mutex-guarded set records as live, so cudaFree can refuse pointers it never gave out, and two
 * counters expose leaks and refused frees to tests. Copies, fills and synchronisation first wait
 * for Dr.Jit's CPU queue, so they see its kernels' results. Most calls first consume an injected
 * fault for their site, and every failing status is kept as the calling thread's last error.
 */
#include "core/host/runtime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <drjit-core/jit.h>

#include "core/host/fault_injection.h"

namespace morvane::host {
namespace {

// The runtime keeps the last error per host thread; cudaGetLastError reads and clears it.
thread_local cudaError_t last_error = cudaSuccess;
// Rises on each successful cudaMalloc of a nonzero size and falls on each accepted cudaFree.
std::atomic<long> allocation_count{0};
std::atomic<long> rejected_free_count{0};

// The live allocations, so that a double free is refused instead of corrupting the heap.
std::mutex live_mutex;
// A function-local static is built on first use, so allocations made during other files' static
// initialisation still find the set.
std::unordered_set<void *> &live_pointers() {
  static std::unordered_set<void *> pointers;
  return pointers;
}

// Device allocations are aligned as cudaMalloc's are.
constexpr std::size_t kAllocationAlignment = 256;

}  // namespace

void wait_for_jit() { jit_sync_thread(); }

void begin_algorithm() {
  wait_for_jit();
  // A null fault is cudaSuccess, which record_error does not store, so the last error stays as it
  // was.
  record_error(consume_fault(FaultSite::Algorithm));
}

// A success never clears an earlier error; only cudaGetLastError resets it.
cudaError_t record_error(cudaError_t status) {
  if (status != cudaSuccess) last_error = status;
  return status;
}

long live_allocations() { return allocation_count.load(); }

long rejected_frees() { return rejected_free_count.load(); }

}  // namespace morvane::host

using morvane::host::consume_fault;
using morvane::host::FaultSite;
using morvane::host::record_error;

cudaError_t cudaMalloc(void **ptr, std::size_t size) {
  if (!ptr) return record_error(cudaErrorInvalidValue);
  *ptr = nullptr;
  // *ptr is already null here, so a caller that ignores the failing status frees nothing.
  if (cudaError_t injected = consume_fault(FaultSite::Allocation)) return record_error(injected);
  // A zero size succeeds with a null pointer that is neither tracked nor counted, and
  // cudaFree(nullptr) accepts it.
  if (size == 0) return cudaSuccess;
  constexpr std::size_t align = morvane::host::kAllocationAlignment;
#if defined(__SANITIZE_ADDRESS__)
  // The exact size, so that AddressSanitizer sees an overrun of even one element.
  void *p = nullptr;
  if (posix_memalign(&p, align, size) != 0) p = nullptr;
#else
  // aligned_alloc needs a size that is a multiple of the alignment: 300 bytes becomes 512. A size
  // within 255 of the maximum wraps to a smaller value, which the next line refuses.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (rounded < size) return record_error(cudaErrorMemoryAllocation);
  void *p = std::aligned_alloc(align, rounded);
#endif
  if (!p) return record_error(cudaErrorMemoryAllocation);
  {
    std::lock_guard<std::mutex> guard(morvane::host::live_mutex);
    morvane::host::live_pointers().insert(p);
  }
  *ptr = p;
  ++morvane::host::allocation_count;
  return cudaSuccess;
}

cudaError_t cudaFree(void *ptr) {
  if (!ptr) return cudaSuccess;
  {
    std::lock_guard<std::mutex> guard(morvane::host::live_mutex);
    // A pointer missing from the set, freed already or never allocated here, is counted and left
    // untouched.
    if (morvane::host::live_pointers().erase(ptr) == 0) {
      ++morvane::host::rejected_free_count;
      return record_error(cudaErrorInvalidDevicePointer);
    }
  }
  std::free(ptr);
  --morvane::host::allocation_count;
  // The injected fault comes after the free, so the block is released whatever status is returned.
  return record_error(consume_fault(FaultSite::Free));
}

cudaError_t cudaMemcpy(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind) {
  // The direction is checked before any fault is consumed; after that a zero count succeeds even
  // with null pointers.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
    return record_error(cudaErrorInvalidMemcpyDirection);
  if (cudaError_t injected = consume_fault(FaultSite::Copy)) return record_error(injected);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return record_error(cudaErrorInvalidValue);
  morvane::host::wait_for_jit();
  // memmove copies overlapping ranges correctly, which memcpy does not promise.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void *ptr, int value, std::size_t count) {
  if (cudaError_t injected = consume_fault(FaultSite::Fill)) return record_error(injected);
  if (count == 0) return cudaSuccess;
  if (!ptr) return record_error(cudaErrorInvalidValue);
  morvane::host::wait_for_jit();
  std::memset(ptr, value, count);
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  if (cudaError_t injected = consume_fault(FaultSite::Synchronize)) return record_error(injected);
  // Grids run to completion before their launch returns; only Dr.Jit's queue can be pending.
  morvane::host::wait_for_jit();
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  cudaError_t status = morvane::host::last_error;
  morvane::host::last_error = cudaSuccess;
  return status;
}

const char *cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorUnknown: return "unknown error";
    default: break;
  }
  // Codes not listed above fall through to here.
  return "unrecognized error code";
}

cudaError_t cudaRuntimeGetVersion(int *version) {
  if (!version) return record_error(cudaErrorInvalidValue);
  *version = kHostRuntimeVersion;
  return cudaSuccess;
}
