/*
 * Builds zero gradient buffers for the primal inputs and the address tables that point at them.
 * The constructor walks the state members in slot order and then receivers x, y, z, storing each
 * member's buffer index in buffer_of_. Inputs of equal length share one buffer. accumulate_into
 * repeats the same walk over the registered records, so the member counter lines each input up
 * with its own buffer.
 */
#include "diffraction/utd_gradient_buffers.h"

#include "diffraction/utd_launch_views.h"

namespace tarnel::channel::native_ext {

UTDGradientBuffers::UTDGradientBuffers(const UTDStateArrays &primal_states,
                                       const UTDReceiverArrays &primal_receivers) {
  std::size_t member = 0;
  auto assign = [&](const FloatAD &primal) { buffer_of_[member++] = zeros(primal.size()); };
  for_each_member(assign, primal_states);  // slot order
  for_each_member(assign, primal_receivers);
  // Addresses are taken only after every zeros() call, because a later push_back could move the
  // elements of buffers_.
  for (int j = 0; j < kUtdStateSlotCount; ++j) slots.slots[j] = address_or_null(buffers_[buffer_of_[j]]);
  const std::size_t *points = &buffer_of_[kUtdStateSlotCount];
  receivers = {address_or_null(buffers_[points[0]]), address_or_null(buffers_[points[1]]),
               address_or_null(buffers_[points[2]])};
}

// Lengths 10, 10 and 3 give indices 0, 0 and 1: the second 10 finds buffer 0, and 3 adds buffer 1.
std::size_t UTDGradientBuffers::zeros(std::size_t length) {
  for (std::size_t i = 0; i < buffers_.size(); ++i)
    if (buffers_[i].size() == length) return i;
  buffers_.push_back(make_output<Float>(length));
  return buffers_.size() - 1;
}

void UTDGradientBuffers::accumulate_into(const UTDStateArrays &registered_states,
                                         const UTDReceiverArrays &registered_receivers) const {
  std::size_t member = 0;
  auto accumulate = [&](const FloatAD &registered) {
    const Float &buffer = buffers_[buffer_of_[member++]];
    // Members that track no derivatives (index_ad 0) and members whose buffer is empty are
    // skipped.
    if (registered.index_ad() != 0 && buffer.size() != 0)
      ad_accum_grad(registered.index_combined(), buffer.index());
  };
  for_each_member(accumulate, registered_states);
  for_each_member(accumulate, registered_receivers);
}

}  // namespace tarnel::channel::native_ext
