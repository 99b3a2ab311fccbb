/*
 * Validates an edge-diffraction input record before anything is launched. The index arrays must
 * cover the item count, each state slot the kernels read must match the state count, kinds needs
 * one entry per state, and receivers y and z must match x. Each failure is reported through
 * require_argument with the function name and a message. When no item would be evaluated, the
 * checks stop early.
 */
#include "diffraction/utd_input_checks.h"

#include <string>

#include "core/argument_checks.h"
#include "core/launch.h"

namespace tarnel::channel::native_ext {
namespace {

std::string item_length_message(const char *argument, int item, std::size_t length,
                                std::size_t expected) {
  // The message sets the offending item's length against the length of item 0 of the same list.
  return list_item(argument, item) + " holds " + std::to_string(length) + " elements, not the " +
         std::to_string(expected) + " of " + list_item(argument, 0);
}

// Every slot the kernels read holds the state count (the length of slot 0); the finite-edge
// interval slots may instead be empty (an absent interval).
void check_state_lengths(const UTDStateArrays &states, const char *function) {
  const std::size_t n_states = states.count();
  states.for_each_slot([&](int slot, const FloatAD &array) {
    // Slots no kernel reads are skipped whatever their length.
    if (!utd_slot_is_read(slot) || array.size() == n_states) return;
    const bool interval = slot == utd_slot::interval_start || slot == utd_slot::interval_end;
    // With 10 states, an empty interval_start passes and a 5-element one fails; any other read
    // slot must hold exactly 10.
    require_argument(interval && array.size() == 0, function,
                     item_length_message("states", slot, array.size(), n_states));
  });
}

void check_receiver_lengths(const UTDReceiverArrays &receivers, const char *function) {
  // The length of x fixes the receiver count, so only y and z are compared against it.
  const std::size_t n_receivers = receivers.x.size();
  require_argument(receivers.y.size() == n_receivers, function,
                   item_length_message("receivers", 1, receivers.y.size(), n_receivers));
  require_argument(receivers.z.size() == n_receivers, function,
                   item_length_message("receivers", 2, receivers.z.size(), n_receivers));
}

// What every evaluated item reads beyond its own indices: the states, their kinds, the receivers.
void check_states_and_receivers(const UTDStateArrays &states, const Int32 &kinds,
                                const UTDReceiverArrays &receivers, const char *function) {
  check_state_lengths(states, function);
  require_array_length(kinds, states.count(), function, "kinds");
  check_receiver_lengths(receivers, function);
}

}  // namespace

void check_tiled_input(const UTDTiledOpInput &input, const char *function) {
  require_non_negative(input.n_rows, function, "n_rows");
  require_non_negative(input.n_columns, function, "n_columns");
  const int cells = product_thread_count(input.n_rows, input.n_columns, function, "n_rows * n_columns");
  // With n_rows or n_columns at 0, the index, kind, state and receiver arrays are not checked at
  // all.
  if (cells < 1) return;  // nothing is read
  require_array_length(input.state_rows, required_elements(input.n_rows), function, "state_rows");
  require_array_length(input.receiver_columns, required_elements(input.n_columns), function,
                       "receiver_columns");
  // An empty mask is accepted without a length check.
  if (input.mask.size() != 0)
    require_array_length(input.mask, required_elements(cells), function, "mask");
  check_states_and_receivers(input.states, input.kinds, input.receivers, function);
}

void check_pair_input(const UTDPairOpInput &input, const char *function) {
  // A non-positive n_pairs skips every check, including those on the states and receivers.
  if (!input.has_items()) return;  // a count of 0 or below evaluates nothing
  require_array_length(input.pair_states, required_elements(input.n_pairs), function, "pair_states");
  require_array_length(input.pair_receivers, required_elements(input.n_pairs), function,
                       "pair_receivers");
  check_states_and_receivers(input.states, input.kinds, input.receivers, function);
}

}  // namespace tarnel::channel::native_ext
