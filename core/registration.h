#pragma once
// The feature registration routines, each adding its functions, classes and constants to the
// module. Start-up calls them in the order below.

#include <nanobind/nanobind.h>

namespace tarnel::channel::native_ext {

void register_sample_bindings(nanobind::module_ &m);
void register_utd_bindings(nanobind::module_ &m);
void register_reflection_bindings(nanobind::module_ &m);
void register_packed_state_bindings(nanobind::module_ &m);
void register_radiomap_bindings(nanobind::module_ &m);
void register_suffix_bindings(nanobind::module_ &m);
void register_cartesian_filter_bindings(nanobind::module_ &m);
void register_pruning_bindings(nanobind::module_ &m);

}  // namespace tarnel::channel::native_ext
