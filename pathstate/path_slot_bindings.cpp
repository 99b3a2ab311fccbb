// build_diffraction_path_slots_raw: per-depth interaction types and optional geometry of path
// states, from their prefix depth, order and replay history.

#include "pathstate/path_slot_bindings.h"

#include <stdexcept>

#include "core/argument_checks.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "pathstate/collect_array_pointers.h"
#include "pathstate/packed_state.h"

namespace tarnel::channel::native_ext {
namespace {

// Every error in this file names this function.
constexpr const char *kFunction = "build_diffraction_path_slots_raw";

// A list of per-state arrays of 32-bit signed entries, as addresses into `table`.
void slot_table(const std::vector<ArrayStorage> &items, const char *list, int n_states,
                uint64_t *table) {
  // Table entry h gets the address of list item h. The caller keeps the list within the
  // eight-entry table by bounding history_size first. Each item needs n_states elements of 4
  // bytes.
  for (std::size_t h = 0; h < items.size(); ++h) {
    require_elements(items[h].type, items[h].size, required_elements(n_states), 4, kFunction,
                     list_item(list, h));
    table[h] = items[h].address;
  }
}

// An optional per-state or per-edge array of 32-bit entries: null when not given. Its length is
// checked where the kernel reads it, that is with geometry (`count` is 0 otherwise).
template <typename T>
const T *optional_address(nb::handle object, const char *argument, long long count,
                          ObjectAddressQueries &queries) {
  // Absent arrays stay null in the tables.
  if (object.is_none()) return nullptr;
  const ArgumentName who{kFunction, argument};
  // The argument name goes with the query, so a failure names the argument.
  const ArrayStorage storage = queries.storage(object, &who);
  // With a count of 0 any length passes, so without geometry a given array is only type-checked.
  require_elements(storage.type, storage.size, required_elements(count), sizeof(T), kFunction,
                   argument);
  return reinterpret_cast<const T *>(static_cast<uintptr_t>(storage.address));
}

// One output array per depth; returns the list and fills the depth's address table. The kernel
// clears every depth of every state itself.
template <typename Array>
nb::list depth_outputs(int n_states, int max_depth, uint64_t *table) {
  // List entry d and table entry d are the same depth, 0 through max_depth − 1.
  nb::list list;
  for (int d = 0; d < max_depth; ++d) {
    Array array = make_unfilled_output<Array>(static_cast<std::size_t>(n_states));
    table[d] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(storage_pointer(array)));
    list.append(nb::cast(std::move(array)));
  }
  return list;
}

nb::tuple build_diffraction_path_slots_raw(
    const Int32AD &prefix_depth, const Int32AD &order, nb::list path_edge_slots,
    nb::list inserted_depth_slots, int history_size, int n_states, int max_depth,
    bool return_geometry, nb::handle first_interaction_pos_x, nb::handle first_interaction_pos_y,
    nb::handle first_interaction_pos_z, nb::handle edge_pos_x, nb::handle edge_pos_y,
    nb::handle edge_pos_z, nb::handle edge_n0_x, nb::handle edge_n0_y, nb::handle edge_n0_z,
    nb::handle edge_object_idx, int n_edges, int reflection_code, int diffraction_code) {
  // The history tables have eight fixed entries, so history_size must lie in 0 to 8.
  if (history_size < 0 || history_size > PACKED_MAX_HISTORY_SLOTS)
    throw std::runtime_error("build_diffraction_path_slots_raw: invalid history_size");
  // max_depth must lie in 1 to 64, because each depth needs a table entry.
  if (max_depth < 1 || max_depth > DIFFRACTION_PATH_SLOT_MAX_DEPTH)
    throw std::runtime_error("build_diffraction_path_slots_raw: invalid max_depth");
  require_non_negative(n_states, kFunction, "n_states");

  ObjectAddressQueries queries;
  const std::vector<ArrayStorage> edges = collect_array_pointers(
      path_edge_slots, "build_diffraction_path_slots_raw(path_edge_slots)", queries);
  const std::vector<ArrayStorage> inserted = collect_array_pointers(
      inserted_depth_slots, "build_diffraction_path_slots_raw(inserted_depth_slots)", queries);
  // History size 3 expects 2 inserted-depth lists. Size 0 expects none rather than −1, which would
  // wrap in size_t.
  const std::size_t expected_inserted = history_size > 0 ? history_size - 1 : 0;
  if (edges.size() != static_cast<std::size_t>(history_size) || inserted.size() != expected_inserted)
    throw std::runtime_error("build_diffraction_path_slots_raw: slot pointer length mismatch");

  // The default member initialisers leave the optional addresses null and the unused table entries
  // zero.
  DiffractionPathSlotTables tables;
  const uint64_t per_state = required_elements(n_states);
  require_array_length(prefix_depth, per_state, kFunction, "prefix_depth");
  require_array_length(order, per_state, kFunction, "order");
  slot_table(edges, "path_edge_slots", n_states, tables.path_edge_slots);
  slot_table(inserted, "inserted_depth_slots", n_states, tables.inserted_depth_slots);
  // These two are made resident before their addresses go into the tables. The slot lists already
  // were, through collect_array_pointers.
  make_resident(prefix_depth, order);
  tables.prefix_depth = storage_pointer(prefix_depth);
  tables.order = storage_pointer(order);
  // Per-state and per-edge inputs are only read with geometry, so without it their lengths are
  // checked against 0.
  const long long states_read = return_geometry ? n_states : 0;
  const long long edges_read = return_geometry ? n_edges : 0;
  const nb::handle positions[3] = {first_interaction_pos_x, first_interaction_pos_y,
                                   first_interaction_pos_z};
  const nb::handle edge_positions[3] = {edge_pos_x, edge_pos_y, edge_pos_z};
  const nb::handle edge_normals[3] = {edge_n0_x, edge_n0_y, edge_n0_z};
  const char *position_names[3] = {"first_interaction_pos_x", "first_interaction_pos_y",
                                   "first_interaction_pos_z"};
  const char *edge_position_names[3] = {"edge_pos_x", "edge_pos_y", "edge_pos_z"};
  const char *edge_normal_names[3] = {"edge_n0_x", "edge_n0_y", "edge_n0_z"};
  // For each axis x, y, z, the optional arrays are resolved into the three-entry tables.
  for (int c = 0; c < 3; ++c)
    tables.first_interaction_pos[c] =
        optional_address<float>(positions[c], position_names[c], states_read, queries);
  for (int c = 0; c < 3; ++c)
    tables.edge_pos[c] =
        optional_address<float>(edge_positions[c], edge_position_names[c], edges_read, queries);
  for (int c = 0; c < 3; ++c)
    tables.edge_n0[c] =
        optional_address<float>(edge_normals[c], edge_normal_names[c], edges_read, queries);
  tables.edge_object_idx =
      optional_address<int32_t>(edge_object_idx, "edge_object_idx", edges_read, queries);
  // n_edges is stored whether or not geometry is requested, and it is not checked here.
  tables.history_size = history_size;
  tables.n_edges = n_edges;

  // Type slots are built on every call, one Int32 array per depth.
  nb::list type_slots = depth_outputs<Int32AD>(n_states, max_depth, tables.type_slots);
  nb::object geometry[7];
  // Without geometry, all seven geometry entries of the result are None.
  for (nb::object &g : geometry) g = nb::none();
  if (return_geometry) {
    // Entries 0 to 5 are vertex x, y, z and normal x, y, z, as float per depth. Entry 6 is the
    // object index as Int32.
    for (int g = 0; g < 6; ++g)
      geometry[g] = depth_outputs<FloatAD>(n_states, max_depth, tables.geometry_slots[g]);
    geometry[6] = depth_outputs<Int32AD>(n_states, max_depth, tables.geometry_slots[6]);
  }

  launch_build_diffraction_path_slots(tables, n_states, max_depth, return_geometry,
                                      reflection_code, diffraction_code);
  // The tuple always has eight entries: the type lists, then the seven geometry lists or None.
  return nb::make_tuple(type_slots, geometry[0], geometry[1], geometry[2], geometry[3],
                        geometry[4], geometry[5], geometry[6]);
}

}  // namespace

// The optional arrays default to None and accept None explicitly. n_edges defaults to 0, and the
// interaction codes default to 1 for reflection and 2 for diffraction.
void def_build_diffraction_path_slots(nb::module_ &m) {
  def_device_function(
      m, "build_diffraction_path_slots_raw", &build_diffraction_path_slots_raw,
      nb::arg("prefix_depth"), nb::arg("order"), nb::arg("path_edge_slots"),
      nb::arg("inserted_depth_slots"), nb::arg("history_size"), nb::arg("n_states"),
      nb::arg("max_depth"), nb::arg("return_geometry"),
      nb::arg("first_interaction_pos_x").none() = nb::none(),
      nb::arg("first_interaction_pos_y").none() = nb::none(),
      nb::arg("first_interaction_pos_z").none() = nb::none(),
      nb::arg("edge_pos_x").none() = nb::none(), nb::arg("edge_pos_y").none() = nb::none(),
      nb::arg("edge_pos_z").none() = nb::none(), nb::arg("edge_n0_x").none() = nb::none(),
      nb::arg("edge_n0_y").none() = nb::none(), nb::arg("edge_n0_z").none() = nb::none(),
      nb::arg("edge_object_idx").none() = nb::none(), nb::arg("n_edges") = 0,
      nb::arg("reflection_code") = 1, nb::arg("diffraction_code") = 2,
      "Build diffraction path type/depth slots on the GPU from replay history.");
}

}  // namespace tarnel::channel::native_ext
