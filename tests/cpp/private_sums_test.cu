// Float sums through private copies: the choice between copies and atomics at the memory
// bound, and the sums of a summing launch in each form, into targets that already hold values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

#include <nanothread/nanothread.h>

#include "core/host/fault_injection.h"
#include "core/summing_launch.h"

using namespace tarnel::channel::native_ext;
using morvane::host::kPrivateCopyBytes;
using morvane::host::private_copies;

namespace {

constexpr std::size_t kBoundFloats = kPrivateCopyBytes / sizeof(float);

TEST(PrivateCopies, OneCopyPerWorkerWithinTheMemoryBoundAndTheAdditions) {
  struct Case {
    const char *what;
    unsigned workers;
    std::size_t floats;
    unsigned long long additions;
    unsigned copies;
  };
  const Case cases[] = {
      {"small target, many additions", 8, 90000, 9000000, 7},
      {"copies exactly at the bound", 8, kBoundFloats / 7, ~0ull, 7},
      {"one float beyond the bound", 8, kBoundFloats / 7 + 1, ~0ull, 0},
      {"a target of the whole bound", 2, kBoundFloats, ~0ull, 1},
      {"copies as large as the additions", 8, 1000, 7000, 7},
      {"copies larger than the additions", 8, 1000, 6999, 0},
      {"one worker needs none", 1, 10, ~0ull, 0},
      {"no target", 8, 0, ~0ull, 0},
      {"a huge target does not overflow", 8, ~std::size_t{0} / 2, ~0ull, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(private_copies(c.workers, c.floats, c.additions), c.copies) << c.what;
}

// Item i adds (i % 5) + 1 to element i % length of each of `count` arrays, and 0.5 to
// element 0 of the first (a hot spot that every item shares).
constexpr int kArrays = 3;
struct SumTargetArrays {
  float *a[kArrays];
};

__global__ void add_items_kernel(SumTargetArrays t, int length, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  for (int c = 0; c < kArrays; ++c) atomicAdd(t.a[c] + i % length, static_cast<float>(i % 5 + 1));
  atomicAdd(t.a[0], 0.5f);
}

// What the targets hold after the launch, from `start` in every element.
std::vector<double> expected_sums(int length, int n, float start) {
  std::vector<double> sums(static_cast<std::size_t>(length), start);
  for (int i = 0; i < n; ++i) sums[static_cast<std::size_t>(i % length)] += i % 5 + 1;
  return sums;
}

// The launch states `per_item` both as the work and as the additions of an item: what the
// runner's choices are made from.
void run_sums(int length, int n, unsigned long long per_item, float start) {
  std::vector<std::vector<float>> arrays(kArrays, std::vector<float>(length, start));
  SumTargetArrays t;
  for (int c = 0; c < kArrays; ++c) t.a[c] = arrays[c].data();
  launch_summing<add_items_kernel>("add_items_kernel launch", n, per_item, per_item, t.a,
                                   kArrays, static_cast<std::size_t>(length),
                                   [&](float *const *a) {
                                     SumTargetArrays copy;
                                     for (int c = 0; c < kArrays; ++c) copy.a[c] = a[c];
                                     return std::make_tuple(copy, length, n);
                                   });
  const std::vector<double> want = expected_sums(length, n, start);
  for (int c = 0; c < kArrays; ++c)
    for (int j = 0; j < length; ++j) {
      const double w = want[j] + (c == 0 && j == 0 ? 0.5 * n : 0.0);
      ASSERT_NEAR(arrays[c][j], w, 1e-6 * w) << "array " << c << " element " << j;
    }
}

TEST(PrivateCopies, SummingLaunchesAddEveryItemIntoTheTargets) {
  const unsigned workers = morvane::host::pool_workers();
  struct Case {
    const char *what;
    int length, n;
    unsigned long long per_item;
    unsigned copies;  // what private_copies chooses for it
  };
  const std::size_t at_bound = workers > 1 ? kBoundFloats / kArrays / (workers - 1) : 1000;
  const Case cases[] = {
      {"on the calling thread, into the targets themselves", 100, 1000, 1, 0},
      {"small target: private copies", 100, 200000, 16, workers - 1},
      {"copies at the memory bound", static_cast<int>(at_bound), 300000, 1ull << 40,
       workers - 1},
      {"one element beyond the bound: atomics", static_cast<int>(at_bound) + 1, 300000,
       1ull << 40, 0},
      {"target large beside the additions: atomics", 100000, 20000, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.n * c.per_item > 4096 && workers > 1)  // a pooled grid: the form is the one expected
      EXPECT_EQ(private_copies(workers, static_cast<std::size_t>(kArrays) * c.length,
                               c.n * c.per_item),
                c.copies);
    run_sums(c.length, c.n, c.per_item, 2.0f);
  }
}

// Item i adds (i % 5) + 1 to element i % lengths[c] of array c: targets of different lengths.
struct TargetLengths {
  int of[kArrays];
};

__global__ void add_items_by_length_kernel(SumTargetArrays t, TargetLengths lengths, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  for (int c = 0; c < kArrays; ++c) atomicAdd(t.a[c] + i % lengths.of[c], static_cast<float>(i % 5 + 1));
}

// Copies laid out array after array, their final sum split over tasks at points inside the
// arrays: every element gets its sum and nothing past an array's end is touched.
TEST(PrivateCopies, TargetsOfDifferentLengthsGetTheirSums) {
  const TargetLengths lengths{{7, 50000, 20011}};
  const int n = 400000;
  constexpr int kSlack = 16;
  std::vector<std::vector<float>> arrays;
  std::size_t sizes[kArrays];
  SumTargetArrays t;
  for (int c = 0; c < kArrays; ++c) {
    arrays.emplace_back(static_cast<std::size_t>(lengths.of[c] + kSlack), -3.0f);
    std::fill_n(arrays[c].begin(), lengths.of[c], 1.0f);
    sizes[c] = static_cast<std::size_t>(lengths.of[c]);
    t.a[c] = arrays[c].data();
  }
  const unsigned workers = morvane::host::pool_workers();
  if (workers > 1)  // the copies' path, and a final sum large enough to be split
    ASSERT_EQ(private_copies(workers, 70018, 3ull * n), workers - 1);
  const unsigned long long items = n;
  morvane::host::run_summing_grid(
      grid_blocks(n), kThreadsPerBlock, {items, 16},
      morvane::host::SumTargets{t.a, kArrays, 0, kArrays, sizes}, [&](float *const *a) {
        SumTargetArrays bound{{a[0], a[1], a[2]}};
        return [bound, lengths, n] {
          add_items_by_length_kernel(bound, lengths, n);
        };
      });
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int c = 0; c < kArrays; ++c) {
    const std::vector<double> want = expected_sums(lengths.of[c], n, 1.0f);
    for (int j = 0; j < lengths.of[c]; ++j)
      ASSERT_NEAR(arrays[c][j], want[j], 1e-6 * want[j]) << "array " << c << " element " << j;
    for (int j = lengths.of[c]; j < lengths.of[c] + kSlack; ++j)
      ASSERT_EQ(arrays[c][j], -3.0f) << "array " << c << " past its end at " << j;
  }
}

TEST(PrivateCopies, AtomicsAreAtomicAgainAfterASummingLaunch) {
  run_sums(64, 100000, 16, 0.0f);
  // Every item adds into one address from every worker: lost updates if any thread were
  // still adding plainly.
  float sum = 0.0f;
  SumTargetArrays t{{&sum, &sum, &sum}};
  MORVANE_LAUNCH_1D(add_items_kernel, 1 << 18, t, 1, 1 << 18);
  double want = 0.0;
  for (int i = 0; i < (1 << 18); ++i) want += 3 * (i % 5 + 1) + 0.5;
  EXPECT_NEAR(sum, want, 0.25);  // every partial sum is a multiple of 0.5 below 2^24
  EXPECT_FALSE(morvane::host::plain_float_sums);
}

TEST(PrivateCopies, APoolOfOneThreadAddsIntoTheTargetsThemselves) {
  const uint32_t size = pool_size(nullptr);
  pool_set_size(nullptr, 1);
  run_sums(100, 200000, 16, 2.0f);
  pool_set_size(nullptr, size);
  EXPECT_FALSE(morvane::host::plain_float_sums);
}

TEST(PrivateCopies, AFailedSummingLaunchRunsNothing) {
  std::vector<float> a(10, 1.0f), b(10, 1.0f), c(10, 1.0f);
  SumTargetArrays t{{a.data(), b.data(), c.data()}};
  morvane::host::inject_fault(morvane::host::FaultSite::Launch, 1, cudaErrorLaunchFailure);
  try {
    launch_summing<add_items_kernel>("add_items_kernel launch", 100000, 16, 16, t.a, kArrays, 10,
                                     [&](float *const *p) {
                                       SumTargetArrays copy{{p[0], p[1], p[2]}};
                                       return std::make_tuple(copy, 10, 100000);
                                     });
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "add_items_kernel launch: unspecified launch failure");
  }
  morvane::host::clear_faults();
  for (float v : a) EXPECT_EQ(v, 1.0f);
}

}  // namespace
