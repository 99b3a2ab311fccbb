#pragma once
// The 86 per-state float arrays of an edge-diffraction state, named once. Every place that
// needs a slot number, whether a slot is read or whether it carries a tangent (records,
// address tables, length checks, the tangent map) takes it from the table below.
//
// MORVANE_UTD_STATE_SLOTS(X) expands X(slot, name, tangent, read) for each slot in slot order:
//   slot     position in the caller's tuple of 86 arrays and in the device address tables
//   name     the slot's name: utd_slot::name is its number
//   tangent  carried: its tangent array is read (forward mode) and steps the central difference
//            zero:    it has a tangent position, which the kernels fill with 0 and never read
//                     (material flags; slots that no kernel reads)
//            none:    no tangent position (finite-edge interval, re-anchoring and point-source
//                     flags, extra path length)
//   read     1 when the evaluation reads the slot's value, 0 when no kernel reads it (its array
//            may be of any length, even empty)
//
// Slots 13 and 14 (the finite-edge interval) may also be empty arrays: a null address reads as
// NaN, an absent interval.

#include "core/device.h"

#define MORVANE_UTD_STATE_SLOTS(X)                                                            \
  /* edge origin O: the point to which the incident values of slots 18-25, 38-45 refer */    \
  X(0, edge_origin_x, carried, 1)                                                              \
  X(1, edge_origin_y, carried, 1)                                                              \
  X(2, edge_origin_z, carried, 1)                                                              \
  /* edge direction, of unit length */                                                         \
  X(3, edge_direction_x, carried, 1)                                                           \
  X(4, edge_direction_y, carried, 1)                                                           \
  X(5, edge_direction_z, carried, 1)                                                           \
  /* outward unit normals of face 0 and face n */                                              \
  X(6, face0_normal_x, carried, 1)                                                             \
  X(7, face0_normal_y, carried, 1)                                                             \
  X(8, face0_normal_z, carried, 1)                                                             \
  X(9, facen_normal_x, carried, 1)                                                             \
  X(10, facen_normal_y, carried, 1)                                                            \
  X(11, facen_normal_z, carried, 1)                                                            \
  /* wedge index n: exterior wedge angle n pi */                                               \
  X(12, wedge_index, carried, 1)                                                               \
  /* finite-edge interval [t0, t1], signed distances from O along the unit edge direction */   \
  X(13, interval_start, none, 1)                                                               \
  X(14, interval_end, none, 1)                                                                 \
  /* source point Sp */                                                                        \
  X(15, source_x, carried, 1)                                                                  \
  X(16, source_y, carried, 1)                                                                  \
  X(17, source_z, carried, 1)                                                                  \
  /* scalar result: incident amplitude and slope at O, face reflection coefficients */         \
  X(18, incident_amplitude_re, carried, 1)                                                     \
  X(19, incident_amplitude_im, carried, 1)                                                     \
  X(20, incident_slope_re, carried, 1)                                                         \
  X(21, incident_slope_im, carried, 1)                                                         \
  X(22, face0_coefficient_re, carried, 1)                                                      \
  X(23, face0_coefficient_im, carried, 1)                                                      \
  X(24, facen_coefficient_re, carried, 1)                                                      \
  X(25, facen_coefficient_im, carried, 1)                                                      \
  X(26, unused_26, zero, 0)                                                                    \
  X(27, unused_27, zero, 0)                                                                    \
  X(28, unused_28, zero, 0)                                                                    \
  X(29, unused_29, zero, 0)                                                                    \
  X(30, unused_30, zero, 0)                                                                    \
  X(31, unused_31, zero, 0)                                                                    \
  X(32, unused_32, zero, 0)                                                                    \
  X(33, unused_33, zero, 0)                                                                    \
  X(34, unused_34, zero, 0)                                                                    \
  X(35, unused_35, zero, 0)                                                                    \
  X(36, unused_36, zero, 0)                                                                    \
  X(37, unused_37, zero, 0)                                                                    \
  /* incident field E = a u + b v and slope field E' = c u + d v (complex weights) */          \
  X(38, field_a_re, carried, 1)                                                                \
  X(39, field_a_im, carried, 1)                                                                \
  X(40, field_b_re, carried, 1)                                                                \
  X(41, field_b_im, carried, 1)                                                                \
  X(42, slope_c_re, carried, 1)                                                                \
  X(43, slope_c_im, carried, 1)                                                                \
  X(44, slope_d_re, carried, 1)                                                                \
  X(45, slope_d_im, carried, 1)                                                                \
  X(46, basis_u_x, carried, 1)                                                                 \
  X(47, basis_u_y, carried, 1)                                                                 \
  X(48, basis_u_z, carried, 1)                                                                 \
  X(49, basis_v_x, carried, 1)                                                                 \
  X(50, basis_v_y, carried, 1)                                                                 \
  X(51, basis_v_z, carried, 1)                                                                 \
  X(52, unused_52, zero, 0)                                                                    \
  X(53, unused_53, zero, 0)                                                                    \
  X(54, unused_54, zero, 0)                                                                    \
  /* face reflection matrices M0, Mn: row (phi, beta) diffracted, column (phi', beta') */      \
  X(55, face0_matrix_00_re, carried, 1)                                                        \
  X(56, face0_matrix_00_im, carried, 1)                                                        \
  X(57, face0_matrix_01_re, carried, 1)                                                        \
  X(58, face0_matrix_01_im, carried, 1)                                                        \
  X(59, face0_matrix_10_re, carried, 1)                                                        \
  X(60, face0_matrix_10_im, carried, 1)                                                        \
  X(61, face0_matrix_11_re, carried, 1)                                                        \
  X(62, face0_matrix_11_im, carried, 1)                                                        \
  X(63, facen_matrix_00_re, carried, 1)                                                        \
  X(64, facen_matrix_00_im, carried, 1)                                                        \
  X(65, facen_matrix_01_re, carried, 1)                                                        \
  X(66, facen_matrix_01_im, carried, 1)                                                        \
  X(67, facen_matrix_10_re, carried, 1)                                                        \
  X(68, facen_matrix_10_im, carried, 1)                                                        \
  X(69, facen_matrix_11_re, carried, 1)                                                        \
  X(70, facen_matrix_11_im, carried, 1)                                                        \
  /* face materials; the flags are floats compared with 0.5 */                                 \
  X(71, face0_permittivity, carried, 1)                                                        \
  X(72, face0_permeability, carried, 1)                                                        \
  X(73, face0_conductivity, carried, 1)                                                        \
  X(74, face0_gain, carried, 1)                                                                \
  X(75, face0_fresnel_flag, zero, 1)                                                           \
  X(76, face0_material_flag, zero, 1)                                                          \
  X(77, facen_permittivity, carried, 1)                                                        \
  X(78, facen_permeability, carried, 1)                                                        \
  X(79, facen_conductivity, carried, 1)                                                        \
  X(80, facen_gain, carried, 1)                                                                \
  X(81, facen_fresnel_flag, zero, 1)                                                           \
  X(82, facen_material_flag, zero, 1)                                                          \
  /* locate the diffraction point on the finite edge; treat Sp as a unit point source */       \
  X(83, reanchor_flag, none, 1)                                                                \
  X(84, point_source_flag, none, 1)                                                            \
  /* path length to O before the edge: its excess over |O - Sp| lengthens the source side */   \
  X(85, path_length_to_origin, none, 1)

namespace tarnel::channel::native_ext {

namespace utd_slot {
#define MORVANE_UTD_SLOT_ENUMERATOR(slot, name, tangent, read) name = slot,
enum : int { MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_SLOT_ENUMERATOR) };
#undef MORVANE_UTD_SLOT_ENUMERATOR
}  // namespace utd_slot

inline constexpr int kUtdStateSlotCount = 86;
// Tangent positions: slots 0-12 at 0-12, slots 15-82 at 13-80.
inline constexpr int kUtdTangentCount = 81;

enum class UtdSlotTangent { carried, zero, none };

// Device-safe lookups (a switch, no table in host memory), usable in constant expressions.
#define MORVANE_UTD_SLOT_TANGENT_CASE(slot, name, tangent, read) \
  case slot:                                                     \
    return UtdSlotTangent::tangent;
__host__ __device__ constexpr UtdSlotTangent utd_slot_tangent(int j) {
  switch (j) {
    MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_SLOT_TANGENT_CASE)
    default:
      return UtdSlotTangent::none;
  }
}
#undef MORVANE_UTD_SLOT_TANGENT_CASE

#define MORVANE_UTD_SLOT_READ_CASE(slot, name, tangent, read) \
  case slot:                                                  \
    return read != 0;
// Whether the evaluation reads slot j (the host checks the lengths of exactly these).
__host__ __device__ constexpr bool utd_slot_is_read(int j) {
  switch (j) {
    MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_SLOT_READ_CASE)
    default:
      return false;
  }
}
#undef MORVANE_UTD_SLOT_READ_CASE

#define MORVANE_UTD_SLOT_NUMBER_CHECK(slot, name, tangent, read) \
  static_assert(utd_slot::name == slot && slot < kUtdStateSlotCount, "slots in order");
MORVANE_UTD_STATE_SLOTS(MORVANE_UTD_SLOT_NUMBER_CHECK)
#undef MORVANE_UTD_SLOT_NUMBER_CHECK

// Whether slot j has a tangent position in PairInputsGrad.
__host__ __device__ constexpr bool utd_slot_has_tangent_position(int j) {
  return utd_slot_tangent(j) != UtdSlotTangent::none;
}

// Whether the tangent array of slot j is read (forward mode). The others are never touched:
// their tangent arrays may be empty.
__host__ __device__ constexpr bool utd_slot_tangent_is_read(int j) {
  return utd_slot_tangent(j) == UtdSlotTangent::carried && utd_slot_is_read(j);
}

// The position of slot j's tangent in PairInputsGrad (only for slots that have one).
__host__ __device__ constexpr int utd_tangent_position(int j) {
  return j < utd_slot::interval_start ? j : j - 2;
}

static_assert(utd_tangent_position(utd_slot::source_x) == 13 &&
                  utd_tangent_position(utd_slot::facen_material_flag) == kUtdTangentCount - 1,
              "tangent positions 13-80 hold slots 15-82");

// The inputs of the two operations, in the order of their derivative-tracking members (the
// ordinals of reverse mode): the 86 slots, then the receiver's x, y and z.
inline constexpr int kUtdReceiverInput = kUtdStateSlotCount;
inline constexpr int kUtdInputCount = kUtdStateSlotCount + 3;

// Whether the central difference steps along input `input`: a slot whose tangent is carried
// and read, or a receiver coordinate. Reverse mode forms gradients along exactly these.
__host__ __device__ constexpr bool utd_input_is_stepped(int input) {
  return input >= kUtdReceiverInput ? input < kUtdInputCount : utd_slot_tangent_is_read(input);
}

}  // namespace tarnel::channel::native_ext
