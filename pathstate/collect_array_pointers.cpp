#include "pathstate/collect_array_pointers.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace tarnel::channel::native_ext {
namespace {

// str() of the item's type, or "<unknown>" when even that fails (leaving no error pending).
std::string type_text(nb::handle item) {
  PyObject *text = PyObject_Str(reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())));
  if (!text) {
    PyErr_Clear();
    return "<unknown>";
  }
  nb::object owned = nb::steal(text);
  const char *utf8 = PyUnicode_AsUTF8(text);
  if (!utf8) {
    PyErr_Clear();
    return "<unknown>";
  }
  return utf8;
}

}  // namespace

std::vector<ArrayStorage> collect_array_pointers(nb::handle list, const char *context,
                                                 ObjectAddressQueries &queries) {
  nb::object held = nb::borrow(list);
  std::vector<ArrayStorage> storage;
  storage.reserve(static_cast<std::size_t>(PyList_GET_SIZE(held.ptr())));

  // One evaluation for everything pending in the list, instead of one per item. An item that
  // cannot be scheduled is left to its query below, which reports it with the item's place.
  bool pending = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
    try {
      pending |= queries.schedule(PyList_GET_ITEM(held.ptr(), i));
    } catch (const std::exception &) {
      PyErr_Clear();
    }
  }
  if (pending) jit_eval();

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(held.ptr(), i));
    try {
      storage.push_back(queries.storage(item));
    } catch (const std::exception &e) {
      throw std::runtime_error(std::string(context) + ": item " + std::to_string(i) +
                               " expected a Dr.Jit array handle, got " + type_text(item) + " (" +
                               e.what() + ")");
    }
  }
  return storage;
}

std::vector<uint64_t> addresses_of(const std::vector<ArrayStorage> &storage) {
  std::vector<uint64_t> addresses;
  addresses.reserve(storage.size());
  for (const ArrayStorage &s : storage) addresses.push_back(s.address);
  return addresses;
}

}  // namespace tarnel::channel::native_ext
