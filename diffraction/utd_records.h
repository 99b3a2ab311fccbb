#pragma once
// Input and output records of the two edge-diffraction operations (records of core/record.h:
// one member list drives registration, copies, residency and release). Every array member
// holds one reference on its Dr.Jit variable; copying a record takes new references and
// destroying it releases them.

#include <array>
#include <cstdint>
#include <tuple>

#include "core/backend.h"
#include "core/record.h"
#include "diffraction/material_params.h"
#include "diffraction/utd_state_slots.h"

// The 86 state arrays, member `name` holding slot utd_slot::name for every path state.
struct UTDStateArrays {
#define MORVANE_UTD_STATE_MEMBER(slot, name, tangent, read) ::tarnel::channel::native_ext::FloatAD name;
  MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_STATE_MEMBER)
#undef MORVANE_UTD_STATE_MEMBER

  // The member list, in slot order (more members than MORVANE_RECORD_MEMBERS takes).
  static constexpr auto members() {
    return std::tuple_cat(std::tuple<>()
#define MORVANE_UTD_STATE_POINTER(slot, name, tangent, read) , std::make_tuple(&UTDStateArrays::name)
                              MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_STATE_POINTER)
#undef MORVANE_UTD_STATE_POINTER
    );
  }
  static constexpr std::array<const char *, ::tarnel::channel::native_ext::kUtdStateSlotCount>
  member_names() {
    return {
#define MORVANE_UTD_STATE_NAME(slot, name, tangent, read) #name,
        MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_STATE_NAME)
#undef MORVANE_UTD_STATE_NAME
    };
  }

  // Calls f(slot, member) for every slot, in slot order.
  template <typename F> void for_each_slot(F &&f) {
#define MORVANE_UTD_VISIT_SLOT(slot, name, tangent, read) f(slot, name);
    MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_VISIT_SLOT)
  }
  template <typename F> void for_each_slot(F &&f) const {
    MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_VISIT_SLOT)
#undef MORVANE_UTD_VISIT_SLOT
  }

  // The state count: the length of slot 0 (the bindings check that every slot the kernels read
  // holds as many).
  std::size_t count() const { return edge_origin_x.size(); }
};

// Receiver coordinates, indexed by the receiver index; the x array sets the output length.
struct UTDReceiverArrays {
  ::tarnel::channel::native_ext::FloatAD x, y, z;
  MORVANE_RECORD_MEMBERS(UTDReceiverArrays, x, y, z)
};

struct UTDTiledOpInput {
  ::tarnel::channel::native_ext::Int32 state_rows;        // state index per tile row
  ::tarnel::channel::native_ext::Int32 receiver_columns;  // receiver index per tile column
  ::tarnel::channel::native_ext::Int32 mask;  // per cell, bit 0 = active; empty: all active
  ::tarnel::channel::native_ext::Int32 kinds;  // per state: 0 or 1 picks the output group
  UTDStateArrays states;
  UTDReceiverArrays receivers;
  ::tarnel::channel::native_ext::MaterialParams material;
  int32_t n_rows = 0;
  int32_t n_columns = 0;
  float k = 0.0f;
  MORVANE_RECORD_MEMBERS(UTDTiledOpInput, state_rows, receiver_columns, mask, kinds, states,
                         receivers, material, n_rows, n_columns, k)

  // Something to evaluate.
  bool has_items() const { return n_rows > 0 && n_columns > 0; }
};

struct UTDPairOpInput {
  ::tarnel::channel::native_ext::Int32 pair_states;     // state index per pair
  ::tarnel::channel::native_ext::Int32 pair_receivers;  // receiver index per pair
  ::tarnel::channel::native_ext::Int32 kinds;           // per state: 0 or 1 picks the output group
  UTDStateArrays states;
  UTDReceiverArrays receivers;
  ::tarnel::channel::native_ext::MaterialParams material;
  int32_t n_pairs = 0;
  float k = 0.0f;
  MORVANE_RECORD_MEMBERS(UTDPairOpInput, pair_states, pair_receivers, kinds, states, receivers,
                         material, n_pairs, k)

  bool has_items() const { return n_pairs > 0; }
};

// Output members: per receiver, the field vector of each kind group (Re Ex, Im Ex, Re Ey,
// Im Ey, Re Ez, Im Ez), and in the pair form first the complex scalar of each group.
#define MORVANE_UTD_FIELD_OUTPUTS                                                               \
  kind0_field_x_re, kind0_field_x_im, kind0_field_y_re, kind0_field_y_im, kind0_field_z_re,     \
      kind0_field_z_im, kind1_field_x_re, kind1_field_x_im, kind1_field_y_re, kind1_field_y_im, \
      kind1_field_z_re, kind1_field_z_im
#define MORVANE_UTD_SCALAR_OUTPUTS kind0_scalar_re, kind0_scalar_im, kind1_scalar_re, kind1_scalar_im

// Per receiver, the sums over the active cells of each kind of the field vectors.
struct UTDTiledOpOutput {
  ::tarnel::channel::native_ext::FloatAD MORVANE_UTD_FIELD_OUTPUTS;
  MORVANE_RECORD_MEMBERS(UTDTiledOpOutput, MORVANE_UTD_FIELD_OUTPUTS)
};

// Per receiver, the sums over the pairs of each kind of the complex scalars, then of the field
// vectors.
struct UTDPairOpOutput {
  ::tarnel::channel::native_ext::FloatAD MORVANE_UTD_SCALAR_OUTPUTS, MORVANE_UTD_FIELD_OUTPUTS;
  MORVANE_RECORD_MEMBERS(UTDPairOpOutput, MORVANE_UTD_SCALAR_OUTPUTS, MORVANE_UTD_FIELD_OUTPUTS)
};

#undef MORVANE_UTD_SCALAR_OUTPUTS
#undef MORVANE_UTD_FIELD_OUTPUTS
