// Test-only shared library: the shared device routines over rows of float arrays, for pytest
// (through ctypes) to compare with float64 references. Compiled as host C++ like every kernel
// source of the CPU build, so the arithmetic is the CPU build's.

#include "core/math/complex.h"
#include "core/math/fresnel_integral.h"
#include "core/math/phase.h"
#include "core/math/polarization_basis.h"
#include "core/math/reflection_coefficients.h"
#include "core/math/spreading.h"
#include "core/math/transition_function.h"
#include "core/math/vec3.h"
#include "core/math/wedge.h"
#include "diffraction/pair_field.h"
#include "diffraction/pair_inputs.h"
#include "diffraction/pair_tangent.h"
#include "diffraction/utd_state_slots.h"

#include <cmath>
#include <vector>

using namespace tarnel::channel::native_ext;

namespace {

// Row i of `in` (In floats) gives row i of `out` (Out floats).
template <int In, int Out, typename Routine>
void map_rows(const float *in, float *out, int n, Routine routine) {
  for (int i = 0; i < n; ++i) routine(in + static_cast<long>(i) * In, out + static_cast<long>(i) * Out);
}

void put(float *out, Complex z) {
  out[0] = z.re;
  out[1] = z.im;
}

void put(float *out, FresnelPair p) {
  out[0] = p.c;
  out[1] = p.s;
}

void put(float *out, Vec3 v) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

void put(float *out, FresnelCoefficients r) {
  put(out, r.te);
  put(out + 2, r.tm);
}

Vec3 vec3_at(const float *p) { return {p[0], p[1], p[2]}; }

}  // namespace

extern "C" {

// x -> C, S
void probe_fresnel(int floored, const float *in, float *out, int n) {
  map_rows<1, 2>(in, out, n, [&](const float *x, float *o) {
    put(o, floored ? fresnel_integral_boersma<GuardForm::kFloored>(x[0])
                   : fresnel_integral_boersma<GuardForm::kPlain>(x[0]));
  });
}

// x -> C, S, dC/dx, dS/dx (floored)
void probe_fresnel_derivative(const float *in, float *out, int n) {
  map_rows<1, 4>(in, out, n, [](const float *x, float *o) {
    const FresnelPairWithDerivative r = fresnel_integral_boersma_derivative(x[0]);
    put(o, r.value);
    put(o + 2, r.derivative);
  });
}

// X -> F
void probe_transition(int floored, const float *in, float *out, int n) {
  map_rows<1, 2>(in, out, n, [&](const float *x, float *o) {
    put(o, floored ? utd_transition_function<GuardForm::kFloored>(x[0])
                   : utd_transition_function<GuardForm::kPlain>(x[0]));
  });
}

// X -> F, F' (floored)
void probe_transition_derivative(const float *in, float *out, int n) {
  map_rows<1, 4>(in, out, n, [](const float *x, float *o) {
    const TransitionWithDerivative r = utd_transition_function_derivative(x[0]);
    put(o, r.value);
    put(o + 2, r.derivative);
  });
}

// X0 -> T
void probe_f_weight(const float *in, float *out, int n) {
  map_rows<1, 2>(in, out, n, [](const float *x, float *o) { put(o, f_weight_transition(x[0])); });
}

// (X0, dX0) -> T, dT
void probe_f_weight_tangent(const float *in, float *out, int n) {
  map_rows<2, 4>(in, out, n, [](const float *x, float *o) {
    const TransitionWithDerivative r = f_weight_transition_tangent(x[0], x[1]);
    put(o, r.value);
    put(o + 2, r.derivative);
  });
}

// (a, b) -> principal sqrt
void probe_complex_sqrt(const float *in, float *out, int n) {
  map_rows<2, 2>(in, out, n, [](const float *z, float *o) {
    put(o, complex_sqrt_principal(Complex{z[0], z[1]}));
  });
}

// (cos, eta_r, mu_r, sigma, gain, omega) -> TE, TM (no replacement of non-finite values)
void probe_reflection(const float *in, float *out, int n) {
  map_rows<6, 4>(in, out, n, [](const float *m, float *o) {
    put(o, fresnel_reflection_coefficients(m[0], m[1], m[2], m[3], m[4], m[5]));
  });
}

// (cos, dcos, eta_r, mu_r, sigma, gain, omega) -> TE, TM, dTE, dTM
void probe_reflection_tangent(const float *in, float *out, int n) {
  map_rows<7, 8>(in, out, n, [](const float *m, float *o) {
    const FresnelCoefficientsWithTangent r =
        fresnel_reflection_coefficients_tangent(m[0], m[1], m[2], m[3], m[4], m[5], m[6]);
    put(o, r.value);
    put(o + 4, r.tangent);
  });
}

// (k, L) -> phase
void probe_wrap_phase(const float *in, float *out, int n) {
  map_rows<2, 1>(in, out, n, [](const float *x, float *o) { o[0] = wrap_phase_2pi(x[0], x[1]); });
}

// (k, distance) -> reflection chain factor
void probe_reflection_chain_factor(const float *in, float *out, int n) {
  map_rows<2, 2>(in, out, n, [](const float *x, float *o) { put(o, reflection_chain_factor(x[0], x[1])); });
}

// (scale, k, distance) -> suffix grid factor
void probe_suffix_grid_factor(const float *in, float *out, int n) {
  map_rows<3, 2>(in, out, n, [](const float *x, float *o) {
    put(o, suffix_grid_factor(x[0], x[1], x[2]));
  });
}

// (direction or start ray, reference) -> basis vector
void probe_polarization_basis(int reflection_start, const float *in, float *out, int n) {
  map_rows<6, 3>(in, out, n, [&](const float *x, float *o) {
    put(o, reflection_start
               ? perpendicular_polarization_basis<BasisForm::kReflectionStart>(vec3_at(x), vec3_at(x + 3))
               : perpendicular_polarization_basis<BasisForm::kRadioMap>(vec3_at(x), vec3_at(x + 3)));
  });
}

// (t, n0, d) -> angle
void probe_wedge_face_angle(const float *in, float *out, int n) {
  map_rows<9, 1>(in, out, n, [](const float *x, float *o) {
    o[0] = wedge_face_angle(vec3_at(x), vec3_at(x + 3), vec3_at(x + 6));
  });
}

// (beta, n, sign) -> N
void probe_wedge_n_index(const float *in, float *out, int n) {
  map_rows<3, 1>(in, out, n, [](const float *x, float *o) { o[0] = wedge_n_index(x[0], x[1], x[2]); });
}

// (beta, n, N) -> a
void probe_wedge_a_factor(const float *in, float *out, int n) {
  map_rows<3, 1>(in, out, n, [](const float *x, float *o) { o[0] = wedge_a_factor(x[0], x[1], x[2]); });
}

// (k, s, s') -> kL
void probe_radio_map_distance_parameter(const float *in, float *out, int n) {
  map_rows<3, 1>(in, out, n, [](const float *x, float *o) {
    o[0] = radio_map_distance_parameter(x[0], x[1], x[2]);
  });
}

// (kL, beta-, n) -> weight factor, F
void probe_isb_transition_weight(const float *in, float *out, int n) {
  map_rows<3, 3>(in, out, n, [](const float *x, float *o) {
    const IsbTransitionWeight r = isb_transition_weight(x[0], x[1], x[2]);
    o[0] = r.weight;
    put(o + 1, r.transition);
  });
}

// (phi, phi', n, k, kL, sin beta0) -> prefactor, four terms
void probe_utd_wedge_coefficient(int floored, const float *in, float *out, int n) {
  map_rows<6, 10>(in, out, n, [&](const float *x, float *o) {
    const WedgeCoefficient w =
        floored ? utd_wedge_coefficient<GuardForm::kFloored>(x[0], x[1], x[2], x[3], x[4], x[5])
                : utd_wedge_coefficient<GuardForm::kPlain>(x[0], x[1], x[2], x[3], x[4], x[5]);
    put(o, w.prefactor);
    for (int i = 0; i < 4; ++i) put(o + 2 + 2 * i, w.terms[i]);
  });
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Edge-diffraction pairs. Every row goes through the kernels' slot tables: one array per slot,
// with null entries for the slots (and tangents) that must never be read, so a read of one
// crashes the probe.

namespace {

// Columns [first, first + 86) of `rows` as 86 slot arrays, null where `keep(slot)` is false.
template <typename Keep>
std::vector<const float *> slot_table(std::vector<std::vector<float>> &columns, const float *rows,
                                      int width, int first, int n, Keep keep) {
  columns.assign(kUtdStateSlotCount, std::vector<float>(static_cast<size_t>(n)));
  std::vector<const float *> table(kUtdStateSlotCount, nullptr);
  for (int j = 0; j < kUtdStateSlotCount; ++j) {
    for (int i = 0; i < n; ++i) columns[j][i] = rows[static_cast<long>(i) * width + first + j];
    if (keep(j)) table[j] = columns[j].data();
  }
  return table;
}

// omega and the transmitter polarisation from the row; the fields no kernel reads are NaN.
MaterialParams probe_material(const float *x) {
  const float nan = std::nanf("");
  MaterialParams m;
  m.use_fresnel = -7;
  m.eta_r = m.mu_r = m.sigma = m.gain = nan;
  m.omega = x[0];
  m.tx_pol_x = x[1];
  m.tx_pol_y = x[2];
  m.tx_pol_z = x[3];
  return m;
}

void put(float *out, const PairOutputs &r) {
  for (int i = 0; i < kPairOutputCount; ++i) out[i] = r.value[i];
}

bool read_slot(int j, int absent_interval) {
  const bool interval = j == utd_slot::interval_start || j == utd_slot::interval_end;
  return utd_slot_is_read(j) && !(interval && absent_interval);
}

}  // namespace

extern "C" {

// (86 slots, receiver xyz, k, omega, tx_pol xyz) -> scalar re, im, field (Re Ex ... Im Ez).
// absent_interval: null addresses for slots 13 and 14.
void probe_utd_pair(int absent_interval, const float *in, float *out, int n) {
  constexpr int width = kUtdStateSlotCount + 8;
  std::vector<std::vector<float>> columns;
  const std::vector<const float *> table = slot_table(
      columns, in, width, 0, n, [&](int j) { return read_slot(j, absent_interval); });
  for (int i = 0; i < n; ++i) {
    const float *x = in + static_cast<long>(i) * width + kUtdStateSlotCount;
    const PairInputs inputs = load_pair_inputs(table.data(), i);
    put(out + static_cast<long>(i) * kPairOutputCount,
        compute_pair_outputs_for_vjp(inputs, {x[0], x[1], x[2]}, x[3], probe_material(x + 4), false));
  }
}

// (86 slots, 86 slot tangents, receiver xyz, receiver tangent xyz, k, omega, tx_pol xyz) ->
// the eight tangents; tiled: the tiled kernel's form (field only, scalar tangents 0).
void probe_utd_pair_jvp(int tiled, const float *in, float *out, int n) {
  constexpr int width = 2 * kUtdStateSlotCount + 11;
  std::vector<std::vector<float>> values, tangents;
  const std::vector<const float *> value_table =
      slot_table(values, in, width, 0, n, [](int j) { return utd_slot_is_read(j); });
  const std::vector<const float *> tangent_table = slot_table(
      tangents, in, width, kUtdStateSlotCount, n, [](int j) { return utd_slot_tangent_is_read(j); });
  for (int i = 0; i < n; ++i) {
    const float *x = in + static_cast<long>(i) * width + 2 * kUtdStateSlotCount;
    const PairInputs inputs = load_pair_inputs(value_table.data(), i);
    const PairInputsGrad grad = load_pair_inputs_grad(tangent_table.data(), i);
    const float3a receiver{x[0], x[1], x[2]};
    const float3a receiver_tangent{x[3], x[4], x[5]};
    const MaterialParams material = probe_material(x + 7);
    put(out + static_cast<long>(i) * kPairOutputCount,
        tiled ? pair_vector_jvp_finite_difference(inputs, grad, receiver, receiver_tangent, x[6], material)
              : pair_outputs_jvp_finite_difference(inputs, grad, receiver, receiver_tangent, x[6],
                                                   material, false));
  }
}

}  // extern "C"
