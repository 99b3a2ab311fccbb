#pragma once
// Lengths that enter propagation phases, formed in double precision from single-precision
// points.

#include <cmath>

#include "core/device.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

// |to - from|. A single-precision length is already rounded by up to half an ulp (3e-5 at
// 1000 units), which k turns into a phase error of its own, and a central difference divides
// that error by its step. Here the coordinate differences of two floats are exact in double
// precision (for coordinates within a factor 2^29 of each other), and only the squares, their
// sum and the root round, at double precision.
__host__ __device__ inline double distance_double(Vec3 from, Vec3 to) {
  const double dx = static_cast<double>(to.x) - static_cast<double>(from.x);
  const double dy = static_cast<double>(to.y) - static_cast<double>(from.y);
  const double dz = static_cast<double>(to.z) - static_cast<double>(from.z);
  return sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace tarnel::channel::native_ext
