// The packed path-state family: gather, concatenation, pack and unpack of the row buffer, the
// seven-field gather, the path slots, and the module constants.

#include <limits>
#include <string>

#include "core/argument_checks.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/registration.h"
#include "pathstate/collect_array_pointers.h"
#include "pathstate/packed_state.h"
#include "pathstate/path_slot_bindings.h"

namespace tarnel::channel::native_ext {
namespace {

// The product is taken in 64 bits before the cast, so a large buffer does not overflow int: 100000
// rows of stride 100 gives 10000000 words. Callers reject a negative count and, when rows are
// present, a stride below one, so the cast never sees a negative product.
std::size_t buffer_length(int rows, int stride) {
  return static_cast<std::size_t>(static_cast<int64_t>(rows) * stride);
}

// The buffer of a launch over `rows` rows. The kernel writes every word of it, so it is left
// unfilled; without a launch (fewer than one row) it is zero.
FloatAD packed_output(int rows, int stride) {
  // With no rows the launcher returns at once and writes nothing, so only then is a zero-filled
  // buffer needed. An empty count gives an empty array either way.
  const std::size_t length = buffer_length(rows, stride);
  return rows >= 1 ? make_unfilled_output<FloatAD>(length) : make_output<FloatAD>(length);
}

// With minimum 74, count name "n_states" and stride 10, this gives "stride must be at least 74
// when n_states > 0 (got 10)".
std::string stride_message(int minimum, const char *count_name, int stride) {
  return "stride must be at least " + std::to_string(minimum) + " when " + count_name +
         " > 0 (got " + std::to_string(stride) + ")";
}

// Rows a source buffer holds, for the gathers' bounds test.
int64_t rows_of(const FloatAD &src, int stride) {
  // Integer division drops a trailing partial row: 150 words at stride 74 give 2 rows. A stride of
  // zero or less gives 0 rows, which the caller only allows when there is nothing to gather.
  return stride > 0 ? static_cast<int64_t>(src.size()) / stride : 0;
}

// Output row i is the source row named by indices[i]. A row whose index falls outside the source's
// rows stays zero.
FloatAD gather_packed_states_raw(const FloatAD &src, const Int32 &indices, int n_out, int stride) {
  const char *function = "gather_packed_states_raw";
  require_non_negative(n_out, function, "n_out");
  require_argument(n_out < 1 || stride >= 1, function, stride_message(1, "n_out", stride));
  require_array_length(indices, required_elements(n_out), function, "indices");
  FloatAD out = packed_output(n_out, stride);
  // The source, the indices and the output are made resident together before any of their storage
  // addresses is read for the launch.
  make_resident(src, indices, out);
  launch_gather_packed_states(storage_pointer(src), rows_of(src, stride), storage_pointer(indices),
                              storage_pointer(out), n_out, stride);
  return out;
}

// Source s contributes sizes[s] rows, and the sources are placed one after another in list order.
FloatAD concat_packed_states_raw(nb::list src_arrays, nb::list sizes, int stride) {
  const char *function = "concat_packed_states_raw";
  if (nb::len(src_arrays) != nb::len(sizes))
    throw std::runtime_error("concat_packed_states_raw: src_arrays/sizes length mismatch");
  ObjectAddressQueries queries;
  const std::vector<ArrayStorage> sources =
      collect_array_pointers(src_arrays, "concat_packed_states_raw(src_arrays)", queries);

  std::vector<int32_t> rows;
  rows.reserve(sources.size());
  int64_t total = 0;
  // Each size is converted with Python's conversion rules. A failed conversion clears the pending
  // Python error and raises a plain "bad cast".
  for (std::size_t s = 0; s < nb::len(sizes); ++s) {
    int32_t value = 0;
    if (!nb::try_cast(sizes[s], value, /*convert=*/true)) {
      PyErr_Clear();
      throw std::runtime_error("bad cast");
    }
    require_non_negative(value, function, list_item("sizes", s));
    rows.push_back(value);
    // The sum is kept in 64 bits, so int32 entries cannot overflow it before the limit test below.
    total += value;
  }
  // Converting an entry runs Python code, which may have changed either list meanwhile.
  if (rows.size() != sources.size())
    throw std::runtime_error("concat_packed_states_raw: src_arrays/sizes length mismatch");
  // The launcher takes int32 row counts, so the total must fit: 2000000000 + 2000000000 rows is
  // rejected here.
  require_argument(total <= std::numeric_limits<int32_t>::max(), function,
                   "sizes add up to " + std::to_string(total) + " rows, more than 2147483647");
  // The stride is only checked when there is at least one row to copy.
  require_argument(total < 1 || stride >= 1, function, stride_message(1, "the total row count", stride));
  // Each source is checked for rows[s] × stride elements that are 4 bytes wide. For example, 3
  // rows at stride 80 need 240 elements.
  for (std::size_t s = 0; s < sources.size(); ++s)
    require_elements(sources[s].type, sources[s].size, required_elements(rows[s], stride), 4,
                     function, list_item("src_arrays", s));

  // The cast is exact because the total was bounded to int32 above.
  FloatAD out = packed_output(static_cast<int>(total), stride);
  // The addresses come out in list order, so they line up with rows.
  launch_concat_packed_states(addresses_of(sources), rows, storage_pointer(out), stride);
  return out;
}

// Element kinds that a core word accepts: 4-byte elements, or at the two flag words booleans
// or 32-bit floats (non-zero is true).
void check_core_array(const ArrayStorage &item, int word, int n_states) {
  // A Void type means the item had no JIT array behind it, and the message says so instead of
  // naming a type.
  const char *function = "pack_state_arrays_raw";
  const std::string name = list_item("core_arrays", word);
  if (word == kPackedFlagWordA || word == kPackedFlagWordB)
    require_argument(item.type == VarType::Bool || item.type == VarType::Float32, function,
                     name + " must hold booleans or 32-bit floats, got " +
                         (item.type == VarType::Void ? "no JIT array" : jit_type_name(item.type)));
  else
    require_element_width(item.type, 4, function, name);
  require_length(item.size, required_elements(n_states), function, name);
}

// Item w of core_arrays becomes core word w of every row. The list must hold exactly 74 items.
FloatAD pack_state_arrays_raw(nb::list core_arrays, int n_states, int stride) {
  require_non_negative(n_states, "pack_state_arrays_raw", "n_states");
  ObjectAddressQueries queries;
  const std::vector<ArrayStorage> items =
      collect_array_pointers(core_arrays, "pack_state_arrays_raw(core_arrays)", queries);
  if (items.size() != PACKED_CORE_FLOATS)
    throw std::runtime_error("pack_state_arrays_raw: core_arrays length mismatch");

  PackedStateCoreIn core{};
  unsigned flag_words_as_float = 0;
  // Stride and item checks run only when there are states, so a zero-state call accepts any stride
  // and any item types.
  if (n_states > 0) {
    require_argument(stride >= PACKED_CORE_FLOATS, "pack_state_arrays_raw",
                     stride_message(PACKED_CORE_FLOATS, "n_states", stride));
    for (int w = 0; w < PACKED_CORE_FLOATS; ++w) check_core_array(items[w], w, n_states);
  }
  for (int w = 0; w < PACKED_CORE_FLOATS; ++w)
    core.words[w] = reinterpret_cast<const void *>(static_cast<uintptr_t>(items[w].address));
  // A set bit makes the kernel read that flag word as float, where non-zero means true. A clear
  // bit makes it read the word as a one-byte boolean.
  if (items[kPackedFlagWordA].type == VarType::Float32) flag_words_as_float |= kFlagWordAIsFloat;
  if (items[kPackedFlagWordB].type == VarType::Float32) flag_words_as_float |= kFlagWordBIsFloat;

  FloatAD out = packed_output(n_states, stride);
  launch_pack_state_arrays(core, storage_pointer(out), n_states, stride, flag_words_as_float);
  return out;
}

// Element type of each unpacked word.
enum class WordKind { UInt32, Int32, Float };
// Of the 74 words, 0 and 70 to 73 unpack as unsigned, 14 and 15 as signed, and the other 67 as
// float. The two flag words are among the floats.
WordKind word_kind(int w) {
  if (w == 0 || (w >= 70 && w <= 73)) return WordKind::UInt32;
  if (w == 14 || w == 15) return WordKind::Int32;
  return WordKind::Float;
}

// The array's storage address is read before the array is handed to the Python list, and that
// address is the one the launch writes through.
template <typename Array> void *append_output(nb::list &list, int n_states) {
  Array array = make_unfilled_output<Array>(static_cast<std::size_t>(n_states));
  void *ptr = storage_pointer(array);
  list.append(nb::cast(std::move(array)));
  return ptr;
}

// The result holds 74 arrays of n_states elements each, in word order. Their types follow
// word_kind.
nb::list unpack_state_arrays_raw(const FloatAD &src, int n_states, int stride) {
  const char *function = "unpack_state_arrays_raw";
  require_non_negative(n_states, function, "n_states");
  require_argument(n_states < 1 || stride >= PACKED_CORE_FLOATS, function,
                   stride_message(PACKED_CORE_FLOATS, "n_states", stride));
  // src must cover n_states rows of `stride` words.
  require_array_length(src, required_elements(n_states, stride), function, "src");
  nb::list arrays;
  PackedStateCoreOut core{};
  for (int w = 0; w < PACKED_CORE_FLOATS; ++w) {
    switch (word_kind(w)) {
      case WordKind::UInt32: core.words[w] = append_output<UInt32AD>(arrays, n_states); break;
      case WordKind::Int32: core.words[w] = append_output<Int32AD>(arrays, n_states); break;
      case WordKind::Float: core.words[w] = append_output<FloatAD>(arrays, n_states); break;
    }
  }
  launch_unpack_state_arrays(storage_pointer(src), core, n_states, stride);
  return arrays;
}

// For each index this returns core words 1, 2 and 3 as float and words 70 to 73 as unsigned, in
// that order. The stride must reach word 73, so at least 74 is required.
nb::tuple gather_inserted_reflection_state_fields_raw(const FloatAD &src, const Int32 &indices,
                                                      int n_out, int stride) {
  const char *function = "gather_inserted_reflection_state_fields_raw";
  require_non_negative(n_out, function, "n_out");
  require_argument(n_out < 1 || stride >= PACKED_CORE_FLOATS, function,
                   stride_message(PACKED_CORE_FLOATS, "n_out", stride));
  require_array_length(indices, required_elements(n_out), function, "indices");
  const std::size_t n = static_cast<std::size_t>(n_out);
  FloatAD word1 = make_unfilled_output<FloatAD>(n), word2 = make_unfilled_output<FloatAD>(n),
          word3 = make_unfilled_output<FloatAD>(n);
  UInt32AD word70 = make_unfilled_output<UInt32AD>(n), word71 = make_unfilled_output<UInt32AD>(n),
           word72 = make_unfilled_output<UInt32AD>(n), word73 = make_unfilled_output<UInt32AD>(n);
  make_resident(src, indices);
  launch_gather_inserted_reflection_state_fields(
      storage_pointer(src), rows_of(src, stride), storage_pointer(indices), storage_pointer(word1),
      storage_pointer(word2), storage_pointer(word3), storage_pointer(word70),
      storage_pointer(word71), storage_pointer(word72), storage_pointer(word73), n_out, stride);
  return nb::make_tuple(word1, word2, word3, word70, word71, word72, word73);
}

}  // namespace

// The docstrings describe the registered device functions. The path-slot function is registered
// here too, and the three size limits are exposed so Python code uses the same values.
void register_packed_state_bindings(nb::module_ &m) {
  def_device_function(
      m, "gather_packed_states_raw", &gather_packed_states_raw, nb::arg("src"), nb::arg("indices"),
      nb::arg("n_out"), nb::arg("stride"),
      "Gather packed states by index. Single bulk memcpy replaces 52x dr.gather().");
  def_device_function(m, "concat_packed_states_raw", &concat_packed_states_raw,
                      nb::arg("src_arrays"), nb::arg("sizes"), nb::arg("stride"),
                      "Concatenate packed state buffers with one CUDA kernel launch.");
  def_device_function(m, "pack_state_arrays_raw", &pack_state_arrays_raw, nb::arg("core_arrays"),
                      nb::arg("n_states"), nb::arg("stride"),
                      "Pack SoA diffraction state arrays into one contiguous packed-state buffer.");
  def_device_function(m, "unpack_state_arrays_raw", &unpack_state_arrays_raw, nb::arg("src"),
                      nb::arg("n_states"), nb::arg("stride"),
                      "Unpack a packed-state buffer back into SoA diffraction state arrays.");
  def_device_function(
      m, "gather_inserted_reflection_state_fields_raw",
      &gather_inserted_reflection_state_fields_raw, nb::arg("src"), nb::arg("indices"),
      nb::arg("n_out"), nb::arg("stride"),
      "Gather only the inserted-reflection builder fields from a packed-state buffer.");
  def_build_diffraction_path_slots(m);
  m.attr("PACKED_CORE_FLOATS") = PACKED_CORE_FLOATS;
  m.attr("PACKED_MAX_HISTORY_SLOTS") = PACKED_MAX_HISTORY_SLOTS;
  m.attr("DIFFRACTION_PATH_SLOT_MAX_DEPTH") = DIFFRACTION_PATH_SLOT_MAX_DEPTH;
}

}  // namespace tarnel::channel::native_ext
