#pragma once
// From the operations' records to the launchers' views: residency in the groups the launches
// use, then the device addresses. Slots that no kernel reads are neither evaluated nor passed
// (their table entries stay null), as values or as tangents.

#include <utility>

#include "core/interop.h"
#include "diffraction/utd_accumulate.h"
#include "diffraction/utd_records.h"

namespace tarnel::channel::native_ext {

// Address of an array's storage (evaluating it if needed), or null for an empty array.
template <typename Array> auto *address_or_null(const Array &array) {
  return array.size() == 0 ? nullptr : storage_pointer(array);
}

// The state arrays made resident in five groups (slots 0-17, 18-37, 38-54, 55-70, 71-85) and
// the table of the slots the kernels read; an empty interval slot gets a null entry.
UTDStates resident_states(const UTDStateArrays &states);

// The three receiver arrays made resident as one group, and their addresses.
UTDReceivers resident_receivers(const UTDReceiverArrays &receivers);

// Index arrays made resident as one group, then the launch's view of them. An empty mask
// becomes a null address (every cell active).
UTDTiledCells resident_items(const UTDTiledOpInput &input);
UTDPairList resident_items(const UTDPairOpInput &input);

// Tangent addresses of the slots whose tangents the kernels read (the others stay null), and
// of the receivers; the arrays should be resident already.
UTDSlotTable tangent_addresses(const UTDStateArrays &tangents);
UTDPoints point_addresses(const UTDReceiverArrays &points);

// Addresses of gradient buffers (core/gradient_buffers.h): null for an input without one.
UTDGradientSlotTable gradient_addresses(const UTDStateArrays &buffers);
UTDGradientPoints gradient_addresses(const UTDReceiverArrays &buffers);

// Output addresses, in record order, of outputs that own their storage.
UTDVectorOutputs output_addresses(UTDTiledOpOutput &outputs);
UTDPairOutputs output_addresses(UTDPairOpOutput &outputs);

// Everything a launch reads of an input record, made resident in the primal groups: the index
// arrays, the receivers, then the five state groups.
template <typename Input> struct UTDPrimalViews {
  decltype(resident_items(std::declval<const Input &>())) items;
  UTDReceivers receivers;
  UTDStates states;
};
template <typename Input> UTDPrimalViews<Input> resident_primal(const Input &input) {
  UTDPrimalViews<Input> views;
  views.items = resident_items(input);
  views.receivers = resident_receivers(input.receivers);
  views.states = resident_states(input.states);
  return views;
}

}  // namespace tarnel::channel::native_ext
