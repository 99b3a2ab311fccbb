#include "diffraction/utd_ops.h"

#include <utility>

#include "core/gradient_buffers.h"
#include "diffraction/utd_accumulate.h"
#include "diffraction/utd_launch_views.h"

namespace tarnel::channel::native_ext {
namespace {

// Zero-filled outputs of receiver length, each with storage of its own.
template <typename Outputs> void create_outputs(Outputs &outputs, const UTDReceiverArrays &receivers) {
  const std::size_t n_receivers = receivers.x.size();
  for_each_member([&](FloatAD &output) { output = make_output<FloatAD>(n_receivers); }, outputs);
}

// eval: keep the detached input as the primal copy, create the outputs and, when there is
// something to evaluate, launch the primal kernel into them.
template <typename Input, typename Output, typename Launcher>
void eval_primal(Input &primal, Output &outputs, Input detached, Launcher launcher) {
  primal = std::move(detached);
  create_outputs(outputs, primal.receivers);
  if (!primal.has_items()) return;
  const UTDPrimalViews<Input> views = resident_primal(primal);
  launcher(views.items, views.states, views.receivers, output_addresses(outputs), primal.k,
           primal.material);
}

// The launch of forward(): the input tangents (zero where a tangent's length differs from its
// primal's) made resident as one group, then the primal copy, then the tangent kernel into the
// output tangents.
template <typename Input, typename Output, typename Launcher>
void launch_tangents(const Input &primal, const Input &tangents, Output &output_tangents,
                     Launcher launcher) {
  make_resident_group(tangents.states, tangents.receivers);
  const UTDSlotTable tangent_slots = tangent_addresses(tangents.states);
  const UTDPoints receiver_tangents = point_addresses(tangents.receivers);
  const UTDPrimalViews<Input> views = resident_primal(primal);
  launcher(views.items, views.states, views.receivers, tangent_slots, receiver_tangents,
           output_addresses(output_tangents), primal.k, primal.material);
}

// backward(): one zero buffer for each input that tracks derivatives and that the difference
// steps along; the reverse launch adds each pair's gradients into them, and they are
// accumulated into the inputs' gradients. Nothing runs when there is nothing to evaluate, no
// gradient reached the outputs or no input needs one.
template <typename Input, typename Output, typename Launcher>
void propagate_gradients(const Input &primal, const Input &registered_inputs,
                         const Output &registered_outputs, Launcher launcher) {
  if (!primal.has_items()) return;
  Output output_gradients{};
  if (!read_output_gradients(output_gradients, registered_outputs)) return;
  const GradientBuffers<Input> gradients(registered_inputs, primal, utd_input_is_stepped);
  if (gradients.needed().empty()) return;
  const UTDPrimalViews<Input> views = resident_primal(primal);
  make_resident_group(output_gradients);
  launcher(views.items, views.states, views.receivers, output_addresses(output_gradients),
           gradient_addresses(gradients.buffers().states),
           gradient_addresses(gradients.buffers().receivers), gradients.needed(), primal.k,
           primal.material);
  gradients.accumulate_into(registered_inputs);
}

}  // namespace
}  // namespace tarnel::channel::native_ext

namespace ext = tarnel::channel::native_ext;

void UTDTiledAccumulateOp::eval(UTDTiledOpOutput &outputs, UTDTiledOpInput detached) {
  ext::eval_primal(primal, outputs, std::move(detached), ext::utd_accumulate_tiled_forward_slots);
}

void UTDTiledAccumulateOp::forward() {
  propagate_forward(primal, primal.receivers.x.size(), primal.has_items(),
                    [&](const UTDTiledOpInput &tangents, UTDTiledOpOutput &output_tangents) {
                      ext::launch_tangents(primal, tangents, output_tangents,
                                           ext::utd_accumulate_tiled_jvp_slots);
                    });
}

void UTDTiledAccumulateOp::backward() {
  refuse_replay("backward");
  ext::propagate_gradients(primal, registered_inputs, registered_outputs,
                                ext::utd_accumulate_tiled_vjp_slots);
}

void UTDPairAccumulateOp::eval(UTDPairOpOutput &outputs, UTDPairOpInput detached) {
  ext::eval_primal(primal, outputs, std::move(detached), ext::utd_pair_forward_slots);
}

void UTDPairAccumulateOp::forward() {
  propagate_forward(primal, primal.receivers.x.size(), primal.has_items(),
                    [&](const UTDPairOpInput &tangents, UTDPairOpOutput &output_tangents) {
                      ext::launch_tangents(primal, tangents, output_tangents, ext::utd_pair_jvp_slots);
                    });
}

void UTDPairAccumulateOp::backward() {
  refuse_replay("backward");
  ext::propagate_gradients(primal, registered_inputs, registered_outputs,
                                ext::utd_pair_vjp_slots);
}

static_assert(ext::tracked_member_count_v<UTDPairOpInput> == ext::kUtdInputCount &&
                  ext::tracked_member_count_v<UTDTiledOpInput> == ext::kUtdInputCount,
              "the input ordinals: the 86 slots, then the receiver coordinates");
