#include "core/interop.h"

#include <algorithm>
#include <stdexcept>

#include <drjit/python.h>

#include "core/array_record.h"

namespace tarnel::channel::native_ext {

const drjit::ArraySupplement *array_type_record(nb::handle object, nb::handle array_base) {
  nb::handle type = object.type();
  if (!nb::type_check(type)) return nullptr;
  if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type.ptr()),
                        reinterpret_cast<PyTypeObject *>(array_base.ptr())))
    return nullptr;
  const auto &record = nb::type_supplement<drjit::ArraySupplement>(type);
  if (!record.is_valid || record.is_tensor) return nullptr;
  if (record.data == nullptr || reinterpret_cast<void *>(record.data) == DRJIT_OP_NOT_IMPLEMENTED)
    return nullptr;
  return &record;
}

bool index_attribute(nb::handle object, uint32_t &index) {
  PyObject *attribute = PyObject_GetAttrString(object.ptr(), "index");
  if (!attribute) {
    PyErr_Clear();
    return false;
  }
  nb::object value = nb::steal(attribute);
  if (value.is_none()) return false;
  if (!nb::try_cast(value, index, /*convert=*/true)) {
    PyErr_Clear();
    return false;
  }
  return true;
}

namespace {

// Dr.Jit's base class of array types, looked up once per call rather than once per object.
nb::object dr_jit_array_base() { return nb::module_::import_("drjit").attr("ArrayBase"); }

ArrayStorage storage_of(void *ptr, uint32_t index) {
  ArrayStorage storage;
  storage.address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  storage.variable = index;
  if (index != 0) {
    storage.type = jit_var_type(index);
    storage.size = jit_var_size(index);
  }
  return storage;
}

// The storage query on the array that a Dr.Jit array object of the build's backend holds,
// leaving the object referring to the evaluated variable: what its type record's storage
// accessor does, but with Dr.Jit's exceptions raised here rather than through the accessor's
// non-throwing function type. With `held`, the storage stays alive until `held` is released,
// whatever becomes of the object.
ArrayStorage query_held_array(const drjit::ArraySupplement &record, nb::handle object,
                              HeldStorage *held) {
  auto *array = nb::inst_ptr<drjit::ArrayBase>(object);
  const uint64_t index = record.index(array);
  void *ptr = nullptr;
  if (record.is_diff) {
    const uint64_t evaluated = ad_var_data(index, &ptr);
    record.reset_index(evaluated, array);  // the object takes a reference of its own
    const uint32_t variable = static_cast<uint32_t>(evaluated);
    if (held && variable != 0) {
      jit_var_inc_ref(variable);  // the primal's storage is what the caller reads
      held->variables.push_back(variable);
    }
    ad_var_dec_ref(evaluated);
    return storage_of(ptr, variable);
  }
  const uint32_t evaluated = jit_var_data(static_cast<uint32_t>(index), &ptr);
  record.reset_index(evaluated, array);
  if (held && evaluated != 0)
    held->variables.push_back(evaluated);
  else
    jit_var_dec_ref(evaluated);
  return storage_of(ptr, evaluated);
}

// drjit_object_data_ptr. With `held`, every storage handed out stays alive until `held` is
// released (the queries of one call); without it, the reference that the index query returns
// is kept for good (the Python address functions). An array of another backend is refused
// before anything is evaluated.
ArrayStorage object_data_ptr(nb::handle object, nb::handle array_base, HeldStorage *held,
                             const ArgumentName *who) {
  if (!object.is_valid() || object.is_none())
    throw std::runtime_error("Expected a valid Dr.Jit array handle");

  const drjit::ArraySupplement *record = array_type_record(object, array_base);
  if (record) require_build_backend(static_cast<JitBackend>(record->backend), who);
  uint32_t index = 0;
  if (index_attribute(object, index)) {
    if (!record && index != 0) require_build_backend(variable_backend(index), who);
    // A literal or undefined variable would be materialised as a new variable that the
    // object does not hold; the query through the type record below updates the object.
    const bool materialises =
        record && index != 0 &&
        (jit_var_state(index) == VarState::Literal || jit_var_state(index) == VarState::Undefined);
    if (!materialises) {
      void *ptr = nullptr;
      uint32_t queried = 0;
      try {
        queried = jit_var_data(index, &ptr);
      } catch (...) {
        PyErr_Clear();
        ptr = nullptr;
      }
      if (queried != 0 && held) held->variables.push_back(queried);
      if (ptr) return storage_of(ptr, queried);
    }
  }

  if (record) return query_held_array(*record, object, held);
  throw std::runtime_error("Expected a Dr.Jit array handle");
}

}  // namespace

ObjectAddressQueries::ObjectAddressQueries() : array_base_(dr_jit_array_base()) {}

ObjectAddressQueries::~ObjectAddressQueries() {
  for (uint32_t index : held_.variables) jit_var_dec_ref(index);
}

ArrayStorage ObjectAddressQueries::storage(nb::handle object, const ArgumentName *who) {
  return object_data_ptr(object, array_base_, &held_, who);
}

uint32_t ObjectAddressQueries::references_held(uint32_t variable) const {
  return static_cast<uint32_t>(
      std::count(held_.variables.begin(), held_.variables.end(), variable));
}

bool ObjectAddressQueries::schedule(nb::handle object) const {
  if (!object.is_valid() || object.is_none()) return false;
  const drjit::ArraySupplement *record = array_type_record(object, array_base_);
  if (!record || static_cast<JitBackend>(record->backend) != kJitBackend) return false;
  uint32_t index = 0;
  return index_attribute(object, index) && index != 0 && jit_var_schedule(index) != 0;
}

uint64_t drjit_object_data_ptr(nb::handle object, const ArgumentName *who) {
  return object_data_ptr(object, dr_jit_array_base(), nullptr, who).address;
}

}  // namespace tarnel::channel::native_ext
