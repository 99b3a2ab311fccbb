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
#include "core/math/lanes.h"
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

namespace detail {

// The float arrays of a record of outputs (core/record.h), and the record with them replaced.
template <typename Record> struct RecordTargets {
  static constexpr std::size_t count = std::tuple_size_v<member_types_t<Record>>;
  std::array<float *, count> arrays{};

  explicit RecordTargets(const Record &outputs) {
    std::size_t k = 0;
    for_each_member([&](float *const &array) { arrays[k++] = array; }, outputs);
  }
  static Record with(Record record, float *const *replacements) {
    std::size_t j = 0;
    for_each_member([&](float *&array) { array = replacements[j++]; }, record);
    return record;
  }
};

}  // namespace detail

// launch_summing for a kernel whose items also run as packets: `items(lanes, args...)` runs the
// items of `lanes` (an ItemLanes of core/math/lanes.h) with the kernel's arguments, as the kernel
// runs its thread's item. The GPU launches Kernel; the CPU runs each pool task's items
// kLanesOf<FloatLanes> at a time, the last packet masked, so that every item takes the packet
// arithmetic wherever the grid's tasks split it. Target a holds lengths[a] floats where
// `lengths` is given, else `length`. `items` is a generic lambda, so that nvcc never compiles it.
template <auto Kernel, typename Bind, typename Items>
inline void launch_summing_lanes(const char *context, int n, unsigned long long work_per_item,
                                 unsigned long long additions_per_item, float *const *targets,
                                 int count, std::size_t length, const std::size_t *lengths,
                                 const Bind &bind, const Items &items) {
#if defined(__CUDACC__)
  static_cast<void>(items);
  static_cast<void>(lengths);
  launch_summing<Kernel>(context, n, work_per_item, additions_per_item, targets, count, length, bind);
#else
  static_cast<void>(Kernel);  // the GPU's form of the same items
  const unsigned long long count_of_items = n > 0 ? static_cast<unsigned long long>(n) : 0;
  morvane::host::run_summing_ranges(
      grid_blocks(n), kThreadsPerBlock,
      {count_of_items, work_per_item, static_cast<unsigned int>(kLanesOf<FloatLanes>)},
      morvane::host::SumTargets{targets, count, length, additions_per_item, lengths},
      [&](float *const *arrays) {
        return [args = bind(arrays), &items](int first, int last) {
          run_item_lanes(first, last, [&](const auto &lanes) {
            std::apply([&](const auto &...a) { items(lanes, a...); }, args);
          });
        };
      });
  check_cuda(cudaGetLastError(), context);
#endif
}

// The same with the targets given as a record of float arrays of `length` elements each (core/
// record.h): `bind(record)` gives the kernel's arguments with `record` in place of `outputs`.
template <auto Kernel, typename Record, typename Bind, typename Items>
inline void launch_summing_record_lanes(const char *context, int n, unsigned long long work_per_item,
                                        unsigned long long additions_per_item,
                                        const Record &outputs, std::size_t length,
                                        const Bind &bind, const Items &items) {
  const detail::RecordTargets<Record> targets(outputs);
  launch_summing_lanes<Kernel>(context, n, work_per_item, additions_per_item, targets.arrays.data(),
                               static_cast<int>(targets.count), length, nullptr,
                               [&](float *const *arrays) {
                                 return bind(detail::RecordTargets<Record>::with(outputs, arrays));
                               },
                               items);
}

}  // namespace tarnel::channel::native_ext
