#pragma once
// The finite-wedge UTD field of one (state, receiver) pair: the complex scalar result (scalar
// incident amplitude and slope, scalar face coefficients) and the complex field vector
// (incident field and slope vectors, 2 x 2 face matrices or per-face materials), each with the
// slope-diffraction term, the finite-edge factor and the spreading and phase to the receiver.
//
// The field vector's diffraction matrix is P0 (-(T1 + T2) I + M0 T4 + Mn T3): its incident-side
// terms enter with the opposite sign to the scalar coefficient P0 (T1 + T2 + Rn T3 + R0 T4),
// its face terms with the same sign.
//
// Kernels call it as
//   const PairInputs inputs = load_pair_inputs(state_slots, s);
//   const PairOutputs out = compute_pair_outputs_for_vjp(inputs, receiver, k, material, false);
// and add out.value[kPairScalarRe ...] into their outputs; a kernel that needs only the field
// vector calls evaluate_utd_pair<PairResults::kVectorOnly> (the scalar results stay 0).
//
// The evaluation takes its points (edge origin, source, receiver) in a frame of its own: double
// offsets from an anchor, the pair's unstepped edge origin. Angles, amplitudes and the
// finite-edge geometry take them rounded to single precision, small numbers wherever the
// scene lies; the phase lengths take them in double.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/path_length.h"
#include "core/math/phase.h"
#include "core/math/vec3.h"
#include "core/math/wedge.h"
#include "diffraction/material_params.h"
#include "diffraction/pair_inputs.h"
#include "diffraction/utd_diffraction_point.h"
#include "diffraction/utd_face_matrix.h"
#include "diffraction/utd_finite_edge.h"
#include "diffraction/utd_wedge_terms.h"

namespace tarnel::channel::native_ext {

enum class PairResults { kScalarAndVector, kVectorOnly };

// The pair's points relative to the anchor, in double precision. The position slots of the
// state (0-2, 15-17) are not read where a frame is given.
struct PairFrame {
  Vec3d origin;    // the edge origin: 0, or the step of a central difference
  Vec3d source;    // Sp - anchor
  Vec3d receiver;  // R - anchor
};

// The results and the phase they carry: every result is e^(-j k phase_length) times a factor
// that varies slowly along the pair's points. phase_length is s, plus s' for a point source or
// the re-anchoring's extra path; contributes is false where the evaluation stopped early
// (results 0).
struct PairEvaluation {
  PairOutputs outputs;
  double phase_length;
  bool contributes;
};

namespace detail {

__host__ __device__ inline Vec3 slot_vec3(const PairInputs &in, int first) {
  return {in.value[first], in.value[first + 1], in.value[first + 2]};
}

__host__ __device__ inline Complex slot_complex(const PairInputs &in, int first) {
  return {in.value[first], in.value[first + 1]};
}

// Flags are floats compared with 0.5; NaN reads as false.
__host__ __device__ inline bool slot_flag(const PairInputs &in, int slot) {
  return in.value[slot] > 0.5f;
}

// Eight slots from `first`: [0][0], [0][1], [1][0], [1][1], each re then im.
__host__ __device__ inline ComplexMatrix2 slot_matrix(const PairInputs &in, int first) {
  return {{{slot_complex(in, first), slot_complex(in, first + 2)},
           {slot_complex(in, first + 4), slot_complex(in, first + 6)}}};
}

// Permittivity, permeability, conductivity, gain, Fresnel flag from `first`.
__host__ __device__ inline FaceMaterial slot_face_material(const PairInputs &in, int first) {
  return {in.value[first], in.value[first + 1], in.value[first + 2], in.value[first + 3],
          slot_flag(in, first + 4)};
}

// (-j / k) z.
__host__ __device__ inline Complex times_minus_j_over_k(Complex z, float k) {
  return {z.im / k, -z.re / k};
}

__host__ __device__ inline float clamp_unit(float x) {
  return fminf(fmaxf(x, kDegenerate), 1.0f);
}

// p (scale I + m0 t4 + mn t3), I the identity.
__host__ __device__ inline ComplexMatrix2 wedge_matrix(Complex p, Complex diagonal,
                                                       const ComplexMatrix2 &m0,
                                                       const ComplexMatrix2 &mn, Complex t4,
                                                       Complex t3) {
  ComplexMatrix2 j;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      Complex sum = complex_mul(m0.m[r][c], t4);
      if (r == c) sum = complex_add(diagonal, sum);
      j.m[r][c] = complex_mul(p, complex_add(sum, complex_mul(mn.m[r][c], t3)));
    }
  }
  return j;
}

}  // namespace detail

// The frame of the state's own points, anchored at its edge origin.
__host__ __device__ inline PairFrame pair_frame(const PairInputs &in, float3a receiver) {
  const Vec3 anchor = detail::slot_vec3(in, utd_slot::edge_origin_x);
  return {{0.0, 0.0, 0.0}, offset_double(detail::slot_vec3(in, utd_slot::source_x), anchor),
          offset_double({receiver.x, receiver.y, receiver.z}, anchor)};
}

// The evaluation at the points of `frame`; of `material` only omega and the transmitter
// polarisation are read. The scalar result reads slots 3-14, 18-25, 76, 82, 83-85; the field
// vector slots 3-14, 38-51, 55-85.
template <PairResults Results = PairResults::kScalarAndVector>
__host__ __device__ inline PairEvaluation evaluate_utd_pair(const PairInputs &in,
                                                            const PairFrame &frame, float k,
                                                            const MaterialParams &material) {
  using detail::slot_complex;
  using detail::slot_flag;
  using detail::slot_vec3;
  PairEvaluation result{};
  PairOutputs &out = result.outputs;
  const Vec3 e = slot_vec3(in, utd_slot::edge_direction_x);  // as stored: angles, exterior tests
  const Vec3 n0 = slot_vec3(in, utd_slot::face0_normal_x);
  const Vec3 n1 = slot_vec3(in, utd_slot::facen_normal_x);
  const float n = in.value[utd_slot::wedge_index];
  const Vec3 unit_edge = safe_normalize(e, {0.0f, 0.0f, 1.0f});

  const DiffractionPoint dp = locate_diffraction_point(
      frame.origin, unit_edge, in.value[utd_slot::interval_start],
      in.value[utd_slot::interval_end], frame.source, frame.receiver, k,
      slot_flag(in, utd_slot::reanchor_flag), slot_flag(in, utd_slot::point_source_flag));
  if (!dp.valid) return result;

  // Angles, exterior tests and distances at P.
  const Vec3 to_p = to_float(vec3d_sub(dp.point, frame.source));
  const Vec3 to_r = to_float(vec3d_sub(frame.receiver, dp.point));
  const Vec3 in_perp = axis_projection(e, to_p);
  const Vec3 out_perp = axis_projection(e, to_r);
  const Vec3 source_side{-in_perp.x, -in_perp.y, -in_perp.z};
  const float in_perp_norm = norm(in_perp);
  const float phi_prime = wedge_face_angle(e, n0, vec3_div(source_side, in_perp_norm + kNormGuard));
  const float phi = wedge_face_angle(e, n0, divide_by_guarded_norm(out_perp));
  const float s_in = norm(to_p) + kNormGuard;
  const float s_out = norm(to_r) + kNormGuard;
  if (!outside_wedge(source_side, n0, n1) || !(s_in > 0.05f) || !(s_out > 0.05f))
    return result;
  const bool wrapped = dp.point_source && !outside_wedge(out_perp, n0, n1);
  const bool oblique = slot_flag(in, utd_slot::face0_material_flag) ||
                       slot_flag(in, utd_slot::facen_material_flag);
  const float sin_beta0 =
      sqrtf(fmaxf(detail::clamp_unit((in_perp_norm + kNormGuard) / s_in) *
                      detail::clamp_unit((norm(out_perp) + kNormGuard) / s_out),
                  kDegenerate));

  // The four wedge terms, their prefactor and the angles of the slope terms.
  const float beta_minus = wrapped ? wrap_beta_minus(phi - phi_prime, n) : phi - phi_prime;
  const float beta_plus = phi + phi_prime;
  const float distance_sum = s_out + s_in + kNormGuard;
  float kl;
  if (oblique) {
    const float b = fmaxf(sin_beta0, kDegenerate);
    kl = k * (b * (s_out * s_in / distance_sum) * b);
  } else {
    kl = k * s_out * s_in / distance_sum;
  }
  const Complex prefactor = utd_wedge_prefactor(n, k, oblique ? sin_beta0 : 1.0f);
  const WedgeTerms terms = utd_main_terms(beta_minus, beta_plus, n, kl);
  const SnappedAngles snapped = snap_slope_angles(phi, phi_prime, n);

  // Finite-edge factor along the unit edge, the source side lengthened by the path before O.
  const float excess = fmaxf(in.value[utd_slot::path_length_to_origin] -
                                 norm(to_float(vec3d_sub(frame.origin, frame.source))),
                             0.0f);
  const float s_in_effective = s_in + excess;
  const FiniteEdgeGeometry edge{
      -dot(to_p, unit_edge), dot(to_r, unit_edge),
      (s_in_effective - s_in) + norm(axis_projection(unit_edge, to_p)) + kNormGuard,
      norm(axis_projection(unit_edge, to_r)) + kNormGuard, dp.tau0, dp.tau1};
  const Complex fr = finite_edge_factor(edge, k, dp.interior, dp.point_source);

  // Spreading and phase to the receiver; the field of a unit point source at P. The phases
  // take s and s' in double precision: their single-precision rounding would turn k s into a
  // phase error that a central difference divides by its step.
  const float amplitude =
      sqrtf(s_in_effective / (s_out * (s_out + s_in_effective) + kNormGuard));
  const double s_phase = distance_double(dp.point, frame.receiver) + kNormGuard;
  const double s_in_phase = distance_double(frame.source, dp.point) + kNormGuard;
  const Complex propagation =
      complex_scale(complex_exp_neg_j(wrap_phase_2pi(k, s_phase)), amplitude);
  const Complex source_phase = complex_exp_neg_j(wrap_phase_2pi(k, s_in_phase));
  result.phase_length = s_phase + (dp.point_source ? s_in_phase : dp.extra_path);
  result.contributes = true;
  const float source_denominator = s_in * 2.0f * fmaxf(k, kDegenerate);
  const Complex point_source_field{source_phase.re / source_denominator,
                                   source_phase.im / source_denominator};

  // Field-vector geometry first: both results decide then whether they need the slope terms.
  const Vec3 s_in_hat = safe_normalize(to_p, {0.0f, 0.0f, 1.0f});
  const Vec3 s_out_hat = safe_normalize(to_r, {0.0f, 0.0f, 1.0f});
  const RayBasis incident = incident_edge_basis(s_in_hat, unit_edge);
  const RayBasis diffracted = diffracted_edge_basis(s_out_hat, unit_edge);
  ComplexVec3 field;
  ComplexVec3 slope_field{};
  if (dp.point_source) {
    const Vec3 polarization{material.tx_pol_x, material.tx_pol_y, material.tx_pol_z};
    Vec3 pol = axis_projection(s_in_hat, polarization);
    if (!(norm(pol) > kDegenerate)) pol = b_perp(s_in_hat);
    field = complex_vec3_scale(divide_by_guarded_norm(pol), point_source_field);
  } else {
    const Vec3 u = slot_vec3(in, utd_slot::basis_u_x);
    const Vec3 v = slot_vec3(in, utd_slot::basis_v_x);
    field = complex_vec3_mul(complex_vec3_add(complex_vec3_scale(u, slot_complex(in, utd_slot::field_a_re)),
                                              complex_vec3_scale(v, slot_complex(in, utd_slot::field_b_re))),
                             dp.factor);
    slope_field = complex_vec3_mul(
        complex_vec3_add(complex_vec3_scale(u, slot_complex(in, utd_slot::slope_c_re)),
                         complex_vec3_scale(v, slot_complex(in, utd_slot::slope_d_re))),
        dp.factor);
  }
  const Complex e_phi = complex_vec3_dot(field, incident.phi);
  const Complex e_beta = complex_vec3_dot(field, incident.beta);
  const Complex slope_phi = complex_vec3_dot(slope_field, incident.phi);
  const Complex slope_beta = complex_vec3_dot(slope_field, incident.beta);

  const Complex incident_slope = slot_complex(in, utd_slot::incident_slope_re);
  const bool scalar_slope = Results == PairResults::kScalarAndVector &&
                            complex_abs2(incident_slope) > 1e-24f && snapped.safe;
  const bool vector_slope =
      complex_abs2(slope_phi) + complex_abs2(slope_beta) > 1e-24f && snapped.safe;
  // Slope terms at the snapped angles; the field vector wraps beta- where the main terms do.
  WedgeTerms slope{};
  WedgeTerms slope_vector{};
  if (scalar_slope || vector_slope) {
    const float snapped_minus = snapped.phi - snapped.phi_prime;
    utd_slope_terms_plus(slope, snapped.phi + snapped.phi_prime, n, kl);
    if (scalar_slope || !wrapped) utd_slope_terms_minus(slope, snapped_minus, n, kl);
    slope_vector = slope;
    if (vector_slope && wrapped)
      utd_slope_terms_minus(slope_vector, wrap_beta_minus(snapped_minus, n), n, kl);
  }

  if constexpr (Results == PairResults::kScalarAndVector) {
    const Complex r0 = slot_complex(in, utd_slot::face0_coefficient_re);
    const Complex rn = slot_complex(in, utd_slot::facen_coefficient_re);
    const Complex d = complex_mul(
        prefactor, complex_add(complex_add(complex_add(terms.term[0], terms.term[1]),
                                           complex_mul(rn, terms.term[2])),
                               complex_mul(r0, terms.term[3])));
    Complex ds{0.0f, 0.0f};
    if (scalar_slope) {
      const Complex sum = complex_sub(
          complex_add(complex_mul(rn, slope.term[2]), complex_mul(r0, slope.term[3])),
          complex_add(slope.term[0], slope.term[1]));
      ds = detail::times_minus_j_over_k(complex_mul(prefactor, sum), k);
    }
    Complex u0 = point_source_field;
    Complex u1{0.0f, 0.0f};
    if (!dp.point_source) {
      u0 = complex_mul(dp.factor, slot_complex(in, utd_slot::incident_amplitude_re));
      u1 = complex_mul(dp.factor, incident_slope);
    }
    const Complex scalar =
        complex_add(complex_mul(complex_mul(complex_mul(d, propagation), fr), u0),
                    complex_mul(complex_mul(complex_mul(ds, propagation), fr), u1));
    out.value[kPairScalarRe] = scalar.re;
    out.value[kPairScalarIm] = scalar.im;
  }

  // Face matrices: as stored, or from the face's material when omega > 0 and its flag is set.
  ComplexMatrix2 m0 = detail::slot_matrix(in, utd_slot::face0_matrix_00_re);
  ComplexMatrix2 mn = detail::slot_matrix(in, utd_slot::facen_matrix_00_re);
  if (material.omega > 0.0f && slot_flag(in, utd_slot::face0_material_flag)) {
    m0 = face_reflection_matrix(n0, detail::slot_face_material(in, utd_slot::face0_permittivity),
                                detail::clamp_unit(fabsf(sinf(phi_prime))), material.omega,
                                s_in_hat, s_out_hat, incident, diffracted);
  }
  if (material.omega > 0.0f && slot_flag(in, utd_slot::facen_material_flag)) {
    mn = face_reflection_matrix(n1, detail::slot_face_material(in, utd_slot::facen_permittivity),
                                detail::clamp_unit(fabsf(sinf(n * kPi - phi))), material.omega,
                                s_in_hat, s_out_hat, incident, diffracted);
  }
  const Complex minus_incident = {-(terms.term[0].re + terms.term[1].re),
                                  -(terms.term[0].im + terms.term[1].im)};
  const ComplexMatrix2 j =
      detail::wedge_matrix(prefactor, minus_incident, m0, mn, terms.term[3], terms.term[2]);
  ComplexMatrix2 js{};
  if (vector_slope) {
    js = detail::wedge_matrix(prefactor, complex_add(slope_vector.term[0], slope_vector.term[1]),
                              m0, mn, slope_vector.term[3], slope_vector.term[2]);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) js.m[r][c] = detail::times_minus_j_over_k(js.m[r][c], k);
  }
  Complex components[2];
  for (int r = 0; r < 2; ++r) {
    const Complex c = complex_add(
        complex_add(complex_add(complex_mul(j.m[r][0], e_phi), complex_mul(j.m[r][1], e_beta)),
                    complex_mul(js.m[r][0], slope_phi)),
        complex_mul(js.m[r][1], slope_beta));
    components[r] = complex_mul(c, fr);
  }
  const ComplexVec3 diffracted_field = complex_vec3_mul(
      complex_vec3_add(complex_vec3_scale(diffracted.phi, components[0]),
                       complex_vec3_scale(diffracted.beta, components[1])),
      propagation);
  out.value[kPairFieldXRe] = diffracted_field.x.re;
  out.value[kPairFieldXIm] = diffracted_field.x.im;
  out.value[kPairFieldYRe] = diffracted_field.y.re;
  out.value[kPairFieldYIm] = diffracted_field.y.im;
  out.value[kPairFieldZRe] = diffracted_field.z.re;
  out.value[kPairFieldZIm] = diffracted_field.z.im;
  return result;
}

// The results of the state's own points.
template <PairResults Results = PairResults::kScalarAndVector>
__host__ __device__ inline PairOutputs evaluate_utd_pair(const PairInputs &in, float3a receiver,
                                                         float k, const MaterialParams &material) {
  return evaluate_utd_pair<Results>(in, pair_frame(in, receiver), k, material).outputs;
}

// Both results. `flag` chose between two copies of the vector computation that perform the
// same operations in the same order; it has no effect on the result.
__host__ __device__ inline PairOutputs compute_pair_outputs_for_vjp(const PairInputs &inputs,
                                                                    float3a receiver, float k,
                                                                    const MaterialParams &material,
                                                                    bool flag) {
  (void)flag;
  return evaluate_utd_pair<PairResults::kScalarAndVector>(inputs, receiver, k, material);
}

}  // namespace tarnel::channel::native_ext
