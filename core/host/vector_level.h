#pragma once
// The vector instructions that the CPU build's host code is compiled for (MORVANE_CPU_LEVEL,
// cmake/CpuLevel.cmake), as the compiler reports them: the width of a float packet
// (drjit/packet.h) that host kernels can use, and the level's name.

namespace morvane::host {

#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512DQ__) && defined(__AVX512BW__)
inline constexpr int kFloatLanes = 16;
inline constexpr const char *kVectorLevel = "AVX-512";
#elif defined(__AVX2__) && defined(__FMA__)
inline constexpr int kFloatLanes = 8;
inline constexpr const char *kVectorLevel = "AVX2+FMA";
#elif defined(__AVX__)
inline constexpr int kFloatLanes = 8;
inline constexpr const char *kVectorLevel = "AVX";
#elif defined(__SSE4_2__)
inline constexpr int kFloatLanes = 4;
inline constexpr const char *kVectorLevel = "SSE4.2";
#elif defined(__SSE2__)
inline constexpr int kFloatLanes = 4;
inline constexpr const char *kVectorLevel = "SSE2";
#elif defined(__ARM_NEON)
inline constexpr int kFloatLanes = 4;
inline constexpr const char *kVectorLevel = "NEON";
#else
inline constexpr int kFloatLanes = 1;
inline constexpr const char *kVectorLevel = "scalar";
#endif

}  // namespace morvane::host
