/*
 * Turns input records into the device address tables the launchers take. State slots are made
 * resident group by group, and each group is evaluated before the next one is scheduled. The index
 * arrays and the receivers are made resident as single groups. Only slots the kernels read get
 * addresses. The tangent, gradient and output tables are built by the same slot and member walks,
 * so position j in each table matches the same record member.
 */
#include "diffraction/utd_launch_views.h"

#include <iterator>

namespace tarnel::channel::native_ext {
namespace {

// First slot of each residency group, and the end: the wedge and the source, the scalar
// incident values, the incident field and its basis, the face matrices, the face materials and
// flags.
constexpr int kStateGroupBounds[] = {utd_slot::edge_origin_x,      utd_slot::incident_amplitude_re,
                                     utd_slot::field_a_re,         utd_slot::face0_matrix_00_re,
                                     utd_slot::face0_permittivity, kUtdStateSlotCount};

// Addresses of the selected slots' arrays; the others stay null.
template <typename T = const float>
UTDSlotTableOf<T> slot_addresses(const UTDStateArrays &arrays, bool (*selected)(int)) {
  // Entries for slots that are not selected keep the table's default value.
  UTDSlotTableOf<T> table;
  arrays.for_each_slot([&](int slot, const FloatAD &array) {
    if (selected(slot)) table.slots[slot] = address_or_null(array);
  });
  return table;
}

template <typename T> UTDPointsOf<T> coordinate_addresses(const UTDReceiverArrays &arrays) {
  return {address_or_null(arrays.x), address_or_null(arrays.y), address_or_null(arrays.z)};
}

template <typename Outputs, typename View> View addresses_of(Outputs &outputs) {
  View view;
  int position = 0;
  // Positions follow for_each_member order, so view.values lines up with the record's member
  // order.
  for_each_member([&](FloatAD &output) { view.values[position++] = address_or_null(output); },
                  outputs);
  return view;
}

}  // namespace

UTDStates resident_states(const UTDStateArrays &states) {
  // A pointer per slot lets the groups below be walked by slot index.
  const FloatAD *slots[kUtdStateSlotCount] = {};
  states.for_each_slot([&](int slot, const FloatAD &array) { slots[slot] = &array; });
  // Group g spans kStateGroupBounds[g] up to but excluding kStateGroupBounds[g + 1], so the six
  // bounds give five groups.
  for (int g = 0; g + 1 < static_cast<int>(std::size(kStateGroupBounds)); ++g) {
    bool pending = false;
    for (int j = kStateGroupBounds[g]; j < kStateGroupBounds[g + 1]; ++j)
      if (utd_slot_is_read(j)) pending |= schedule_array(*slots[j]);
    // A group with nothing pending triggers no evaluation.
    if (pending) jit_eval();
  }
  UTDStates view;
  view.table = slot_addresses(states, [](int slot) { return utd_slot_is_read(slot); });
  // The count is the length of slot 0, which the input checks compare with every read slot.
  view.count = static_cast<int32_t>(states.count());
  return view;
}

UTDReceivers resident_receivers(const UTDReceiverArrays &receivers) {
  make_resident(receivers.x, receivers.y, receivers.z);
  UTDReceivers view;
  view.points = point_addresses(receivers);
  view.count = static_cast<int32_t>(receivers.x.size());
  return view;
}

UTDTiledCells resident_items(const UTDTiledOpInput &input) {
  // The mask goes into the same group; when it is empty, address_or_null turns it into a null
  // address.
  make_resident(input.state_rows, input.receiver_columns, input.mask, input.kinds);
  UTDTiledCells cells;
  cells.state_rows = address_or_null(input.state_rows);
  cells.receiver_columns = address_or_null(input.receiver_columns);
  cells.mask = address_or_null(input.mask);
  cells.kinds = address_or_null(input.kinds);
  cells.n_rows = input.n_rows;
  cells.n_columns = input.n_columns;
  return cells;
}

UTDPairList resident_items(const UTDPairOpInput &input) {
  make_resident(input.pair_states, input.pair_receivers, input.kinds);
  UTDPairList pairs;
  pairs.pair_states = address_or_null(input.pair_states);
  pairs.pair_receivers = address_or_null(input.pair_receivers);
  pairs.kinds = address_or_null(input.kinds);
  pairs.n_pairs = input.n_pairs;
  return pairs;
}

UTDSlotTable tangent_addresses(const UTDStateArrays &tangents) {
  // This does not make the tangents resident; launch_tangents makes them resident before calling
  // it.
  return slot_addresses(tangents, [](int slot) { return utd_slot_tangent_is_read(slot); });
}

UTDPoints point_addresses(const UTDReceiverArrays &points) {
  return coordinate_addresses<const float>(points);
}

UTDGradientSlotTable gradient_addresses(const UTDStateArrays &buffers) {
  // Every slot is selected, read or not, with writable pointers; a slot whose buffer is empty
  // still gets null.
  return slot_addresses<float>(buffers, [](int) { return true; });
}

UTDGradientPoints gradient_addresses(const UTDReceiverArrays &buffers) {
  return coordinate_addresses<float>(buffers);
}

UTDVectorOutputs output_addresses(UTDTiledOpOutput &outputs) {
  return addresses_of<UTDTiledOpOutput, UTDVectorOutputs>(outputs);
}

UTDPairOutputs output_addresses(UTDPairOpOutput &outputs) {
  return addresses_of<UTDPairOpOutput, UTDPairOutputs>(outputs);
}

}  // namespace tarnel::channel::native_ext
