#pragma once

#include <nanobind/nanobind.h>

namespace tarnel::channel::native_ext {

// drjit_data_ptr_inplace, the six drjit_data_ptr overloads and drjit_index_data_ptr, in that order.
void register_address_functions(nanobind::module_ &m);

}  // namespace tarnel::channel::native_ext
