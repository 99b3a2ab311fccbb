#pragma once
// How Dr.Jit arrays and device memory meet: storage queries, outputs that own their storage,
// residency groups that evaluate once, and the address of an untyped Python object.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

#include "core/array_backend.h"
#include "core/backend.h"

namespace tarnel::channel::native_ext {

namespace nb = nanobind;

// Storage query: evaluates the array if needed, makes the value refer to the evaluated
// variable and returns the device address of element 0 (Dr.Jit's answer for an empty array).
template <typename Array> inline uint64_t storage_address(const Array &array) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(array.data()));
}

template <typename Array> inline auto *storage_pointer(const Array &array) {
  return const_cast<typename Array::Value *>(array.data());
}

// An output of n elements filled with `value` whose storage is its own, so that kernels can
// write it in place (identical lazy literals may share one variable; this one is allocated).
template <typename Array>
inline Array make_output(std::size_t n, typename Array::Value value = typename Array::Value(0)) {
  if (n == 0) return Array();
  const uint32_t index =
      jit_var_literal(kJitBackend, drjit::type_v<typename Array::Value>, &value, n, /*eval=*/1);
  return Array::steal(index);
}

// An output that its launch writes completely, element by element: storage of its own, left
// unfilled, which saves a pass over memory that a zero fill would cost.
template <typename Array> inline Array make_unfilled_output(std::size_t n) {
  if (n == 0) return Array();
  const Array undefined =
      Array::steal(jit_var_undefined(kJitBackend, drjit::type_v<typename Array::Value>, n));
  int pending = 0;
  Array out = Array::steal(jit_var_schedule_force(undefined.index(), &pending));  // allocates
  if (pending) jit_eval();
  return out;
}

// Schedules the JIT part of an array; true when something was scheduled.
template <typename Array> inline bool schedule_array(const Array &array) {
  const uint32_t index = array.index();
  return index != 0 && jit_var_schedule(index) != 0;
}

// Makes a group of arrays resident: schedules each, then evaluates once if anything was pending.
template <typename... Arrays> inline void make_resident(const Arrays &...arrays) {
  const bool pending = (false | ... | schedule_array(arrays));
  if (pending) jit_eval();
}

// The same for a list of arrays of one type.
template <typename Array> inline void make_resident_all(const std::vector<Array> &arrays) {
  bool pending = false;
  for (const Array &array : arrays) pending |= schedule_array(array);
  if (pending) jit_eval();
}

// What an address query found: the storage address and, where Dr.Jit knows them, the variable
// behind it with its element type and length.
struct ArrayStorage {
  uint64_t address = 0;
  uint32_t variable = 0;
  VarType type = VarType::Void;
  std::size_t size = 0;
};

// What keeps the storage that address queries handed out alive: a reference on each JIT
// variable.
struct HeldStorage {
  std::vector<uint32_t> variables;
};

// Address queries of untyped objects made within one call. Every storage handed out stays
// alive until the call ends, even when Python code run later in the call drops the object
// (a list item removed by an item's __index__, say); then the references are released, so
// repeated calls do not grow memory.
class ObjectAddressQueries {
 public:
  ObjectAddressQueries();
  ObjectAddressQueries(const ObjectAddressQueries &) = delete;
  ObjectAddressQueries &operator=(const ObjectAddressQueries &) = delete;
  ~ObjectAddressQueries();

  // drjit_object_data_ptr of `object`; throws std::runtime_error as that routine does, and
  // for an array of another backend than the build's, with `who` naming the argument (null:
  // the reason alone, for a caller that frames the message itself).
  ArrayStorage storage(nb::handle object, const ArgumentName *who = nullptr);

  // The storage of an output object that a kernel adds into, under Dr.Jit's rule for in-place
  // writes: storage that nothing else refers to (no other array, pending expression, AD graph
  // or custom operation) and that is none of `inputs` (the variables the call reads) is
  // written in place; other storage is copied first, and the object is re-pointed to the
  // copy through Dr.Jit's type record, as a scatter does. A derivative-tracking object gets a
  // new AD variable whose derivative is the old one's, as after dr.scatter_add of a value
  // without derivatives. An object that is not a Dr.Jit array cannot be re-pointed: when its
  // storage is shared it is refused (std::invalid_argument naming `who`).
  ArrayStorage output_storage(nb::handle object, const ArgumentName &who,
                              const std::vector<uint32_t> &inputs);

  // Schedules `object` for evaluation if it is a Dr.Jit array of the build's backend (anything
  // else is left to the query to report); true when something was scheduled. Lets a list be
  // evaluated at once.
  bool schedule(nb::handle object) const;

 private:
  // References on `variable` that these queries hold.
  uint32_t references_held(uint32_t variable) const;

  nb::object array_base_;  // drjit.ArrayBase, to recognise Dr.Jit array objects
  HeldStorage held_;
};

// The device address of any Dr.Jit array object of the build's backend: through its "index"
// attribute, else through Dr.Jit's type record. Errors are std::runtime_error "Expected a valid
// Dr.Jit array handle" (None), "Expected a Dr.Jit array handle", and the backend message
// naming `who`. The reference that the index query returns is kept, so that the address
// outlives the call (the Python address functions).
uint64_t drjit_object_data_ptr(nb::handle object, const ArgumentName *who = nullptr);

}  // namespace tarnel::channel::native_ext
