#pragma once
// Launchers of the kernel file utd_accumulate: finite-wedge diffraction fields of path states at
// receivers, for a tile of state rows by receiver columns and for explicit (state, receiver)
// pairs; primal, forward-mode tangent and reverse-mode gradient (both by central differences).
//
// Arrays are device addresses; the per-slot tables are host tables that each launch uploads for
// its own duration. A launcher returns at once when there is nothing to evaluate, synchronises
// the device before it returns and throws std::runtime_error on a CUDA failure. Outputs are
// indexed by receiver and accumulated atomically into the caller's zero-filled arrays.

#include <cstdint>

#include "core/needed_inputs.h"
#include "diffraction/material_params.h"
#include "diffraction/utd_state_slots.h"

namespace tarnel::channel::native_ext {

// One address per state slot, in slot order: the state values, their tangents or their
// gradient buffers. Slot j of state s is element s of entry j. Entries the kernels never read
// may be null; a null interval slot (13, 14) reads as NaN, a null tangent as zero.
template <typename T> struct UTDSlotTableOf {
  T *slots[kUtdStateSlotCount] = {};
};
using UTDSlotTable = UTDSlotTableOf<const float>;
// The gradient buffers that the reverse kernels add into; null where no gradient is formed.
using UTDGradientSlotTable = UTDSlotTableOf<float>;

// The states of a launch: their slot arrays and how many states each holds. A cell or pair
// whose state index lies outside [0, count) adds nothing.
struct UTDStates {
  UTDSlotTable table;
  int32_t count = 0;
};

// Three coordinate arrays: receiver points, their tangents or their gradient buffers.
template <typename T> struct UTDPointsOf {
  T *x = nullptr, *y = nullptr, *z = nullptr;
};
using UTDPoints = UTDPointsOf<const float>;
using UTDGradientPoints = UTDPointsOf<float>;

// The inputs whose gradients a reverse launch forms, by ordinal (utd_state_slots.h): slots
// whose tangent the difference steps and receiver coordinates; each has its buffer.
using UTDNeededInputs = NeededInputs<kUtdInputCount>;

// The receivers of a launch; a receiver index outside [0, count) adds nothing.
struct UTDReceivers {
  UTDPoints points;
  int32_t count = 0;
};

// The tile: row r evaluates state state_rows[r], column c receiver receiver_columns[c]; a cell
// (index r * n_columns + c) is active when bit 0 of its mask word is set, or always when `mask`
// is null. kinds[state] = 0 or 1 picks the output group, any other value adds nothing. The
// bindings keep n_rows * n_columns within a 32-bit signed count.
struct UTDTiledCells {
  const int32_t *state_rows = nullptr;
  const int32_t *receiver_columns = nullptr;
  const int32_t *mask = nullptr;
  const int32_t *kinds = nullptr;
  int32_t n_rows = 0;
  int32_t n_columns = 0;
};

// Pair i evaluates state pair_states[i] at receiver pair_receivers[i]; kinds as for the tile.
struct UTDPairList {
  const int32_t *pair_states = nullptr;
  const int32_t *pair_receivers = nullptr;
  const int32_t *kinds = nullptr;
  int32_t n_pairs = 0;
};

// Output positions. Pair launches write all 16 (the complex scalar of kind 0 then of kind 1,
// then the field vectors Re Ex, Im Ex, Re Ey, Im Ey, Re Ez, Im Ez of kind 0 then of kind 1);
// tiled launches write only the 12 vector outputs. The reverse launches read the outputs'
// gradients in the same positions, a null entry being a gradient of zero.
inline constexpr int kUTDPairOutputs = 16;
inline constexpr int kUTDVectorOutputs = 12;

struct UTDPairOutputs {
  float *values[kUTDPairOutputs] = {};
};
struct UTDVectorOutputs {
  float *values[kUTDVectorOutputs] = {};
};

void utd_accumulate_tiled_forward_slots(const UTDTiledCells &cells, const UTDStates &states,
                                        const UTDReceivers &receivers, const UTDVectorOutputs &outputs,
                                        float k, const MaterialParams &material);
void utd_accumulate_tiled_jvp_slots(const UTDTiledCells &cells, const UTDStates &states,
                                    const UTDReceivers &receivers, const UTDSlotTable &tangent_slots,
                                    const UTDPoints &receiver_tangents,
                                    const UTDVectorOutputs &output_tangents, float k,
                                    const MaterialParams &material);
// Reverse mode: for every cell (pair) and every needed input, the partial derivative of the
// results along that input, by the tangent's central difference, dotted with the output
// gradients at the cell's receiver, is added into the input's gradient buffer at the cell's
// state (a slot) or receiver (a coordinate). Returns at once when nothing is needed.
void utd_accumulate_tiled_vjp_slots(const UTDTiledCells &cells, const UTDStates &states,
                                    const UTDReceivers &receivers,
                                    const UTDVectorOutputs &output_gradients,
                                    const UTDGradientSlotTable &grad_state_slots,
                                    const UTDGradientPoints &receiver_gradients,
                                    const UTDNeededInputs &needed, float k,
                                    const MaterialParams &material);

void utd_pair_forward_slots(const UTDPairList &pairs, const UTDStates &states,
                            const UTDReceivers &receivers, const UTDPairOutputs &outputs, float k,
                            const MaterialParams &material);
void utd_pair_jvp_slots(const UTDPairList &pairs, const UTDStates &states,
                        const UTDReceivers &receivers, const UTDSlotTable &tangent_slots,
                        const UTDPoints &receiver_tangents, const UTDPairOutputs &output_tangents,
                        float k, const MaterialParams &material);
void utd_pair_vjp_slots(const UTDPairList &pairs, const UTDStates &states,
                        const UTDReceivers &receivers, const UTDPairOutputs &output_gradients,
                        const UTDGradientSlotTable &grad_state_slots,
                        const UTDGradientPoints &receiver_gradients, const UTDNeededInputs &needed,
                        float k, const MaterialParams &material);

}  // namespace tarnel::channel::native_ext
