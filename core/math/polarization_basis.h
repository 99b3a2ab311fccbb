#pragma once
// A unit vector perpendicular to a propagation direction, preferably along the part of a
// reference vector perpendicular to it, in the two forms the kernels use, over a value type
// (core/math/lanes.h).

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
template <typename F> __host__ __device__ inline Vec3T<F> reflection_start_direction(const Vec3T<F> &ray) {
  const Vec3T<F> z = vec3_splat<F>(0.0f, 0.0f, 1.0f);
  return safe_normalize(safe_normalize(ray, z), z);
}

template <BasisForm Form, typename F>
__host__ __device__ inline Vec3T<F> perpendicular_polarization_basis(const Vec3T<F> &direction,
                                                                     const Vec3T<F> &reference) {
  const Vec3T<F> zero = vec3_splat<F>(0.0f, 0.0f, 0.0f);
  if constexpr (Form == BasisForm::kRadioMap) {
    const Vec3T<F> preferred = axis_projection(direction, reference);
    const F preferred_norm = norm(preferred);
    const lane_mask_t<F> preferred_ok = preferred_norm > kDegenerate;
    const Vec3T<F> fallback = lane_where(!preferred_ok, [&] {
      const Vec3T<F> b = b_perp(direction);
      const F b_norm = norm(b);
      return lane_select(b_norm > kNormGuard, vec3_scale(b, 1.0f / (b_norm + kNormGuard)), zero);
    }, zero);
    return lane_where(preferred_ok, [&] {
      return vec3_scale(preferred, 1.0f / (preferred_norm + kNormGuard));
    }, fallback);
  } else {
    const Vec3T<F> d = reflection_start_direction(direction);
    const Vec3T<F> preferred = axis_projection(d, reference);
    const F preferred_norm = norm(preferred);
    // safe_normalize(preferred, fallback), the fallback formed only where it is taken.
    return lane_where(!(preferred_norm > kDegenerate), [&] {
      const Vec3T<F> y = y_perp(d);
      return divide_by_guarded_norm(divide_by_guarded_norm(lane_select(norm(y) > kDegenerate, y, b_perp(d))));
    }, vec3_div(preferred, preferred_norm + kNormGuard));
  }
}

}  // namespace tarnel::channel::native_ext
