// The shadow-boundary statistics over (receiver, edge) pairs, their JVP and their VJP. All
// three take the scene as 22 arrays: nine points with derivatives (source, receivers, edge
// origins), twelve edge constants and the edge activity.

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nanobind/nanobind.h>

#include "core/argument_checks.h"
#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/launch.h"
#include "radiomap/array_arguments.h"
#include "radiomap/radio_map_accumulate.h"
#include "radiomap/shadow_boundary_bindings.h"

namespace tarnel::channel::native_ext {
namespace {

namespace nb = nanobind;

// Each of these names is both the registered Python entry point and the function label passed to
// every argument check, so a length error names the call that received the bad array.
constexpr const char *kForward = "radiomap_shadow_boundary_incident_stats_forward_raw";
constexpr const char *kJvp = "radiomap_shadow_boundary_incident_stats_jvp_raw";
constexpr const char *kBackward = "radiomap_shadow_boundary_incident_stats_backward_raw";

constexpr const char *kSourceNames[3] = {"source_x", "source_y", "source_z"};
constexpr const char *kReceiverNames[3] = {"receiver_x", "receiver_y", "receiver_z"};
constexpr const char *kOriginNames[3] = {"edge_origin_x", "edge_origin_y", "edge_origin_z"};
// The order fixes how storage() splits the run: indices 0–2 are the edge direction, 3–5 and 6–8
// the two normals, 9 wedge_n, 10 t0 and 11 t1.
constexpr const char *kEdgeNames[12] = {"edge_dir_x", "edge_dir_y", "edge_dir_z", "edge_n0_x",
                                        "edge_n0_y",  "edge_n0_z",  "edge_n1_x",  "edge_n1_y",
                                        "edge_n1_z",  "wedge_n",    "edge_t0",    "edge_t1"};
constexpr const char *kTangentSourceNames[3] = {"tangent_source_x", "tangent_source_y",
                                                "tangent_source_z"};
constexpr const char *kTangentReceiverNames[3] = {"tangent_receiver_x", "tangent_receiver_y",
                                                  "tangent_receiver_z"};
constexpr const char *kTangentOriginNames[3] = {"tangent_edge_origin_x", "tangent_edge_origin_y",
                                                "tangent_edge_origin_z"};
// One incoming gradient per differentiable statistic; second_max_w and the two Int32 outputs have
// none.
constexpr const char *kGradientNames[4] = {"grad_sum_w", "grad_max_w", "grad_sum_w_re",
                                           "grad_sum_w_im"};

// Three consecutive arrays of a run of nine.
template <typename Array>
void require_triple(const Array *const *arrays, const char *const (&names)[3], uint64_t needed,
                    const char *function) {
  // All three components are held to the same length, so a mismatched y or z array is rejected
  // even when x is correct.
  for (int i = 0; i < 3; ++i) require_array_length(*arrays[i], needed, function, names[i]);
}

// What a launch over the pairs reads: one source element, a receiver per row and an edge per
// column; nothing when there are no pairs.
struct PairExtent {
  // n_receivers * n_edges; 0 means the other three demanded lengths are also 0.
  int n_pairs;
  uint64_t source, rows, columns;
};

// Example: 5 receivers and 3 edges give {15, 1, 5, 3}. With 5 receivers and 0 edges the product is
// 0, so every demanded length is 0.
PairExtent pair_extent(const char *function, int n_receivers, int n_edges) {
  const int n_pairs = product_thread_count(n_receivers, n_edges, function, "n_receivers * n_edges");
  if (n_pairs < 1) return {0, 0, 0, 0};
  return {n_pairs, 1, required_elements(n_receivers), required_elements(n_edges)};
}

class SceneArguments {
 public:
  // Every length check runs in the constructor before any pointer is kept, so a constructed
  // SceneArguments always refers to arrays that passed validation.
  SceneArguments(const char *function, const FloatAD *const (&points)[9],
                 const Float *const (&edges)[12], const Int32 &edge_active,
                 const PairExtent &extent)
      : edge_active_(edge_active) {
    require_triple(points, kSourceNames, extent.source, function);
    require_triple(points + 3, kReceiverNames, extent.rows, function);
    require_triple(points + 6, kOriginNames, extent.columns, function);
    require_run_lengths(edges, kEdgeNames, extent.columns, function);
    require_array_length(edge_active, extent.columns, function, "edge_active");
    // Only the pointers are copied, so the caller's arrays must outlive this object.
    std::copy(points, points + 9, points_);
    std::copy(edges, edges + 12, edges_);
  }

  // Storage of the scene; the caller has made it resident.
  ShadowBoundaryScene storage() const {
    ShadowBoundaryScene scene{};
    const float *points[9], *edges[12];
    // storage_of_run maps each pointer of the run to its raw float data, keeping the index order
    // that the copies below depend on.
    storage_of_run(points_, points);
    storage_of_run(edges_, edges);
    std::copy(points, points + 3, scene.source);
    std::copy(points + 3, points + 6, scene.receiver);
    std::copy(points + 6, points + 9, scene.edge_origin);
    std::copy(edges, edges + 3, scene.edge_dir);
    std::copy(edges + 3, edges + 6, scene.edge_n0);
    std::copy(edges + 6, edges + 9, scene.edge_n1);
    // wedge_n, t0 and t1 are single arrays, each taking one pointer instead of a triple.
    scene.wedge_n = edges[9];
    scene.edge_t0 = edges[10];
    scene.edge_t1 = edges[11];
    scene.edge_active = storage_pointer(edge_active_);
    return scene;
  }

 private:
  const FloatAD *points_[9];
  const Float *edges_[12];
  // A reference member, so this object must not outlive the edge_active argument it was built
  // from.
  const Int32 &edge_active_;
};

// The index packs exist only to repeat a parameter type, giving each binding a flat signature of
// separate arrays: 9 points, 12 edge constants, 9 tangents or 4 gradients.
template <typename Points, typename Edges, typename Tangents, typename Gradients>
struct ShadowBoundaryFunctions;
template <std::size_t... P, std::size_t... E, std::size_t... T, std::size_t... G>
struct ShadowBoundaryFunctions<std::index_sequence<P...>, std::index_sequence<E...>,
                               std::index_sequence<T...>, std::index_sequence<G...>> {
  static nb::tuple forward(Repeat<P, const FloatAD &>... point, Repeat<E, const Float &>... edge,
                           const Int32 &edge_active, int n_receivers, int n_edges, float k) {
    // n_receivers is cast to std::size_t below to size the outputs, so a negative count is
    // rejected before it can wrap into a huge allocation.
    require_non_negative(n_receivers, kForward, "n_receivers");
    const SceneArguments scene(kForward, {&point...}, {&edge...}, edge_active,
                               pair_extent(kForward, n_receivers, n_edges));
    const std::size_t rows = static_cast<std::size_t>(n_receivers);
    // Every output has one element per receiver row; each row summarises that receiver over all
    // edge columns.
    FloatAD sum_w = make_output<FloatAD>(rows), max_w = make_output<FloatAD>(rows);
    FloatAD sum_w_re = make_output<FloatAD>(rows), sum_w_im = make_output<FloatAD>(rows);
    Int32 argmax_column = make_output<Int32>(rows);
    FloatAD second_max_w = make_output<FloatAD>(rows);
    Int32 positive_count = make_output<Int32>(rows);
    // Inputs are made resident before scene.storage() reads their raw pointers inside the launch
    // call.
    make_resident(point..., edge..., edge_active);
    const ShadowBoundaryStats stats{storage_pointer(sum_w),         storage_pointer(max_w),
                                    storage_pointer(sum_w_re),      storage_pointer(sum_w_im),
                                    storage_pointer(argmax_column), storage_pointer(second_max_w),
                                    storage_pointer(positive_count)};
    launch_radiomap_shadow_boundary_incident_stats_forward(scene.storage(), stats, n_receivers,
                                                           n_edges, k);
    // argmax_column is returned so it can be passed back to jvp and backward, which both require
    // it with one entry per receiver.
    return nb::make_tuple(sum_w, max_w, sum_w_re, sum_w_im, argmax_column, second_max_w,
                          positive_count);
  }

  static nb::tuple jvp(Repeat<P, const FloatAD &>... point, Repeat<E, const Float &>... edge,
                       const Int32 &edge_active, const Int32 &argmax_column,
                       Repeat<T, const FloatAD &>... tangent, int n_receivers, int n_edges,
                       float k) {
    require_non_negative(n_receivers, kJvp, "n_receivers");
    // The extent is computed once and reused for the tangent checks, so tangents are held to the
    // same source, row and column lengths as the points they perturb.
    const PairExtent extent = pair_extent(kJvp, n_receivers, n_edges);
    const SceneArguments scene(kJvp, {&point...}, {&edge...}, edge_active, extent);
    require_array_length(argmax_column, extent.rows, kJvp, "argmax_column");
    // Collecting the nine tangents into one array lets the triple checks and storage_of_run treat
    // them exactly like the points.
    const FloatAD *tangents[9] = {&tangent...};
    require_triple(tangents, kTangentSourceNames, extent.source, kJvp);
    require_triple(tangents + 3, kTangentReceiverNames, extent.rows, kJvp);
    require_triple(tangents + 6, kTangentOriginNames, extent.columns, kJvp);

    // Four tangent outputs that start at zero, in the order sum_w, max_w, sum_w_re, sum_w_im of
    // the gradient names.
    OutputRun<FloatAD, 4> out(static_cast<std::size_t>(n_receivers), OutputStart::kZero);
    // argmax_column and the tangents must be resident before storage_of_run and storage_pointer
    // take their raw pointers.
    make_resident(point..., edge..., edge_active, argmax_column, tangent...);
    const float *d[9];
    storage_of_run(tangents, d);
    ShadowBoundaryTangents in{};
    std::copy(d, d + 3, in.source);
    std::copy(d + 3, d + 6, in.receiver);
    std::copy(d + 6, d + 9, in.edge_origin);
    const ShadowBoundaryStatTangents stats{out.pointers[0], out.pointers[1], out.pointers[2],
                                           out.pointers[3]};
    launch_radiomap_shadow_boundary_incident_stats_jvp(scene.storage(),
                                                       storage_pointer(argmax_column), in, stats,
                                                       n_receivers, n_edges, k);
    return out.tuple();
  }

  static nb::tuple backward(Repeat<P, const FloatAD &>... point, Repeat<E, const Float &>... edge,
                            const Int32 &edge_active, const Int32 &argmax_column,
                            Repeat<G, const FloatAD &>... grad, int n_receivers, int n_edges,
                            float k) {
    require_non_negative(n_receivers, kBackward, "n_receivers");
    // Unlike forward and jvp, backward also checks n_edges, because it casts n_edges to
    // std::size_t to size the edge-origin gradient.
    require_non_negative(n_edges, kBackward, "n_edges");
    const PairExtent extent = pair_extent(kBackward, n_receivers, n_edges);
    const SceneArguments scene(kBackward, {&point...}, {&edge...}, edge_active, extent);
    require_array_length(argmax_column, extent.rows, kBackward, "argmax_column");
    const FloatAD *grads[4] = {&grad...};
    // All four incoming gradients have one element per receiver, matching the forward outputs they
    // pair with.
    require_run_lengths(grads, kGradientNames, extent.rows, kBackward);

    // The source gradient has a single element, since every pair shares the one source; all three
    // gradient runs start at zero.
    OutputRun<FloatAD, 3> source(1, OutputStart::kZero);
    OutputRun<FloatAD, 3> receiver(static_cast<std::size_t>(n_receivers), OutputStart::kZero);
    OutputRun<FloatAD, 3> origin(static_cast<std::size_t>(n_edges), OutputStart::kZero);
    make_resident(point..., edge..., edge_active, argmax_column, grad...);
    const float *g[4];
    storage_of_run(grads, g);
    // grad_out holds the incoming gradients of the statistics, and grad_in the outgoing gradients
    // of the scene points that the kernel writes.
    const ShadowBoundaryStatGradients grad_out{g[0], g[1], g[2], g[3]};
    ShadowBoundaryGradients grad_in{};
    std::copy(source.pointers, source.pointers + 3, grad_in.source);
    std::copy(receiver.pointers, receiver.pointers + 3, grad_in.receiver);
    std::copy(origin.pointers, origin.pointers + 3, grad_in.edge_origin);
    launch_radiomap_shadow_boundary_incident_stats_backward(scene.storage(),
                                                            storage_pointer(argmax_column),
                                                            grad_out, grad_in, n_receivers,
                                                            n_edges, k);
    // Gradients come back only for the nine point arrays, as x, y, z of source, receiver and edge
    // origin; the edge constants and edge_active receive none.
    return nb::make_tuple(source.arrays[0], source.arrays[1], source.arrays[2],
                          receiver.arrays[0], receiver.arrays[1], receiver.arrays[2],
                          origin.arrays[0], origin.arrays[1], origin.arrays[2]);
  }
};

using ShadowBoundary =
    ShadowBoundaryFunctions<std::make_index_sequence<9>, std::make_index_sequence<12>,
                            std::make_index_sequence<9>, std::make_index_sequence<4>>;

}  // namespace

// Registers the three entry points under the names their argument checks use, each with its
// docstring.
void def_shadow_boundary_functions(nb::module_ &m) {
  def_device_function(m, kForward, &ShadowBoundary::forward,
                      "Compute radiomap shadow-boundary incident statistics.");
  def_device_function(m, kJvp, &ShadowBoundary::jvp,
                      "Compute the JVP of radiomap shadow-boundary incident statistics.");
  def_device_function(m, kBackward, &ShadowBoundary::backward,
                      "Compute the VJP of radiomap shadow-boundary incident statistics.");
}

}  // namespace tarnel::channel::native_ext
