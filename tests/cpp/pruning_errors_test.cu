// The pruning launchers under injected failures, in both step shapes: each allocation, copy
// and synchronisation names itself and the scratch buffers are freed on every path.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "pathstate/pruning_sort.h"
#include "tests/cpp/fault_fixture.h"
#include "tests/cpp/step_shape_param.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

// Four states ranked 3, 0, 2, 1 by score; every other key ties.
class PruningErrors : public FaultInjectionTest, public ::testing::WithParamInterface<StepShape> {
 protected:
  const StepShape shape = GetParam();
  PruningErrors() {
    keys_.score = score_.data();
    for (const int *&key : keys_.sort_keys) key = ties_.data();
  }
  std::vector<float> score_{3.0f, 1.0f, 2.0f, 4.0f};
  std::vector<int> ties_{0, 0, 0, 0};
  PruningKeyArrays keys_;
};

TEST_P(PruningErrors, SingleBudgetSteps) {
  std::vector<int> out(3, 0);
  auto prune = [&] { prune_state_arrays_by_budget(keys_, 4, 3, out.data(), shape); };
  EXPECT_EQ(failure(FaultSite::Allocation, 1, prune, cudaErrorMemoryAllocation),
            "malloc d_indices: out of memory");
  EXPECT_EQ(failure(FaultSite::Copy, 1, prune, cudaErrorIllegalAddress),
            "memcpy out_indices: an illegal memory access was encountered");
  EXPECT_EQ(failure(FaultSite::Synchronize, 1, prune, cudaErrorLaunchFailure),
            "prune_state_arrays_by_budget sync: unspecified launch failure");

  EXPECT_EQ(prune_state_arrays_by_budget(keys_, 4, 3, out.data(), shape), 3);
  EXPECT_EQ(out, (std::vector<int>{0, 2, 3}));
}

TEST_P(PruningErrors, PairSteps) {
  std::vector<int> higher(2, 0), inserted(3, 0);
  auto prune = [&] {
    prune_state_arrays_by_budget_pair(keys_, 4, 2, 3, higher.data(), inserted.data(), shape);
  };
  struct Case {
    FaultSite site;
    int k;
    const char *message;
  };
  // The device shape ranks once and copies the ranking's prefix; the host shape selects each
  // budget's states on its own.
  const std::vector<Case> cases =
      shape == StepShape::Device
          ? std::vector<Case>{{FaultSite::Allocation, 1, "malloc d_indices: out of memory"},
                              {FaultSite::Allocation, 2, "malloc d_ranked: out of memory"},
                              {FaultSite::Copy, 1, "memcpy ranked indices: out of memory"},
                              {FaultSite::Copy, 2, "memcpy higher indices: out of memory"},
                              {FaultSite::Copy, 3, "memcpy inserted indices: out of memory"},
                              {FaultSite::Synchronize, 1,
                               "prune_state_arrays_by_budget_pair sync: out of memory"}}
          : std::vector<Case>{{FaultSite::Allocation, 1, "malloc d_indices: out of memory"},
                              {FaultSite::Allocation, 2, "malloc pruning classes: out of memory"},
                              {FaultSite::Allocation, 3, "malloc pruning candidates: out of memory"},
                              {FaultSite::Copy, 1, "memcpy higher indices: out of memory"},
                              {FaultSite::Copy, 2, "memcpy inserted indices: out of memory"},
                              {FaultSite::Synchronize, 1,
                               "prune_state_arrays_by_budget_pair sync: out of memory"}};
  for (const auto &c : cases)
    EXPECT_EQ(failure(c.site, c.k, prune, cudaErrorMemoryAllocation), c.message);

  prune();
  EXPECT_EQ(higher, (std::vector<int>{0, 3}));
  EXPECT_EQ(inserted, (std::vector<int>{0, 2, 3}));
}

TEST_P(PruningErrors, NothingToSelectChecksAndAllocatesNothing) {
  keys_.history_size = 9;
  std::vector<int> out(2, 0);
  morvane::host::inject_fault(FaultSite::Allocation, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(prune_state_arrays_by_budget(keys_, 0, 2, out.data(), shape), 0);
  EXPECT_EQ(prune_state_arrays_by_budget(keys_, 4, 0, out.data(), shape), 0);
  EXPECT_NO_THROW(prune_state_arrays_by_budget_pair(keys_, 4, 0, -1, nullptr, nullptr, shape));
  morvane::host::clear_faults();
  EXPECT_EQ(
      failure(
          FaultSite::Allocation, 1, [&] { prune_state_arrays_by_budget(keys_, 4, 2, out.data(), shape); },
          cudaErrorMemoryAllocation),
      "history_size exceeds PS_MAX_HISTORY_SLOTS");
}

TEST_P(PruningErrors, NanScoresRankLast) {
  score_ = {NAN, 1.0f, NAN, 5.0f};
  std::vector<int> out(3, 0);
  EXPECT_EQ(prune_state_arrays_by_budget(keys_, 4, 3, out.data(), shape), 3);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 3}));  // 3, 1, then the lower-indexed NaN
}

INSTANTIATE_TEST_SUITE_P(BothShapes, PruningErrors, kBothStepShapes, step_shape_name);

}  // namespace
