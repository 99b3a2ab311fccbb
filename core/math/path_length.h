#pragma once
// Points and lengths that enter propagation phases, in double precision: a single-precision
// length is already rounded by up to half an ulp (3e-5 at 1000 units), which k turns into a
// phase error of its own, and a central difference divides that error by its step.

#include <cmath>

#include "core/device.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

struct Vec3d {
  double x, y, z;
};

// Exact: every float is a double.
__host__ __device__ inline Vec3d to_double(Vec3 v) {
  return {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z)};
}

// Rounded to the nearest float per component: for the parts of a computation that take no
// phase.
__host__ __device__ inline Vec3 to_float(Vec3d v) {
  return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

__host__ __device__ inline Vec3d vec3d_sub(Vec3d a, Vec3d b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// a + s d. The product of a float component with a double that holds a float is exact.
__host__ __device__ inline Vec3d vec3d_add_scaled(Vec3d a, Vec3 d, double s) {
  return {a.x + s * static_cast<double>(d.x), a.y + s * static_cast<double>(d.y),
          a.z + s * static_cast<double>(d.z)};
}

// v - anchor: exact for two floats within a factor 2^29 of each other.
__host__ __device__ inline Vec3d offset_double(Vec3 v, Vec3 anchor) {
  return vec3d_sub(to_double(v), to_double(anchor));
}

// |to - from|; only the squares, their sum and the root round, at double precision.
__host__ __device__ inline double distance_double(Vec3d from, Vec3d to) {
  const Vec3d d = vec3d_sub(to, from);
  return sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

}  // namespace tarnel::channel::native_ext
