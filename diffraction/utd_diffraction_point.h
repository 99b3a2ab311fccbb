#pragma once
// Where on the edge a pair diffracts: the edge origin O, or (re-anchoring) the point Q where
// the straight line from the source to the receiver, unfolded about the edge, crosses the
// finite edge; with the finite-edge interval measured from that point and the factor that
// carries incident values given at O to Q.

#include <cmath>

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/path_length.h"
#include "core/math/phase.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

struct DiffractionPoint {
  bool valid;         // false: the re-anchoring failed and the pair contributes nothing
  bool reanchored;    // P is the re-anchored point Q
  bool interior;      // re-anchored and 0 < t* < t1 - t0
  bool point_source;  // re-anchored with the point-source flag: Sp is the transmitter
  Vec3d point;        // P, in the caller's frame
  float tau0, tau1;   // the interval relative to P along the unit edge direction
  Complex factor;     // f: spreading ratio and extra phase from O to Q, 1 otherwise
  double extra_path;  // |Q - Sp| - |O - Sp|, the length whose phase f carries; 0 without f
};

// The points are given in double precision in any frame (the caller's evaluation frame);
// unit_edge: the edge direction normalised (fallback z). Without re-anchoring P = O, the
// interval is (t0, t1) as given and every flag is false. The unfolding runs in single
// precision on differences taken in double; Q lies at t* along the edge from the interval's
// start, formed in double, so that the phase lengths from it keep their precision.
__host__ __device__ inline DiffractionPoint locate_diffraction_point(
    Vec3d origin, Vec3 unit_edge, float t0, float t1, Vec3d source, Vec3d receiver, float k,
    bool reanchor, bool point_source_flag) {
  if (!reanchor) return {true, false, false, false, origin, t0, t1, {1.0f, 0.0f}, 0.0};
  const DiffractionPoint invalid{false, false, false, false, origin, t0, t1, {0.0f, 0.0f}, 0.0};

  const Vec3d start = vec3d_add_scaled(origin, unit_edge, static_cast<double>(t0));
  const float length = t1 - t0;
  const Vec3 dr = to_float(vec3d_sub(receiver, start));
  const Vec3 ds = to_float(vec3d_sub(source, start));
  const Vec3 dr_perp = axis_projection(unit_edge, dr);
  const Vec3 ds_perp = axis_projection(unit_edge, ds);
  const float c = fminf(fmaxf(dot(vec3_div(dr_perp, fmaxf(norm(dr_perp), kDegenerate)),
                                  vec3_div(ds_perp, fmaxf(norm(ds_perp), kDegenerate))),
                              -1.0f),
                        1.0f);
  const float theta = atan2f(sqrtf(fmaxf(1.0f - c * c, 0.0f)), c);
  const float alpha = kPi - theta;

  // Rotate dr about the normal of the plane of ds_perp and dr_perp by alpha (Rodrigues).
  const Vec3 axis = safe_normalize(cross(ds_perp, dr_perp), unit_edge);
  const float cos_alpha = cosf(alpha);
  const float sin_alpha = sinf(alpha);
  const Vec3 rotated = vec3_add(vec3_add(vec3_scale(dr, cos_alpha), vec3_scale(cross(axis, dr), sin_alpha)),
                                vec3_scale(vec3_scale(axis, dot(axis, dr)), 1.0f - cos_alpha));
  const Vec3 w = vec3_sub(rotated, ds);
  const Vec3 w_hat = vec3_div(w, fmaxf(norm(w), kDegenerate));

  const Vec3 ds_w = cross(ds, w_hat);
  const Vec3 e_w = cross(unit_edge, w_hat);
  const float sigma = dot(ds_w, e_w) >= 0.0f ? 1.0f : -1.0f;
  const float t_star = norm(ds_w) * sigma / fmaxf(norm(e_w), kDegenerate);
  if (!(length > kDegenerate) || !is_finite(t_star)) return invalid;

  const Vec3d q = vec3d_add_scaled(start, unit_edge, static_cast<double>(t_star));
  const bool point_source = point_source_flag;
  Complex factor{1.0f, 0.0f};
  double extra = 0.0;
  if (!point_source) {
    const float sr = norm(to_float(vec3d_sub(origin, source))) + kNormGuard;
    const float sq = norm(to_float(vec3d_sub(q, source))) + kNormGuard;
    // The extra path as the difference of two double lengths (the guards of sq and sr
    // cancel): that of two single-precision lengths would be off by their rounding.
    extra = distance_double(source, q) - distance_double(source, origin);
    factor = complex_scale(complex_exp_neg_j(wrap_phase_2pi(k, extra)), sr / sq);
  }
  return {true, true, t_star > 0.0f && t_star < length, point_source, q, -t_star,
          (t1 - t0) - t_star, factor, extra};
}

}  // namespace tarnel::channel::native_ext
