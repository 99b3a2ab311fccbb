// The Cartesian-filter launchers under injected failures, in both step shapes: each step
// reports its own context and the pair sort keys are freed on every path.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pathstate/cartesian_filter.h"
#include "tests/cpp/fault_fixture.h"
#include "tests/cpp/step_shape_param.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

class CartesianFilterErrors : public FaultInjectionTest,
                              public ::testing::WithParamInterface<StepShape> {
 protected:
  const StepShape shape = GetParam();
};

TEST_P(CartesianFilterErrors, PairSortFreesItsKeysOnEveryPath) {
  std::vector<int> first{3, 1, 2, 1}, second{0, 5, 4, 2};
  auto sort = [&] { sort_cartesian_pairs(first.data(), second.data(), 4, 10, shape); };
  EXPECT_EQ(failure(FaultSite::Allocation, 1, sort, cudaErrorMemoryAllocation),
            "malloc pair sort keys: out of memory");
  EXPECT_EQ(failure(FaultSite::Launch, 1, sort, cudaErrorLaunchFailure),
            "build_pair_sort_keys_kernel launch: unspecified launch failure");
  if (shape == StepShape::Host) {
    EXPECT_EQ(failure(FaultSite::Allocation, 2, sort, cudaErrorMemoryAllocation),
              "malloc pair order flags: out of memory");
    EXPECT_EQ(failure(FaultSite::Allocation, 3, sort, cudaErrorMemoryAllocation),
              "malloc pair sort buckets: out of memory");
  }
  EXPECT_EQ(first, (std::vector<int>{3, 1, 2, 1}));  // nothing sorted after a failure

  sort();
  EXPECT_EQ(first, (std::vector<int>{1, 1, 2, 3}));
  EXPECT_EQ(second, (std::vector<int>{2, 5, 4, 0}));
}

TEST_P(CartesianFilterErrors, PairSortOfOnePairAllocatesNothing) {
  std::vector<int> first{7}, second{8};
  morvane::host::inject_fault(FaultSite::Allocation, 1, cudaErrorMemoryAllocation);
  EXPECT_NO_THROW(sort_cartesian_pairs(first.data(), second.data(), 1, 10, shape));
  EXPECT_NO_THROW(sort_cartesian_pairs(nullptr, nullptr, 0, 10, shape));
}

TEST_P(CartesianFilterErrors, LaunchesAndCopiesNameThemselves) {
  std::vector<int> state_edge{0, 1}, out_states(6), out_edges(6), counter{0};
  std::vector<float> power{1.0f, 1.0f};
  auto filter = [&] {
    cartesian_filter_bruteforce(state_edge.data(), nullptr, 0, power.data(), 2, 3, 0.5f,
                                out_states.data(), out_edges.data(), counter.data(), shape);
  };
  EXPECT_EQ(failure(FaultSite::Launch, 1, filter, cudaErrorLaunchFailure),
            "cartesian_filter_bruteforce_kernel launch: unspecified launch failure");
  EXPECT_EQ(failure(
                FaultSite::Copy, 1, [&] { read_compacted_count(counter.data()); },
                cudaErrorIllegalAddress),
            "read_compacted_count memcpy: an illegal memory access was encountered");
  EXPECT_EQ(failure(
                FaultSite::Launch, 1,
                [&] {
                  unique_sorted_cartesian_pairs(nullptr, nullptr, 0, nullptr, nullptr,
                                                counter.data(), shape);
                },
                cudaErrorLaunchFailure),
            "unique_sorted_cartesian_pairs_kernel launch: unspecified launch failure");
  std::vector<int> mask{1, 0};
  EXPECT_EQ(failure(
                FaultSite::Copy, 1,
                [&] {
                  compact_index_pairs(state_edge.data(), state_edge.data(), mask.data(), 2,
                                      out_states.data(), out_edges.data(), counter.data(),
                                      shape);
                },
                cudaErrorInvalidValue),
            "compact_index_pairs count memcpy: invalid argument");

  filter();
  EXPECT_EQ(read_compacted_count(counter.data()), 4);
}

TEST_P(CartesianFilterErrors, FilterLimitsComeAfterTheEmptyTest) {
  std::vector<int> counter{0};
  // Nothing to test: no limit is checked, nothing is launched.
  morvane::host::inject_fault(FaultSite::Launch, 1, cudaErrorLaunchFailure);
  EXPECT_NO_THROW(cartesian_filter_bruteforce(nullptr, nullptr, 9, nullptr, -2, -3, 0.0f, nullptr,
                                              nullptr, counter.data(), shape));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  morvane::host::clear_faults();
  try {
    cartesian_filter_bruteforce(nullptr, nullptr, 9, nullptr, 1, 1, 0.0f, nullptr, nullptr,
                                counter.data(), shape);
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "history_size exceeds CF_MAX_HISTORY_SLOTS");
  }
  EXPECT_THROW(cartesian_filter_bruteforce(nullptr, nullptr, 0, nullptr, 65536, 32768, 0.0f,
                                           nullptr, nullptr, counter.data(), shape),
               std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(BothShapes, CartesianFilterErrors, kBothStepShapes, step_shape_name);

}  // namespace
