// The launcher shape under injected failures: check_cuda texts, scratch memory freed on every
// path, thread counts that do not overflow, and the sample launchers' own error form.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/host/fault_injection.h"
#include "core/launch.h"
#include "core/sample_cuda.h"
#include "tests/cpp/fault_injection_test.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

__global__ void fill_kernel(int *out, int n, int value) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i] = value;
}

// A launcher of the usual shape: two scratch tables, an upload each, one launch.
void two_table_launcher(int n, std::vector<int> &out) {
  if (n < 1) return;
  std::vector<int> host(static_cast<std::size_t>(n), 7);
  DeviceScratch<int> first = upload_scratch(host.data(), host.size(), "malloc first", "memcpy first");
  DeviceScratch<int> second = upload_scratch(host.data(), host.size(), "malloc second", "memcpy second");
  MORVANE_LAUNCH_1D(fill_kernel, n, out.data(), n, 3);
  synchronize_device("fill_kernel sync");
}

std::string message_of(void (*body)()) {
  try {
    body();
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "<no exception>";
}

using LauncherErrors = FaultInjectionTest;

TEST_F(LauncherErrors, CheckCudaText) {
  EXPECT_NO_THROW(check_cuda(cudaSuccess, "malloc d_indices"));
  try {
    check_cuda(cudaErrorMemoryAllocation, "malloc d_indices");
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "malloc d_indices: out of memory");
  }
}

TEST_F(LauncherErrors, EveryFailingStepFreesTheScratchAndNamesItself) {
  struct Case {
    FaultSite site;
    int k;
    cudaError_t status;
    const char *message;
  };
  const Case cases[] = {
      {FaultSite::Allocation, 1, cudaErrorMemoryAllocation, "malloc first: out of memory"},
      {FaultSite::Allocation, 2, cudaErrorMemoryAllocation, "malloc second: out of memory"},
      {FaultSite::Copy, 1, cudaErrorInvalidValue, "memcpy first: invalid argument"},
      {FaultSite::Copy, 2, cudaErrorIllegalAddress, "memcpy second: an illegal memory access was encountered"},
      {FaultSite::Launch, 1, cudaErrorLaunchFailure, "fill_kernel launch: unspecified launch failure"},
      {FaultSite::Synchronize, 1, cudaErrorLaunchTimeout, "fill_kernel sync: the launch timed out and was terminated"},
  };
  for (const Case &c : cases) {
    morvane::host::clear_faults();
    morvane::host::inject_fault(c.site, c.k, c.status);
    std::vector<int> out(300, 0);
    try {
      two_table_launcher(300, out);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(morvane::host::live_allocations(), baseline_) << c.message;
    cudaGetLastError();
  }
  morvane::host::clear_faults();
  std::vector<int> out(300, 0);
  two_table_launcher(300, out);
  EXPECT_EQ(out[299], 3);
}

TEST_F(LauncherErrors, AnEarlierAsynchronousErrorIsReportedByTheNextLaunchCheck) {
  morvane::host::inject_fault(FaultSite::Allocation, 1, cudaErrorMemoryAllocation);
  void *p = nullptr;
  cudaMalloc(&p, 8);  // status ignored, as an unchecked call would be
  std::vector<int> out(4, 0);
  try {
    MORVANE_LAUNCH_1D(fill_kernel, 4, out.data(), 4, 1);
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "fill_kernel launch: out of memory");
  }
}

TEST_F(LauncherErrors, ProductThreadCounts) {
  EXPECT_EQ(product_thread_count(0, 5, "f", "a * b"), 0);
  EXPECT_EQ(product_thread_count(5, 0, "f", "a * b"), 0);
  EXPECT_EQ(product_thread_count(-3, -4, "f", "a * b"), 0);  // never a positive product of negatives
  EXPECT_EQ(product_thread_count(46341, 46340, "f", "a * b"), 2147441940);
  try {
    product_thread_count(65536, 32768, "f", "a * b");
    FAIL() << "no exception";
  } catch (const std::invalid_argument &e) {
    EXPECT_EQ(std::string(e.what()), "f: a * b = 2147483648 exceeds 2147483647 threads");
  }
}

TEST_F(LauncherErrors, SampleLaunchersUseTheirOwnForm) {
  EXPECT_EQ(sample_cuda_runtime_version(), 12000);
  EXPECT_NO_THROW(sample_run_noop());

  morvane::host::inject_fault(FaultSite::Launch, 1, cudaErrorInsufficientDriver);
  EXPECT_EQ(message_of(sample_run_noop),
            "noop_kernel launch failed: CUDA driver version is insufficient for CUDA runtime version");
  morvane::host::inject_fault(FaultSite::Synchronize, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(message_of(sample_run_noop), "cudaDeviceSynchronize() failed: unspecified launch failure");
}

}  // namespace
