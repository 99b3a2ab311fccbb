#pragma once
// Launchers of the kernel file radio_map_accumulate: diffraction pairs summed into receiver
// rows, matched-isotropic vector power, incident-shadow-boundary completion and the
// shadow-boundary statistics over (receiver, edge) pairs, each with its tangent and gradient
// kernels. Launchers take storage addresses and counts and return at once for an empty count;
// every launch is checked, none synchronises.

#include <cstdint>

namespace tarnel::channel::native_ext {

// ---- Pair accumulation -------------------------------------------------------------------

struct RadioMapPairInputs {
  const int32_t *receiver_index;
  const float *field[6];    // Re x, Im x, Re y, Im y, Re z, Im z
  const float *arrival[3];  // x, y, z
};

// Output order: projection re, im, power, the six field values (rows), the count (element 0).
inline constexpr int kRadioMapRowOutputs = 9;
struct RadioMapPairOutputs {
  float *rows[kRadioMapRowOutputs];
  float *count;
  // One zero-filled word of the caller's in which the launch counts its pairs exactly, before
  // it adds that count to the float count once.
  unsigned int *tally;
};

// Pairs whose receiver index is negative or not below n_rows add nothing, not even to the
// count. Two launches: the pairs, then the count.
void launch_radiomap_accumulate_vector_power(const RadioMapPairInputs &in,
                                             const RadioMapPairOutputs &out, int n_rows,
                                             int n_pairs, float rx_pol_x, float rx_pol_y,
                                             float rx_pol_z);

// ---- Matched-isotropic vector power ------------------------------------------------------

void launch_radiomap_vector_power_forward(const float *const field[6], float *power,
                                          int n_elements);
void launch_radiomap_vector_power_jvp(const float *const field[6], const float *const tangent[6],
                                      float *tangent_power, int n_elements);
void launch_radiomap_vector_power_backward(const float *const field[6], const float *grad_power,
                                           float *const grad_field[6], int n_elements);

// ---- Incident-shadow-boundary completion -------------------------------------------------

inline constexpr int kIsbCompletionOutputs = 9;
inline constexpr int kIsbCompletionDifferentiable = 17;

struct IsbCompletionInputs {
  const float *amplitude[2];  // re, im
  const float *pol[3];
  const float *copol[3];
  const float *go_factor;
  const int32_t *suppress;
  const float *weight;
  const float *transition[2];  // c, d
  const float *field[6];       // Re x, Im x, Re y, Im y, Re z, Im z
};

// Tangents and gradients of the 17 float inputs other than go_factor, in input order.
struct IsbCompletionDifferentials {
  const float *values[kIsbCompletionDifferentiable];
};

void launch_radiomap_matched_isb_completion_forward(const IsbCompletionInputs &in,
                                                    float *const out[kIsbCompletionOutputs],
                                                    int n_elements);
void launch_radiomap_matched_isb_completion_jvp(const IsbCompletionInputs &in,
                                                const IsbCompletionDifferentials &tangents,
                                                float *const out[kIsbCompletionOutputs],
                                                int n_elements);
void launch_radiomap_matched_isb_completion_backward(
    const IsbCompletionInputs &in, const float *const grad_out[kIsbCompletionOutputs],
    float *const grad_in[kIsbCompletionDifferentiable], int n_elements);

// ---- Shadow-boundary statistics ----------------------------------------------------------

struct ShadowBoundaryScene {
  const float *source[3];       // element 0
  const float *receiver[3];     // per row
  const float *edge_origin[3];  // per column, from here on
  const float *edge_dir[3];
  const float *edge_n0[3];
  const float *edge_n1[3];
  const float *wedge_n;
  const float *edge_t0;
  const float *edge_t1;
  const int32_t *edge_active;
};

struct ShadowBoundaryStats {
  float *sum_w, *max_w, *sum_w_re, *sum_w_im;
  int32_t *argmax_column;
  float *second_max_w;
  int32_t *positive_count;
};

// Tangents of the source (element 0), receivers (rows) and edge origins (columns).
struct ShadowBoundaryTangents {
  const float *source[3], *receiver[3], *edge_origin[3];
};
// Tangents of sum_w, max_w, sum_w_re, sum_w_im.
struct ShadowBoundaryStatTangents {
  float *sum_w, *max_w, *sum_w_re, *sum_w_im;
};
// Gradients of sum_w, max_w, sum_w_re, sum_w_im.
struct ShadowBoundaryStatGradients {
  const float *sum_w, *max_w, *sum_w_re, *sum_w_im;
};
// Gradients of the source, receivers and edge origins.
struct ShadowBoundaryGradients {
  float *source[3], *receiver[3], *edge_origin[3];
};

// n_pairs = n_receivers * n_edges, which the caller has checked to fit 32 bits.
void launch_radiomap_shadow_boundary_incident_stats_forward(const ShadowBoundaryScene &scene,
                                                            const ShadowBoundaryStats &stats,
                                                            int n_receivers, int n_edges, float k);
void launch_radiomap_shadow_boundary_incident_stats_jvp(
    const ShadowBoundaryScene &scene, const int32_t *argmax_column,
    const ShadowBoundaryTangents &tangents, const ShadowBoundaryStatTangents &out,
    int n_receivers, int n_edges, float k);
void launch_radiomap_shadow_boundary_incident_stats_backward(
    const ShadowBoundaryScene &scene, const int32_t *argmax_column,
    const ShadowBoundaryStatGradients &grad_out, const ShadowBoundaryGradients &grad_in,
    int n_receivers, int n_edges, float k);

}  // namespace tarnel::channel::native_ext
