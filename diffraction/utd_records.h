#pragma once
// Input and output records of the two edge-diffraction operations. Every array member holds
// one reference on its Dr.Jit variable; copying a record takes new references and destroying
// it releases them. Each record has one member visitor, so that registration, copies,
// residency and release are written once for all members.

#include <cstdint>

#include "core/backend.h"
#include "diffraction/material_params.h"
#include "diffraction/utd_state_slots.h"

// The 86 state arrays, member `name` holding slot utd_slot::name for every path state.
struct UTDStateArrays {
#define MORVANE_UTD_STATE_MEMBER(slot, name, tangent, read) ::tarnel::channel::native_ext::FloatAD name;
  MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_STATE_MEMBER)
#undef MORVANE_UTD_STATE_MEMBER

  // Calls f(slot, member) for every slot, in slot order.
  template <typename F> void for_each_slot(F &&f) {
#define MORVANE_UTD_VISIT_SLOT(slot, name, tangent, read) f(slot, name);
    MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_VISIT_SLOT)
  }
  template <typename F> void for_each_slot(F &&f) const {
    MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_VISIT_SLOT)
#undef MORVANE_UTD_VISIT_SLOT
  }
  template <typename F> void for_each_member(F &&f) {
    for_each_slot([&](int, auto &member) { f(member); });
  }
  template <typename F> void for_each_member(F &&f) const {
    for_each_slot([&](int, const auto &member) { f(member); });
  }

  // The state count: the length of slot 0 (the bindings check that every slot the kernels read
  // holds as many).
  std::size_t count() const { return edge_origin_x.size(); }
};

// Receiver coordinates, indexed by the receiver index; the x array sets the output length.
struct UTDReceiverArrays {
  ::tarnel::channel::native_ext::FloatAD x, y, z;

  template <typename F> void for_each_member(F &&f) { f(x), f(y), f(z); }
  template <typename F> void for_each_member(F &&f) const { f(x), f(y), f(z); }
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

  // Something to evaluate.
  bool has_items() const { return n_rows > 0 && n_columns > 0; }

  template <typename Index, typename Diff, typename Value>
  void visit(Index &&index, Diff &&diff, Value &&value) {
    index(state_rows), index(receiver_columns), index(mask), index(kinds);
    states.for_each_member(diff);
    receivers.for_each_member(diff);
    value(material), value(n_rows), value(n_columns), value(k);
  }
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

  bool has_items() const { return n_pairs > 0; }

  template <typename Index, typename Diff, typename Value>
  void visit(Index &&index, Diff &&diff, Value &&value) {
    index(pair_states), index(pair_receivers), index(kinds);
    states.for_each_member(diff);
    receivers.for_each_member(diff);
    value(material), value(n_pairs), value(k);
  }
};

// The field vector of one kind group: Re Ex, Im Ex, Re Ey, Im Ey, Re Ez, Im Ez.
#define MORVANE_UTD_FIELD_OUTPUTS(X)                                                        \
  X(kind0_field_x_re) X(kind0_field_x_im) X(kind0_field_y_re) X(kind0_field_y_im)           \
  X(kind0_field_z_re) X(kind0_field_z_im) X(kind1_field_x_re) X(kind1_field_x_im)           \
  X(kind1_field_y_re) X(kind1_field_y_im) X(kind1_field_z_re) X(kind1_field_z_im)
#define MORVANE_UTD_SCALAR_OUTPUTS(X) \
  X(kind0_scalar_re) X(kind0_scalar_im) X(kind1_scalar_re) X(kind1_scalar_im)

#define MORVANE_UTD_OUTPUT_MEMBER(name) ::tarnel::channel::native_ext::FloatAD name;
#define MORVANE_UTD_VISIT_OUTPUT(name) f(name);

// Per receiver, the sums over the active cells of each kind of the field vectors.
struct UTDTiledOpOutput {
  MORVANE_UTD_FIELD_OUTPUTS(MORVANE_UTD_OUTPUT_MEMBER)

  template <typename F> void for_each_member(F &&f) { MORVANE_UTD_FIELD_OUTPUTS(MORVANE_UTD_VISIT_OUTPUT) }
};

// Per receiver, the sums over the pairs of each kind of the complex scalars, then of the field
// vectors.
struct UTDPairOpOutput {
  MORVANE_UTD_SCALAR_OUTPUTS(MORVANE_UTD_OUTPUT_MEMBER)
  MORVANE_UTD_FIELD_OUTPUTS(MORVANE_UTD_OUTPUT_MEMBER)

  template <typename F> void for_each_member(F &&f) {
    MORVANE_UTD_SCALAR_OUTPUTS(MORVANE_UTD_VISIT_OUTPUT)
    MORVANE_UTD_FIELD_OUTPUTS(MORVANE_UTD_VISIT_OUTPUT)
  }
};

#undef MORVANE_UTD_VISIT_OUTPUT
#undef MORVANE_UTD_OUTPUT_MEMBER
