#pragma once
// The CPU build's packet value type for the shared device maths (core/math/lanes.h): kFloatLanes
// floats, one item per lane, as Dr.Jit's C++ packets (drjit/packet.h). Each operation keeps the
// GPU's semantics per lane: NaN handling of fmaxf and fminf, correctly rounded division and
// square root, no fused multiply-add that the scalar form does not have. Host code only.

#include <cmath>
#include <cstdint>

#include <drjit/math.h>
#include <drjit/packet.h>

#include "core/host/intrinsics.h"
#include "core/host/vector_level.h"

namespace tarnel::channel::native_ext {

using FloatLanes = drjit::Packet<float, morvane::host::kFloatLanes>;
using DoubleLanes = drjit::Packet<double, morvane::host::kFloatLanes>;
using IntLanes = drjit::Packet<int32_t, morvane::host::kFloatLanes>;
using Int64Lanes = drjit::Packet<int64_t, morvane::host::kFloatLanes>;
using IndexLanes = drjit::Packet<uint32_t, morvane::host::kFloatLanes>;
using MaskLanes = drjit::mask_t<FloatLanes>;

// Element indices per lane: 32 bits suffice, Dr.Jit arrays have at most 2^32 - 1 elements, and
// an index computed modulo 2^32 is exact wherever it lands inside an array.
template <> struct LaneTraits<FloatLanes> {
  using Mask = MaskLanes;
  using Int = IntLanes;
  using Wide = Int64Lanes;
  using Index = IndexLanes;
  static constexpr int kLanes = morvane::host::kFloatLanes;
};

inline bool any_lane(const MaskLanes &m) { return drjit::any(m); }
inline bool all_lanes(const MaskLanes &m) { return drjit::all(m); }

// Masks of the other element types, as float masks.
inline MaskLanes as_float_mask(const drjit::mask_t<IntLanes> &m) {
  return drjit::reinterpret_array<MaskLanes>(m);
}
inline MaskLanes as_float_mask(const drjit::mask_t<IndexLanes> &m) {
  return drjit::reinterpret_array<MaskLanes>(m);
}
inline MaskLanes as_float_mask(const drjit::mask_t<Int64Lanes> &m) {
  return drjit::reinterpret_array<MaskLanes>(m);
}
inline MaskLanes as_float_mask(const MaskLanes &m) { return m; }

inline Int64Lanes to_wide(const IntLanes &x) { return Int64Lanes(x); }
inline IndexLanes to_index(const Int64Lanes &x) { return IndexLanes(x); }
inline IndexLanes to_index(const IntLanes &x) { return drjit::reinterpret_array<IndexLanes>(x); }

// Modulo 2^32, which is exact wherever the entry lies inside an array.
inline IndexLanes strided_entry(int l, int64_t stride, const IndexLanes &base) {
  return base + static_cast<uint32_t>(l) * static_cast<uint32_t>(stride);
}

// Items first, first + 1, ... in the lanes; those from `end` on are not run.
// (Compared as offsets from `first`, which cannot overflow near INT_MAX.)
inline ItemLanes<FloatLanes> item_lanes(int first, int end) {
  const IntLanes lane = drjit::arange<IntLanes>();
  return {first + lane, as_float_mask(lane < end - first)};
}

// body(lanes) on the items [first, last), a packet at a time, the last one masked. Flattened,
// so that the item routine's records and packets stay in registers, where Dr.Jit has vector
// instructions for its packets. The sanitized build, and a level below SSE4.2 (whose packets
// are Dr.Jit's generic arrays), leave inlining to the compiler: there g++ 12 takes over ten
// minutes and gigabytes of memory to flatten a reflection kernel file.
#if !defined(MORVANE_SANITIZED) && (defined(DRJIT_X86_SSE42) || defined(DRJIT_ARM_NEON))
#define MORVANE_FLATTEN_LANES [[gnu::flatten]]
#else
#define MORVANE_FLATTEN_LANES
#endif
template <typename Body>
MORVANE_FLATTEN_LANES inline void run_item_lanes(int first, int last, const Body &body) {
  for (long long i = first; i < last; i += LaneTraits<FloatLanes>::kLanes)
    body(item_lanes(static_cast<int>(i), last));
}

inline FloatLanes lane_select(const MaskLanes &m, const FloatLanes &a, const FloatLanes &b) {
  return drjit::select(m, a, b);
}
inline IntLanes lane_select(const MaskLanes &m, const IntLanes &a, const IntLanes &b) {
  return drjit::select(drjit::reinterpret_array<drjit::mask_t<IntLanes>>(m), a, b);
}
inline IndexLanes lane_select(const MaskLanes &m, const IndexLanes &a, const IndexLanes &b) {
  return drjit::select(drjit::reinterpret_array<drjit::mask_t<IndexLanes>>(m), a, b);
}

inline FloatLanes lane_abs(const FloatLanes &x) { return drjit::abs(x); }
inline FloatLanes lane_sqrt(const FloatLanes &x) { return drjit::sqrt(x); }
// fmaxf: a NaN operand gives the other one (and NaN only when both are).
inline FloatLanes lane_max(const FloatLanes &a, const FloatLanes &b) {
  return drjit::select((a > b) | drjit::isnan(b), a, b);
}
inline FloatLanes lane_min(const FloatLanes &a, const FloatLanes &b) {
  return drjit::select((a < b) | drjit::isnan(b), a, b);
}
// The same against a bound that is a number: a NaN gives the bound.
inline FloatLanes lane_max(const FloatLanes &a, float bound) {
  return drjit::select(a > bound, a, FloatLanes(bound));
}
inline FloatLanes lane_min(const FloatLanes &a, float bound) {
  return drjit::select(a < bound, a, FloatLanes(bound));
}
// A packet over a number divides, as the scalar form does: Dr.Jit's packets multiply by the
// number's reciprocal there, which is off by up to an ulp. (Found by ordinary lookup from this
// namespace, and as a function beside Dr.Jit's template preferred to it.)
inline FloatLanes operator/(const FloatLanes &a, float b) { return a / FloatLanes(b); }

// fmaf per lane: one fused instruction where the level has FMA, else libm's exact fmaf (a
// product and a sum would round twice).
inline FloatLanes lane_fma(const FloatLanes &a, const FloatLanes &b, const FloatLanes &c) {
#if defined(__FMA__)
  return drjit::fmadd(a, b, c);
#else
  FloatLanes r;
  for (int j = 0; j < LaneTraits<FloatLanes>::kLanes; ++j) r[j] = std::fma(a[j], b[j], c[j]);
  return r;
#endif
}
// The single roundings of core/math/rounded.h: a packet's operations are never contracted.
inline FloatLanes mul_rn(const FloatLanes &a, const FloatLanes &b) { return a * b; }
inline FloatLanes add_rn(const FloatLanes &a, const FloatLanes &b) { return a + b; }
inline FloatLanes sub_rn(const FloatLanes &a, const FloatLanes &b) { return a - b; }
// Lane by lane with libm: the rare overflow path of a complex modulus.
inline FloatLanes lane_hypot(const FloatLanes &a, const FloatLanes &b) {
  FloatLanes r;
  for (int j = 0; j < LaneTraits<FloatLanes>::kLanes; ++j) r[j] = hypotf(a[j], b[j]);
  return r;
}
// Sine and cosine lane by lane with libm (sincosf: the bits of sinf and cosf). Dr.Jit's single-
// precision polynomials are off by up to 2 ulp, which a power derivative of a residual chain
// 1 km long, formed from two kernels' phases, turns into a threefold error; its double-precision
// ones give wrong values in Dr.Jit 1.5.0's packets.
inline SinCos<FloatLanes> lane_sincos(const FloatLanes &x) {
  SinCos<FloatLanes> r;
  for (int j = 0; j < LaneTraits<FloatLanes>::kLanes; ++j) {
    float s, c;
    sincosf(x[j], &s, &c);
    r.sin[j] = s;
    r.cos[j] = c;
  }
  return r;
}

inline float lane_value(const FloatLanes &x, int j) { return x[j]; }
inline int32_t lane_value(const IntLanes &x, int j) { return x[j]; }
inline uint32_t lane_value(const IndexLanes &x, int j) { return x[j]; }
inline bool lane_value(const MaskLanes &m, int j) { return bool(m.entry(j)); }

template <typename Body> inline void for_each_lane(const MaskLanes &m, Body &&body) {
  for (int j = 0; j < LaneTraits<FloatLanes>::kLanes; ++j)
    if (bool(m.entry(j))) body(j);
}

// Whether the lanes of j read consecutive entries and m holds the first and the last lane: then
// every entry from j[0] on lies between two that the mask reads, inside the array, and one
// vector load (a tenth of a gather's time) reads them all. Per-pair arrays read that way.
inline bool reads_consecutive(const IndexLanes &j, const MaskLanes &m) {
  constexpr int last = LaneTraits<FloatLanes>::kLanes - 1;
  return bool(m.entry(0)) && bool(m.entry(last)) &&
         drjit::all(j == j[0] + drjit::arange<IndexLanes>());
}

// p[j] in the lanes of m, 0 in the others (which read nothing outside the array).
template <typename Lanes, typename T>
inline Lanes load_masked_lanes(const T *p, const IndexLanes &j, const MaskLanes &m) {
  if (reads_consecutive(j, m))
    return drjit::select(drjit::reinterpret_array<drjit::mask_t<Lanes>>(m),
                         drjit::load<Lanes>(p + j[0]), Lanes(0));
  return drjit::gather<Lanes>(p, j, drjit::mask_t<IndexLanes>(m));
}
inline FloatLanes load_lanes(const float *p, const IndexLanes &j, const MaskLanes &m) {
  return load_masked_lanes<FloatLanes>(p, j, m);
}
inline IntLanes load_lanes(const int32_t *p, const IndexLanes &j, const MaskLanes &m) {
  return load_masked_lanes<IntLanes>(p, j, m);
}

// p[i] of the items in the lanes of m: one vector load where every lane of a packet is an
// item (consecutive, so the hardware prefetches them), a masked gather for the last packet.
inline IntLanes load_item_lanes(const int32_t *p, const ItemLanes<FloatLanes> &items,
                                const MaskLanes &m) {
  if (all_lanes(items.in_range)) return drjit::load<IntLanes>(p + items.index[0]);
  return load_lanes(p, to_index(items.index), m);
}

// fmod(x, y) lane by lane for y > 0, with the value of morvane::host::fmod_positive_divisor:
// its fused multiply-add and corrections as packet instructions where the level has FMA, and
// libm for the lanes whose quotient is huge or not finite. Without FMA, lane by lane.
inline DoubleLanes fmod_positive_divisor(const DoubleLanes &x, double y) {
  DoubleLanes r;
#if defined(__FMA__)
  const DoubleLanes a = drjit::abs(x);
  const auto general = !(a < y * 0x1p50);
  if (y > 0.0 && std::isfinite(y) && !drjit::all(general)) {
    const DoubleLanes q = drjit::trunc(a * (1.0 / y));
    const DoubleLanes r0 = drjit::fmadd(-q, DoubleLanes(y), a);
    r = drjit::copysign(
        drjit::select(r0 < 0.0, drjit::fmadd(-(q - 1.0), DoubleLanes(y), a),
                      drjit::select(r0 >= y, drjit::fmadd(-(q + 1.0), DoubleLanes(y), a), r0)),
        x);
    if (drjit::any(general))
      for (int j = 0; j < LaneTraits<FloatLanes>::kLanes; ++j)
        if (!(a[j] < y * 0x1p50)) r[j] = std::fmod(x[j], y);
    return r;
  }
#endif
  for (int j = 0; j < LaneTraits<FloatLanes>::kLanes; ++j)
    r[j] = morvane::host::fmod_positive_divisor(x[j], y);
  return r;
}

}  // namespace tarnel::channel::native_ext
