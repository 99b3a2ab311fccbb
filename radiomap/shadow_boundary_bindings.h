#pragma once
// The shadow-boundary statistics functions, defined by the radio-map registration routine
// after the completion functions.

#include <nanobind/nanobind.h>

namespace tarnel::channel::native_ext {

// Defines radiomap_shadow_boundary_incident_stats_forward_raw, _jvp_raw and _backward_raw.
void def_shadow_boundary_functions(nanobind::module_ &m);

}  // namespace tarnel::channel::native_ext
