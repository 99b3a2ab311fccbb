#pragma once
// How the reflection accumulations launch: one thread per pair, each adding its field into the
// six outputs at its receiver, which are the launch's summed targets (core/summing_launch.h:
// private copies on the CPU, where the pairs run as packets).

#include <cstdint>
#include <tuple>

#include "core/summing_launch.h"
#include "reflection/reflection_accumulate.h"

namespace tarnel::channel::native_ext {

// Work of a pair whose chain has `depth` levels (core/launch.h): per level a back-trace step,
// Fresnel coefficients and a Jones step, then the path factor. The F-weight forms trace up to
// `depth` adjacent chains besides the main one: `chains` is 1 + depth there.
inline unsigned long long chain_pair_work(int depth, int chains = 1) {
  const unsigned long long levels = depth > 0 ? static_cast<unsigned long long>(depth) : 0;
  return (64 + 128 * levels) * static_cast<unsigned long long>(chains > 1 ? chains : 1);
}

// The additions of a pair: the six parts of its field at its receiver.
inline constexpr unsigned long long kReceiverFieldParts = 6;

// Kernel(leading..., out, bounds) for the n_pairs pairs, checked with `context`; on the CPU
// items(lanes, leading..., out, bounds), the kernel's item routine over packets (core/
// summing_launch.h).
template <auto Kernel, typename Items, typename... Leading>
void launch_receiver_sums(const char *context, int n_pairs, unsigned long long work_per_pair,
                          const ReflectionKernelOutput &out, const ChainIndexBounds &bounds,
                          const Items &items, const Leading &...leading) {
  const std::size_t receivers = bounds.receivers > 0 ? static_cast<std::size_t>(bounds.receivers) : 0;
  launch_summing_record_lanes<Kernel>(context, n_pairs, work_per_pair, kReceiverFieldParts, out,
                                      receivers,
                                      [&](const ReflectionKernelOutput &o) {
                                        return std::make_tuple(leading..., o, bounds);
                                      },
                                      items);
}

}  // namespace tarnel::channel::native_ext
