#pragma once
// Device intrinsics that kernels use, with the GPU's semantics.

#include <cstdint>
#include <cmath>
#include <cstring>

template <typename To, typename From> inline To morvane_bit_cast(From value) {
  static_assert(sizeof(To) == sizeof(From), "bit casts keep the size");
  To result;
  std::memcpy(&result, &value, sizeof(To));
  return result;
}

inline int __float_as_int(float x) { return morvane_bit_cast<int>(x); }
inline unsigned int __float_as_uint(float x) { return morvane_bit_cast<unsigned int>(x); }
inline float __int_as_float(int x) { return morvane_bit_cast<float>(x); }
inline float __uint_as_float(unsigned int x) { return morvane_bit_cast<float>(x); }

// Bit counts: set bits, and the 1-based position of the lowest set bit (0 for none).
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }

// Loads through the read-only data path are plain loads on the CPU.
template <typename T> inline T __ldg(const T *ptr) { return *ptr; }

// Operations rounded on their own, never fused with a neighbour: the host build never
// contracts (-ffp-contract=off), and fmaf is the one fused operation.
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }

namespace morvane::host {

// fmod(x, y) for y > 0 by one fused multiply-add in place of libm's loop over the quotient's
// bits. With q the truncated quotient, x - q y is fmod's result, which is exactly
// representable, so the fused operation gives it exactly; a quotient off by one, from the
// rounded estimate |x| (1 / y) (relative error below 2^-51, so below 1 for quotients under
// 2^50), shows in the sign or the size of the remainder and is corrected. Larger quotients,
// non-finite values and other y go to libm.
inline double fmod_positive_divisor(double x, double y) {
  const double a = std::fabs(x);
  if (!(y > 0.0) || !(a < y * 0x1p50) || !std::isfinite(y)) return std::fmod(x, y);
  const double q = std::trunc(a * (1.0 / y));
  double r = std::fma(-q, y, a);
  if (r < 0.0)
    r = std::fma(-(q - 1.0), y, a);
  else if (r >= y)
    r = std::fma(-(q + 1.0), y, a);
  return std::copysign(r, x);
}

}  // namespace morvane::host
