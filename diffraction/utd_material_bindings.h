#pragma once
// The MaterialParams class of the edge-diffraction bindings.

#include <nanobind/nanobind.h>

namespace tarnel::channel::native_ext {

namespace nb = nanobind;

// Adds MaterialParams: two constructors (all zero; the six material values with the
// polarisation at zero) and one read-write property per field, in field order.
void def_material_params(nb::module_ &m);

}  // namespace tarnel::channel::native_ext
