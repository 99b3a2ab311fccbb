#pragma once
// A Python list of Dr.Jit arrays to the storage of each item, in list order.

#include <vector>

#include <nanobind/nanobind.h>

#include "core/interop.h"

namespace tarnel::channel::native_ext {

// Makes every item resident (one evaluation for the whole list) and queries its storage. A bad
// item fails with std::runtime_error "<context>: item <i> expected a Dr.Jit array handle, got
// <type of the item> (<reason>)". The references the queries take live as long as `queries`.
std::vector<ArrayStorage> collect_array_pointers(nanobind::handle list, const char *context,
                                                 ObjectAddressQueries &queries);

// The addresses alone.
std::vector<uint64_t> addresses_of(const std::vector<ArrayStorage> &storage);

}  // namespace tarnel::channel::native_ext
