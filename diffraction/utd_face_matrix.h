#pragma once
// Edge-fixed polarisation bases of the incident and diffracted rays, and the 2 x 2 face
// reflection matrix of a wedge face with a material: the Fresnel coefficients applied in the
// face's own bases, projected onto the edge-fixed bases.

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/reflection_coefficients.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

// A complex 3-vector.
struct ComplexVec3 {
  Complex x, y, z;
};

// The real vector v times the complex factor a.
__host__ __device__ inline ComplexVec3 complex_vec3_scale(Vec3 v, Complex a) {
  return {complex_scale(a, v.x), complex_scale(a, v.y), complex_scale(a, v.z)};
}

__host__ __device__ inline ComplexVec3 complex_vec3_add(ComplexVec3 a, ComplexVec3 b) {
  return {complex_add(a.x, b.x), complex_add(a.y, b.y), complex_add(a.z, b.z)};
}

// Each component times the complex factor a.
__host__ __device__ inline ComplexVec3 complex_vec3_mul(ComplexVec3 v, Complex a) {
  return {complex_mul(v.x, a), complex_mul(v.y, a), complex_mul(v.z, a)};
}

// a . v with a complex and v real.
__host__ __device__ inline Complex complex_vec3_dot(ComplexVec3 a, Vec3 v) {
  return complex_add(complex_add(complex_scale(a.x, v.x), complex_scale(a.y, v.y)),
                     complex_scale(a.z, v.z));
}

// Rows: diffracted component (phi, beta); columns: incident component (phi', beta').
struct ComplexMatrix2 {
  Complex m[2][2];
};

// A unit vector perpendicular to the unit direction d, along the part of `preferred`
// perpendicular to d when that part is not degenerate, else along the part of `second`, else
// along b-perp(d).
__host__ __device__ inline Vec3 perpendicular_unit(Vec3 d, Vec3 preferred, Vec3 second) {
  return safe_normalize(axis_projection(d, preferred),
                        safe_normalize(axis_projection(d, second), b_perp(d)));
}

// beta-hat = d x phi-hat normalised, falling back to y-perp(d), then b-perp(d).
__host__ __device__ inline Vec3 second_basis_vector(Vec3 d, Vec3 phi_hat) {
  return safe_normalize(cross(d, phi_hat), safe_normalize(y_perp(d), b_perp(d)));
}

struct RayBasis {
  Vec3 phi, beta;
};

// Incident ray s' (from the source to P): phi' along s' x e.
__host__ __device__ inline RayBasis incident_edge_basis(Vec3 s_in, Vec3 unit_edge) {
  const Vec3 phi = perpendicular_unit(s_in, cross(s_in, unit_edge), unit_edge);
  return {phi, second_basis_vector(s_in, phi)};
}

// Diffracted ray s (from P to the receiver): phi along e x s.
__host__ __device__ inline RayBasis diffracted_edge_basis(Vec3 s_out, Vec3 unit_edge) {
  const Vec3 phi = perpendicular_unit(s_out, cross(unit_edge, s_out), unit_edge);
  return {phi, second_basis_vector(s_out, phi)};
}

struct FaceMaterial {
  float permittivity, permeability, conductivity, gain;
  bool fresnel;  // g times the Fresnel coefficients; otherwise both coefficients are -g
};

// The face with normal `normal` and `material`, seen at cosine `c` (clamped to [1e-6, 1]).
__host__ __device__ inline ComplexMatrix2 face_reflection_matrix(Vec3 normal,
                                                                 const FaceMaterial &material,
                                                                 float c, float omega, Vec3 s_in,
                                                                 Vec3 s_out,
                                                                 const RayBasis &incident,
                                                                 const RayBasis &diffracted) {
  FresnelCoefficients r{{-material.gain, 0.0f}, {-material.gain, 0.0f}};
  if (material.fresnel) {
    r = fresnel_reflection_coefficients(c, material.permittivity, material.permeability,
                                        material.conductivity, material.gain, omega);
  }
  const Vec3 z{0.0f, 0.0f, 1.0f};
  const Vec3 n_cross_in = cross(normal, s_in);
  const Vec3 t_in = perpendicular_unit(s_in, n_cross_in, z);
  const Vec3 p_in = second_basis_vector(s_in, t_in);
  const Vec3 reference = safe_normalize(axis_projection(s_out, n_cross_in),
                                        divide_by_guarded_norm(b_perp(s_out)));
  Vec3 n_cross_out = cross(normal, s_out);
  if (dot(n_cross_out, reference) < 0.0f) n_cross_out = vec3_scale(n_cross_out, -1.0f);
  const Vec3 t_out = safe_normalize(axis_projection(s_out, n_cross_out), reference);
  const Vec3 p_out = second_basis_vector(s_out, t_out);

  // R(w) = RTE (w . t_in) t_out + RTM (w . p_in) p_out, projected on the diffracted basis.
  const Vec3 rows[2] = {diffracted.phi, diffracted.beta};
  const Vec3 columns[2] = {incident.phi, incident.beta};
  ComplexMatrix2 m;
  for (int j = 0; j < 2; ++j) {
    const ComplexVec3 reflected =
        complex_vec3_add(complex_vec3_scale(t_out, complex_scale(r.te, dot(columns[j], t_in))),
                         complex_vec3_scale(p_out, complex_scale(r.tm, dot(columns[j], p_in))));
    for (int i = 0; i < 2; ++i) m.m[i][j] = complex_vec3_dot(reflected, rows[i]);
  }
  return m;
}

}  // namespace tarnel::channel::native_ext
