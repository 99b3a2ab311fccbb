// Kernels of the radio map: pair accumulation into receiver rows, matched-isotropic vector
// power, incident-shadow-boundary completion, and the shadow-boundary statistics with their
// tangents and gradients.

#include "radiomap/radio_map_accumulate.h"

#include <climits>
#include <cstddef>
#include <tuple>

#include "core/block_count.h"
#include "core/device.h"
#include "core/launch.h"
#include "core/map_launch.h"
#include "core/summing_launch.h"
#include "core/math/polarization_basis.h"
#include "core/math/vec3.h"
#include "radiomap/isb_completion.h"
#include "radiomap/shadow_boundary_pair.h"
#include "radiomap/shadow_boundary_tangent.h"

namespace tarnel::channel::native_ext {
namespace {

__device__ inline int thread_index() {
  return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

__device__ inline Vec3 vec3_at(const float *const xyz[3], int i) {
  return {xyz[0][i], xyz[1][i], xyz[2][i]};
}

// ---- Pair accumulation -------------------------------------------------------------------

// Work of a pair (core/launch.h): its polarisation basis and ten additions.
constexpr unsigned long long kPairWork = 16;

__global__ void radiomap_accumulate_vector_power_forward_kernel(
    kernel_record<RadioMapPairInputs> in, kernel_record<RadioMapPairOutputs> out, int n_rows,
    int n_pairs, float rx_pol_x, float rx_pol_y, float rx_pol_z) {
  const int i = thread_index();
  const int r = i < n_pairs ? in.receiver_index[i] : -1;
  const bool contributes = r >= 0 && r < n_rows;
  if (contributes) {
    float e[6];
    for (int c = 0; c < 6; ++c) e[c] = in.field[c][i];
    const Vec3 u = perpendicular_polarization_basis<BasisForm::kRadioMap>(
        vec3_at(in.arrival, i), {rx_pol_x, rx_pol_y, rx_pol_z});
    const float proj_re = (e[0] * u.x + e[2] * u.y) + e[4] * u.z;
    const float proj_im = (e[1] * u.x + e[3] * u.y) + e[5] * u.z;
    const float power = (e[0] * e[0] + e[1] * e[1]) + (e[2] * e[2] + e[3] * e[3]) +
                        (e[4] * e[4] + e[5] * e[5]);
    atomicAdd(out.rows[0] + r, proj_re);
    atomicAdd(out.rows[1] + r, proj_im);
    atomicAdd(out.rows[2] + r, power);
    for (int c = 0; c < 6; ++c) atomicAdd(out.rows[3 + c] + r, e[c]);
  }
  add_block_count(out.tally, contributes);
}

// The call's exact pair count, added to the float count in one rounding.
__global__ void radiomap_accumulate_vector_power_count_kernel(const unsigned int *tally,
                                                              float *count) {
  *count += static_cast<float>(*tally);
}

// ---- Vector power ------------------------------------------------------------------------

struct FieldArrays {
  const float *c[6];
};
using FieldOutputs = ItemOutputs<6>;

FieldArrays field_arrays(const float *const field[6]) {
  FieldArrays f;
  for (int c = 0; c < 6; ++c) f.c[c] = field[c];
  return f;
}

__device__ inline float pairwise_sum_of_products(const FieldArrays &a, const FieldArrays &b, int i) {
  return (a.c[0][i] * b.c[0][i] + a.c[1][i] * b.c[1][i]) +
         (a.c[2][i] * b.c[2][i] + a.c[3][i] * b.c[3][i]) +
         (a.c[4][i] * b.c[4][i] + a.c[5][i] * b.c[5][i]);
}

// The values of element i of each function (MORVANE_LAUNCH_MAP). g++ vectorises the CPU
// build's loops over them (-fopt-info-vec: "loop vectorized using 32 byte vectors" at
// x86-64-v3, 8 elements per instruction).
__device__ inline ItemValues<1> vector_power_forward(int i, const FieldArrays &field) {
  return {{pairwise_sum_of_products(field, field, i)}};
}

__device__ inline ItemValues<1> vector_power_jvp(int i, const FieldArrays &field,
                                                          const FieldArrays &tangent) {
  const float s = pairwise_sum_of_products(field, tangent, i);
  return {{s + s}};
}

__device__ inline ItemValues<6> vector_power_backward(int i, const FieldArrays &field,
                                                               const float *grad_power) {
  const float h = grad_power[i] + grad_power[i];
  ItemValues<6> grad;
  for (int c = 0; c < 6; ++c) grad.v[c] = h * field.c[c][i];
  return grad;
}

__global__ void radiomap_vector_power_forward_kernel(kernel_record<FieldArrays> field,
                                                     float *power, int n) {
  const int i = thread_index();
  if (i < n) power[i] = vector_power_forward(i, field).v[0];
}

__global__ void radiomap_vector_power_jvp_kernel(kernel_record<FieldArrays> field,
                                                 kernel_record<FieldArrays> tangent,
                                                 float *tangent_power, int n) {
  const int i = thread_index();
  if (i < n) tangent_power[i] = vector_power_jvp(i, field, tangent).v[0];
}

__global__ void radiomap_vector_power_backward_kernel(kernel_record<FieldArrays> field,
                                                      const float *grad_power,
                                                      kernel_record<FieldOutputs> grad, int n) {
  const int i = thread_index();
  if (i < n) store_item_values(grad, i, vector_power_backward(i, field, grad_power));
}

// ---- Incident-shadow-boundary completion -------------------------------------------------

// Work of an element (core/launch.h): its completion field, some forty operations.
constexpr unsigned long long kIsbCompletionWork = 48;

using CompletionOutputs = ItemOutputs<kIsbCompletionOutputs>;
using CompletionGradientOutputs = ItemOutputs<kIsbCompletionDifferentiable>;
struct CompletionOutputGradients {
  const float *c[kIsbCompletionOutputs];
};

__device__ inline Complex complex_at(const float *const parts[2], int i) {
  return {parts[0][i], parts[1][i]};
}

__device__ inline IsbCompletionElement completion_element(const IsbCompletionInputs &in, int i) {
  return {complex_at(in.amplitude, i), vec3_at(in.pol, i),       vec3_at(in.copol, i),
          in.go_factor[i],             in.weight[i],             complex_at(in.transition, i),
          {in.field[0][i], in.field[2][i], in.field[4][i]},
          {in.field[1][i], in.field[3][i], in.field[5][i]}};
}

// The nine per-element values in output order: projection re, im, power, then the field
// components Re x, Im x, Re y, Im y, Re z, Im z.
__device__ inline ItemValues<kIsbCompletionOutputs> completion_values(
    const IsbCompletionOutputs &o) {
  return {{o.projection.re, o.projection.im, o.power, o.field_re.x, o.field_im.x, o.field_re.y,
           o.field_im.y, o.field_re.z, o.field_im.z}};
}

__device__ inline IsbCompletionOutputs load_completion(const float *const in[kIsbCompletionOutputs],
                                                       int i) {
  return {{in[0][i], in[1][i]},
          in[2][i],
          {in[3][i], in[5][i], in[7][i]},
          {in[4][i], in[6][i], in[8][i]}};
}

// The 17 differentials in input order: A re, im, e, u, w, c, d, then V by component.
__device__ inline ItemValues<kIsbCompletionDifferentiable> differential_values(
    const IsbCompletionInputDifferentials &d) {
  return {{d.amplitude.re, d.amplitude.im, d.pol.x,       d.pol.y,         d.pol.z,
           d.copol.x,      d.copol.y,      d.copol.z,     d.weight,        d.transition.re,
           d.transition.im, d.field_re.x,  d.field_im.x,  d.field_re.y,    d.field_im.y,
           d.field_re.z,   d.field_im.z}};
}

__device__ inline IsbCompletionInputDifferentials load_differentials(
    const float *const in[kIsbCompletionDifferentiable], int i) {
  return {{in[0][i], in[1][i]},  {in[2][i], in[3][i], in[4][i]},    {in[5][i], in[6][i], in[7][i]},
          in[8][i],              {in[9][i], in[10][i]},             {in[11][i], in[13][i], in[15][i]},
          {in[12][i], in[14][i], in[16][i]}};
}

// The values of element i of each function (MORVANE_LAUNCH_MAP, as vector power). The early
// return of a suppressed element keeps the CPU build's loops over them scalar (-fopt-info-vec:
// "control flow in loop"); they still skip the per-thread set-up of a grid.
__device__ inline ItemValues<kIsbCompletionOutputs> isb_completion_forward_item(
    int i, const IsbCompletionInputs &in) {
  return completion_values(
      isb_completion_forward(completion_element(in, i), in.suppress[i] != 0));
}

__device__ inline ItemValues<kIsbCompletionOutputs> isb_completion_jvp_item(
    int i, const IsbCompletionInputs &in, const IsbCompletionDifferentials &tangents) {
  return completion_values(isb_completion_jvp(completion_element(in, i), in.suppress[i] != 0,
                                              load_differentials(tangents.values, i)));
}

__device__ inline ItemValues<kIsbCompletionDifferentiable> isb_completion_backward_item(
    int i, const IsbCompletionInputs &in, const CompletionOutputGradients &grad_out) {
  return differential_values(isb_completion_backward(
      completion_element(in, i), in.suppress[i] != 0, load_completion(grad_out.c, i)));
}

__global__ void radiomap_matched_isb_completion_forward_kernel(
    kernel_record<IsbCompletionInputs> in, kernel_record<CompletionOutputs> out, int n) {
  const int i = thread_index();
  if (i < n) store_item_values(out, i, isb_completion_forward_item(i, in));
}

__global__ void radiomap_matched_isb_completion_jvp_kernel(
    kernel_record<IsbCompletionInputs> in, kernel_record<IsbCompletionDifferentials> tangents,
    kernel_record<CompletionOutputs> out, int n) {
  const int i = thread_index();
  if (i < n) store_item_values(out, i, isb_completion_jvp_item(i, in, tangents));
}

__global__ void radiomap_matched_isb_completion_backward_kernel(
    kernel_record<IsbCompletionInputs> in, kernel_record<CompletionOutputGradients> grad_out,
    kernel_record<CompletionGradientOutputs> grad_in, int n) {
  const int i = thread_index();
  if (i < n) store_item_values(grad_in, i, isb_completion_backward_item(i, in, grad_out));
}

// ---- Shadow-boundary statistics ----------------------------------------------------------

// Work of a (receiver, edge) pair (core/launch.h): its diffraction point, distances, angles
// and transition weight; the tangents and gradients linearise it besides.
constexpr unsigned long long kShadowBoundaryPairWork = 256;

struct PairPlace {
  int row, column;
};

__device__ inline PairPlace pair_place(int p, int n_edges) {
  const int row = p / n_edges;
  return {row, p - row * n_edges};
}

__device__ inline ShadowBoundaryPairInput pair_input(const ShadowBoundaryScene &scene, PairPlace at) {
  const int c = at.column;
  return {vec3_at(scene.source, 0),      vec3_at(scene.receiver, at.row), vec3_at(scene.edge_origin, c),
          vec3_at(scene.edge_dir, c),    vec3_at(scene.edge_n0, c),       vec3_at(scene.edge_n1, c),
          scene.wedge_n[c],              scene.edge_t0[c],                scene.edge_t1[c],
          scene.edge_active[c]};
}

__device__ inline float pair_weight(const ShadowBoundaryScene &scene, PairPlace at, float k) {
  return evaluate_shadow_boundary_pair(pair_input(scene, at), k).w;
}

// Integer order of non-negative floats is their bit order.
__device__ inline void atomic_max_non_negative(float *address, float value) {
  atomicMax(reinterpret_cast<int *>(address), __float_as_int(value));
}

__global__ void fill_int_kernel(int32_t *array, int n, int32_t value) {
  const int i = thread_index();
  if (i < n) array[i] = value;
}

__global__ void radiomap_shadow_boundary_incident_stats_forward_kernel(
    kernel_record<ShadowBoundaryScene> scene, kernel_record<ShadowBoundaryStats> stats,
    int n_pairs, int n_edges, float k) {
  const int p = thread_index();
  if (p >= n_pairs) return;
  const PairPlace at = pair_place(p, n_edges);
  const ShadowBoundaryPair pair = evaluate_shadow_boundary_pair(pair_input(scene, at), k);
  const int r = at.row;
  atomicAdd(stats.sum_w + r, pair.w);
  atomicAdd(stats.sum_w_re + r, pair.w * pair.v.re);
  atomicAdd(stats.sum_w_im + r, pair.w * pair.v.im);
  if (pair.w > 0.0f) {
    atomicAdd(stats.positive_count + r, 1);
    atomic_max_non_negative(stats.max_w + r, pair.w);
  }
}

__global__ void radiomap_shadow_boundary_incident_stats_argmax_kernel(
    kernel_record<ShadowBoundaryScene> scene, const float *max_w, int32_t *argmax_column,
    int n_pairs, int n_edges, float k) {
  const int p = thread_index();
  if (p >= n_pairs) return;
  const PairPlace at = pair_place(p, n_edges);
  const float m = max_w[at.row];
  if (!(m > 0.0f)) return;
  const float w = pair_weight(scene, at, k);
  if (w > 0.0f && __float_as_int(w) == __float_as_int(m)) atomicMin(argmax_column + at.row, at.column);
}

__global__ void radiomap_shadow_boundary_incident_stats_finalize_argmax_kernel(int32_t *argmax_column,
                                                                               int n_receivers) {
  const int r = thread_index();
  if (r < n_receivers && argmax_column[r] == INT_MAX) argmax_column[r] = -1;
}

__global__ void radiomap_shadow_boundary_incident_stats_second_max_kernel(
    kernel_record<ShadowBoundaryScene> scene, const float *max_w, const int32_t *argmax_column,
    float *second_max_w, int n_pairs, int n_edges, float k) {
  const int p = thread_index();
  if (p >= n_pairs) return;
  const PairPlace at = pair_place(p, n_edges);
  const int a = argmax_column[at.row];
  if (a < 0 || !(max_w[at.row] > 0.0f) || at.column == a) return;
  const float w = pair_weight(scene, at, k);
  if (w > 0.0f) atomic_max_non_negative(second_max_w + at.row, w);
}

__global__ void radiomap_shadow_boundary_incident_stats_jvp_kernel(
    kernel_record<ShadowBoundaryScene> scene, const int32_t *argmax_column,
    kernel_record<ShadowBoundaryTangents> tangents, kernel_record<ShadowBoundaryStatTangents> out,
    int n_pairs, int n_edges, float k) {
  const int p = thread_index();
  if (p >= n_pairs) return;
  const PairPlace at = pair_place(p, n_edges);
  const ShadowBoundaryPairInput input = pair_input(scene, at);
  const ShadowBoundaryPair pair = evaluate_shadow_boundary_pair(input, k);
  const Vec3 d_source = vec3_at(tangents.source, 0);
  const Vec3 d_receiver = vec3_at(tangents.receiver, at.row);
  const Vec3 d_origin = vec3_at(tangents.edge_origin, at.column);
  const Vec3 a = vec3_sub(d_origin, d_source), b = vec3_sub(d_receiver, d_origin);
  const ShadowBoundaryPairTangent<float> d = linearize_shadow_boundary_pair<float>(
      pair, input.wedge_n, k, {a.x, a.y, a.z}, {b.x, b.y, b.z});
  const int r = at.row;
  atomicAdd(out.sum_w + r, d.w);
  if (argmax_column[r] == at.column) atomicAdd(out.max_w + r, d.w);
  atomicAdd(out.sum_w_re + r, pair.v.re * d.w + pair.w * d.v_re);
  atomicAdd(out.sum_w_im + r, pair.v.im * d.w + pair.w * d.v_im);
}

__global__ void radiomap_shadow_boundary_incident_stats_backward_kernel(
    kernel_record<ShadowBoundaryScene> scene, const int32_t *argmax_column,
    kernel_record<ShadowBoundaryStatGradients> grad_out, kernel_record<ShadowBoundaryGradients> grad_in,
    int n_pairs, int n_edges, float k) {
  const int p = thread_index();
  if (p >= n_pairs) return;
  const PairPlace at = pair_place(p, n_edges);
  const int r = at.row;
  const float gs = grad_out.sum_w[r];
  const float gm = argmax_column[r] == at.column ? grad_out.max_w[r] : 0.0f;
  const float gre = grad_out.sum_w_re[r], gim = grad_out.sum_w_im[r];
  if (gs == 0.0f && gm == 0.0f && gre == 0.0f && gim == 0.0f) return;

  const ShadowBoundaryPairInput input = pair_input(scene, at);
  const ShadowBoundaryPair pair = evaluate_shadow_boundary_pair(input, k);
  // The Jacobian in a = dO - dS (columns 0-2) and b = dR - dO (columns 3-5).
  Vec3Tangent<Tangent6> a{}, b{};
  a.x.c[0] = a.y.c[1] = a.z.c[2] = 1.0f;
  b.x.c[3] = b.y.c[4] = b.z.c[5] = 1.0f;
  const ShadowBoundaryPairTangent<Tangent6> j =
      linearize_shadow_boundary_pair<Tangent6>(pair, input.wedge_n, k, a, b);
  // Adjoints of w and v: the JVP adds dw to sum_w (and max_w) and v dw + w dv to sum_w v.
  const float gw = pair.valid ? gs + gm + gre * pair.v.re + gim * pair.v.im : 0.0f;
  const float gv_re = pair.w * gre, gv_im = pair.w * gim;
  float g[6];
  for (int c = 0; c < 6; ++c) g[c] = gw * j.w.c[c] + gv_re * j.v_re.c[c] + gv_im * j.v_im.c[c];

  for (int x = 0; x < 3; ++x) {
    atomicAdd(grad_in.source[x], -g[x]);
    atomicAdd(grad_in.receiver[x] + r, g[3 + x]);
    atomicAdd(grad_in.edge_origin[x] + at.column, g[x] - g[3 + x]);
  }
}

// Pairs of a statistics launch: every (row, column), counted in 64 bits; the callers have
// checked that they fit a 32-bit count.
int shadow_boundary_pairs(int n_receivers, int n_edges, const char *function) {
  return product_thread_count(n_receivers, n_edges, function, "n_receivers * n_edges");
}

}  // namespace

// ---- Launchers ---------------------------------------------------------------------------

void launch_radiomap_accumulate_vector_power(const RadioMapPairInputs &in,
                                             const RadioMapPairOutputs &out, int n_rows,
                                             int n_pairs, float rx_pol_x, float rx_pol_y,
                                             float rx_pol_z) {
  if (n_pairs < 1) return;
  // The rows are the summed targets (private copies on the CPU); the count is exact apart.
  launch_summing<radiomap_accumulate_vector_power_forward_kernel>(
      "radiomap_accumulate_vector_power_forward_kernel launch", n_pairs, kPairWork,
      kRadioMapRowOutputs, out.rows, kRadioMapRowOutputs,
      static_cast<std::size_t>(n_rows > 0 ? n_rows : 0),
      [&](float *const *rows) {
        RadioMapPairOutputs o = out;
        for (int c = 0; c < kRadioMapRowOutputs; ++c) o.rows[c] = rows[c];
        return std::make_tuple(in, o, n_rows, n_pairs, rx_pol_x, rx_pol_y, rx_pol_z);
      });
  MORVANE_LAUNCH_SINGLE(radiomap_accumulate_vector_power_count_kernel, out.tally, out.count);
}

void launch_radiomap_vector_power_forward(const float *const field[6], float *power,
                                          int n_elements) {
  if (n_elements < 1) return;
  const FieldArrays f = field_arrays(field);
  MORVANE_LAUNCH_MAP(radiomap_vector_power_forward_kernel, n_elements, 1, ItemOutputs<1>{{power}},
                     [=](auto i) { return vector_power_forward(i, f); }, f, power);
}

void launch_radiomap_vector_power_jvp(const float *const field[6], const float *const tangent[6],
                                      float *tangent_power, int n_elements) {
  if (n_elements < 1) return;
  const FieldArrays f = field_arrays(field), t = field_arrays(tangent);
  MORVANE_LAUNCH_MAP(radiomap_vector_power_jvp_kernel, n_elements, 1,
                     ItemOutputs<1>{{tangent_power}},
                     [=](auto i) { return vector_power_jvp(i, f, t); }, f, t, tangent_power);
}

void launch_radiomap_vector_power_backward(const float *const field[6], const float *grad_power,
                                           float *const grad_field[6], int n_elements) {
  if (n_elements < 1) return;
  FieldOutputs grad;
  for (int c = 0; c < 6; ++c) grad.c[c] = grad_field[c];
  const FieldArrays f = field_arrays(field);
  MORVANE_LAUNCH_MAP(radiomap_vector_power_backward_kernel, n_elements, 1, grad,
                     [=](auto i) { return vector_power_backward(i, f, grad_power); }, f,
                     grad_power, grad);
}

void launch_radiomap_matched_isb_completion_forward(const IsbCompletionInputs &in,
                                                    float *const out[kIsbCompletionOutputs],
                                                    int n_elements) {
  if (n_elements < 1) return;
  CompletionOutputs outputs;
  for (int c = 0; c < kIsbCompletionOutputs; ++c) outputs.c[c] = out[c];
  MORVANE_LAUNCH_MAP(radiomap_matched_isb_completion_forward_kernel, n_elements,
                     kIsbCompletionWork, outputs,
                     [=](auto i) { return isb_completion_forward_item(i, in); }, in, outputs);
}

void launch_radiomap_matched_isb_completion_jvp(const IsbCompletionInputs &in,
                                                const IsbCompletionDifferentials &tangents,
                                                float *const out[kIsbCompletionOutputs],
                                                int n_elements) {
  if (n_elements < 1) return;
  CompletionOutputs outputs;
  for (int c = 0; c < kIsbCompletionOutputs; ++c) outputs.c[c] = out[c];
  MORVANE_LAUNCH_MAP(radiomap_matched_isb_completion_jvp_kernel, n_elements,
                     2 * kIsbCompletionWork, outputs,
                     [=](auto i) { return isb_completion_jvp_item(i, in, tangents); }, in,
                     tangents, outputs);
}

void launch_radiomap_matched_isb_completion_backward(
    const IsbCompletionInputs &in, const float *const grad_out[kIsbCompletionOutputs],
    float *const grad_in[kIsbCompletionDifferentiable], int n_elements) {
  if (n_elements < 1) return;
  CompletionOutputGradients gradients;
  for (int c = 0; c < kIsbCompletionOutputs; ++c) gradients.c[c] = grad_out[c];
  CompletionGradientOutputs outputs;
  for (int c = 0; c < kIsbCompletionDifferentiable; ++c) outputs.c[c] = grad_in[c];
  MORVANE_LAUNCH_MAP(radiomap_matched_isb_completion_backward_kernel, n_elements,
                     2 * kIsbCompletionWork, outputs,
                     [=](auto i) { return isb_completion_backward_item(i, in, gradients); }, in,
                     gradients, outputs);
}

void launch_radiomap_shadow_boundary_incident_stats_forward(const ShadowBoundaryScene &scene,
                                                            const ShadowBoundaryStats &stats,
                                                            int n_receivers, int n_edges, float k) {
  if (n_receivers < 1) return;
  MORVANE_LAUNCH_1D(fill_int_kernel, n_receivers, stats.argmax_column, n_receivers,
                    static_cast<int32_t>(INT_MAX));
  const int n_pairs = shadow_boundary_pairs(n_receivers, n_edges,
                                            "radiomap_shadow_boundary_incident_stats_forward_raw");
  if (n_pairs >= 1) {
    MORVANE_LAUNCH_1D_WORK(radiomap_shadow_boundary_incident_stats_forward_kernel, n_pairs,
                           kShadowBoundaryPairWork, scene, stats, n_pairs, n_edges, k);
    MORVANE_LAUNCH_1D_WORK(radiomap_shadow_boundary_incident_stats_argmax_kernel, n_pairs,
                           kShadowBoundaryPairWork, scene, stats.max_w, stats.argmax_column,
                           n_pairs, n_edges, k);
  }
  MORVANE_LAUNCH_1D(radiomap_shadow_boundary_incident_stats_finalize_argmax_kernel, n_receivers,
                    stats.argmax_column, n_receivers);
  if (n_pairs < 1) return;
  MORVANE_LAUNCH_1D_WORK(radiomap_shadow_boundary_incident_stats_second_max_kernel, n_pairs,
                         kShadowBoundaryPairWork, scene, stats.max_w, stats.argmax_column,
                         stats.second_max_w, n_pairs, n_edges, k);
}

void launch_radiomap_shadow_boundary_incident_stats_jvp(
    const ShadowBoundaryScene &scene, const int32_t *argmax_column,
    const ShadowBoundaryTangents &tangents, const ShadowBoundaryStatTangents &out,
    int n_receivers, int n_edges, float k) {
  const int n_pairs = shadow_boundary_pairs(n_receivers, n_edges,
                                            "radiomap_shadow_boundary_incident_stats_jvp_raw");
  if (n_pairs < 1) return;
  MORVANE_LAUNCH_1D_WORK(radiomap_shadow_boundary_incident_stats_jvp_kernel, n_pairs,
                         2 * kShadowBoundaryPairWork, scene, argmax_column, tangents, out, n_pairs,
                         n_edges, k);
}

void launch_radiomap_shadow_boundary_incident_stats_backward(
    const ShadowBoundaryScene &scene, const int32_t *argmax_column,
    const ShadowBoundaryStatGradients &grad_out, const ShadowBoundaryGradients &grad_in,
    int n_receivers, int n_edges, float k) {
  const int n_pairs = shadow_boundary_pairs(n_receivers, n_edges,
                                            "radiomap_shadow_boundary_incident_stats_backward_raw");
  if (n_pairs < 1) return;
  MORVANE_LAUNCH_1D_WORK(radiomap_shadow_boundary_incident_stats_backward_kernel, n_pairs,
                         4 * kShadowBoundaryPairWork, scene, argmax_column, grad_out, grad_in,
                         n_pairs, n_edges, k);
}

}  // namespace tarnel::channel::native_ext
