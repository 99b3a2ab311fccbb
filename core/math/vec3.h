#pragma once
// Single-precision 3-vectors over a value type (core/math/lanes.h), normalisation without
// division by zero, and the axis projections that serve as fallbacks of every perpendicular
// construction.

#include <cmath>

#include "core/device.h"
#include "core/math/constants.h"
#include "core/math/lanes.h"

namespace tarnel::channel::native_ext {

template <typename F> struct Vec3T {
  F x, y, z;
};
using Vec3 = Vec3T<float>;

// A vector of constants in every lane.
template <typename F> __host__ __device__ inline Vec3T<F> vec3_splat(float x, float y, float z) {
  return {lane_splat<F>(x), lane_splat<F>(y), lane_splat<F>(z)};
}

template <typename F>
__host__ __device__ inline Vec3T<F> lane_select(const lane_mask_t<F> &m, const Vec3T<F> &a,
                                                const Vec3T<F> &b) {
  return {lane_select(m, a.x, b.x), lane_select(m, a.y, b.y), lane_select(m, a.z, b.z)};
}

template <typename F> __host__ __device__ inline Vec3T<F> vec3_add(const Vec3T<F> &a, const Vec3T<F> &b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <typename F> __host__ __device__ inline Vec3T<F> vec3_sub(const Vec3T<F> &a, const Vec3T<F> &b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <typename F>
__host__ __device__ inline Vec3T<F> vec3_scale(const Vec3T<F> &a, const lane_identity_t<F> &s) {
  return {a.x * s, a.y * s, a.z * s};
}
// Component by component; not the same bits as scaling by a reciprocal.
template <typename F>
__host__ __device__ inline Vec3T<F> vec3_div(const Vec3T<F> &a, const lane_identity_t<F> &s) {
  return {a.x / s, a.y / s, a.z / s};
}

template <typename F> __host__ __device__ inline F dot(const Vec3T<F> &a, const Vec3T<F> &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

template <typename F> __host__ __device__ inline Vec3T<F> cross(const Vec3T<F> &a, const Vec3T<F> &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// sqrt(max(v . v, 0)): a NaN squared length gives 0 (device max ignores NaN).
template <typename F> __host__ __device__ inline F norm(const Vec3T<F> &v) {
  return lane_sqrt(lane_max(dot(v, v), 0.0f));
}

// v / (|v| + 1e-10).
template <typename F> __host__ __device__ inline Vec3T<F> divide_by_guarded_norm(const Vec3T<F> &v) {
  return vec3_div(v, norm(v) + kNormGuard);
}

// v / (|v| + 1e-10) when |v| > 1e-6, else the caller's fallback, unchanged.
template <typename F>
__host__ __device__ inline Vec3T<F> safe_normalize(const Vec3T<F> &v, const Vec3T<F> &fallback) {
  const F n = norm(v);
  return lane_where(n > kDegenerate, [&] { return vec3_div(v, n + kNormGuard); }, fallback);
}

// Tangent of safe_normalize(v, f) along dv: (dv - (u . dv) u) / |v| with u the normalised v
// and the reciprocal of |v| (without the guard) correctly rounded; zero where the fallback is
// taken, whatever the fallback depends on.
template <typename F>
__host__ __device__ inline Vec3T<F> safe_normalize_tangent(const Vec3T<F> &v, const Vec3T<F> &dv) {
  const F n = norm(v);
  return lane_where(n > kDegenerate, [&] {
    const Vec3T<F> u = vec3_div(v, n + kNormGuard);
    const F reciprocal = 1.0f / n;
    const F along = dot(u, dv);
    return Vec3T<F>{(dv.x - along * u.x) * reciprocal, (dv.y - along * u.y) * reciprocal,
                    (dv.z - along * u.z) * reciprocal};
  }, vec3_splat<F>(0.0f, 0.0f, 0.0f));
}

// The axis a perpendicular construction falls back to: z unless d lies within about 26
// degrees of it, then y.
template <typename F> __host__ __device__ inline Vec3T<F> fallback_axis(const Vec3T<F> &d) {
  return lane_select(lane_abs(d.z) < kFallbackAxisThreshold, vec3_splat<F>(0.0f, 0.0f, 1.0f),
                     vec3_splat<F>(0.0f, 1.0f, 0.0f));
}

// a - (d . a) d: the part of a perpendicular to the unit direction d.
template <typename F>
__host__ __device__ inline Vec3T<F> axis_projection(const Vec3T<F> &d, const Vec3T<F> &a) {
  const F along = dot(d, a);
  return {a.x - along * d.x, a.y - along * d.y, a.z - along * d.z};
}

// The last resort of every perpendicular construction: fallback_axis(d) projected off d.
template <typename F> __host__ __device__ inline Vec3T<F> b_perp(const Vec3T<F> &d) {
  return axis_projection(d, fallback_axis(d));
}
// (0, 1, 0) - d_y d and (1, 0, 0) - d_x d.
template <typename F> __host__ __device__ inline Vec3T<F> y_perp(const Vec3T<F> &d) {
  return axis_projection(d, vec3_splat<F>(0.0f, 1.0f, 0.0f));
}
template <typename F> __host__ __device__ inline Vec3T<F> x_perp(const Vec3T<F> &d) {
  return axis_projection(d, vec3_splat<F>(1.0f, 0.0f, 0.0f));
}

}  // namespace tarnel::channel::native_ext
