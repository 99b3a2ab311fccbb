#pragma once
// The CPU form of an item kernel's block (core/map_launch.h): one loop over a plain 32-bit item
// index that the compiler vectorises, each item's values stored into their output arrays, past
// the caches where the outputs are large.

#include <cstddef>

#include "core/host/stream_store.h"

// Marks a loop whose iterations are independent of one another (no iteration reads what
// another writes, no output aliases an input), for the compiler to vectorise: where the
// level has FMA, only loops marked so are vectorised (cmake/CpuLevel.cmake). Host code of
// the CUDA build, which sees this header without -fopenmp-simd, gets no mark.
#if defined(MORVANE_BACKEND_CPU)
#define MORVANE_INDEPENDENT_ITERATIONS _Pragma("omp simd")
#else
#define MORVANE_INDEPENDENT_ITERATIONS
#endif

namespace morvane::host {

// Items [begin, end): item(i) gives item i's values, values.v[k] for output array outputs.c[k]
// (Outputs::count of them). With `stream`, packets of kFloatLanes items are stored past the
// caches once the outputs are aligned for it. Both are taken by value, so that the pointers
// they hold stay in registers across the streaming stores, which may alias anything.
template <typename Outputs, typename Item>
void store_items(Outputs outputs, int begin, int end, bool stream, Item item) {
  constexpr int K = Outputs::count;
  constexpr int L = kFloatLanes;
  const auto store = [&](int i) {
    const auto values = item(i);
    for (int k = 0; k < K; ++k) outputs.c[k][i] = values.v[k];
  };
  int i = begin;
  if (stream && L > 1) {
    // Peel items until the packets are aligned; outputs aligned differently are not streamed.
    for (int peeled = 0; i < end && peeled < L && !streams_at(outputs.c[0] + i); ++peeled) store(i++);
    bool aligned = true;
    for (int k = 0; k < K; ++k) aligned = aligned && streams_at(outputs.c[k] + i);
    if (aligned) {
      for (; i + L <= end; i += L) {
        float packets[K][L];
        MORVANE_INDEPENDENT_ITERATIONS
        for (int j = 0; j < L; ++j) {
          const auto values = item(i + j);
          for (int k = 0; k < K; ++k) packets[k][j] = values.v[k];
        }
        for (int k = 0; k < K; ++k) stream_packet(outputs.c[k] + i, packets[k]);
      }
      stream_fence();
    }
  }
  MORVANE_INDEPENDENT_ITERATIONS
  for (int j = i; j < end; ++j) store(j);
}

}  // namespace morvane::host
