#pragma once
// Records of the reflection functions, over a storage kind (core/record.h): Dr.Jit arrays on
// the host side, device addresses in the kernels. Leaf members are the Python arguments, in
// argument order; the groups (nested records) are what the launches make resident together.

#include <cstdint>

#include "core/record.h"

namespace tarnel::channel::native_ext {

inline constexpr int REFL_MAX_CHAIN_DEPTH = 16;

// Image point of each chain, then a point and a normal of each level's plane (level-major).
template <typename S> struct ChainGeometry {
  typename S::Tracked image_x, image_y, image_z;
  typename S::Tracked plane_point_x, plane_point_y, plane_point_z;
  typename S::Tracked plane_normal_x, plane_normal_y, plane_normal_z;
  MORVANE_RECORD_MEMBERS(ChainGeometry, image_x, image_y, image_z, plane_point_x, plane_point_y,
                         plane_point_z, plane_normal_x, plane_normal_y, plane_normal_z)
};

// Material of each level's plane: relative permittivity and permeability, conductivity and a
// real gain on both reflection coefficients.
template <typename S> struct PlaneMaterial {
  typename S::Plain plane_eta_r, plane_mu_r, plane_sigma, plane_gain;
  MORVANE_RECORD_MEMBERS(PlaneMaterial, plane_eta_r, plane_mu_r, plane_sigma, plane_gain)
};

template <typename S> struct ReceiverPoints {
  typename S::Tracked receiver_x, receiver_y, receiver_z;
  MORVANE_RECORD_MEMBERS(ReceiverPoints, receiver_x, receiver_y, receiver_z)
};

// Per level and pair: the face-edge segment.
template <typename S> struct EdgeSegment {
  typename S::Tracked edge_start_x, edge_start_y, edge_start_z;
  typename S::Tracked edge_end_x, edge_end_y, edge_end_z;
  MORVANE_RECORD_MEMBERS(EdgeSegment, edge_start_x, edge_start_y, edge_start_z, edge_end_x,
                         edge_end_y, edge_end_z)
};

// Per level and pair: the face across that edge, a point and a normal.
template <typename S> struct AdjacentPlane {
  typename S::Tracked adjacent_point_x, adjacent_point_y, adjacent_point_z;
  typename S::Tracked adjacent_normal_x, adjacent_normal_y, adjacent_normal_z;
  MORVANE_RECORD_MEMBERS(AdjacentPlane, adjacent_point_x, adjacent_point_y, adjacent_point_z,
                         adjacent_normal_x, adjacent_normal_y, adjacent_normal_z)
};

// Per level and pair: the adjacent face's material.
template <typename S> struct AdjacentMaterial {
  typename S::Plain adjacent_eta_r, adjacent_mu_r, adjacent_sigma, adjacent_gain;
  MORVANE_RECORD_MEMBERS(AdjacentMaterial, adjacent_eta_r, adjacent_mu_r, adjacent_sigma,
                         adjacent_gain)
};

template <typename S> struct TargetPoints {
  typename S::Tracked target_x, target_y, target_z;
  MORVANE_RECORD_MEMBERS(TargetPoints, target_x, target_y, target_z)
};

// Bounds of the indices read from arrays: a pair whose chain, receiver or plane entry falls
// outside adds nothing.
struct ChainIndexBounds {
  int64_t chains = 0;         // entries of every image array
  int64_t receivers = 0;      // entries of every receiver array and output
  int64_t plane_entries = 0;  // entries of every per-level plane array
};

// The 25 arguments of reflection_epc_targets_forward_arrays.
template <typename S> struct EpcTargetsInput {
  typename S::Index chain_index;
  ChainGeometry<S> chain;
  PlaneMaterial<S> plane;
  TargetPoints<S> target;
  float tx_pol_x = 0, tx_pol_y = 0, tx_pol_z = 0;
  int32_t n_pairs = 0, level_stride = 0, chain_depth = 0;
  float k = 0, omega = 0;
  MORVANE_RECORD_MEMBERS(EpcTargetsInput, chain_index, chain, plane, target, tx_pol_x, tx_pol_y,
                         tx_pol_z, n_pairs, level_stride, chain_depth, k, omega)
};

// Its thirteen results: per pair, then the reflection points at level * n_pairs + pair.
template <typename S> struct EpcTargetsOutput {
  typename S::Index valid;
  typename S::Tracked source_x, source_y, source_z;
  typename S::Tracked jones_re_x, jones_im_x, jones_re_y, jones_im_y, jones_re_z, jones_im_z;
  typename S::Tracked hit_x, hit_y, hit_z;
  MORVANE_RECORD_MEMBERS(EpcTargetsOutput, valid, source_x, source_y, source_z, jones_re_x,
                         jones_im_x, jones_re_y, jones_im_y, jones_re_z, jones_im_z, hit_x, hit_y,
                         hit_z)
};

}  // namespace tarnel::channel::native_ext

// Arguments 3-18 of reflection_accumulate.
template <typename S> struct ReflectionOpArrays {
  tarnel::channel::native_ext::ChainGeometry<S> chain;
  tarnel::channel::native_ext::PlaneMaterial<S> plane;
  tarnel::channel::native_ext::ReceiverPoints<S> receiver;
  MORVANE_RECORD_MEMBERS(ReflectionOpArrays, chain, plane, receiver)
};

// The 27 arguments of reflection_accumulate.
template <typename S> struct ReflectionOpInput {
  typename S::Index chain_index, receiver_index, valid;
  ReflectionOpArrays<S> arrays;
  float tx_pol_x = 0, tx_pol_y = 0, tx_pol_z = 0;
  int32_t n_pairs = 0, level_stride = 0, chain_depth = 0;
  float k = 0, omega = 0;
  MORVANE_RECORD_MEMBERS(ReflectionOpInput, chain_index, receiver_index, valid, arrays, tx_pol_x,
                         tx_pol_y, tx_pol_z, n_pairs, level_stride, chain_depth, k, omega)
};

// Arguments 3-38 of reflection_accumulate_f_weight; per level and pair at
// level * n_pairs + pair.
template <typename S> struct FWeightReflectionOpArrays {
  tarnel::channel::native_ext::ChainGeometry<S> chain;
  tarnel::channel::native_ext::PlaneMaterial<S> plane;
  typename S::Index use_transition, inside_face;
  typename S::Tracked edge_distance;
  tarnel::channel::native_ext::EdgeSegment<S> edge;
  typename S::Index has_adjacent;
  tarnel::channel::native_ext::AdjacentPlane<S> adjacent;
  tarnel::channel::native_ext::AdjacentMaterial<S> adjacent_material;
  tarnel::channel::native_ext::ReceiverPoints<S> receiver;
  MORVANE_RECORD_MEMBERS(FWeightReflectionOpArrays, chain, plane, use_transition, inside_face,
                         edge_distance, edge, has_adjacent, adjacent, adjacent_material, receiver)
};

// The 50 arguments of reflection_accumulate_f_weight.
template <typename S> struct FWeightReflectionOpInput {
  typename S::Index chain_index, receiver_index, valid;
  FWeightReflectionOpArrays<S> arrays;
  float tx_x = 0, tx_y = 0, tx_z = 0;
  float tx_pol_x = 0, tx_pol_y = 0, tx_pol_z = 0;
  int32_t n_pairs = 0, level_stride = 0, chain_depth = 0;
  float k = 0, omega = 0;
  MORVANE_RECORD_MEMBERS(FWeightReflectionOpInput, chain_index, receiver_index, valid, arrays,
                         tx_x, tx_y, tx_z, tx_pol_x, tx_pol_y, tx_pol_z, n_pairs, level_stride,
                         chain_depth, k, omega)
};

// The complex field vector per receiver, shared by both operations; also the result order.
template <typename S> struct ReflectionOpOutput {
  typename S::Tracked field_re_x, field_im_x, field_re_y, field_im_y, field_re_z, field_im_z;
  MORVANE_RECORD_MEMBERS(ReflectionOpOutput, field_re_x, field_im_x, field_re_y, field_im_y,
                         field_re_z, field_im_z)
};
