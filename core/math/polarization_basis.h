#pragma once
// A unit vector perpendicular to a propagation direction, preferably along the part of a
// reference vector perpendicular to it, in the two forms the kernels use.

#include "core/device.h"
#include "core/math/constants.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

enum class BasisForm {
  // Pair accumulation of the radio map: the direction is used as given; the fallback is
  // scaled by a reciprocal and a vanishing fallback gives the zero vector.
  kRadioMap,
  // Start of a reflection Jones chain: the first argument is the start ray (first hit point
  // minus source), normalised twice here; y-perp then b-perp as fallbacks, never zero.
  kReflectionStart,
};

// The start direction of a reflection chain: the ray normalised twice with the fallback z.
__host__ __device__ inline Vec3 reflection_start_direction(Vec3 ray) {
  const Vec3 z{0.0f, 0.0f, 1.0f};
  return safe_normalize(safe_normalize(ray, z), z);
}

template <BasisForm Form>
__host__ __device__ inline Vec3 perpendicular_polarization_basis(Vec3 direction, Vec3 reference) {
  if constexpr (Form == BasisForm::kRadioMap) {
    const Vec3 preferred = axis_projection(direction, reference);
    const float preferred_norm = norm(preferred);
    if (preferred_norm > kDegenerate)
      return vec3_scale(preferred, 1.0f / (preferred_norm + kNormGuard));
    const Vec3 fallback = b_perp(direction);
    const float fallback_norm = norm(fallback);
    if (fallback_norm > kNormGuard) return vec3_scale(fallback, 1.0f / (fallback_norm + kNormGuard));
    return {0.0f, 0.0f, 0.0f};
  } else {
    const Vec3 d = reflection_start_direction(direction);
    const Vec3 y = y_perp(d);
    const Vec3 fallback = divide_by_guarded_norm(norm(y) > kDegenerate ? y : b_perp(d));
    return safe_normalize(axis_projection(d, reference), divide_by_guarded_norm(fallback));
  }
}

}  // namespace tarnel::channel::native_ext
