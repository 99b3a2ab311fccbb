#pragma once
// Reverse mode of a custom operation (core/custom_op.h): which of its derivative-tracking
// inputs need a gradient, one zero buffer for each of them, and the accumulation of the buffers
// into the inputs' gradients once the reverse kernel has added into them.
//
// An input needs a gradient when its registered member has a derivative variable, its primal
// holds elements and the operation differentiates along it (a predicate of the input ordinal:
// the derivative-tracking members numbered 0, 1, ... in member order). Every other input gets
// neither a buffer nor a place in the kernel's set (core/needed_inputs.h), so it costs nothing
// and its gradient is left as it is.
//
//   Output output_gradients{};
//   if (!read_output_gradients(output_gradients, registered_outputs)) return;
//   const GradientBuffers<Input> gradients(registered_inputs, primal, differentiable);
//   if (gradients.needed().empty()) return;
//   launch(..., gradients.addresses() (or of gradients.buffers()), gradients.needed(), ...);
//   gradients.accumulate_into(registered_inputs);

#include <cstdint>
#include <tuple>
#include <utility>

#include "core/custom_op.h"
#include "core/needed_inputs.h"

namespace tarnel::channel::native_ext {

namespace detail {

template <typename Tuple> struct tracked_count;
template <typename... T> struct tracked_count<std::tuple<T...>> {
  static constexpr int value = (0 + ... + static_cast<int>(is_tracked_v<T>));
};

}  // namespace detail

// The number of derivative-tracking leaf members of a record: the size of its ordinal space.
template <typename Record>
inline constexpr int tracked_member_count_v = detail::tracked_count<member_types_t<Record>>::value;

// The gradients that reached an operation's outputs, in record order: an output without one
// (Dr.Jit's zero literal) keeps an empty member, which the kernels read as 0. False when none
// arrived.
template <typename Output>
bool read_output_gradients(Output &output_gradients, const Output &registered_outputs) {
  bool any = false;
  for_each_member(
      [&](FloatAD &gradient, const FloatAD &output) {
        if (output.index_ad() == 0) return;  // an empty output
        FloatAD grad = FloatAD::steal(ad_grad(output.index_combined(), /*null_ok=*/true));
        if (grad.index_combined() == 0 || jit_var_is_zero_literal(grad.index()) != 0) return;
        gradient = std::move(grad);
        any = true;
      },
      output_gradients, registered_outputs);
  return any;
}

template <typename Input> class GradientBuffers {
 public:
  using Needed = NeededInputs<tracked_member_count_v<Input>>;

  // `registered`: the operation's registered inputs; `primal`: its primal copy (the lengths);
  // `differentiable(ordinal)`: whether its kernels form a gradient along that input.
  template <typename Differentiable>
  GradientBuffers(const Input &registered, const Input &primal, Differentiable &&differentiable) {
    int ordinal = 0;
    for_each_member(
        [&](auto &buffer, const auto &member, const auto &primal_member) {
          if constexpr (is_tracked_v<decltype(member)>) {
            if (member.index_ad() != 0 && primal_member.size() != 0 && differentiable(ordinal)) {
              buffer = make_output<FloatAD>(primal_member.size());
              needed_.insert(ordinal);
            }
            ++ordinal;
          }
        },
        buffers_, registered, primal);
  }

  const Needed &needed() const { return needed_; }

  // The device addresses of the buffers by input ordinal (null outside the set).
  GradientAddresses<tracked_member_count_v<Input>> addresses() const {
    GradientAddresses<tracked_member_count_v<Input>> out;
    int ordinal = 0;
    for_each_member(
        [&](const auto &buffer) {
          if constexpr (is_tracked_v<decltype(buffer)>)
            out.buffer[ordinal++] = detail::address_of<float *>(buffer);
        },
        buffers_);
    return out;
  }

  // A record of the input's type: at each needed input a zero-filled buffer of its primal's
  // length with storage of its own (no derivative tracking), every other member empty.
  const Input &buffers() const { return buffers_; }

  // Adds each buffer to the gradient of its registered member.
  void accumulate_into(const Input &registered) const {
    for_each_member(
        [](const auto &buffer, const auto &member) {
          if constexpr (is_tracked_v<decltype(member)>)
            if (buffer.size() != 0)
              ad_accum_grad(member.index_combined(), static_cast<uint32_t>(buffer.index_combined()));
        },
        buffers_, registered);
  }

 private:
  Input buffers_{};
  Needed needed_{};
};

}  // namespace tarnel::channel::native_ext
