#pragma once
// The one place that names the Dr.Jit backend. Everything above it sees the same aliases:
// the CUDA build exchanges drjit.cuda.* arrays, the CPU build drjit.llvm.*.

#include <drjit/autodiff.h>
#include <drjit/jit.h>

namespace tarnel::channel::native_ext {

#if defined(MORVANE_BACKEND_CUDA)
inline constexpr JitBackend kJitBackend = JitBackend::CUDA;
inline constexpr const char *kArrayModule = "drjit.cuda";
inline constexpr const char *kDiffArrayModule = "drjit.cuda.ad";
template <typename T> using JitArray = drjit::CUDAArray<T>;
template <typename T> using DiffArray = drjit::CUDADiffArray<T>;
#elif defined(MORVANE_BACKEND_CPU)
inline constexpr JitBackend kJitBackend = JitBackend::LLVM;
inline constexpr const char *kArrayModule = "drjit.llvm";
inline constexpr const char *kDiffArrayModule = "drjit.llvm.ad";
template <typename T> using JitArray = drjit::LLVMArray<T>;
template <typename T> using DiffArray = drjit::LLVMDiffArray<T>;
#else
#error "Define MORVANE_BACKEND_CUDA or MORVANE_BACKEND_CPU"
#endif

// The six array kinds that cross the module boundary. Only FloatAD tracks derivatives.
using Float = JitArray<float>;
using Int32 = JitArray<int32_t>;
using UInt32 = JitArray<uint32_t>;
using FloatAD = DiffArray<float>;
using Int32AD = DiffArray<int32_t>;
using UInt32AD = DiffArray<uint32_t>;

}  // namespace tarnel::channel::native_ext
