#include "reflection/reflection_ops.h"

#include <algorithm>

#include "reflection/reflection_accumulate.h"
#include "reflection/reflection_jvp.h"

namespace ext = tarnel::channel::native_ext;

namespace {

using ext::FloatAD;

// Shortest of the given arrays.
template <typename... Arrays> int64_t shortest(const Arrays &...arrays) {
  return static_cast<int64_t>(std::min({arrays.size()...}));
}

template <typename Arrays> ext::ChainIndexBounds index_bounds(const Arrays &a) {
  const auto &r = a.receiver;
  return ext::chain_index_bounds(a.chain, a.plane,
                                 shortest(r.receiver_x, r.receiver_y, r.receiver_z));
}

void make_outputs(ReflectionOpOutputArrays &outputs, std::size_t receivers) {
  ext::for_each_member([&](FloatAD &o) { o = ext::make_output<FloatAD>(receivers); }, outputs);
}

}  // namespace

ext::ChainIndexBounds ext::chain_index_bounds(const ChainGeometry<ArrayMembers> &g,
                                              const PlaneMaterial<ArrayMembers> &p,
                                              int64_t receivers) {
  return {shortest(g.image_x, g.image_y, g.image_z), receivers,
          shortest(g.plane_point_x, g.plane_point_y, g.plane_point_z, g.plane_normal_x,
                   g.plane_normal_y, g.plane_normal_z, p.plane_eta_r, p.plane_mu_r,
                   p.plane_sigma, p.plane_gain)};
}

void ReflectionAccumulateOp::eval(ReflectionOpOutputArrays &outputs,
                                  ReflectionOpInputArrays detached) {
  detached_inputs_ = std::move(detached);
  const ReflectionOpInputArrays &in = detached_inputs_;
  make_outputs(outputs, in.arrays.receiver.receiver_x.size());
  if (in.n_pairs < 1) return;
  ext::make_resident_group(in.chain_index, in.receiver_index, in.valid, in.arrays.chain);
  ext::make_resident_group(in.arrays.plane, in.arrays.receiver, outputs);
  ext::launch_reflection_accumulate_forward(ext::device_addresses<ext::ReadAddresses>(in),
                                            ext::device_addresses<ext::WriteAddresses>(outputs),
                                            index_bounds(in.arrays));
}

void ReflectionAccumulateOp::forward() {
  const ReflectionOpInputArrays &in = detached_inputs_;
  propagate_forward(
      in, in.arrays.receiver.receiver_x.size(), in.n_pairs > 0,
      [&](const ReflectionOpInputArrays &tangents, ReflectionOpOutputArrays &out_tangents) {
        ext::make_resident_group(in.chain_index, in.receiver_index, in.valid, in.arrays.chain);
        ext::make_resident_group(in.arrays.plane, in.arrays.receiver);
        ext::make_resident_group(tangents);
        ext::make_resident_group(out_tangents);
        ext::launch_reflection_jvp(ext::device_addresses<ext::ReadAddresses>(in),
                                   ext::device_addresses<ext::ReadAddresses>(tangents),
                                   ext::device_addresses<ext::WriteAddresses>(out_tangents),
                                   index_bounds(in.arrays));
      });
}

void FWeightReflectionAccumulateOp::eval(ReflectionOpOutputArrays &outputs,
                                         FWeightReflectionOpInputArrays detached) {
  detached_inputs_ = std::move(detached);
  const FWeightReflectionOpInputArrays &in = detached_inputs_;
  make_outputs(outputs, in.arrays.receiver.receiver_x.size());
  if (in.n_pairs < 1) return;
  const auto &a = in.arrays;
  ext::make_resident_group(in.chain_index, in.receiver_index, in.valid, a.chain);
  ext::make_resident_group(a.plane, a.use_transition, a.inside_face, a.edge_distance,
                           a.has_adjacent, a.adjacent);
  ext::make_resident_group(a.adjacent_material, a.receiver, outputs);
  // The primal kernel never reads the edge segments: neither evaluated nor passed.
  FWeightReflectionOpInputArrays primal = in;
  primal.arrays.edge = {};
  ext::launch_reflection_accumulate_f_weight_forward(
      ext::device_addresses<ext::ReadAddresses>(primal),
      ext::device_addresses<ext::WriteAddresses>(outputs), index_bounds(a));
}

void FWeightReflectionAccumulateOp::forward() {
  const FWeightReflectionOpInputArrays &in = detached_inputs_;
  propagate_forward(
      in, in.arrays.receiver.receiver_x.size(), in.n_pairs > 0,
      [&](const FWeightReflectionOpInputArrays &tangents, ReflectionOpOutputArrays &out_tangents) {
        ext::make_resident_group(in.chain_index, in.receiver_index, in.valid, in.arrays.chain);
        ext::make_resident_group(in.arrays.plane, in.arrays.use_transition,
                                 in.arrays.inside_face, in.arrays.edge_distance, in.arrays.edge,
                                 in.arrays.has_adjacent, in.arrays.adjacent,
                                 in.arrays.adjacent_material, in.arrays.receiver);
        ext::make_resident_group(tangents, out_tangents);
        ext::launch_reflection_f_weight_jvp(ext::device_addresses<ext::ReadAddresses>(in),
                                            ext::device_addresses<ext::ReadAddresses>(tangents),
                                            ext::device_addresses<ext::WriteAddresses>(out_tangents),
                                            index_bounds(in.arrays));
      });
}
