#pragma once
// Internals of the address queries shared by their translation units: Dr.Jit's type record of
// an array object and the "index" attribute of any object.

#include <cstdint>

#include <nanobind/nanobind.h>

namespace drjit {
struct ArraySupplement;
}

namespace tarnel::channel::native_ext {

// Dr.Jit's type record of a one-dimensional array object (of any backend, host-only ones too)
// that offers a storage accessor, or null; `array_base` is drjit.ArrayBase.
const drjit::ArraySupplement *array_type_record(nanobind::handle object,
                                                nanobind::handle array_base);

// The "index" attribute as a 32-bit variable index, if the object has a usable one; leaves no
// Python error pending.
bool index_attribute(nanobind::handle object, uint32_t &index);

}  // namespace tarnel::channel::native_ext
