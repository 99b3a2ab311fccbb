#include "core/interop.h"

#include <stdexcept>

#include <drjit/python.h>

namespace tarnel::channel::native_ext {
namespace {

// Dr.Jit's base class of array types, looked up once per call rather than once per object.
nb::object dr_jit_array_base() { return nb::module_::import_("drjit").attr("ArrayBase"); }

// Dr.Jit's type record of a one-dimensional array type that offers a storage accessor, or null.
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

// The "index" attribute as a 32-bit variable index, if the object has a usable one.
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

ArrayStorage storage_of(void *ptr, uint32_t index) {
  ArrayStorage storage;
  storage.address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  if (index != 0) {
    storage.type = jit_var_type(index);
    storage.size = jit_var_size(index);
  }
  return storage;
}

// The storage query on the array that a Dr.Jit array object holds, leaving the object referring
// to the evaluated variable: what its type record's storage accessor does, but with Dr.Jit's
// exceptions raised here rather than through the accessor's non-throwing function type. With
// `held`, the storage stays alive until `held` is released, whatever becomes of the object.
ArrayStorage query_held_array(const drjit::ArraySupplement &record, nb::handle object,
                              HeldStorage *held) {
  auto *array = nb::inst_ptr<drjit::ArrayBase>(object);
  if (record.backend == static_cast<uint32_t>(JitBackend::None) || !record.index ||
      !record.reset_index) {
    if (held) held->objects.push_back(nb::borrow(object));  // host values live in the object
    return storage_of(record.data(array), 0);
  }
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
// is kept for good (the Python address functions).
ArrayStorage object_data_ptr(nb::handle object, nb::handle array_base, HeldStorage *held) {
  if (!object.is_valid() || object.is_none())
    throw std::runtime_error("Expected a valid Dr.Jit array handle");

  const drjit::ArraySupplement *record = array_type_record(object, array_base);
  uint32_t index = 0;
  if (index_attribute(object, index)) {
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

ArrayStorage ObjectAddressQueries::storage(nb::handle object) {
  return object_data_ptr(object, array_base_, &held_);
}

bool ObjectAddressQueries::schedule(nb::handle object) const {
  if (!object.is_valid() || object.is_none() || !array_type_record(object, array_base_))
    return false;
  uint32_t index = 0;
  return index_attribute(object, index) && index != 0 && jit_var_schedule(index) != 0;
}

uint64_t drjit_object_data_ptr(nb::handle object) {
  return object_data_ptr(object, dr_jit_array_base(), nullptr).address;
}

}  // namespace tarnel::channel::native_ext
