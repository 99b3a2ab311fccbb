#pragma once
// The custom-operation template: differentiable functions whose outputs take part in Dr.Jit's
// automatic differentiation through a kernel of their own for the primal and one for the
// tangent.
//
// Records. An operation's input and output records are records of core/record.h over the
// storage kind ArrayMembers (below). A member is treated by its type:
//   FloatAD        tracks derivatives: registered with the operation (inputs and outputs)
//   Int32, Float   plain arrays: a new reference in every copy, never registered
//   a record       walked member by member with the same rules
//   anything else  a plain value, copied
// The record's one member list drives registration, the copies, residency, the tangents and
// the release (every copy owns its references; the destructor releases them, last member
// first).
//
// An operation derives from TarnelCustomOp<Output, Input> and provides
//   void eval(Output &outputs, Input detached)
//       keeps `detached` (the primal values, no derivative tracking) for its kernels, creates
//       every output with make_output and launches the primal kernel;
//   void forward() override
//       propagate_forward(detached, output_length, item_count > 0,
//                         [&](const Input &tangents, Output &output_tangents) { ... });
//       the callback makes arrays resident and launches the tangent kernel;
//   const char *name() const override.
// A function runs it with `Output out = run_custom_op<Op>(input);`. backward() stays Dr.Jit's
// default unless the operation overrides it; one that launches kernels starts with
// refuse_replay("backward"), as propagate_forward does for forward() (core/frozen_recording.h),
// and takes its gradient buffers and the set of inputs that need them from
// core/gradient_buffers.h.
//
// Launches: make_resident_group(records or arrays...) evaluates a group once;
// device_addresses<ReadAddresses>(record) (or WriteAddresses) gives the kernel's record of
// addresses. core/record_function.h turns a record into a Python function's positional
// arguments (record_function) and a record of results into a tuple (record_tuple).
//
// Dr.Jit's rules this follows: outputs become derivative variables only once the operation
// exists; the operation keeps one reference on each registered member's derivative part (not
// on its primal storage, which the detached copy keeps alive); ad_custom_op returns false when
// nothing needs derivatives, and the outputs are then detached.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <drjit/custom.h>

#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/record.h"

namespace tarnel::channel::native_ext {

// Storage kind of the records that hold Dr.Jit arrays.
struct ArrayMembers {
  using Index = Int32;
  using Plain = Float;
  using Tracked = FloatAD;
};

template <typename T> inline constexpr bool is_tracked_v = std::is_same_v<std::decay_t<T>, FloatAD>;

template <typename T>
inline constexpr bool is_plain_array_v =
    std::is_same_v<std::decay_t<T>, Int32> || std::is_same_v<std::decay_t<T>, Float>;

// Registers the derivative part of `index` with `op` and returns a new reference on that part
// alone (JIT part cleared). An index without a derivative part registers nothing and gives an
// empty array.
inline FloatAD register_ad_member(uint64_t index, drjit::detail::CustomOpBase &op, bool input) {
  op.add_index(kJitBackend, static_cast<uint32_t>(index >> 32), input);
  return FloatAD::borrow(index & 0xffffffff00000000ull);
}

// A new reference on the JIT part of a derivative-tracking array: the same values, no
// derivative tracking.
inline FloatAD primal_part(const FloatAD &array) {
  return FloatAD::steal(jit_var_inc_ref(static_cast<uint32_t>(array.index_combined())));
}

// A copy of `record` whose derivative-tracking members are registered with `op` (as inputs or
// outputs); plain arrays get new references, plain values are copied. A throw destroys the
// partly filled copy, which releases what it holds.
template <typename Record>
Record make_registered_copy(const Record &record, drjit::detail::CustomOpBase &op, bool input) {
  Record copy{};
  for_each_member(
      [&](auto &dst, const auto &src) {
        if constexpr (is_tracked_v<decltype(src)>)
          dst = register_ad_member(src.index_combined(), op, input);
        else
          dst = src;
      },
      copy, record);
  return copy;
}

// A copy that tracks no derivatives: every derivative-tracking member keeps its primal part.
template <typename Record> Record detached_copy(const Record &record) {
  Record copy{};
  for_each_member(
      [](auto &dst, const auto &src) {
        if constexpr (is_tracked_v<decltype(src)>)
          dst = primal_part(src);
        else
          dst = src;
      },
      copy, record);
  return copy;
}

// Every derivative-tracking member becomes a fresh derivative variable over its current value.
template <typename Record> void new_ad_outputs(Record &record) {
  for_each_member(
      [](auto &member) {
        // An empty output (no receivers) has no variable to differentiate.
        if constexpr (is_tracked_v<decltype(member)>)
          if (member.index_combined() != 0) member.new_grad_();
      },
      record);
}

// Every derivative-tracking member is replaced by its primal part.
template <typename Record> void detach_members(Record &record) {
  for_each_member(
      [](auto &member) {
        if constexpr (is_tracked_v<decltype(member)>) member = primal_part(member);
      },
      record);
}

// Fewest elements among the arrays of a record (0 for a record without arrays): the bound of
// an index that every one of them is read at.
template <typename Record> std::size_t shortest_member(const Record &record) {
  std::size_t shortest = SIZE_MAX;
  for_each_member(
      [&](const auto &member) {
        if constexpr (is_tracked_v<decltype(member)> || is_plain_array_v<decltype(member)>)
          shortest = std::min(shortest, member.size());
      },
      record);
  return shortest == SIZE_MAX ? 0 : shortest;
}

namespace detail {

template <typename T> bool schedule_members(const T &item) {
  if constexpr (is_record_v<T>) {
    bool pending = false;
    for_each_member([&](const auto &member) { pending |= schedule_members(member); }, item);
    return pending;
  } else if constexpr (is_tracked_v<T> || is_plain_array_v<T>) {
    return schedule_array(item);
  } else {
    return false;
  }
}

template <typename Pointer, typename Array> Pointer address_of(const Array &array) {
  if (array.index_combined() == 0) return nullptr;  // an empty or absent member
  return const_cast<Pointer>(array.data());
}

}  // namespace detail

// One residency group: every array of the given records and arrays is scheduled, then Dr.Jit
// evaluates once if anything was pending.
template <typename... Items> void make_resident_group(const Items &...items) {
  const bool pending = (false | ... | detail::schedule_members(items));
  if (pending) jit_eval();
}

// The device addresses of a record's arrays, in a record of the same template over the
// storage kind Addresses (ReadAddresses or WriteAddresses); plain values are copied. Absent
// arrays give null. The arrays should be resident already (make_resident_group), else each
// address query evaluates on its own.
template <typename Addresses, template <typename> class Record>
Record<Addresses> device_addresses(const Record<ArrayMembers> &record) {
  Record<Addresses> out{};
  for_each_member(
      [](auto &dst, const auto &src) {
        using Src = std::decay_t<decltype(src)>;
        using Dst = std::decay_t<decltype(dst)>;
        if constexpr (is_tracked_v<Src> || is_plain_array_v<Src>)
          dst = detail::address_of<Dst>(src);
        else
          dst = src;
      },
      out, record);
  return out;
}

// The forward protocol of an operation with these registered records: one zero output tangent
// of `output_length` per output member; when `has_items`, the tangent of every
// derivative-tracking input (zero when its length differs from the primal's in `detached`:
// never broadcast) and launch(input_tangents, output_tangents), which adds into the output
// tangents; then each output's tangent is accumulated into its gradient, as every edge of
// Dr.Jit's graph accumulates (a graph kept across traversals sums them, as Dr.Jit's own
// arithmetic does). The input tangent record holds tangents in its derivative-tracking members
// only.
template <typename Output, typename Input, typename Launch>
void forward_protocol(const Input &registered_inputs, const Output &registered_outputs,
                      const Input &detached, std::size_t output_length, bool has_items,
                      Launch &&launch) {
  Output output_tangents{};
  for_each_member([&](FloatAD &tangent) { tangent = make_output<FloatAD>(output_length); },
                  output_tangents);
  if (has_items) {
    Input input_tangents{};
    for_each_member(
        [](auto &tangent, const auto &registered, const auto &primal) {
          if constexpr (is_tracked_v<decltype(registered)>) {
            FloatAD grad = FloatAD::steal(ad_grad(registered.index_combined(), /*null_ok=*/true));
            if (grad.index_combined() != 0 && grad.size() == primal.size())
              tangent = std::move(grad);
            else
              tangent = make_output<FloatAD>(primal.size());
          }
        },
        input_tangents, registered_inputs, detached);
    launch(static_cast<const Input &>(input_tangents), output_tangents);
  }
  for_each_member(
      [](const FloatAD &output, const FloatAD &tangent) {
        if (output.index_ad() == 0) return;  // an empty output
        ad_accum_grad(output.index_combined(), static_cast<uint32_t>(tangent.index_combined()));
      },
      registered_outputs, output_tangents);
}

}  // namespace tarnel::channel::native_ext

// Base of the module's custom operations (global scope, as the operations and their records).
template <typename Output, typename Input>
class TarnelCustomOp : public drjit::detail::CustomOpBase {
 public:
  explicit TarnelCustomOp(const Input &input)
      : registered_inputs(
            tarnel::channel::native_ext::make_registered_copy(input, *this, /*input=*/true)) {}

  // Members release in reverse order: registered_outputs, then registered_inputs.
  ~TarnelCustomOp() override = default;

  Input registered_inputs;      // derivative parts of the inputs, registered as inputs
  Output registered_outputs{};  // derivative parts of the outputs, once registered

 protected:
  // forward_protocol over this operation's registered records.
  template <typename Launch>
  void propagate_forward(const Input &detached, std::size_t output_length, bool has_items,
                         Launch &&launch) {
    refuse_replay("forward");
    tarnel::channel::native_ext::forward_protocol(registered_inputs, registered_outputs, detached,
                                                  output_length, has_items,
                                                  std::forward<Launch>(launch));
  }

  // Every propagation through the operation (forward, or a backward of its own) runs the
  // operation's kernels outside Dr.Jit: a frozen function recording it cannot replay it.
  void refuse_replay(const char *step) const {
    tarnel::channel::native_ext::refuse_replay(name(), step);
  }
};

namespace tarnel::channel::native_ext {

// The creation protocol: the operation registers its inputs, computes the primal outputs from
// a detached copy of them, makes the outputs derivative variables, registers them and hands
// itself to Dr.Jit; when Dr.Jit declines, the outputs are returned detached. Exceptions reach
// the caller unchanged; the operation and the outputs made so far are released.
template <typename Op, typename Input> auto run_custom_op(const Input &input) {
  using Output = std::decay_t<decltype(std::declval<Op &>().registered_outputs)>;
  nanobind::ref<Op> op = new Op(input);
  Output outputs{};
  op->eval(outputs, detached_copy(input));
  new_ad_outputs(outputs);
  op->registered_outputs = make_registered_copy(outputs, *op, /*input=*/false);
  if (!ad_custom_op(op.get())) detach_members(outputs);
  return outputs;
}

}  // namespace tarnel::channel::native_ext
