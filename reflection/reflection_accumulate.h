#pragma once
// Launchers of the kernel file reflection_accumulate: the primal kernels of the reflection
// functions. Each returns at once for n_pairs < 1, refuses chains deeper than
// REFL_MAX_CHAIN_DEPTH ("chain_depth exceeds REFL_MAX_CHAIN_DEPTH"), launches one thread per
// pair and checks the launch; none synchronises.

#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {

using ReflectionKernelInput = ReflectionOpInput<ReadAddresses>;
using FWeightKernelInput = FWeightReflectionOpInput<ReadAddresses>;
using ReflectionKernelOutput = ReflectionOpOutput<WriteAddresses>;

// Adds each processed pair's field into the outputs at its receiver.
void launch_reflection_accumulate_forward(const ReflectionKernelInput &in,
                                          const ReflectionKernelOutput &out,
                                          const ChainIndexBounds &bounds);

// The same with per-level transition weights and adjacent residuals (edge arrays unread).
void launch_reflection_accumulate_f_weight_forward(const FWeightKernelInput &in,
                                                   const ReflectionKernelOutput &out,
                                                   const ChainIndexBounds &bounds);

// Exact paths to per-pair targets; writes every entry of the outputs of each pair in bounds.
void launch_reflection_epc_targets_forward(const EpcTargetsInput<ReadAddresses> &in,
                                           const EpcTargetsOutput<WriteAddresses> &out,
                                           const ChainIndexBounds &bounds);

// The launchers' depth limit.
void require_chain_depth(int chain_depth);

}  // namespace tarnel::channel::native_ext
