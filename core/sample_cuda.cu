#include "core/sample_cuda.h"

#include <stdexcept>
#include <string>

#include "core/launch.h"

namespace tarnel::channel::native_ext {
namespace {

__global__ void noop_kernel() {}

void check_sample_step(cudaError_t status, const char *step) {
  if (status != cudaSuccess)
    throw std::runtime_error(std::string(step) + " failed: " + cudaGetErrorString(status));
}

}  // namespace

int sample_cuda_runtime_version() {
  int version = 0;
  check_sample_step(cudaRuntimeGetVersion(&version), "cudaRuntimeGetVersion()");
  return version;
}

void sample_run_noop() {
  launch_kernel<noop_kernel>(1, 1);
  check_sample_step(cudaGetLastError(), "noop_kernel launch");
  check_sample_step(cudaDeviceSynchronize(), "cudaDeviceSynchronize()");
}

}  // namespace tarnel::channel::native_ext
