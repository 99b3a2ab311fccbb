#pragma once
// Launchers of the sample kernel unit. Their errors read "<step> failed: <CUDA error string>".

namespace tarnel::channel::native_ext {

// The CUDA runtime's version number (cudaRuntimeGetVersion).
int sample_cuda_runtime_version();

// Launches noop_kernel with one block of one thread, checks the launch, synchronises the device.
void sample_run_noop();

}  // namespace tarnel::channel::native_ext
