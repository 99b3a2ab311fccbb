#pragma once

#include <nanobind/nanobind.h>

namespace tarnel::channel::native_ext {

// build_diffraction_path_slots_raw, registered with the packed-state family.
void def_build_diffraction_path_slots(nanobind::module_ &m);

}  // namespace tarnel::channel::native_ext
