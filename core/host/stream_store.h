#pragma once
// Stores that bypass the caches: an item loop that writes outputs larger than a core's cache
// streams them to memory, which spares reading each line in before it is overwritten (Dr.Jit's
// CPU kernels store their outputs so too). One packet of kFloatLanes floats at a time.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/host/vector_level.h"

namespace morvane::host {

// Outputs of at least this many bytes are streamed: beyond a core's L2 cache, where they would
// not stay for the next step anyway.
inline constexpr std::size_t kStreamedOutputBytes = std::size_t{1} << 20;

// True where a packet stores at p with a streaming store (aligned to the packet).
inline bool streams_at(const float *p) {
#if defined(__SSE2__)
  return reinterpret_cast<std::uintptr_t>(p) % (sizeof(float) * kFloatLanes) == 0;
#else
  static_cast<void>(p);
  return false;
#endif
}

// Stores the packet `v` at p, aligned as streams_at says, past the caches.
inline void stream_packet(float *p, const float *v) {
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512DQ__) && defined(__AVX512BW__)
  _mm512_stream_ps(p, _mm512_loadu_ps(v));
#elif defined(__AVX__)
  _mm256_stream_ps(p, _mm256_loadu_ps(v));
#elif defined(__SSE2__)
  _mm_stream_ps(p, _mm_loadu_ps(v));
#else
  for (int j = 0; j < kFloatLanes; ++j) p[j] = v[j];
#endif
}

// Orders the streamed stores before whatever the thread does next (the end of its task).
inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace morvane::host
