#include "diffraction/utd_accumulate.h"

#include "core/launch.h"
#include "diffraction/pair_field.h"
#include "diffraction/pair_inputs.h"
#include "diffraction/pair_tangent.h"

namespace tarnel::channel::native_ext {
namespace {

// Output positions of a kind's group: the tiled launches hold the six vector values per kind,
// the pair launches the two scalar values per kind and then the six vector values per kind.
__device__ __forceinline__ int tiled_vector_first(int kind) { return kind * 6; }
__device__ __forceinline__ int pair_scalar_first(int kind) { return kind * 2; }
__device__ __forceinline__ int pair_vector_first(int kind) { return 4 + kind * 6; }

__device__ __forceinline__ bool index_inside(int32_t index, int32_t count) {
  return index >= 0 && index < count;
}

// The state, receiver and kind of a (state, receiver) item; false when the item adds nothing:
// an index outside the states or receivers, or a kind other than 0 and 1.
__device__ __forceinline__ bool resolve_item(int32_t s, int32_t r, const int32_t *kinds,
                                             int32_t n_states, int32_t n_receivers, int &kind) {
  if (!index_inside(s, n_states) || !index_inside(r, n_receivers)) return false;
  kind = __ldg(kinds + s);
  return static_cast<uint32_t>(kind) <= 1u;
}

// Cell i of the tile: false when its mask bit is clear or it adds nothing (resolve_item).
__device__ __forceinline__ bool resolve_cell(const UTDTiledCells &cells, int i, int32_t n_states,
                                             int32_t n_receivers, int32_t &s, int32_t &r,
                                             int &kind) {
  if (cells.mask != nullptr && (__ldg(cells.mask + i) & 1) == 0) return false;
  const int row = i / cells.n_columns;
  const int column = i - row * cells.n_columns;
  s = __ldg(cells.state_rows + row);
  r = __ldg(cells.receiver_columns + column);
  return resolve_item(s, r, cells.kinds, n_states, n_receivers, kind);
}

__device__ __forceinline__ bool resolve_pair(const UTDPairList &pairs, int i, int32_t n_states,
                                             int32_t n_receivers, int32_t &s, int32_t &r,
                                             int &kind) {
  s = __ldg(pairs.pair_states + i);
  r = __ldg(pairs.pair_receivers + i);
  return resolve_item(s, r, pairs.kinds, n_states, n_receivers, kind);
}

__device__ __forceinline__ float3a point_at(const UTDPoints &points, int32_t r) {
  return load_point(points.x, points.y, points.z, r);
}

// Adds the six field values of `result` at receiver r, from output position `first` on.
__device__ __forceinline__ void add_vector(float *const *outputs, int first, int32_t r,
                                           const PairOutputs &result) {
  for (int c = 0; c < 6; ++c) atomicAdd(outputs[first + c] + r, result.value[kPairFieldXRe + c]);
}

__device__ __forceinline__ void add_pair(const UTDPairOutputs &outputs, int kind, int32_t r,
                                         const PairOutputs &result) {
  atomicAdd(outputs.values[pair_scalar_first(kind)] + r, result.value[kPairScalarRe]);
  atomicAdd(outputs.values[pair_scalar_first(kind) + 1] + r, result.value[kPairScalarIm]);
  add_vector(outputs.values, pair_vector_first(kind), r, result);
}

// The tiled launches return only the field vectors, so their primal kernel evaluates the vector
// alone (its scalar results would be discarded).
__global__ void utd_accumulate_tiled_forward_slots_kernel(
    kernel_record<UTDTiledCells> cells, const float *const *state_slots, int32_t n_states,
    kernel_record<UTDReceivers> receivers, kernel_record<UTDVectorOutputs> outputs, float k,
    kernel_record<MaterialParams> material) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= cells.n_rows * cells.n_columns) return;
  int32_t s, r;
  int kind;
  if (!resolve_cell(cells, i, n_states, receivers.count, s, r, kind)) return;
  const PairOutputs result = evaluate_utd_pair<PairResults::kVectorOnly>(
      load_pair_inputs(state_slots, s), point_at(receivers.points, r), k, material);
  add_vector(outputs.values, tiled_vector_first(kind), r, result);
}

__global__ void utd_accumulate_tiled_jvp_slots_kernel(
    kernel_record<UTDTiledCells> cells, const float *const *state_slots, int32_t n_states,
    kernel_record<UTDReceivers> receivers, const float *const *tangent_slots,
    kernel_record<UTDPoints> receiver_tangents, kernel_record<UTDVectorOutputs> output_tangents,
    float k, kernel_record<MaterialParams> material) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= cells.n_rows * cells.n_columns) return;
  int32_t s, r;
  int kind;
  if (!resolve_cell(cells, i, n_states, receivers.count, s, r, kind)) return;
  const PairOutputs tangent = pair_vector_jvp_finite_difference(
      load_pair_inputs(state_slots, s), load_pair_inputs_grad(tangent_slots, s),
      point_at(receivers.points, r), point_at(receiver_tangents, r), k, material);
  add_vector(output_tangents.values, tiled_vector_first(kind), r, tangent);
}

// Reverse mode. The output gradients that reach an item at receiver r, in the positions of
// PairOutputs (the scalar pair, then the field vector); an output without a gradient (null)
// reads as 0.
__device__ __forceinline__ float gradient_at(float *const *gradients, int position, int32_t r) {
  const float *g = gradients[position];
  return g != nullptr ? g[r] : 0.0f;
}

__device__ __forceinline__ PairOutputs vector_gradients(float *const *gradients, int first,
                                                        int32_t r) {
  PairOutputs g{};
  for (int c = 0; c < 6; ++c) g.value[kPairFieldXRe + c] = gradient_at(gradients, first + c, r);
  return g;
}

__device__ __forceinline__ PairOutputs pair_gradients(const UTDPairOutputs &gradients, int kind,
                                                      int32_t r) {
  PairOutputs g = vector_gradients(gradients.values, pair_vector_first(kind), r);
  g.value[kPairScalarRe] = gradient_at(gradients.values, pair_scalar_first(kind), r);
  g.value[kPairScalarIm] = gradient_at(gradients.values, pair_scalar_first(kind) + 1, r);
  return g;
}

__device__ __forceinline__ bool any_gradient(const PairOutputs &g) {
  bool any = false;
  for (int o = 0; o < kPairOutputCount; ++o) any |= g.value[o] != 0.0f;
  return any;
}

// <g, partial>: an output whose gradient is 0 adds nothing, even where its partial is not
// finite (an output no loss depends on leaves the gradients alone).
__device__ __forceinline__ float gradient_dot(const PairOutputs &g, const PairOutputs &partial) {
  float sum = 0.0f;
  for (int o = 0; o < kPairOutputCount; ++o)
    if (g.value[o] != 0.0f) sum += g.value[o] * partial.value[o];
  return sum;
}

// The gradient buffers of a reverse launch; an input's buffer is indexed by the item's state
// (a slot) or receiver (a receiver coordinate).
struct UTDGradientTargets {
  float *const *slots;
  UTDGradientPoints receivers;
  __device__ __forceinline__ void add(int input, int32_t s, int32_t r, float value) const {
    if (value == 0.0f) return;
    float *buffer;
    if (input < kUtdReceiverInput)
      buffer = slots[input] + s;
    else
      buffer = (input == kUtdReceiverInput       ? receivers.x
                : input == kUtdReceiverInput + 1 ? receivers.y
                                                 : receivers.z) +
               r;
    atomicAdd(buffer, value);
  }
};

// For every needed input, the partial derivative of the item's results along it (`partial`:
// pair_outputs_partial or pair_vector_partial) dotted with the output gradients.
template <typename Partial>
__device__ __forceinline__ void add_input_gradients(const UTDNeededInputs &needed,
                                                    const UTDGradientTargets &targets,
                                                    const float *const *state_slots, int32_t s,
                                                    int32_t r, float3a receiver,
                                                    const PairOutputs &g, Partial partial) {
  const PairInputs inputs = load_pair_inputs(state_slots, s);
  needed.for_each([&](int input) {
    targets.add(input, s, r, gradient_dot(g, partial(inputs, input, receiver)));
  });
}

__global__ void utd_accumulate_tiled_vjp_slots_kernel(
    kernel_record<UTDTiledCells> cells, const float *const *state_slots, int32_t n_states,
    kernel_record<UTDReceivers> receivers, kernel_record<UTDVectorOutputs> output_gradients,
    float *const *grad_state_slots, kernel_record<UTDGradientPoints> receiver_gradients,
    kernel_record<UTDNeededInputs> needed, float k, kernel_record<MaterialParams> material) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= cells.n_rows * cells.n_columns) return;
  int32_t s, r;
  int kind;
  if (!resolve_cell(cells, i, n_states, receivers.count, s, r, kind)) return;
  const PairOutputs g = vector_gradients(output_gradients.values, tiled_vector_first(kind), r);
  if (!any_gradient(g)) return;
  add_input_gradients(needed, {grad_state_slots, receiver_gradients}, state_slots, s, r,
                      point_at(receivers.points, r), g,
                      [&](const PairInputs &inputs, int input, float3a receiver) {
                        return pair_vector_partial(inputs, input, receiver, k, material);
                      });
}

__global__ void utd_pair_forward_slots_kernel(kernel_record<UTDPairList> pairs,
                                              const float *const *state_slots, int32_t n_states,
                                              kernel_record<UTDReceivers> receivers,
                                              kernel_record<UTDPairOutputs> outputs, float k,
                                              kernel_record<MaterialParams> material) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= pairs.n_pairs) return;
  int32_t s, r;
  int kind;
  if (!resolve_pair(pairs, i, n_states, receivers.count, s, r, kind)) return;
  const PairOutputs result = evaluate_utd_pair<PairResults::kScalarAndVector>(
      load_pair_inputs(state_slots, s), point_at(receivers.points, r), k, material);
  add_pair(outputs, kind, r, result);
}

__global__ void utd_pair_jvp_slots_kernel(kernel_record<UTDPairList> pairs,
                                          const float *const *state_slots, int32_t n_states,
                                          kernel_record<UTDReceivers> receivers,
                                          const float *const *tangent_slots,
                                          kernel_record<UTDPoints> receiver_tangents,
                                          kernel_record<UTDPairOutputs> output_tangents, float k,
                                          kernel_record<MaterialParams> material) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= pairs.n_pairs) return;
  int32_t s, r;
  int kind;
  if (!resolve_pair(pairs, i, n_states, receivers.count, s, r, kind)) return;
  const PairOutputs tangent = pair_outputs_jvp_finite_difference(
      load_pair_inputs(state_slots, s), load_pair_inputs_grad(tangent_slots, s),
      point_at(receivers.points, r), point_at(receiver_tangents, r), k, material, false);
  add_pair(output_tangents, kind, r, tangent);
}

__global__ void utd_pair_vjp_slots_kernel(
    kernel_record<UTDPairList> pairs, const float *const *state_slots, int32_t n_states,
    kernel_record<UTDReceivers> receivers, kernel_record<UTDPairOutputs> output_gradients,
    float *const *grad_state_slots, kernel_record<UTDGradientPoints> receiver_gradients,
    kernel_record<UTDNeededInputs> needed, float k, kernel_record<MaterialParams> material) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= pairs.n_pairs) return;
  int32_t s, r;
  int kind;
  if (!resolve_pair(pairs, i, n_states, receivers.count, s, r, kind)) return;
  const PairOutputs g = pair_gradients(output_gradients, kind, r);
  if (!any_gradient(g)) return;
  add_input_gradients(needed, {grad_state_slots, receiver_gradients}, state_slots, s, r,
                      point_at(receivers.points, r), g,
                      [&](const PairInputs &inputs, int input, float3a receiver) {
                        return pair_outputs_partial(inputs, input, receiver, k, material);
                      });
}

// A slot table in device memory for the duration of one launch; the guard frees it on every
// path (a failed copy frees the new buffer before its error propagates).
template <typename T>
DeviceScratch<T *> upload_slot_table(const UTDSlotTableOf<T> &table, int count,
                                     const char *context) {
  return upload_scratch(table.slots, static_cast<std::size_t>(count), context, context);
}

// Threads of a tile launch: 0 when either count is below 1.
int tile_threads(const UTDTiledCells &cells, const char *launcher) {
  return product_thread_count(cells.n_rows, cells.n_columns, launcher, "n_rows * n_columns");
}

// Error contexts of a launcher: its uploads and its kernel's synchronisation.
struct SlotLaunchContexts {
  const char *state_slots, *second_slots, *sync;
};
#define MORVANE_UTD_CONTEXTS(launcher, second) \
  SlotLaunchContexts{#launcher "(state_slots)", #launcher "(" #second ")", #launcher "_kernel sync"}

// Uploads the state table, then the second table when there is one, runs
// launch(state_table, second_table) and synchronises. The tables are freed in reverse order of
// upload when this returns or throws.
template <typename Second, typename Launch>
void with_slot_tables(const SlotLaunchContexts &contexts, const UTDSlotTable &state_slots,
                      const UTDSlotTableOf<Second> *second_slots, Launch &&launch) {
  const auto state_table = upload_slot_table(state_slots, kUtdStateSlotCount, contexts.state_slots);
  DeviceScratch<Second *> second_table;
  if (second_slots)
    second_table = upload_slot_table(*second_slots, kUtdStateSlotCount, contexts.second_slots);
  launch(state_table.get(), second_table.get());
  synchronize_device(contexts.sync);
}

}  // namespace

// Work of a pair's evaluation (core/launch.h): the finite-wedge field with its Fresnel
// integrals and face coefficients; the tangents and gradients evaluate it twice.
constexpr unsigned long long kUtdPairWork = 2048;

// A reverse launch evaluates twice along every input it differentiates along.
inline unsigned long long reverse_work(const UTDNeededInputs &needed) {
  return 2 * kUtdPairWork * static_cast<unsigned long long>(needed.size());
}

// Each launcher returns for an empty count before touching the device.

void utd_accumulate_tiled_forward_slots(const UTDTiledCells &cells, const UTDStates &states,
                                        const UTDReceivers &receivers,
                                        const UTDVectorOutputs &outputs, float k,
                                        const MaterialParams &material) {
  const int n = tile_threads(cells, "utd_accumulate_tiled_forward_slots");
  if (n < 1) return;
  with_slot_tables<const float>(MORVANE_UTD_CONTEXTS(utd_accumulate_tiled_forward_slots, none),
                   states.table, nullptr, [&](const float *const *state_table, const float *const *) {
                     MORVANE_LAUNCH_1D_WORK(utd_accumulate_tiled_forward_slots_kernel, n,
                                            kUtdPairWork, cells, state_table, states.count,
                                            receivers, outputs, k, material);
                   });
}

void utd_accumulate_tiled_jvp_slots(const UTDTiledCells &cells, const UTDStates &states,
                                    const UTDReceivers &receivers, const UTDSlotTable &tangent_slots,
                                    const UTDPoints &receiver_tangents,
                                    const UTDVectorOutputs &output_tangents, float k,
                                    const MaterialParams &material) {
  const int n = tile_threads(cells, "utd_accumulate_tiled_jvp_slots");
  if (n < 1) return;
  with_slot_tables(MORVANE_UTD_CONTEXTS(utd_accumulate_tiled_jvp_slots, tangent_slots),
                   states.table, &tangent_slots,
                   [&](const float *const *state_table, const float *const *tangents) {
                     MORVANE_LAUNCH_1D_WORK(utd_accumulate_tiled_jvp_slots_kernel, n,
                                            2 * kUtdPairWork, cells, state_table, states.count,
                                            receivers, tangents, receiver_tangents,
                                            output_tangents, k, material);
                   });
}

void utd_accumulate_tiled_vjp_slots(const UTDTiledCells &cells, const UTDStates &states,
                                    const UTDReceivers &receivers,
                                    const UTDVectorOutputs &output_gradients,
                                    const UTDGradientSlotTable &grad_state_slots,
                                    const UTDGradientPoints &receiver_gradients,
                                    const UTDNeededInputs &needed, float k,
                                    const MaterialParams &material) {
  const int n = tile_threads(cells, "utd_accumulate_tiled_vjp_slots");
  if (n < 1 || needed.empty()) return;
  with_slot_tables(MORVANE_UTD_CONTEXTS(utd_accumulate_tiled_vjp_slots, grad_state_slots),
                   states.table, &grad_state_slots,
                   [&](const float *const *state_table, float *const *gradients) {
                     MORVANE_LAUNCH_1D_WORK(utd_accumulate_tiled_vjp_slots_kernel, n,
                                            reverse_work(needed), cells, state_table,
                                            states.count, receivers, output_gradients, gradients,
                                            receiver_gradients, needed, k, material);
                   });
}

void utd_pair_forward_slots(const UTDPairList &pairs, const UTDStates &states,
                            const UTDReceivers &receivers, const UTDPairOutputs &outputs, float k,
                            const MaterialParams &material) {
  if (pairs.n_pairs < 1) return;
  with_slot_tables<const float>(MORVANE_UTD_CONTEXTS(utd_pair_forward_slots, none), states.table,
                   nullptr,
                   [&](const float *const *state_table, const float *const *) {
                     MORVANE_LAUNCH_1D_WORK(utd_pair_forward_slots_kernel, pairs.n_pairs,
                                            kUtdPairWork, pairs, state_table, states.count,
                                            receivers, outputs, k, material);
                   });
}

void utd_pair_jvp_slots(const UTDPairList &pairs, const UTDStates &states,
                        const UTDReceivers &receivers, const UTDSlotTable &tangent_slots,
                        const UTDPoints &receiver_tangents, const UTDPairOutputs &output_tangents,
                        float k, const MaterialParams &material) {
  if (pairs.n_pairs < 1) return;
  with_slot_tables(MORVANE_UTD_CONTEXTS(utd_pair_jvp_slots, tangent_slots), states.table,
                   &tangent_slots, [&](const float *const *state_table, const float *const *tangents) {
                     MORVANE_LAUNCH_1D_WORK(utd_pair_jvp_slots_kernel, pairs.n_pairs,
                                            2 * kUtdPairWork, pairs, state_table, states.count,
                                            receivers, tangents, receiver_tangents,
                                            output_tangents, k, material);
                   });
}

void utd_pair_vjp_slots(const UTDPairList &pairs, const UTDStates &states,
                        const UTDReceivers &receivers, const UTDPairOutputs &output_gradients,
                        const UTDGradientSlotTable &grad_state_slots,
                        const UTDGradientPoints &receiver_gradients, const UTDNeededInputs &needed,
                        float k, const MaterialParams &material) {
  if (pairs.n_pairs < 1 || needed.empty()) return;
  with_slot_tables(MORVANE_UTD_CONTEXTS(utd_pair_vjp_slots, grad_state_slots), states.table,
                   &grad_state_slots,
                   [&](const float *const *state_table, float *const *gradients) {
                     MORVANE_LAUNCH_1D_WORK(utd_pair_vjp_slots_kernel, pairs.n_pairs,
                                            reverse_work(needed), pairs, state_table,
                                            states.count, receivers, output_gradients, gradients,
                                            receiver_gradients, needed, k, material);
                   });
}

}  // namespace tarnel::channel::native_ext
