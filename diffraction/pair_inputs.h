#pragma once
// The per-thread records of one (state, receiver) pair: the 86 slot values of a state, their
// tangents, a point, the eight results; and their loads from a kernel's tables of slot
// addresses (one device address per slot, in slot order, see utd_state_slots.h).

#include <cstdint>

#include "core/device.h"
#include "diffraction/utd_state_slots.h"

namespace tarnel::channel::native_ext {

// A receiver point or its tangent.
struct float3a {
  float x, y, z;
};

// The 86 slot values of one state: slot j at value[j] (utd_slot::name gives j).
struct PairInputs {
  float value[kUtdStateSlotCount];
};

// Tangents of slots 0-12 at position 0-12 and of slots 15-82 at 13-80
// (utd_tangent_position). The positions of the flags 75, 76, 81, 82 and of the slots no kernel
// reads hold 0.
struct PairInputsGrad {
  float tangent[kUtdTangentCount];
};

// Positions in PairOutputs::value: the complex scalar result, then the complex field vector.
enum PairOutput : int {
  kPairScalarRe = 0,
  kPairScalarIm,
  kPairFieldXRe,
  kPairFieldXIm,
  kPairFieldYRe,
  kPairFieldYIm,
  kPairFieldZRe,
  kPairFieldZIm,
  kPairOutputCount
};

// The eight results of a pair; a computation that stops early leaves its results at 0.
struct PairOutputs {
  float value[kPairOutputCount];
};

// What an absent interval slot reads as: quiet NaN, bit pattern 0x7FC00000.
inline constexpr float kAbsentInterval = __builtin_nanf("");

// The slot values of `state` from `state_slots` (86 device addresses of float arrays, in slot
// order). Slots that no kernel reads are not touched and hold 0 in the record; a null address
// for slot 13 or 14 reads as quiet NaN (an absent interval). The caller keeps `state` inside
// the arrays.
__host__ __device__ inline PairInputs load_pair_inputs(const float *const *state_slots,
                                                       int32_t state) {
  PairInputs inputs;
#define MORVANE_UTD_LOAD_SLOT(slot, name, tangent_kind, read)                                \
  if (!(read)) {                                                                        \
    inputs.value[slot] = 0.0f;                                                          \
  } else if (slot == utd_slot::interval_start || slot == utd_slot::interval_end) {      \
    const float *array = state_slots[slot];                                             \
    inputs.value[slot] = array != nullptr ? array[state] : kAbsentInterval; \
  } else {                                                                              \
    inputs.value[slot] = state_slots[slot][state];                                      \
  }
  MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_LOAD_SLOT)
#undef MORVANE_UTD_LOAD_SLOT
  return inputs;
}

// The tangents of `state` from `tangent_slots` (86 device addresses in slot order). Only the
// slots whose tangent is carried and read are touched (utd_slot_tangent_is_read); every other
// position holds 0, and the other entries of the table may be null or point to empty arrays.
__host__ __device__ inline PairInputsGrad load_pair_inputs_grad(const float *const *tangent_slots,
                                                                int32_t state) {
  PairInputsGrad grad;
#define MORVANE_UTD_LOAD_TANGENT(slot, name, tangent_kind, read)                      \
  if (utd_slot_has_tangent_position(slot)) {                                     \
    grad.tangent[utd_tangent_position(slot)] =                                   \
        utd_slot_tangent_is_read(slot) ? tangent_slots[slot][state] : 0.0f;      \
  }
  MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_LOAD_TANGENT)
#undef MORVANE_UTD_LOAD_TANGENT
  return grad;
}

// The point (x[r], y[r], z[r]) of three float arrays.
__host__ __device__ inline float3a load_point(const float *x, const float *y, const float *z,
                                              int32_t r) {
  return {x[r], y[r], z[r]};
}

}  // namespace tarnel::channel::native_ext
