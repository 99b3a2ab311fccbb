/*
 * Registers Python functions that return the storage address of a Dr.Jit array or variable as an
 * integer. Each is registered through def_device_function, so a frozen-function recording under
 * way is refused before the body runs. drjit_data_ptr_inplace takes any object, drjit_data_ptr has
 * one overload per array kind, and drjit_index_data_ptr takes a raw variable index.
 */
#include "core/address_bindings.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "core/array_backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"

namespace tarnel::channel::native_ext {
namespace {

uint64_t data_ptr_inplace(nb::handle object) {
  const ArgumentName who{"drjit_data_ptr_inplace", "arg"};
  try {
    return drjit_object_data_ptr(object, &who);
  } catch (const std::exception &e) {
    // Drops any Python error the lookup left pending, so the raised TypeError carries only the
    // exception's text.
    PyErr_Clear();
    throw nb::type_error(e.what());
  }
}

uint64_t index_data_ptr(uint32_t index) {
  // Index 0 names no variable; Dr.Jit would answer with address 0 as if it had storage.
  if (index == 0)
    throw std::runtime_error("drjit_index_data_ptr(): index 0 refers to no Dr.Jit variable");
  // The backend is checked before jit_var_data, so a variable of another backend is never
  // evaluated or read.
  const JitBackend backend = variable_backend(index);
  if (backend != kJitBackend)
    throw nb::type_error(
        wrong_backend_message(backend, "drjit_index_data_ptr: the variable of index " +
                                          std::to_string(index))
            .c_str());
  void *ptr = nullptr;
  jit_var_data(index, &ptr);  // the returned reference keeps the storage alive
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
}

// Each instantiation adds one typed overload under the same Python name.
template <typename Array> void def_data_ptr(nb::module_ &m) {
  def_device_function(m, "drjit_data_ptr", [](Array array) { return storage_address(array); });
}

}  // namespace

void register_address_functions(nb::module_ &m) {
  // None must reach the body, which reports it.
  def_device_function(m, "drjit_data_ptr_inplace", &data_ptr_inplace, nb::arg().none(),
                      nb::sig("def drjit_data_ptr_inplace(arg: object, /) -> int"));
  def_data_ptr<Float>(m);
  def_data_ptr<FloatAD>(m);
  def_data_ptr<Int32>(m);
  def_data_ptr<Int32AD>(m);
  def_data_ptr<UInt32>(m);
  def_data_ptr<UInt32AD>(m);
  def_device_function(m, "drjit_index_data_ptr", &index_data_ptr);
}

}  // namespace tarnel::channel::native_ext
