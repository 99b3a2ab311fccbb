#pragma once
// Constants of the device arithmetic, as the single-precision values the kernels use (the
// exact value of each float in its comment).

namespace tarnel::channel::native_ext {

inline constexpr float kPi = 3.1415927f;      // 3.14159274101257324
inline constexpr float kTwoPi = 6.2831855f;   // 6.28318548202514648
inline constexpr float kFourPi = 12.566371f;  // 12.5663709640502930
// 2 pi in double precision, the modulus of the phase reduction.
inline constexpr double kTwoPiDouble = 6.283185307179586;

// Added to norms, path lengths and squared moduli before dividing by them.
inline constexpr float kNormGuard = 1e-10f;  // 1.000000013e-10
// Degeneracy threshold of norms; lower clamp of |cos| and of the angular frequency in the
// reflection coefficients; smallest argument of the transition function's magnitude factor.
inline constexpr float kDegenerate = 1e-6f;  // 9.999999975e-07
// Traversal guard: offset of grid distances, smallest direction length of a grid walk.
inline constexpr float kTraversalGuard = 1e-8f;  // 9.999999939e-09
// Floor of the Fresnel integral's split variable and of its square root in the floored form.
inline constexpr float kFresnelFloor = 1e-12f;  // 9.99999996e-13
// Smallest distance of the suffix grid's spreading factor.
inline constexpr float kSuffixMinDistance = 0.01f;  // 0.009999999776
// |d_z| from which fallback_axis switches from the z axis to the y axis.
inline constexpr float kFallbackAxisThreshold = 0.9f;  // 0.8999999762
// Vacuum permittivity in farads per metre.
inline constexpr float kVacuumPermittivity = 8.854188e-12f;

}  // namespace tarnel::channel::native_ext
