#pragma once
// The pruning order, shared by both shapes of pruning.

#include <algorithm>

#include "core/device.h"
#include "pathstate/pruning_sort.h"

namespace tarnel::channel::native_ext {

// The pruning order on state indices, read through the key addresses (nothing is gathered):
// score descending, sort_key_1 … sort_key_4, the edge history slots, the reflection history
// slots and sort_key_5 ascending, then the index. A NaN score ranks after every number and ties
// with another NaN, so the order stays a strict weak order and both backends agree.
struct PruningLexicographicLess {
  const float *score;
  const int *sort_keys[5];
  const int *edge_history[PS_MAX_HISTORY_SLOTS];
  const int *reflection_history[PS_MAX_HISTORY_SLOTS];
  int history_size;

  __host__ __device__ bool operator()(int a, int b) const {
    const float score_a = score[a], score_b = score[b];
    const bool nan_a = score_a != score_a, nan_b = score_b != score_b;
    if (nan_a != nan_b) return nan_b;
    if (score_a > score_b) return true;
    if (score_a < score_b) return false;
    for (int k = 0; k < 4; ++k)
      if (sort_keys[k][a] != sort_keys[k][b]) return sort_keys[k][a] < sort_keys[k][b];
    for (int h = 0; h < history_size; ++h)
      if (edge_history[h][a] != edge_history[h][b]) return edge_history[h][a] < edge_history[h][b];
    for (int h = 0; h < history_size; ++h)
      if (reflection_history[h][a] != reflection_history[h][b])
        return reflection_history[h][a] < reflection_history[h][b];
    if (sort_keys[4][a] != sort_keys[4][b]) return sort_keys[4][a] < sort_keys[4][b];
    return a < b;
  }
};

// The order's record for a launch: the first history_size addresses of each list, the rest
// null.
inline PruningLexicographicLess pruning_order(const PruningKeyArrays &keys) {
  PruningLexicographicLess order{};
  order.score = keys.score;
  std::copy(keys.sort_keys, keys.sort_keys + 5, order.sort_keys);
  order.history_size = std::max(keys.history_size, 0);
  for (int h = 0; h < order.history_size; ++h) {
    order.edge_history[h] = keys.edge_history[h];
    order.reflection_history[h] = keys.reflection_history[h];
  }
  return order;
}

}  // namespace tarnel::channel::native_ext
