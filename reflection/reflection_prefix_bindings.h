#pragma once
// The reflection-prefix functions, defined by the reflection registration routine between the
// exact-path function and the accumulation operations.

#include <nanobind/nanobind.h>

namespace tarnel::channel::native_ext {

// Defines reflection_prefix_filter_arrays, then reflection_prefix_compact_representatives.
void register_reflection_prefix_functions(nanobind::module_ &m);

}  // namespace tarnel::channel::native_ext
