// The Cartesian pair filter family: the filter, canonical order, duplicate removal and
// compaction, each on raw device addresses and on Dr.Jit arrays.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "core/argument_checks.h"
#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/launch.h"
#include "core/registration.h"
#include "pathstate/cartesian_filter.h"

namespace tarnel::channel::native_ext {
namespace {

namespace nb = nanobind;

using Pairs = std::pair<Int32, Int32>;

// A raw address argument as a pointer. An address that the call dereferences must not be 0;
// one it does not is passed as it is (an empty Dr.Jit array has address 0).
template <typename T>
T *checked_pointer(uint64_t address, const char *function, const char *argument,
                   bool dereferenced = true) {
  // A zero address is rejected only when the call will read or write through it. For example,
  // edge_history with history_size 0 may be 0, which is what an empty Dr.Jit array gives.
  require_argument(!dereferenced || address != 0, function,
                   std::string(argument) + " is 0, not a device address");
  // The 64-bit integer becomes a pointer by way of uintptr_t; the address is not checked beyond
  // the zero test above.
  return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

// The number of pairs in `first`, which the launchers count in 32 bits.
int pair_count(const Int32 &first, const char *function) {
  // The launchers take a 32-bit signed count, so any array longer than 2147483647 is refused here
  // rather than being truncated by the cast below.
  require_argument(first.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                   function, "first holds " + std::to_string(first.size()) +
                                 " pairs, more than 2147483647");
  return static_cast<int>(first.size());
}

// The first `count` elements of a result, copied into storage of their own.
Int32 leading(const Int32 &array, int count) {
  // This makes a device-to-device copy of the first count elements into a new variable, which the
  // returned array owns. Later writes to the full-size output therefore leave the result
  // unchanged.
  return Int32::steal(jit_var_mem_copy(kJitBackend, VarType::Int32, storage_pointer(array),
                                       static_cast<std::size_t>(count), /*from_host=*/0));
}

Pairs leading_pairs(const Int32 &first, const Int32 &second, int count) {
  // A count of 0 (or a negative count) gives two empty arrays without calling jit_var_mem_copy.
  if (count <= 0) return {};
  return {leading(first, count), leading(second, count)};
}

// The raw entry point forwards caller addresses to the filter after checking them. The caller owns
// the counter and must zero it first, because the filter only advances it.
void filter_raw(uint64_t state_edge_ptr, uint64_t edge_history_ptr, int history_size,
                uint64_t state_power_ptr, int n_states, int n_edges, float power_threshold,
                uint64_t out_states_ptr, uint64_t out_edges_ptr, uint64_t count_ptr) {
  constexpr const char *fn = "cartesian_filter_bruteforce_raw";
  // If the product is below 1, the call returns before any pointer is checked, so zero addresses
  // pass when either count is 0.
  if (product_thread_count(n_states, n_edges, fn, "n_states * n_edges") < 1) return;
  cartesian_filter_bruteforce(checked_pointer<const int>(state_edge_ptr, fn, "state_edge_ptr"),
                              checked_pointer<const int>(edge_history_ptr, fn, "edge_history_ptr",
                                                         /*dereferenced=*/history_size > 0),
                              history_size,
                              checked_pointer<const float>(state_power_ptr, fn, "state_power_ptr"),
                              n_states, n_edges, power_threshold,
                              checked_pointer<int>(out_states_ptr, fn, "out_states_ptr"),
                              checked_pointer<int>(out_edges_ptr, fn, "out_edges_ptr"),
                              checked_pointer<int>(count_ptr, fn, "count_ptr"));
}

// The count is copied from the device by a blocking read. It is valid only after the filter or
// compaction that wrote it has run.
int read_count(uint64_t count_ptr) {
  return read_compacted_count(checked_pointer<const int>(count_ptr, "read_compacted_count", "count_ptr"));
}

void sort_raw(uint64_t first_ptr, uint64_t second_ptr, int n_pairs, int key_base) {
  constexpr const char *fn = "sort_cartesian_pairs_raw";
  // With fewer than two pairs the call returns before checking the pointers, so null addresses are
  // accepted in that case.
  if (n_pairs <= 1) return;
  sort_cartesian_pairs(checked_pointer<int>(first_ptr, fn, "first_ptr"),
                       checked_pointer<int>(second_ptr, fn, "second_ptr"), n_pairs, key_base);
}

// The filter appends kept pairs through an atomic counter. The counter is then read back, the
// appended prefix is sorted into canonical (state, edge) order, and that prefix is copied out. The
// sort is required because the device shape appends in scheduling order.
Pairs filter_arrays(const Int32 &state_edge, const Int32 &edge_history, int history_size,
                    const Float &state_power, int n_states, int n_edges, float power_threshold) {
  const int n = product_thread_count(n_states, n_edges, "cartesian_filter_bruteforce_arrays",
                                     "n_states * n_edges");
  if (n < 1) return {};
  constexpr const char *fn = "cartesian_filter_bruteforce_arrays";
  // Every per-state input needs n_states elements, and edge_history needs history_size × n_states
  // elements (slot h of state s at h × n_states + s). When any length is short, the call throws
  // before launching.
  require_array_length(state_edge, required_elements(n_states), fn, "state_edge");
  require_array_length(edge_history, required_elements(history_size, n_states), fn, "edge_history");
  require_array_length(state_power, required_elements(n_states), fn, "state_power");
  // Only the pairs the filter writes are returned: the outputs need no fill.
  Int32 states = make_unfilled_output<Int32>(n), edges = make_unfilled_output<Int32>(n);
  // Unlike the pair outputs, the counter is created through make_output. The filter never resets
  // it and appends from whatever value it holds.
  Int32 counter = make_output<Int32>(1);
  // With no history slots the history array is never read. An empty Int32 is made resident in its
  // place, and a null pointer is passed.
  const bool reads_history = history_size > 0;
  make_resident(state_edge, reads_history ? edge_history : Int32(), state_power, states, edges,
                counter);
  int *states_ptr = storage_pointer(states), *edges_ptr = storage_pointer(edges);
  int *counter_ptr = storage_pointer(counter);
  cartesian_filter_bruteforce(storage_pointer(state_edge),
                              reads_history ? storage_pointer(edge_history) : nullptr,
                              history_size, storage_pointer(state_power), n_states, n_edges,
                              power_threshold, states_ptr, edges_ptr, counter_ptr);
  // This read blocks until the filter has finished. Only the first count entries of states and
  // edges hold pairs; the rest stay unfilled.
  const int count = read_compacted_count(counter_ptr);
  // n_edges is the bound on the second values. A count of 0 or 1 leaves the pairs as they are.
  sort_cartesian_pairs(states_ptr, edges_ptr, count, n_edges);
  // Copying the prefix drops the unfilled tail of the n-element outputs.
  return leading_pairs(states, edges, count);
}

// Pointer checks follow whether there are pairs. With n_pairs below 1, only count_ptr must be
// non-zero, because the launcher still writes 0 to it.
void unique_raw(uint64_t first_ptr, uint64_t second_ptr, int n_pairs, uint64_t out_first_ptr,
                uint64_t out_second_ptr, uint64_t count_ptr) {
  constexpr const char *fn = "unique_sorted_cartesian_pairs_raw";
  // The counter is always written; the pairs are touched only when there are some.
  const bool has_pairs = n_pairs >= 1;
  unique_sorted_cartesian_pairs(
      checked_pointer<const int>(first_ptr, fn, "first_ptr", has_pairs),
      checked_pointer<const int>(second_ptr, fn, "second_ptr", has_pairs), n_pairs,
      checked_pointer<int>(out_first_ptr, fn, "out_first_ptr", has_pairs),
      checked_pointer<int>(out_second_ptr, fn, "out_second_ptr", has_pairs),
      checked_pointer<int>(count_ptr, fn, "count_ptr"));
}

// This sorts copies of the pairs and keeps one of each run of equal pairs. For example,
// (1,2),(0,5),(1,2) becomes (0,5),(1,2).
Pairs deduplicate_arrays(const Int32 &first, const Int32 &second, int key_base) {
  const int n = pair_count(first, "deduplicate_cartesian_pairs_arrays");
  // An empty input returns two empty arrays before second's length is checked.
  if (n <= 0) return {};
  // The sort permutes `second` alongside `first`: it must hold as many pairs.
  require_array_length(second, first.size(), "deduplicate_cartesian_pairs_arrays", "second");
  make_resident(first, second);
  // Working copies with storage of their own, so the caller's arrays stay as they are.
  Int32 work_first = Int32::steal(jit_var_copy_opaque(first.index()));
  Int32 work_second = Int32::steal(jit_var_copy_opaque(second.index()));
  Int32 out_first = make_unfilled_output<Int32>(n), out_second = make_unfilled_output<Int32>(n);
  Int32 counter = make_output<Int32>(1);
  make_resident(work_first, work_second, out_first, out_second, counter);
  int *counter_ptr = storage_pointer(counter);
  // The sort runs in place on the working copies, and the unique pass reads them sorted. This
  // order is required because the unique pass drops only consecutive duplicates.
  sort_cartesian_pairs(storage_pointer(work_first), storage_pointer(work_second), n, key_base);
  unique_sorted_cartesian_pairs(storage_pointer(work_first), storage_pointer(work_second), n,
                                storage_pointer(out_first), storage_pointer(out_second),
                                counter_ptr);
  // The number kept is read back by a blocking copy, and the result is cut to that many pairs.
  return leading_pairs(out_first, out_second, read_compacted_count(counter_ptr));
}

void compact_raw(uint64_t first_ptr, uint64_t second_ptr, uint64_t mask_ptr, int n_pairs,
                 uint64_t out_first_ptr, uint64_t out_second_ptr, uint64_t count_ptr) {
  constexpr const char *fn = "compact_index_pairs_raw";
  // For no pairs the call returns without checking any pointer and leaves the caller's counter
  // untouched, as the launcher does.
  if (n_pairs <= 0) return;
  compact_index_pairs(checked_pointer<const int>(first_ptr, fn, "first_ptr"),
                      checked_pointer<const int>(second_ptr, fn, "second_ptr"),
                      checked_pointer<const int>(mask_ptr, fn, "mask_ptr"), n_pairs,
                      checked_pointer<int>(out_first_ptr, fn, "out_first_ptr"),
                      checked_pointer<int>(out_second_ptr, fn, "out_second_ptr"),
                      checked_pointer<int>(count_ptr, fn, "count_ptr"));
}

// This keeps the pairs whose mask entry is non-zero, in their input order. The count comes from
// the return value, so no device counter is allocated or read.
Pairs compact_arrays(const Int32 &first, const Int32 &second, const Int32 &pair_mask) {
  constexpr const char *fn = "compact_index_pairs_arrays";
  const int n = pair_count(first, fn);
  if (n <= 0) return {};
  require_array_length(second, first.size(), fn, "second");
  require_array_length(pair_mask, first.size(), fn, "pair_mask");
  Int32 out_first = make_unfilled_output<Int32>(n), out_second = make_unfilled_output<Int32>(n);
  make_resident(first, second, pair_mask, out_first, out_second);
  // A null counter means the launcher only returns the number kept and writes nothing to a
  // counter.
  const int count = compact_index_pairs(storage_pointer(first), storage_pointer(second),
                                        storage_pointer(pair_mask), n, storage_pointer(out_first),
                                        storage_pointer(out_second), nullptr);
  return leading_pairs(out_first, out_second, count);
}

}  // namespace

// This binds each raw-address and array variant under its Python name, together with the
// history-size limit that callers must respect.
void register_cartesian_filter_bindings(nb::module_ &m) {
  def_device_function(
      m, "cartesian_filter_bruteforce_raw", &filter_raw,
      "Fused Cartesian filter: distinct-edge + power threshold + atomic compaction.");
  def_device_function(m, "read_compacted_count", &read_count,
                      "Read compacted pair count from device to host.");
  def_device_function(m, "sort_cartesian_pairs_raw", &sort_raw,
                      "Restore canonical pair order after atomic Cartesian compaction.");
  def_device_function(m, "cartesian_filter_bruteforce_arrays", &filter_arrays,
                      "Fused Cartesian filter with zero-copy Dr.Jit array bindings.");
  def_device_function(m, "unique_sorted_cartesian_pairs_raw", &unique_raw,
                      "Remove duplicate sorted Cartesian pairs on the GPU.");
  def_device_function(m, "deduplicate_cartesian_pairs_arrays", &deduplicate_arrays,
                      "Sort and deduplicate Cartesian pairs with zero-copy Dr.Jit array bindings.");
  def_device_function(m, "compact_index_pairs_raw", &compact_raw,
                      "Compact explicit pair-index arrays with an active mask.");
  def_device_function(m, "compact_index_pairs_arrays", &compact_arrays,
                      "Compact explicit pair-index arrays with zero-copy Dr.Jit bindings.");
  // This exposes the limit, so that callers can check history_size against it. The filter throws
  // above this value.
  m.attr("CF_MAX_HISTORY_SLOTS") = CF_MAX_HISTORY_SLOTS;
}

}  // namespace tarnel::channel::native_ext
