#pragma once
// Launchers of the kernel file reflection_jvp: the tangent kernels of the two reflection
// operations. `tangents` holds the input tangents in its derivative-tracking members (each of
// its primal's length); the kernels add into the zero-filled output tangents. The launchers
// return at once for n_pairs < 1, refuse chains deeper than REFL_MAX_CHAIN_DEPTH and check the
// launch; neither synchronises.

#include "reflection/reflection_accumulate.h"

namespace tarnel::channel::native_ext {

void launch_reflection_jvp(const ReflectionKernelInput &in, const ReflectionKernelInput &tangents,
                           const ReflectionKernelOutput &out_tangents,
                           const ChainIndexBounds &bounds);

void launch_reflection_f_weight_jvp(const FWeightKernelInput &in,
                                    const FWeightKernelInput &tangents,
                                    const ReflectionKernelOutput &out_tangents,
                                    const ChainIndexBounds &bounds);

}  // namespace tarnel::channel::native_ext
