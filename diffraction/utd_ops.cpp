#include "diffraction/utd_ops.h"

#include "diffraction/utd_accumulate.h"
#include "diffraction/utd_launch_views.h"

namespace tarnel::channel::native_ext {
namespace {

// Zero-filled outputs of receiver length, each with storage of its own.
template <typename Outputs> void create_outputs(Outputs &outputs, const UTDReceiverArrays &receivers) {
  const std::size_t n_receivers = receivers.x.size();
  outputs.for_each_member([&](FloatAD &output) { output = make_output<FloatAD>(n_receivers); });
}

void eval_tiled(const UTDTiledOpInput &primal, UTDTiledOpOutput &outputs) {
  create_outputs(outputs, primal.receivers);
  if (!primal.has_items()) return;
  const UTDTiledCells cells = resident_cells(primal);
  const UTDReceivers receivers = resident_receivers(primal.receivers);
  const UTDStates states = resident_states(primal.states);
  utd_accumulate_tiled_forward_slots(cells, states, receivers, output_addresses(outputs), primal.k,
                                     primal.material);
}

void eval_pair(const UTDPairOpInput &primal, UTDPairOpOutput &outputs) {
  create_outputs(outputs, primal.receivers);
  if (!primal.has_items()) return;
  const UTDPairList pairs = resident_pairs(primal);
  const UTDReceivers receivers = resident_receivers(primal.receivers);
  const UTDStates states = resident_states(primal.states);
  utd_pair_forward_slots(pairs, states, receivers, output_addresses(outputs), primal.k,
                         primal.material);
}

}  // namespace

UTDTiledOpOutput run_utd_tiled_accumulate(const UTDTiledOpInput &input) {
  UTDTiledOpOutput outputs;
  eval_tiled(input, outputs);
  return outputs;
}

UTDPairOpOutput run_utd_pair_accumulate(const UTDPairOpInput &input) {
  UTDPairOpOutput outputs;
  eval_pair(input, outputs);
  return outputs;
}

}  // namespace tarnel::channel::native_ext
