#pragma once
// Runs of array arguments of one type in the radio-map functions: a pack of N parameters of
// one type (so a signature can list 17 tangents without spelling each), and the checks and
// storage of such a run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/argument_checks.h"
#include "core/interop.h"

namespace tarnel::channel::native_ext {

// T, once per index of a pack.
template <std::size_t, typename T> using Repeat = T;

// Every array of the run holds at least `needed` elements.
template <typename Array, std::size_t N>
void require_run_lengths(const Array *const (&arrays)[N], const char *const (&names)[N],
                         uint64_t needed, const char *function) {
  for (std::size_t i = 0; i < N; ++i) require_array_length(*arrays[i], needed, function, names[i]);
}

// The storage of each array of the run.
template <typename Pointer, typename Array, std::size_t N>
void storage_of_run(const Array *const (&arrays)[N], Pointer (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) out[i] = storage_pointer(*arrays[i]);
}

// How outputs start: zero for kernels that add into them, unfilled for kernels that store
// every element.
enum class OutputStart { kZero, kWrittenByLaunch };

// N outputs of n elements each, with storage of their own.
template <typename Array, std::size_t N> struct OutputRun {
  Array arrays[N];
  typename Array::Value *pointers[N];

  OutputRun(std::size_t n, OutputStart start) {
    for (std::size_t i = 0; i < N; ++i) {
      arrays[i] = start == OutputStart::kZero ? make_output<Array>(n) : make_unfilled_output<Array>(n);
      pointers[i] = storage_pointer(arrays[i]);
    }
  }

  nb::tuple tuple() const { return tuple_of(std::make_index_sequence<N>()); }

 private:
  template <std::size_t... I> nb::tuple tuple_of(std::index_sequence<I...>) const {
    return nb::make_tuple(arrays[I]...);
  }
};

}  // namespace tarnel::channel::native_ext
