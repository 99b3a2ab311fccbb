// The edge-diffraction functions: MaterialParams, then finite-wedge UTD fields for a tile of
// state rows by receiver columns and for explicit (state, receiver) pairs.

#include <Python.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/registration.h"
#include "diffraction/utd_input_checks.h"
#include "diffraction/utd_material_bindings.h"
#include "diffraction/utd_ops.h"

namespace tarnel::channel::native_ext {
namespace {

// An item of the states or receivers tuple as a derivative-tracking float array, with Dr.Jit's
// implicit conversions (a plain array, a Python float, ...). A failure raises the pending
// Python error, or RuntimeError "bad cast".
FloatAD float_item(nb::handle item, nb::handle float_type) {
  if (item.type().is(float_type)) return *nb::inst_ptr<FloatAD>(item);  // the common case, fast
  FloatAD value;
  if (!nb::try_cast(item, value, /*convert=*/true)) {
    if (PyErr_Occurred()) throw nb::python_error();
    throw std::runtime_error("bad cast");
  }
  return value;
}

void require_item_count(const nb::tuple &items, std::size_t count, const char *function,
                        const char *what) {
  if (nb::len(items) != count)
    throw std::runtime_error(std::string(function) + " expected " + std::to_string(count) + " " +
                             what);
}

// Checks the state count (the caller has checked the receiver count first) and converts the
// states, item 0 first, then the receivers x, y, z.
template <typename Input>
void convert_arrays(Input &input, const nb::tuple &states, const nb::tuple &receivers,
                    const char *function) {
  require_item_count(states, kUtdStateSlotCount, function, "state arrays");
  const nb::handle float_type = nb::type<FloatAD>();
  input.states.for_each_slot(
      [&](int slot, FloatAD &member) { member = float_item(states[slot], float_type); });
  int c = 0;
  for_each_member([&](FloatAD &member) { member = float_item(receivers[c++], float_type); },
                  input.receivers);
}

// The outputs in record order, each as its own derivative-tracking array object.
template <typename Outputs> nb::tuple outputs_tuple(Outputs &outputs) {
  nb::list items;
  for_each_member([&](FloatAD &output) { items.append(nb::cast(std::move(output))); }, outputs);
  return nb::tuple(items);
}

constexpr const char *kTiledName = "utd_accumulate_tiled_vectors";
constexpr const char *kPairName = "utd_pair_vectors";

nb::tuple utd_accumulate_tiled_vectors(const Int32 &state_rows, const Int32 &receiver_columns,
                                       const Int32 &mask, const Int32 &kinds, nb::tuple states,
                                       nb::tuple receivers, const MaterialParams &material,
                                       int n_rows, int n_columns, float k) {
  require_item_count(receivers, 3, kTiledName, "receiver arrays");
  UTDTiledOpInput input;
  input.state_rows = state_rows;
  input.receiver_columns = receiver_columns;
  input.mask = mask;
  input.kinds = kinds;
  convert_arrays(input, states, receivers, kTiledName);
  input.material = material;
  input.n_rows = n_rows;
  input.n_columns = n_columns;
  input.k = k;
  check_tiled_input(input, kTiledName);
  UTDTiledOpOutput outputs = run_custom_op<UTDTiledAccumulateOp>(input);
  return outputs_tuple(outputs);
}

nb::tuple utd_pair_vectors(const Int32 &pair_states, const Int32 &pair_receivers,
                           const Int32 &kinds, nb::tuple states, nb::tuple receivers,
                           const MaterialParams &material, int n_pairs, float k) {
  require_item_count(receivers, 3, kPairName, "receiver arrays");
  UTDPairOpInput input;
  input.pair_states = pair_states;
  input.pair_receivers = pair_receivers;
  input.kinds = kinds;
  convert_arrays(input, states, receivers, kPairName);
  input.material = material;
  input.n_pairs = n_pairs;
  input.k = k;
  check_pair_input(input, kPairName);
  UTDPairOpOutput outputs = run_custom_op<UTDPairAccumulateOp>(input);
  return outputs_tuple(outputs);
}

}  // namespace

void register_utd_bindings(nb::module_ &m) {
  def_material_params(m);
  def_device_function(
      m, kTiledName, &utd_accumulate_tiled_vectors,
      "Launch finite-wedge UTD tiled vector accumulation with Dr.Jit forward-mode AD support.");
  def_device_function(
      m, kPairName, &utd_pair_vectors,
      "Launch one-to-one finite-wedge UTD pair vector evaluation with Dr.Jit forward-mode AD "
      "support.");
}

}  // namespace tarnel::channel::native_ext
