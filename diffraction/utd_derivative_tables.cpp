/*
 * Builds the per-slot device address tables that the derivative launches take, from Dr.Jit arrays.
 * UTDForwardTangents reads each registered input's tangent and uses one shared zero array per
 * length wherever a tangent is missing, a zero literal, or sized unlike its primal. It then
 * evaluates everything it holds in one call before taking addresses. UTDGradientBuffers gives each
 * slot and receiver coordinate a zero buffer, with inputs of equal length sharing one buffer
 * index. After the launch, accumulate_into adds those buffers to the registered inputs' gradients,
 * walking the same slot-then-receiver order the constructor used.
 */
#include "diffraction/utd_derivative_tables.h"

#include <array>
#include <utility>

#include "core/interop.h"
#include "diffraction/utd_launch_views.h"

namespace tarnel::channel::native_ext {
namespace {

// The registered and primal members of each state slot, by slot number.
std::array<const FloatAD *, kUtdStateSlotCount> slot_members(const UTDStateArrays &states) {
  std::array<const FloatAD *, kUtdStateSlotCount> members{};
  states.for_each_slot([&](int slot, const FloatAD &array) { members[slot] = &array; });
  return members;
}

std::array<const FloatAD *, 3> receiver_members(const UTDReceiverArrays &receivers) {
  return {&receivers.x, &receivers.y, &receivers.z};
}

// One zero array of `length` elements among `arrays`, made on first use.
std::size_t zeros_among(std::vector<Float> &arrays, std::vector<std::size_t> &zero_arrays,
                        std::size_t length) {
  // Linear scan over the zero arrays made so far: requests for lengths 100, 100 and 1 make two
  // arrays, and the second request for 100 reuses the first.
  for (std::size_t i : zero_arrays)
    if (arrays[i].size() == length) return i;
  arrays.push_back(make_output<Float>(length));
  zero_arrays.push_back(arrays.size() - 1);
  return arrays.size() - 1;
}

}  // namespace

Float registered_tangent(const FloatAD &registered) {
  // An input with no AD index has no tangent. The empty result then fails the constructor's length
  // test and reads from a zero array.
  if (registered.index_ad() == 0) return Float();
  return Float::steal(ad_grad(registered.index_combined()));
}

UTDForwardTangents::UTDForwardTangents(const UTDStateArrays &registered_states,
                                       const UTDReceiverArrays &registered_receivers,
                                       const UTDStateArrays &primal_states,
                                       const UTDReceiverArrays &primal_receivers) {
  constexpr std::size_t kNone = ~std::size_t(0);
  held_.reserve(kUtdStateSlotCount + 3);
  std::vector<std::size_t> zero_arrays;
  auto choose = [&](const FloatAD &registered, const FloatAD &primal) {
    const std::size_t length = primal.size();
    // An empty primal gets no array, so its table entry ends up null.
    if (length == 0) return kNone;
    Float tangent = registered_tangent(registered);
    // A zero-literal tangent is routed to the shared zero array of its length instead of being
    // held as an array of its own.
    if (tangent.size() != length || jit_var_is_zero_literal(tangent.index()))
      return zeros_among(held_, zero_arrays, length);
    held_.push_back(std::move(tangent));
    return held_.size() - 1;
  };

  std::array<std::size_t, kUtdStateSlotCount> slot_choice;
  // Slots whose tangent the kernels never read keep kNone and end up as null addresses.
  slot_choice.fill(kNone);
  const auto registered = slot_members(registered_states), primal = slot_members(primal_states);
  for (int j = 0; j < kUtdStateSlotCount; ++j)
    if (utd_slot_tangent_is_read(j)) slot_choice[j] = choose(*registered[j], *primal[j]);
  std::array<std::size_t, 3> receiver_choice;
  const auto registered_points = receiver_members(registered_receivers);
  const auto primal_points = receiver_members(primal_receivers);
  for (int c = 0; c < 3; ++c) receiver_choice[c] = choose(*registered_points[c], *primal_points[c]);

  // Comes before any address is taken, so every address refers to storage of an evaluated array.
  make_resident_all(held_);  // one evaluation for every tangent
  auto address = [&](std::size_t i) { return i == kNone ? nullptr : address_or_null(held_[i]); };
  for (int j = 0; j < kUtdStateSlotCount; ++j) slots.slots[j] = address(slot_choice[j]);
  receivers = {address(receiver_choice[0]), address(receiver_choice[1]), address(receiver_choice[2])};
}

UTDGradientBuffers::UTDGradientBuffers(const UTDStateArrays &primal_states,
                                       const UTDReceiverArrays &primal_receivers) {
  buffers_.reserve(4);
  // Zero arrays are allocated as they are made: nothing is left to evaluate.
  const auto primal = slot_members(primal_states);
  const auto points = receiver_members(primal_receivers);
  // buffer_of_ lists the state slots first, then x, y and z from index kUtdStateSlotCount onward.
  // accumulate_into relies on this exact order.
  for (int j = 0; j < kUtdStateSlotCount; ++j) buffer_of_[j] = zeros(primal[j]->size());
  for (int c = 0; c < 3; ++c) buffer_of_[kUtdStateSlotCount + c] = zeros(points[c]->size());
  for (int j = 0; j < kUtdStateSlotCount; ++j) slots.slots[j] = address_or_null(buffers_[buffer_of_[j]]);
  receivers = {address_or_null(buffers_[buffer_of_[kUtdStateSlotCount]]),
               address_or_null(buffers_[buffer_of_[kUtdStateSlotCount + 1]]),
               address_or_null(buffers_[buffer_of_[kUtdStateSlotCount + 2]])};
}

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
    // Inputs that track no derivative, and empty buffers, are skipped. member has already
    // advanced, so later inputs still pair with their own buffers.
    if (registered.index_ad() != 0 && buffer.size() != 0)
      ad_accum_grad(registered.index_combined(), buffer.index());
  };
  registered_states.for_each_member(accumulate);  // slot order
  registered_receivers.for_each_member(accumulate);
}

}  // namespace tarnel::channel::native_ext
