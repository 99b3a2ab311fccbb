#pragma once
// Turns a failed CUDA runtime status into the module's error: context, ": ", the runtime's text.

#include <stdexcept>
#include <string>

#include "core/device.h"

namespace tarnel::channel::native_ext {

inline std::string cuda_error_text(const char *context, cudaError_t status) {
  return std::string(context) + ": " + cudaGetErrorString(status);
}

inline void check_cuda(cudaError_t status, const char *context) {
  if (status != cudaSuccess) throw std::runtime_error(cuda_error_text(context, status));
}

}  // namespace tarnel::channel::native_ext
