// Outputs that the caller passes in for a kernel to add into, under Dr.Jit's rule for in-place
// writes: Dr.Jit arrays are values, so storage that anything else refers to is copied before
// it is written, and the written object refers to the copy, as after dr.scatter_add.

#include <algorithm>
#include <stdexcept>

#include <drjit/python.h>

#include "core/array_record.h"
#include "core/interop.h"

namespace tarnel::channel::native_ext {

ArrayStorage ObjectAddressQueries::output_storage(nb::handle object, const ArgumentName &who,
                                                  const std::vector<uint32_t> &inputs) {
  const ArrayStorage storage = this->storage(object, &who);
  if (storage.variable == 0) return storage;  // an empty array: nothing is written

  // Every reference besides the object's own and the queries' is another holder: an array, a
  // pending expression, an AD graph, a custom operation's copy.
  const bool shared = jit_var_ref(storage.variable) - references_held(storage.variable) > 1 ||
                      std::find(inputs.begin(), inputs.end(), storage.variable) != inputs.end();
  const drjit::ArraySupplement *record = array_type_record(object, array_base_);
  if (!record) {
    // Only an "index" attribute: the object's own variable can only be written in place.
    uint32_t index = 0;
    const bool own = index_attribute(object, index) && index == storage.variable;
    if (shared || !own)
      throw std::invalid_argument(
          argument_text(who) +
          " cannot be written in place: its storage is shared (with another array, a pending "
          "expression, an AD graph or an input of the call) or it is a literal, and an object "
          "that is not a Dr.Jit array cannot be given storage of its own");
    return storage;
  }

  auto *array = nb::inst_ptr<drjit::ArrayBase>(object);
  const uint64_t index = record->index(array);
  const bool tracked = record->is_diff && (index >> 32) != 0;
  if (!shared && !tracked) return storage;  // the common case: in place, at no cost

  // A copy of the current values for shared storage; for a derivative-tracking object a new AD
  // variable whose derivative passes to the old one, on the copy or on the same storage.
  if (record->is_diff) {
    const uint64_t replacement = shared ? ad_var_copy_opaque(index) : ad_var_copy(index);
    record->reset_index(replacement, array);  // the object takes a reference of its own
    ad_var_dec_ref(replacement);
  } else {
    const uint32_t replacement = jit_var_copy_opaque(static_cast<uint32_t>(index));
    record->reset_index(replacement, array);
    jit_var_dec_ref(replacement);
  }
  return this->storage(object, &who);
}

}  // namespace tarnel::channel::native_ext
