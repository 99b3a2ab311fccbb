#pragma once
// The two shapes a step can take. The device shape is the GPU's: one thread per item, shared
// writes through atomics, library sorts. A CPU runs a grid block by block on a few worker
// threads, where one atomic counter or 74 interleaved store streams per thread cost more than
// the work itself; some steps therefore also have a host shape: a few coarse threads, each
// over a contiguous run of items, writing in item order. Both shapes give the same results.
//
// kBuildStepShape is the one choice: launchers that have a host shape take it as their
// default, so the CUDA build runs the device shape and the CPU build the host shape, and the
// C++ tests run both on the host.

namespace tarnel::channel::native_ext {

enum class StepShape { Device, Host };

#if defined(MORVANE_BACKEND_CUDA)
inline constexpr StepShape kBuildStepShape = StepShape::Device;
#else
inline constexpr StepShape kBuildStepShape = StepShape::Host;
#endif

}  // namespace tarnel::channel::native_ext
