#pragma once
// Launchers of the kernel file packed_state: the packed path-state buffer (rows of `stride`
// 32-bit words, the 74 core words first) and the diffraction path slots built from replay
// history. Launchers take device addresses and counts; they return at once for an empty count.

#include <cstdint>
#include <vector>

#include "core/step_shape.h"

namespace tarnel::channel::native_ext {

inline constexpr int PACKED_CORE_FLOATS = 74;
inline constexpr int PACKED_MAX_HISTORY_SLOTS = 8;
inline constexpr int DIFFRACTION_PATH_SLOT_MAX_DEPTH = 64;

// Core words stored as booleans (1.0 or 0.0 in the row).
inline constexpr int kPackedFlagWordA = 64;
inline constexpr int kPackedFlagWordB = 69;

// Storage of each core word's per-state array, in word order.
struct PackedStateCoreIn {
  const void *words[PACKED_CORE_FLOATS];
};
struct PackedStateCoreOut {
  void *words[PACKED_CORE_FLOATS];
};

// How the two flag words are read: bit 0 for word 64, bit 1 for word 69; a set bit means a
// 32-bit float array (non-zero is true), a clear one a one-byte boolean array.
inline constexpr unsigned kFlagWordAIsFloat = 1u, kFlagWordBIsFloat = 2u;

void launch_pack_state_arrays(const PackedStateCoreIn &core, float *dst, int n_states, int stride,
                              unsigned flag_words_as_float);
// The host shapes of unpack and of the inserted-field gather write each output array a block
// of rows at a time.
void launch_unpack_state_arrays(const float *src, const PackedStateCoreOut &core, int n_states,
                                int stride, StepShape shape = kBuildStepShape);
// Rows whose index lies outside [0, src_rows) stay zero.
void launch_gather_packed_states(const float *src, int64_t src_rows, const int32_t *indices,
                                 float *dst, int n_out, int stride);
void launch_gather_inserted_reflection_state_fields(const float *src, int64_t src_rows,
                                                    const int32_t *indices, float *word1,
                                                    float *word2, float *word3, uint32_t *word70,
                                                    uint32_t *word71, uint32_t *word72,
                                                    uint32_t *word73, int n_out, int stride,
                                                    StepShape shape = kBuildStepShape);
// Sources one after another; sizes are row counts (non-negative, total below 2^31).
void launch_concat_packed_states(const std::vector<uint64_t> &sources,
                                 const std::vector<int32_t> &sizes, float *dst, int stride);

// Host-side address tables of the path-slot launch. Entries past history_size, inserted
// counts past history_size - 1 and depths past max_depth are unused.
struct DiffractionPathSlotTables {
  const int32_t *prefix_depth = nullptr;
  const int32_t *order = nullptr;
  uint64_t path_edge_slots[PACKED_MAX_HISTORY_SLOTS] = {};
  uint64_t inserted_depth_slots[PACKED_MAX_HISTORY_SLOTS] = {};
  const float *first_interaction_pos[3] = {};
  const float *edge_pos[3] = {};
  const float *edge_n0[3] = {};
  const int32_t *edge_object_idx = nullptr;
  int32_t history_size = 0;
  int32_t n_edges = 0;
  // Per depth: the type slot, then (with geometry) vertex x, y, z, normal x, y, z, object.
  uint64_t type_slots[DIFFRACTION_PATH_SLOT_MAX_DEPTH] = {};
  uint64_t geometry_slots[7][DIFFRACTION_PATH_SLOT_MAX_DEPTH] = {};
};

void launch_build_diffraction_path_slots(const DiffractionPathSlotTables &tables, int n_states,
                                         int max_depth, bool return_geometry,
                                         int reflection_code, int diffraction_code);

}  // namespace tarnel::channel::native_ext
