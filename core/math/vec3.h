#pragma once
// Single-precision 3-vectors, normalisation without division by zero, and the axis
// projections that serve as fallbacks of every perpendicular construction.

#include <cmath>

#include "core/device.h"
#include "core/math/constants.h"

namespace tarnel::channel::native_ext {

struct Vec3 {
  float x, y, z;
};

__host__ __device__ inline Vec3 vec3_add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
__host__ __device__ inline Vec3 vec3_sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
__host__ __device__ inline Vec3 vec3_scale(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
// Component by component; not the same bits as scaling by a reciprocal.
__host__ __device__ inline Vec3 vec3_div(Vec3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }

__host__ __device__ inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

__host__ __device__ inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// sqrt(max(v . v, 0)): a NaN squared length gives 0 (device max ignores NaN).
__host__ __device__ inline float norm(Vec3 v) { return sqrtf(fmaxf(dot(v, v), 0.0f)); }

// v / (|v| + 1e-10).
__host__ __device__ inline Vec3 divide_by_guarded_norm(Vec3 v) {
  return vec3_div(v, norm(v) + kNormGuard);
}

// v / (|v| + 1e-10) when |v| > 1e-6, else the caller's fallback, unchanged.
__host__ __device__ inline Vec3 safe_normalize(Vec3 v, Vec3 fallback) {
  const float n = norm(v);
  if (n > kDegenerate) return vec3_div(v, n + kNormGuard);
  return fallback;
}

// Tangent of safe_normalize(v, f) along dv: (dv - (u . dv) u) / |v| with u the normalised v
// and the reciprocal of |v| (without the guard) correctly rounded; zero where the fallback is
// taken, whatever the fallback depends on.
__host__ __device__ inline Vec3 safe_normalize_tangent(Vec3 v, Vec3 dv) {
  const float n = norm(v);
  if (!(n > kDegenerate)) return {0.0f, 0.0f, 0.0f};
  const Vec3 u = vec3_div(v, n + kNormGuard);
  const float reciprocal = 1.0f / n;
  const float along = dot(u, dv);
  return {(dv.x - along * u.x) * reciprocal, (dv.y - along * u.y) * reciprocal,
          (dv.z - along * u.z) * reciprocal};
}

// The axis a perpendicular construction falls back to: z unless d lies within about 26
// degrees of it, then y.
__host__ __device__ inline Vec3 fallback_axis(Vec3 d) {
  if (fabsf(d.z) < kFallbackAxisThreshold) return {0.0f, 0.0f, 1.0f};
  return {0.0f, 1.0f, 0.0f};
}

// a - (d . a) d: the part of a perpendicular to the unit direction d.
__host__ __device__ inline Vec3 axis_projection(Vec3 d, Vec3 a) {
  const float along = dot(d, a);
  return {a.x - along * d.x, a.y - along * d.y, a.z - along * d.z};
}

// The last resort of every perpendicular construction: fallback_axis(d) projected off d.
__host__ __device__ inline Vec3 b_perp(Vec3 d) { return axis_projection(d, fallback_axis(d)); }
// (0, 1, 0) - d_y d and (1, 0, 0) - d_x d.
__host__ __device__ inline Vec3 y_perp(Vec3 d) { return axis_projection(d, {0.0f, 1.0f, 0.0f}); }
__host__ __device__ inline Vec3 x_perp(Vec3 d) { return axis_projection(d, {1.0f, 0.0f, 0.0f}); }

}  // namespace tarnel::channel::native_ext
