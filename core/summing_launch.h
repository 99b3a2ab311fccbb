#pragma once
// Launches of kernels whose threads add floats into outputs of modest size that many of them
// share (receiver rows, grid cells). On the GPU they are ordinary launches with atomic
// additions. On the CPU each pool task adds into a private copy of the outputs with plain
// additions and the copies are summed into the outputs at the end, within a bound on their
// memory beyond which the atomic form stays (core/host/private_sums.h). Sums differ between
// the two, and from run to run, only in the order of their float additions.

#include <array>
#include <cstddef>
#include <tuple>

#include "core/launch.h"
#include "core/record.h"

namespace tarnel::channel::native_ext {

// One thread per item (launch_items) whose float atomic additions all go into `count` arrays
// of `length` floats, `targets`, about `additions_per_item` of them per item. `bind(arrays)`
// gives the kernel's arguments as a std::tuple, with the targets replaced by `arrays`. The
// status is checked with `context`.
template <auto Kernel, typename Bind>
inline void launch_summing(const char *context, int n, unsigned long long work_per_item,
                           unsigned long long additions_per_item, float *const *targets,
                           int count, std::size_t length, const Bind &bind) {
#if defined(__CUDACC__)
  static_cast<void>(additions_per_item);
  static_cast<void>(count);
  static_cast<void>(length);
  std::apply([&](const auto &...args) {
    launch_items<Kernel>(context, n, kThreadsPerBlock, work_per_item, args...);
  }, bind(targets));
#else
  const unsigned long long items = n > 0 ? static_cast<unsigned long long>(n) : 0;
  morvane::host::run_summing_grid(
      grid_blocks(n), kThreadsPerBlock, {items, work_per_item},
      morvane::host::SumTargets{targets, count, length, additions_per_item},
      [&](float *const *arrays) {
        return [args = bind(arrays)] {
          std::apply([](const auto &...a) { Kernel(a...); }, args);
        };
      });
  check_cuda(cudaGetLastError(), context);
#endif
}

// The same with the targets given as a record of float arrays of `length` elements each (core/
// record.h): `bind(record)` gives the kernel's arguments with `record` in place of `outputs`.
template <auto Kernel, typename Record, typename Bind>
inline void launch_summing_record(const char *context, int n, unsigned long long work_per_item,
                                  unsigned long long additions_per_item, const Record &outputs,
                                  std::size_t length, const Bind &bind) {
  constexpr std::size_t count = std::tuple_size_v<member_types_t<Record>>;
  std::array<float *, count> targets{};
  std::size_t k = 0;
  for_each_member([&](float *const &array) { targets[k++] = array; }, outputs);
  launch_summing<Kernel>(context, n, work_per_item, additions_per_item, targets.data(),
                         static_cast<int>(count), length, [&](float *const *arrays) {
                           Record record = outputs;
                           std::size_t j = 0;
                           for_each_member([&](float *&array) { array = arrays[j++]; }, record);
                           return bind(record);
                         });
}

}  // namespace tarnel::channel::native_ext
