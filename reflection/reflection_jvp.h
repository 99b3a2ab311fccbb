#pragma once
// Launchers of the kernel file reflection_jvp: the tangent kernels of the two reflection
// operations and their transposes. `tangents` holds the input tangents in its
// derivative-tracking members (each of its primal's length); the tangent kernels add into the
// zero-filled output tangents. The reverse kernels add, for each input of `needed`, the
// gradients of the outputs pulled back through every pair into that input's zero-filled buffer
// in `gradients` (input ordinals: reflection_tangent_sources.h). The launchers return at once
// for n_pairs < 1 (and an empty `needed`), refuse chains deeper than REFL_MAX_CHAIN_DEPTH and
// check the launch; none synchronises.

#include "core/needed_inputs.h"
#include "reflection/reflection_accumulate.h"

namespace tarnel::channel::native_ext {

inline constexpr int kReflectionInputCount = 12;  // image, plane point and normal, receiver
inline constexpr int kFWeightInputCount = 25;     // the same with the per-level face inputs

using ReflectionOutputGradients = ReflectionOpOutput<ReadAddresses>;
using ReflectionGradients = GradientAddresses<kReflectionInputCount>;
using FWeightGradients = GradientAddresses<kFWeightInputCount>;
using ReflectionNeededInputs = NeededInputs<kReflectionInputCount>;
using FWeightNeededInputs = NeededInputs<kFWeightInputCount>;

void launch_reflection_jvp(const ReflectionKernelInput &in, const ReflectionKernelInput &tangents,
                           const ReflectionKernelOutput &out_tangents,
                           const ChainIndexBounds &bounds);

void launch_reflection_f_weight_jvp(const FWeightKernelInput &in,
                                    const FWeightKernelInput &tangents,
                                    const ReflectionKernelOutput &out_tangents,
                                    const ChainIndexBounds &bounds);

void launch_reflection_vjp(const ReflectionKernelInput &in,
                           const ReflectionOutputGradients &output_gradients,
                           const ReflectionGradients &gradients,
                           const ReflectionNeededInputs &needed, const ChainIndexBounds &bounds);

void launch_reflection_f_weight_vjp(const FWeightKernelInput &in,
                                    const ReflectionOutputGradients &output_gradients,
                                    const FWeightGradients &gradients,
                                    const FWeightNeededInputs &needed,
                                    const ChainIndexBounds &bounds);

}  // namespace tarnel::channel::native_ext
