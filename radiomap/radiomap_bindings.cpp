// The radio-map functions: diffraction pairs accumulated into receiver rows (into the caller's
// arrays or new ones), matched-isotropic vector power and incident-shadow-boundary completion
// with their JVP and VJP, then the shadow-boundary statistics.

#include <algorithm>
#include <climits>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "core/argument_checks.h"
#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/registration.h"
#include "radiomap/array_arguments.h"
#include "radiomap/radio_map_accumulate.h"
#include "radiomap/shadow_boundary_bindings.h"

namespace tarnel::channel::native_ext {
namespace {

namespace nb = nanobind;

// ---- Pair accumulation -------------------------------------------------------------------

constexpr const char *kIntoFunction = "radiomap_accumulate_vector_power_pairs_into";
// The name used in the argument errors of accumulate_pairs, the form that makes new outputs.
constexpr const char *kPairsFunction = "radiomap_accumulate_vector_power_pairs";

// Same order as RadioMapPairInputs::field: real then imaginary part for x, y and z.
constexpr const char *kFieldNames[6] = {"field_re_x", "field_im_x", "field_re_y",
                                        "field_im_y", "field_re_z", "field_im_z"};
constexpr const char *kArrivalNames[3] = {"arrival_x", "arrival_y", "arrival_z"};

// Always reports under kIntoFunction; for example, a five-item vectors tuple throws "... expected
// 6 vector arrays".
void require_tuple_length(const nb::tuple &items, std::size_t expected, const char *what) {
  if (nb::len(items) != expected)
    throw std::runtime_error(std::string(kIntoFunction) + " expected " + std::to_string(expected) +
                             " " + what + " arrays");
}

// Turns the integer address from a storage query into a typed pointer.
template <typename T> T *address_as(const ArrayStorage &storage) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(storage.address));
}

// The 32-bit storage of an untyped argument, at least `needed` elements long (an empty one
// holds nothing the kernel could misread).
template <typename T>
T *checked_storage(const ArrayStorage &storage, uint64_t needed, const std::string &argument) {
  // The length is checked first; the width is checked only for a non-empty array, so with needed 0
  // an empty array of any element type passes.
  require_length(storage.size, needed, kIntoFunction, argument);
  if (storage.size > 0) require_element_width(storage.type, 4, kIntoFunction, argument);
  return address_as<T>(storage);
}

// Adds into the caller's arrays: outputs are nine row arrays followed by a one-element count, and
// the number of rows is the shortest row output.
void accumulate_pairs_into(nb::handle receiver_index, nb::tuple vectors, nb::tuple arrivals,
                           nb::tuple outputs, float rx_pol_x, float rx_pol_y, float rx_pol_z,
                           int n_pairs) {
  require_tuple_length(vectors, 6, "vector");
  require_tuple_length(arrivals, 3, "arrival");
  // Ten outputs: the nine kRadioMapRowOutputs rows, then the count.
  require_tuple_length(outputs, 10, "output");

  // Everything pending in the twenty arrays is evaluated at once; what cannot be scheduled is
  // left to its storage query, which reports it.
  ObjectAddressQueries queries;
  // Layout of the twenty objects: 0 is receiver_index, 1 to 6 the vectors, 7 to 9 the arrivals, 10
  // to 18 the row outputs and 19 the count.
  nb::handle objects[20] = {receiver_index};
  ArgumentName names[20] = {{kIntoFunction, "receiver_index"}};
  for (int i = 0; i < 6; ++i) {
    objects[1 + i] = vectors[i];
    names[1 + i] = {kIntoFunction, "vectors", i};
  }
  for (int i = 0; i < 3; ++i) {
    objects[7 + i] = arrivals[i];
    names[7 + i] = {kIntoFunction, "arrivals", i};
  }
  for (int i = 0; i < 10; ++i) {
    objects[10 + i] = outputs[i];
    names[10 + i] = {kIntoFunction, "outputs", i};
  }
  bool pending = false;
  for (nb::handle object : objects) {
    try {
      pending |= queries.schedule(object);
    } catch (const std::exception &) {
      // The failed schedule's Python error is cleared, so the later storage query for that object
      // raises its own error.
      PyErr_Clear();
    }
  }
  // A single evaluation covers every array that was pending, and none runs if nothing was.
  if (pending) jit_eval();
  ArrayStorage storage[20];
  // Storage is queried for all twenty objects before the n_pairs test, so a bad argument is still
  // reported when there are no pairs.
  for (int i = 0; i < 20; ++i) storage[i] = queries.storage(objects[i], &names[i]);
  // No pairs means no launch, and the caller's outputs are left untouched.
  if (n_pairs < 1) return;

  const uint64_t per_pair = required_elements(n_pairs);
  RadioMapPairInputs in{};
  in.receiver_index = checked_storage<const int32_t>(storage[0], per_pair, "receiver_index");
  for (int i = 0; i < 6; ++i)
    in.field[i] = checked_storage<const float>(storage[1 + i], per_pair,
                                               "vectors item " + std::to_string(i));
  for (int i = 0; i < 3; ++i)
    in.arrival[i] = checked_storage<const float>(storage[7 + i], per_pair,
                                                 "arrivals item " + std::to_string(i));
  // Starts at INT_MAX and ends as the shortest row output; for example, sizes 100, 100 and 80 give
  // 80 rows, and a pair with receiver index 85 then adds nothing. The bound also keeps the int
  // cast at the launch exact.
  std::size_t rows = static_cast<std::size_t>(INT_MAX);
  for (int i = 0; i < kRadioMapRowOutputs; ++i) {
    // Needed is 0, so row outputs are only checked for 4-byte elements when they are non-empty.
    checked_storage<float>(storage[10 + i], 0, "outputs item " + std::to_string(i));
    rows = std::min(rows, storage[10 + i].size);
  }
  // The count output must hold at least its one element.
  checked_storage<float>(storage[19], 1, "outputs item 9");

  // The outputs' own storage, copied first where it is shared: the kernel then reads every
  // input, an output passed as an input too, as it was before the call.
  std::vector<uint32_t> inputs;
  // The variables of the ten inputs tell output_storage which outputs share storage with an input.
  for (int i = 0; i < 10; ++i) inputs.push_back(storage[i].variable);
  RadioMapPairOutputs out{};
  for (int i = 0; i < kRadioMapRowOutputs; ++i)
    out.rows[i] = address_as<float>(queries.output_storage(objects[10 + i], names[10 + i], inputs));
  out.count = address_as<float>(queries.output_storage(objects[19], names[19], inputs));
  // A fresh one-word tally for each call, zero-filled by make_output, as the launch requires.
  const UInt32 tally = make_output<UInt32>(1);
  out.tally = storage_pointer(tally);
  launch_radiomap_accumulate_vector_power(in, out, static_cast<int>(rows), n_pairs, rx_pol_x,
                                          rx_pol_y, rx_pol_z);
}

// Makes its own outputs: nine zeroed row arrays of n_receivers each and a one-element count, then
// returns them in the same order as the outputs tuple of the into form.
nb::tuple accumulate_pairs(const Int32 &receiver_index, const Float &field_re_x,
                           const Float &field_im_x, const Float &field_re_y,
                           const Float &field_im_y, const Float &field_re_z,
                           const Float &field_im_z, const Float &arrival_x,
                           const Float &arrival_y, const Float &arrival_z, int n_receivers,
                           int n_pairs, float rx_pol_x, float rx_pol_y, float rx_pol_z) {
  // Only n_receivers is tested for sign here; n_pairs goes through required_elements.
  require_non_negative(n_receivers, kPairsFunction, "n_receivers");
  const Float *field[6] = {&field_re_x, &field_im_x, &field_re_y,
                           &field_im_y, &field_re_z, &field_im_z};
  const Float *arrival[3] = {&arrival_x, &arrival_y, &arrival_z};
  const uint64_t per_pair = required_elements(n_pairs);
  require_array_length(receiver_index, per_pair, kPairsFunction, "receiver_index");
  require_run_lengths(field, kFieldNames, per_pair, kPairsFunction);
  require_run_lengths(arrival, kArrivalNames, per_pair, kPairsFunction);

  // The rows start at zero because the kernel adds each pair into them.
  OutputRun<Float, kRadioMapRowOutputs> rows(static_cast<std::size_t>(n_receivers),
                                             OutputStart::kZero);
  Float count = make_output<Float>(1);
  const UInt32 tally = make_output<UInt32>(1);
  // The inputs are made resident before their storage addresses are read; the outputs were created
  // just above.
  make_resident(receiver_index, field_re_x, field_im_x, field_re_y, field_im_y, field_re_z,
                field_im_z, arrival_x, arrival_y, arrival_z);
  RadioMapPairInputs in{};
  in.receiver_index = storage_pointer(receiver_index);
  storage_of_run(field, in.field);
  storage_of_run(arrival, in.arrival);
  RadioMapPairOutputs out{};
  std::copy(rows.pointers, rows.pointers + kRadioMapRowOutputs, out.rows);
  out.count = storage_pointer(count);
  out.tally = storage_pointer(tally);
  launch_radiomap_accumulate_vector_power(in, out, n_receivers, n_pairs, rx_pol_x, rx_pol_y,
                                          rx_pol_z);
  return nb::make_tuple(rows.arrays[0], rows.arrays[1], rows.arrays[2], rows.arrays[3],
                        rows.arrays[4], rows.arrays[5], rows.arrays[6], rows.arrays[7],
                        rows.arrays[8], count);
}

// ---- Vector power ------------------------------------------------------------------------

constexpr const char *kTangentFieldNames[6] = {"tangent_field_re_x", "tangent_field_im_x",
                                               "tangent_field_re_y", "tangent_field_im_y",
                                               "tangent_field_re_z", "tangent_field_im_z"};

using Six = std::make_index_sequence<6>;

// Repeat<I, const FloatAD &>... expands to one parameter per index, so Six gives six field
// parameters without spelling each.
template <typename Sequence> struct VectorPowerFunctions;
template <std::size_t... I> struct VectorPowerFunctions<std::index_sequence<I...>> {
  // Six field arrays and n_elements; returns one power value per element.
  static FloatAD forward(Repeat<I, const FloatAD &>... field, int n_elements) {
    const char *function = "radiomap_vector_power_forward_raw";
    const FloatAD *fields[6] = {&field...};
    require_non_negative(n_elements, function, "n_elements");
    require_run_lengths(fields, kFieldNames, required_elements(n_elements), function);
    // Left unfilled because the launch stores every element.
    FloatAD power = make_unfilled_output<FloatAD>(static_cast<std::size_t>(n_elements));
    make_resident(field...);
    const float *field_ptr[6];
    storage_of_run(fields, field_ptr);
    launch_radiomap_vector_power_forward(field_ptr, storage_pointer(power), n_elements);
    return power;
  }

  // Two packs of six: the fields first, then their tangents in the same component order.
  static FloatAD jvp(Repeat<I, const FloatAD &>... field,
                     Repeat<I, const FloatAD &>... tangent, int n_elements) {
    const char *function = "radiomap_vector_power_jvp_raw";
    const FloatAD *fields[6] = {&field...}, *tangents[6] = {&tangent...};
    require_non_negative(n_elements, function, "n_elements");
    require_run_lengths(fields, kFieldNames, required_elements(n_elements), function);
    require_run_lengths(tangents, kTangentFieldNames, required_elements(n_elements), function);
    FloatAD out = make_unfilled_output<FloatAD>(static_cast<std::size_t>(n_elements));
    make_resident(field..., tangent...);
    const float *field_ptr[6], *tangent_ptr[6];
    storage_of_run(fields, field_ptr);
    storage_of_run(tangents, tangent_ptr);
    launch_radiomap_vector_power_jvp(field_ptr, tangent_ptr, storage_pointer(out), n_elements);
    return out;
  }

  // Returns the six field gradients in kFieldNames order.
  static nb::tuple backward(Repeat<I, const FloatAD &>... field, const FloatAD &grad_power,
                            int n_elements) {
    const char *function = "radiomap_vector_power_backward_raw";
    const FloatAD *fields[6] = {&field...};
    require_non_negative(n_elements, function, "n_elements");
    require_run_lengths(fields, kFieldNames, required_elements(n_elements), function);
    require_array_length(grad_power, required_elements(n_elements), function, "grad_power");
    // Unfilled, as the backward launch stores every gradient element.
    OutputRun<FloatAD, 6> grads(static_cast<std::size_t>(n_elements), OutputStart::kWrittenByLaunch);
    make_resident(field..., grad_power);
    const float *field_ptr[6];
    storage_of_run(fields, field_ptr);
    launch_radiomap_vector_power_backward(field_ptr, storage_pointer(grad_power), grads.pointers,
                                          n_elements);
    return grads.tuple();
  }
};

// ---- Incident-shadow-boundary completion -------------------------------------------------

// The inputs before and after `suppress`, nine each.
constexpr const char *kCompletionHead[9] = {"amplitude_re", "amplitude_im", "pol_x",
                                            "pol_y",        "pol_z",        "copol_x",
                                            "copol_y",      "copol_z",      "go_factor"};
constexpr const char *kCompletionTail[9] = {"weight",     "transition_re", "transition_im",
                                            "field_re_x", "field_im_x",    "field_re_y",
                                            "field_im_y", "field_re_z",    "field_im_z"};
constexpr const char *kCompletionTangents[kIsbCompletionDifferentiable] = {
    "tangent_amplitude_re", "tangent_amplitude_im", "tangent_pol_x",      "tangent_pol_y",
    "tangent_pol_z",        "tangent_copol_x",      "tangent_copol_y",    "tangent_copol_z",
    "tangent_weight",       "tangent_transition_re", "tangent_transition_im", "tangent_field_re_x",
    "tangent_field_im_x",   "tangent_field_re_y",   "tangent_field_im_y", "tangent_field_re_z",
    "tangent_field_im_z"};
constexpr const char *kCompletionGradients[kIsbCompletionOutputs] = {
    "grad_projection_re",   "grad_projection_im",   "grad_power",
    "grad_completion_re_x", "grad_completion_im_x", "grad_completion_re_y",
    "grad_completion_im_y", "grad_completion_re_z", "grad_completion_im_z"};

// The 19 inputs, checked and made resident with the call's other arrays.
class CompletionArguments {
 public:
  // Checks the inputs in argument order (head, suppress, then tail), so the first short array in
  // that order is the one reported.
  CompletionArguments(const char *function, const FloatAD *const (&head)[9], const Int32 &suppress,
                      const FloatAD *const (&tail)[9], int n_elements)
      : suppress_(suppress) {
    require_non_negative(n_elements, function, "n_elements");
    const uint64_t needed = required_elements(n_elements);
    require_run_lengths(head, kCompletionHead, needed, function);
    require_array_length(suppress, needed, function, "suppress");
    require_run_lengths(tail, kCompletionTail, needed, function);
    // Only the addresses are kept, so this object must be used within the call that owns the
    // arrays.
    std::copy(head, head + 9, head_);
    std::copy(tail, tail + 9, tail_);
  }

  // Storage of the inputs; the caller has made them resident.
  IsbCompletionInputs storage() const {
    // Mapping: head 0 and 1 are the amplitude, 2 to 4 pol, 5 to 7 copol and 8 go_factor; tail 0 is
    // the weight, 1 and 2 the transition and 3 to 8 the field.
    IsbCompletionInputs in{};
    const float *head[9], *tail[9];
    storage_of_run(head_, head);
    storage_of_run(tail_, tail);
    std::copy(head, head + 2, in.amplitude);
    std::copy(head + 2, head + 5, in.pol);
    std::copy(head + 5, head + 8, in.copol);
    in.go_factor = head[8];
    in.suppress = storage_pointer(suppress_);
    in.weight = tail[0];
    std::copy(tail + 1, tail + 3, in.transition);
    std::copy(tail + 3, tail + 9, in.field);
    return in;
  }

 private:
  const FloatAD *head_[9];
  const Int32 &suppress_;
  const FloatAD *tail_[9];
};

// H indexes the nine head and nine tail inputs, T the 17 tangents and O the nine output gradients.
template <typename Nine, typename Tangents, typename Outputs> struct CompletionFunctions;
template <std::size_t... H, std::size_t... T, std::size_t... O>
struct CompletionFunctions<std::index_sequence<H...>, std::index_sequence<T...>,
                           std::index_sequence<O...>> {
  // Takes 19 arrays (nine head, suppress, nine tail) plus n_elements, and returns the nine outputs
  // in IsbCompletionOutputs order.
  static nb::tuple forward(Repeat<H, const FloatAD &>... head, const Int32 &suppress,
                           Repeat<H, const FloatAD &>... tail, int n_elements) {
    const CompletionArguments args("radiomap_matched_isb_completion_forward_raw", {&head...},
                                   suppress, {&tail...}, n_elements);
    OutputRun<FloatAD, kIsbCompletionOutputs> out(static_cast<std::size_t>(n_elements),
                                                  OutputStart::kWrittenByLaunch);
    make_resident(head..., suppress, tail...);
    // storage() is read only after make_resident, which it requires.
    launch_radiomap_matched_isb_completion_forward(args.storage(), out.pointers, n_elements);
    return out.tuple();
  }

  // The 17 tangents follow kCompletionTangents order; neither go_factor nor suppress has a
  // tangent.
  static nb::tuple jvp(Repeat<H, const FloatAD &>... head, const Int32 &suppress,
                       Repeat<H, const FloatAD &>... tail, Repeat<T, const FloatAD &>... tangent,
                       int n_elements) {
    const char *function = "radiomap_matched_isb_completion_jvp_raw";
    const CompletionArguments args(function, {&head...}, suppress, {&tail...}, n_elements);
    const FloatAD *tangents[kIsbCompletionDifferentiable] = {&tangent...};
    // Tangent lengths are checked after the inputs, so an error in an input is reported first.
    require_run_lengths(tangents, kCompletionTangents, required_elements(n_elements), function);
    OutputRun<FloatAD, kIsbCompletionOutputs> out(static_cast<std::size_t>(n_elements),
                                                  OutputStart::kWrittenByLaunch);
    make_resident(head..., suppress, tail..., tangent...);
    IsbCompletionDifferentials d{};
    storage_of_run(tangents, d.values);
    launch_radiomap_matched_isb_completion_jvp(args.storage(), d, out.pointers, n_elements);
    return out.tuple();
  }

  // Takes one gradient per output and returns 17 input gradients in tangent order; go_factor and
  // suppress get none.
  static nb::tuple backward(Repeat<H, const FloatAD &>... head, const Int32 &suppress,
                            Repeat<H, const FloatAD &>... tail,
                            Repeat<O, const FloatAD &>... grad, int n_elements) {
    const char *function = "radiomap_matched_isb_completion_backward_raw";
    const CompletionArguments args(function, {&head...}, suppress, {&tail...}, n_elements);
    const FloatAD *grads[kIsbCompletionOutputs] = {&grad...};
    require_run_lengths(grads, kCompletionGradients, required_elements(n_elements), function);
    OutputRun<FloatAD, kIsbCompletionDifferentiable> out(static_cast<std::size_t>(n_elements),
                                                         OutputStart::kWrittenByLaunch);
    make_resident(head..., suppress, tail..., grad...);
    const float *grad_ptr[kIsbCompletionOutputs];
    storage_of_run(grads, grad_ptr);
    launch_radiomap_matched_isb_completion_backward(args.storage(), grad_ptr, out.pointers,
                                                    n_elements);
    return out.tuple();
  }
};

using Completion =
    CompletionFunctions<std::make_index_sequence<9>,
                        std::make_index_sequence<kIsbCompletionDifferentiable>,
                        std::make_index_sequence<kIsbCompletionOutputs>>;
using VectorPower = VectorPowerFunctions<Six>;

}  // namespace

// Only the first argument accepts None, and the explicit signature presents the into form's
// arguments as positional-only.
void register_radiomap_bindings(nb::module_ &m) {
  // None must reach the body, whose storage query reports it.
  def_device_function(
      m, kIntoFunction, &accumulate_pairs_into, nb::arg().none(), nb::arg(), nb::arg(), nb::arg(),
      nb::arg(), nb::arg(), nb::arg(), nb::arg(),
      nb::sig("def radiomap_accumulate_vector_power_pairs_into(arg0: object, arg1: tuple, "
              "arg2: tuple, arg3: tuple, arg4: float, arg5: float, arg6: float, arg7: int, "
              "/) -> None"),
      "Accumulate radiomap diffraction pair vectors into dense receiver outputs.");
  def_device_function(
      m, kPairsFunction, &accumulate_pairs,
      "Accumulate radiomap diffraction pair vectors and return dense receiver outputs.");
  def_device_function(m, "radiomap_vector_power_forward_raw", &VectorPower::forward,
                      "Compute dense matched-isotropic vector power.");
  def_device_function(m, "radiomap_vector_power_jvp_raw", &VectorPower::jvp,
                      "Compute the JVP of dense matched-isotropic vector power.");
  def_device_function(m, "radiomap_vector_power_backward_raw", &VectorPower::backward,
                      "Compute the VJP of dense matched-isotropic vector power.");
  def_device_function(m, "radiomap_matched_isb_completion_forward_raw", &Completion::forward,
                      "Compute matched ISB completion outputs.");
  def_device_function(m, "radiomap_matched_isb_completion_jvp_raw", &Completion::jvp,
                      "Compute the JVP of matched ISB completion outputs.");
  def_device_function(m, "radiomap_matched_isb_completion_backward_raw", &Completion::backward,
                      "Compute the VJP of matched ISB completion outputs.");
  // The shadow-boundary statistics are registered on the same module.
  def_shadow_boundary_functions(m);
}

}  // namespace tarnel::channel::native_ext
