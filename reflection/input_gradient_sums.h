#pragma once
// How the reflection reverse kernels launch: one thread per pair, each adding its share of the
// output gradients into the gradient buffers of the entries it read. The image's, the planes'
// and the receiver's are shared by many pairs, the launch's summed targets (core/
// summing_launch.h: private copies on the CPU, where the pairs run as packets); the F-weight's
// per-level face inputs have one entry per pair and level, which only that pair adds into.

#include <cstddef>
#include <tuple>

#include "core/needed_inputs.h"
#include "core/summing_launch.h"
#include "reflection/reflection_accumulate.h"
#include "reflection/reflection_jvp.h"
#include "reflection/reflection_tangent_sources.h"

namespace tarnel::channel::native_ext {

// The tangent passes of a pair in a reverse launch: one per needed input component and level.
template <int Count>
unsigned long long gradient_directions(const NeededInputs<Count> &needed, const TangentOrdinals &o,
                                       int depth) {
  unsigned long long directions = 0;
  for (int input = 0; input < Count; ++input)
    if (needed.contains(input))
      directions += is_per_level_input(o, input) ? static_cast<unsigned long long>(depth > 0 ? depth : 0) : 1;
  return directions;
}

// The entries that pairs may add into in input `input`'s gradient when many pairs share them
// (the index bounds the kernels check), 0 for an input read per pair.
inline std::size_t shared_gradient_entries(const TangentOrdinals &o, int input,
                                           const ChainIndexBounds &bounds) {
  const auto entries = [](int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; };
  if (input < o.plane_point) return entries(bounds.chains);
  if (input < o.plane_normal + 3) return entries(bounds.plane_entries);
  if (input < o.receiver) return 0;
  return entries(bounds.receivers);
}

// Kernel(in, output_gradients, gradients, needed, bounds) for the n_pairs pairs of `in`, a
// pair's tangent pass costing `tangent_work`, checked with `context`; on the CPU
// items(lanes, in, output_gradients, gradients, needed, bounds), the kernel's item routine over
// packets.
template <auto Kernel, typename Input, int Count, typename Items>
void launch_input_gradient_sums(const char *context, const TangentOrdinals &o, const Input &in,
                                const ReflectionOutputGradients &output_gradients,
                                const GradientAddresses<Count> &gradients,
                                const NeededInputs<Count> &needed, const ChainIndexBounds &bounds,
                                unsigned long long tangent_work, const Items &items) {
  float *targets[Count];
  std::size_t lengths[Count];
  int target_inputs[Count];
  int count = 0;
  unsigned long long additions = 0;
  for (int input = 0; input < Count; ++input) {
    const std::size_t entries = shared_gradient_entries(o, input, bounds);
    if (!needed.contains(input) || entries == 0) continue;
    targets[count] = gradients.buffer[input];
    lengths[count] = entries;
    target_inputs[count++] = input;
    additions += is_per_level_input(o, input) ? static_cast<unsigned long long>(in.chain_depth) : 1;
  }
  const unsigned long long directions = gradient_directions(needed, o, in.chain_depth);
  launch_summing_lanes<Kernel>(context, in.n_pairs, directions * tangent_work, additions, targets,
                               count, 0, lengths,
                               [&](float *const *arrays) {
                                 GradientAddresses<Count> bound = gradients;
                                 for (int t = 0; t < count; ++t) bound.buffer[target_inputs[t]] = arrays[t];
                                 return std::make_tuple(in, output_gradients, bound, needed, bounds);
                               },
                               items);
}

}  // namespace tarnel::channel::native_ext
