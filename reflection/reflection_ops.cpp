/*
 * Implements the primal, tangent and reverse passes of the two reflection accumulation operations.
 * eval keeps the detached inputs, gives every output one element per receiver and launches the
 * primal kernel; forward and backward later reread those stored inputs, so eval must run first.
 * forward hands propagate_forward a launcher of the tangent kernel, and backward goes through
 * propagate_gradients, which reads the output gradients, builds the input gradient buffers and
 * launches the reverse kernel. Every launch gets bounds taken from the shortest arrays, and the
 * arrays it reads are made resident first.
 */
#include "reflection/reflection_ops.h"

#include <algorithm>

#include "core/gradient_buffers.h"
#include "reflection/reflection_accumulate.h"
#include "reflection/reflection_jvp.h"

namespace ext = tarnel::channel::native_ext;

namespace {

using ext::FloatAD;

// Shortest of the given arrays.
template <typename... Arrays> int64_t shortest(const Arrays &...arrays) {
  // std::min over the sizes, so at least one array must be passed; sizes 5, 3 and 4 give 3.
  return static_cast<int64_t>(std::min({arrays.size()...}));
}

// The receiver bound is the shortest receiver coordinate array, so a receiver index must fit all
// three coordinate arrays to count.
template <typename Arrays> ext::ChainIndexBounds index_bounds(const Arrays &a) {
  const auto &r = a.receiver;
  return ext::chain_index_bounds(a.chain, a.plane,
                                 shortest(r.receiver_x, r.receiver_y, r.receiver_z));
}

// Outputs are sized by the receiver count even when no pair runs, so callers always get
// per-receiver arrays.
void make_outputs(ReflectionOpOutputArrays &outputs, std::size_t receivers) {
  ext::for_each_member([&](FloatAD &o) { o = ext::make_output<FloatAD>(receivers); }, outputs);
}

// The primal inputs that the tangent and reverse kernels read, resident in two groups.
void make_primal_resident(const ReflectionOpInputArrays &in) {
  // Same grouping as eval's first group, so the tangent and reverse kernels see the inputs the
  // primal kernel read.
  ext::make_resident_group(in.chain_index, in.receiver_index, in.valid, in.arrays.chain);
  ext::make_resident_group(in.arrays.plane, in.arrays.receiver);
}

void make_primal_resident(const FWeightReflectionOpInputArrays &in) {
  const auto &a = in.arrays;
  ext::make_resident_group(in.chain_index, in.receiver_index, in.valid, a.chain);
  ext::make_resident_group(a.plane, a.use_transition, a.inside_face, a.edge_distance, a.edge,
                           a.has_adjacent, a.adjacent, a.adjacent_material, a.receiver);
}

// backward(): the gradients that reached the outputs, pulled back through every pair into one
// zero buffer per input that tracks derivatives, then accumulated into the inputs' gradients.
// Nothing runs without pairs, without output gradients or without an input that needs one.
// launch(output gradients, gradient addresses, needed inputs) runs the reverse kernel.
template <typename Input, typename Launch>
void propagate_gradients(const Input &in, const Input &registered_inputs,
                         const ReflectionOpOutputArrays &registered_outputs, Launch &&launch) {
  if (in.n_pairs < 1) return;
  ReflectionOpOutputArrays output_gradients{};
  if (!ext::read_output_gradients(output_gradients, registered_outputs)) return;
  // The predicate accepts every input ordinal.
  const ext::GradientBuffers<Input> gradients(registered_inputs, in, [](int) { return true; });
  if (gradients.needed().empty()) return;
  // The reverse kernel rereads the primal inputs, so they must be resident before the launch.
  make_primal_resident(in);
  ext::make_resident_group(output_gradients);
  launch(ext::device_addresses<ext::ReadAddresses>(output_gradients), gradients.addresses(),
         gradients.needed());
  // Accumulation runs after the launch has filled the buffers, adding into the registered inputs'
  // gradients.
  gradients.accumulate_into(registered_inputs);
}

// Ties the tracked member counts of both input records to the ordinals the reverse kernels use;
// adding or removing a tracked member without changing the constant stops the build.
static_assert(ext::tracked_member_count_v<ReflectionOpInputArrays> == ext::kReflectionInputCount &&
                  ext::tracked_member_count_v<FWeightReflectionOpInputArrays> ==
                      ext::kFWeightInputCount,
              "the input ordinals of the reverse kernels");

}  // namespace

// Chains are bounded by the shortest image array, plane entries by the shortest of all six
// geometry and four material arrays, so one short material array limits every level.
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
  // Kept so forward and backward later run on exactly the inputs eval used.
  detached_inputs_ = std::move(detached);
  const ReflectionOpInputArrays &in = detached_inputs_;
  make_outputs(outputs, in.arrays.receiver.receiver_x.size());
  // With no pairs the outputs stay as allocated and no kernel runs.
  if (in.n_pairs < 1) return;
  ext::make_resident_group(in.chain_index, in.receiver_index, in.valid, in.arrays.chain);
  // The outputs join the plane and receiver group because the primal kernel writes them.
  ext::make_resident_group(in.arrays.plane, in.arrays.receiver, outputs);
  ext::launch_reflection_accumulate_forward(ext::device_addresses<ext::ReadAddresses>(in),
                                            ext::device_addresses<ext::WriteAddresses>(outputs),
                                            index_bounds(in.arrays));
}

void ReflectionAccumulateOp::forward() {
  const ReflectionOpInputArrays &in = detached_inputs_;
  // Passes the receiver count and whether any pair exists; the lambda gets the input tangents and
  // fills the output tangents.
  propagate_forward(
      in, in.arrays.receiver.receiver_x.size(), in.n_pairs > 0,
      [&](const ReflectionOpInputArrays &tangents, ReflectionOpOutputArrays &out_tangents) {
        make_primal_resident(in);
        ext::make_resident_group(tangents);
        ext::make_resident_group(out_tangents);
        ext::launch_reflection_jvp(ext::device_addresses<ext::ReadAddresses>(in),
                                   ext::device_addresses<ext::ReadAddresses>(tangents),
                                   ext::device_addresses<ext::WriteAddresses>(out_tangents),
                                   index_bounds(in.arrays));
      });
}

void ReflectionAccumulateOp::backward() {
  // Checked before any gradient is read or launched.
  refuse_replay("backward");
  const ReflectionOpInputArrays &in = detached_inputs_;
  // The lambda binds the stored primal inputs and bounds to the generic gradient path.
  propagate_gradients(in, registered_inputs, registered_outputs,
                      [&](const auto &output_gradients, const auto &gradients, const auto &needed) {
                        ext::launch_reflection_vjp(ext::device_addresses<ext::ReadAddresses>(in),
                                                   output_gradients, gradients, needed,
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
  // A copy is cleared, not the stored inputs, because the tangent and reverse kernels still read
  // the edge segments kept in detached_inputs_.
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
        make_primal_resident(in);
        // Tangents and output tangents share one group, unlike the plain operation's two.
        ext::make_resident_group(tangents, out_tangents);
        ext::launch_reflection_f_weight_jvp(ext::device_addresses<ext::ReadAddresses>(in),
                                            ext::device_addresses<ext::ReadAddresses>(tangents),
                                            ext::device_addresses<ext::WriteAddresses>(out_tangents),
                                            index_bounds(in.arrays));
      });
}

void FWeightReflectionAccumulateOp::backward() {
  // Same replay check as the plain operation, before any gradient work.
  refuse_replay("backward");
  const FWeightReflectionOpInputArrays &in = detached_inputs_;
  propagate_gradients(in, registered_inputs, registered_outputs,
                      [&](const auto &output_gradients, const auto &gradients, const auto &needed) {
                        ext::launch_reflection_f_weight_vjp(
                            ext::device_addresses<ext::ReadAddresses>(in), output_gradients,
                            gradients, needed, index_bounds(in.arrays));
                      });
}
