// The steps that have a host shape, in both shapes, against references written from what each
// step computes, on populations large enough to run many coarse threads, the bucket sort and
// the pivot selection.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "pathstate/cartesian_filter.h"
#include "pathstate/packed_state.h"
#include "core/sampling.h"
#include "pathstate/pruning_select.h"
#include "pathstate/pruning_sort.h"
#include "tests/cpp/step_shape_param.h"

using namespace tarnel::channel::native_ext;

namespace {

using Pairs = std::vector<std::pair<int, int>>;

class StepShapes : public ::testing::TestWithParam<StepShape> {
 protected:
  const StepShape shape = GetParam();
  std::mt19937 rng{20240611};
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

Pairs zip(const std::vector<int> &first, const std::vector<int> &second, int n) {
  Pairs pairs;
  for (int i = 0; i < n; ++i) pairs.emplace_back(first[i], second[i]);
  return pairs;
}

// Canonical order: both values compared as unsigned 32-bit integers.
Pairs canonical(Pairs pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
    return std::make_pair(static_cast<uint32_t>(a.first), static_cast<uint32_t>(a.second)) <
           std::make_pair(static_cast<uint32_t>(b.first), static_cast<uint32_t>(b.second));
  });
  return pairs;
}

// ---- the filter -----------------------------------------------------------------------------

struct FilterInputs {
  int n_states, n_edges, history_size;
  std::vector<int> state_edge, history;
  std::vector<float> power;
};

// Kept candidates, state by state and edge by edge.
Pairs filter_reference(const FilterInputs &in, float threshold) {
  Pairs kept;
  for (int s = 0; s < in.n_states; ++s) {
    if (in.power[s] <= threshold) continue;
    for (int e = 0; e < in.n_edges; ++e) {
      bool drop = e == in.state_edge[s];
      for (int h = 0; h < in.history_size; ++h) {
        const int past = in.history[static_cast<std::size_t>(h) * in.n_states + s];
        drop |= past >= 0 && past == e;
      }
      if (!drop) kept.emplace_back(s, e);
    }
  }
  return kept;
}

TEST_P(StepShapes, FilterKeepsTheCandidatesOfTheMask) {
  const float nan = std::nanf("");
  for (const auto [n_states, n_edges, history_size] :
       {std::tuple{120000, 6, 4}, std::tuple{9000, 70, 8}, std::tuple{6000, 64, 8},
        std::tuple{50000, 3, -1}}) {
    FilterInputs in{n_states, n_edges, history_size, {}, {}, {}};
    const std::vector<float> powers = {0.1f, 0.5f, 0.9f, 2.0f, nan};
    for (int s = 0; s < n_states; ++s) {
      in.state_edge.push_back(uniform(-1, n_edges));
      in.power.push_back(powers[uniform(0, 4)]);
    }
    // Slots hold empty entries, edges beyond the product and repeated edges.
    for (int i = 0; i < std::max(history_size, 0) * n_states; ++i)
      in.history.push_back(uniform(-2, n_edges + 1));
    const Pairs expected = filter_reference(in, 0.5f);
    const int total = n_states * n_edges;
    // Two calls append at the counter, which starts at 5.
    std::vector<int> states(2 * total + 5, -7), edges(2 * total + 5, -7), counter{5};
    for (int call = 0; call < 2; ++call)
      cartesian_filter_bruteforce(in.state_edge.data(), in.history.data(), history_size,
                                  in.power.data(), n_states, n_edges, 0.5f, states.data(),
                                  edges.data(), counter.data(), shape);
    const int n = static_cast<int>(expected.size());
    ASSERT_EQ(read_compacted_count(counter.data()), 5 + 2 * n);
    EXPECT_EQ(states[4], -7);
    EXPECT_EQ(states[5 + 2 * n], -7);
    for (int call = 0; call < 2; ++call) {
      std::vector<int> s(states.begin() + 5 + call * n, states.end());
      std::vector<int> e(edges.begin() + 5 + call * n, edges.end());
      Pairs got = zip(s, e, n);
      // The host shape appends in candidate order; the GPU's order is its scheduling's.
      if (shape == StepShape::Device) got = canonical(got);
      EXPECT_EQ(got, expected) << n_states << " x " << n_edges << ", call " << call;
    }
  }
}

// ---- sort, duplicate removal, compaction ----------------------------------------------------

TEST_P(StepShapes, PairSortGivesTheCanonicalOrder) {
  const int n = 300000;
  struct Case {
    const char *name;
    std::vector<int> first, second;
  };
  std::vector<Case> cases(4);
  cases[0].name = "random, negative values included";
  cases[1].name = "in order already";
  cases[2].name = "one pair repeated";
  cases[3].name = "in order but for the last pair";
  for (int i = 0; i < n; ++i) {
    cases[0].first.push_back(uniform(-3, 5000));
    cases[0].second.push_back(uniform(-2, 40));
    cases[1].first.push_back(i / 7);
    cases[1].second.push_back(i % 7);
    cases[2].first.push_back(3);
    cases[2].second.push_back(9);
  }
  cases[3].first = cases[1].first;
  cases[3].second = cases[1].second;
  cases[3].first.back() = 0;
  for (Case &c : cases) {
    const Pairs expected = canonical(zip(c.first, c.second, n));
    sort_cartesian_pairs(c.first.data(), c.second.data(), n, 10, shape);
    EXPECT_EQ(zip(c.first, c.second, n), expected) << c.name;
  }
}

TEST_P(StepShapes, UniqueKeepsTheFirstOfEachRunOfEqualPairs) {
  const int n = 200000;
  std::vector<int> first, second;
  for (int i = 0; i < n; ++i) {
    first.push_back(uniform(0, 3));
    second.push_back(uniform(0, 1));
  }
  Pairs expected = zip(first, second, n);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  std::vector<int> out_first(n, -1), out_second(n, -1), counter{-9};
  unique_sorted_cartesian_pairs(first.data(), second.data(), n, out_first.data(),
                                out_second.data(), counter.data(), shape);
  ASSERT_EQ(counter[0], static_cast<int>(expected.size()));
  EXPECT_EQ(zip(out_first, out_second, counter[0]), expected);
}

TEST_P(StepShapes, CompactionKeepsTheMaskedPairsInOrder) {
  const int n = 200000;
  std::vector<int> first, second, mask;
  Pairs expected;
  for (int i = 0; i < n; ++i) {
    first.push_back(uniform(-5, 1000));
    second.push_back(i);
    mask.push_back(uniform(-2, 2));
    if (mask.back() != 0) expected.emplace_back(first.back(), second.back());
  }
  std::vector<int> out_first(n, -1), out_second(n, -1), counter{-1};
  const int count = compact_index_pairs(first.data(), second.data(), mask.data(), n,
                                        out_first.data(), out_second.data(), counter.data(), shape);
  ASSERT_EQ(count, static_cast<int>(expected.size()));
  EXPECT_EQ(counter[0], count);
  EXPECT_EQ(zip(out_first, out_second, count), expected);
}

// ---- pruning --------------------------------------------------------------------------------

struct Population {
  int n = 0, history_size = 0;
  std::vector<float> score;
  std::vector<std::vector<int>> keys = std::vector<std::vector<int>>(5);
  std::vector<std::vector<int>> edge, reflection;
  std::vector<const int *> edge_ptrs, reflection_ptrs;

  PruningKeyArrays arrays() {
    PruningKeyArrays a;
    a.score = score.data();
    for (int k = 0; k < 5; ++k) a.sort_keys[k] = keys[k].data();
    edge_ptrs.clear();
    reflection_ptrs.clear();
    for (int h = 0; h < history_size; ++h) {
      edge_ptrs.push_back(edge[h].data());
      reflection_ptrs.push_back(reflection[h].data());
    }
    a.edge_history = edge_ptrs.data();
    a.reflection_history = reflection_ptrs.data();
    a.history_size = history_size;
    return a;
  }

  // The state's place in the pruning order as a tuple: NaN scores after every number, higher
  // scores first, then the keys in their turn and the index.
  std::vector<double> rank_key(int s) const {
    const bool nan = std::isnan(score[s]);
    std::vector<double> key = {nan ? 1.0 : 0.0, nan ? 0.0 : -static_cast<double>(score[s])};
    for (int k = 0; k < 4; ++k) key.push_back(keys[k][s]);
    for (int h = 0; h < history_size; ++h) key.push_back(edge[h][s]);
    for (int h = 0; h < history_size; ++h) key.push_back(reflection[h][s]);
    key.push_back(keys[4][s]);
    key.push_back(s);
    return key;
  }

  // The first m states of the ranking, ascending.
  std::vector<int> best(int m) const {
    std::vector<std::vector<double>> ranked;
    for (int s = 0; s < n; ++s) ranked.push_back(rank_key(s));
    std::sort(ranked.begin(), ranked.end());
    std::vector<int> out;
    for (int i = 0; i < m; ++i) out.push_back(static_cast<int>(ranked[i].back()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

Population population(std::mt19937 &rng, int n, int history_size, int score_kind) {
  Population p;
  p.n = n;
  p.history_size = history_size;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int s = 0; s < n; ++s) {
    switch (score_kind) {
      case 0: p.score.push_back(pick(0, 3) == 3 ? std::nanf("") : static_cast<float>(pick(0, 5))); break;
      case 1: p.score.push_back(static_cast<float>(s));  break;         // ranked by index, reversed
      default: p.score.push_back(static_cast<float>(s % 64)); break;   // a period in the index
    }
    for (auto &key : p.keys) key.push_back(pick(-1, 2));
  }
  p.edge.assign(history_size, {});
  p.reflection.assign(history_size, {});
  for (int h = 0; h < history_size; ++h)
    for (int s = 0; s < n; ++s) {
      p.edge[h].push_back(pick(-1, 1));
      p.reflection[h].push_back(pick(-1, 1));
    }
  return p;
}

TEST_P(StepShapes, PruningSelectsTheRankingsPrefix) {
  for (const auto [n, history_size, score_kind] :
       {std::tuple{150000, 3, 0}, std::tuple{70000, 0, 1}, std::tuple{90000, 1, 2},
        std::tuple{3000, 8, 0}}) {
    Population p = population(rng, n, history_size, score_kind);
    const PruningKeyArrays keys = p.arrays();
    for (const int budget : {1, 17, n / 10, n / 2, n - 1, n, n + 5}) {
      std::vector<int> out(budget, -1);
      ASSERT_EQ(prune_state_arrays_by_budget(keys, n, budget, out.data(), shape),
                std::min(n, budget));
      out.resize(std::min(n, budget));
      EXPECT_EQ(out, p.best(std::min(n, budget))) << n << " states, budget " << budget;
    }
    const int higher = n / 7, inserted = n / 3;
    std::vector<int> out_higher(higher), out_inserted(inserted);
    prune_state_arrays_by_budget_pair(keys, n, higher, inserted, out_higher.data(),
                                      out_inserted.data(), shape);
    EXPECT_EQ(out_higher, p.best(higher));
    EXPECT_EQ(out_inserted, p.best(inserted));
  }
}

// Samples that rank all below (or all above) the other states put the pivots far from the
// budget's last state; the selection must still hold.
TEST_P(StepShapes, PruningHoldsWhenTheSamplesMislead) {
  const int n = 100000, n_samples = pruning_sample_count(n);
  for (const float sampled_score : {-1.0f, 1.0f}) {
    Population p = population(rng, n, 1, 0);
    std::fill(p.score.begin(), p.score.end(), 0.0f);
    for (int j = 0; j < n_samples; ++j) p.score[stratified_sample(n, j, n_samples)] = sampled_score;
    const PruningKeyArrays keys = p.arrays();
    for (const int budget : {n / 10, n - n_samples / 2}) {
      std::vector<int> out(budget);
      prune_state_arrays_by_budget(keys, n, budget, out.data(), shape);
      EXPECT_EQ(out, p.best(budget)) << "samples scored " << sampled_score << ", budget " << budget;
    }
  }
}

// ---- unpack ---------------------------------------------------------------------------------

TEST_P(StepShapes, UnpackCopiesEveryCoreWordBitForBit) {
  const int n = 70001, stride = 80;
  std::vector<uint32_t> buffer(static_cast<std::size_t>(n) * stride);
  for (uint32_t &word : buffer) word = static_cast<uint32_t>(rng());
  std::vector<std::vector<uint32_t>> words(PACKED_CORE_FLOATS, std::vector<uint32_t>(n + 1, 7u));
  PackedStateCoreOut core;
  for (int w = 0; w < PACKED_CORE_FLOATS; ++w) core.words[w] = words[w].data();
  launch_unpack_state_arrays(reinterpret_cast<const float *>(buffer.data()), core, n, stride,
                             shape);
  for (int w = 0; w < PACKED_CORE_FLOATS; ++w) {
    std::vector<uint32_t> expected(n + 1, 7u);
    for (int i = 0; i < n; ++i) expected[i] = buffer[static_cast<std::size_t>(i) * stride + w];
    ASSERT_EQ(words[w], expected) << "word " << w;
  }
}

TEST_P(StepShapes, InsertedFieldGatherReadsSevenWordsOfEachIndexedRow) {
  const int src_rows = 5000, n_out = 60001, stride = 76;
  std::vector<uint32_t> buffer(static_cast<std::size_t>(src_rows) * stride);
  for (uint32_t &word : buffer) word = static_cast<uint32_t>(rng());
  std::vector<int32_t> indices(n_out);
  for (int32_t &j : indices) j = uniform(-3, src_rows + 2);  // a few outside the source
  const int fields[7] = {1, 2, 3, 70, 71, 72, 73};
  std::vector<std::vector<uint32_t>> out(7, std::vector<uint32_t>(n_out + 1, 7u));
  launch_gather_inserted_reflection_state_fields(
      reinterpret_cast<const float *>(buffer.data()), src_rows, indices.data(),
      reinterpret_cast<float *>(out[0].data()), reinterpret_cast<float *>(out[1].data()),
      reinterpret_cast<float *>(out[2].data()), out[3].data(), out[4].data(), out[5].data(),
      out[6].data(), n_out, stride, shape);
  for (int k = 0; k < 7; ++k) {
    std::vector<uint32_t> expected(n_out + 1, 7u);
    for (int i = 0; i < n_out; ++i) {
      const int j = indices[i];
      expected[i] = j < 0 || j >= src_rows ? 0u : buffer[static_cast<std::size_t>(j) * stride + fields[k]];
    }
    ASSERT_EQ(out[k], expected) << "word " << fields[k];
  }
}

INSTANTIATE_TEST_SUITE_P(BothShapes, StepShapes, kBothStepShapes, step_shape_name);

}  // namespace
