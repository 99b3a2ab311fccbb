// The reflection-prefix launchers under injected failures: every fill, scratch allocation and
// launch of the compaction names itself and frees what it allocated, and nothing is touched
// when there is nothing to compact.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "reflection/reflection_prefix_compact.h"
#include "reflection/reflection_prefix_filter.h"
#include "tests/cpp/fault_fixture.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

// Three prefixes of two levels: 0 and 1 share their ids and last point, 2 differs.
class ReflectionPrefixCompactErrors : public FaultInjectionTest {
 protected:
  void compact(int n, int stride, int depth) {
    reflection_prefix_compact(valid_depth_.data(), discovery_count_.data(),
                              first_seen_key_.data(), ids_.data(), x_.data(), y_.data(),
                              z_.data(), nullptr, 0, n, stride, depth, 0.1, count_.data(),
                              representatives_.data(), discovery_.data());
  }
  // The results as a caller holds them before the call: filled with a marker.
  void mark_results() {
    count_.assign(1, 9);
    representatives_.assign(3, 9);
    discovery_.assign(3, 9);
  }

  std::vector<int> valid_depth_{2, 2, 2}, discovery_count_{1, 2, 4}, first_seen_key_{7, 3, 5};
  std::vector<int> ids_{1, 2, 1, 2, 1, 3};
  std::vector<float> x_{9.0f, 0.5f, -9.0f, 0.5f, 0.0f, 0.5f}, y_ = std::vector<float>(6),
                          z_ = std::vector<float>(6);
  std::vector<int> count_{9}, representatives_{9, 9, 9}, discovery_{9, 9, 9};
};

TEST_F(ReflectionPrefixCompactErrors, EachStepNamesItself) {
  auto run = [&] { compact(3, 2, 2); };
  const struct {
    FaultSite site;
    int k;
    cudaError_t status;
    const char *message;
  } cases[] = {
      {FaultSite::Fill, 1, cudaErrorInvalidValue,
       "reflection_prefix_compact count memset: invalid argument"},
      {FaultSite::Fill, 2, cudaErrorInvalidValue,
       "reflection_prefix_compact representative memset: invalid argument"},
      {FaultSite::Fill, 3, cudaErrorInvalidValue,
       "reflection_prefix_compact discovery memset: invalid argument"},
      {FaultSite::Allocation, 1, cudaErrorMemoryAllocation,
       "reflection_prefix_compact malloc rep_flags: out of memory"},
      {FaultSite::Allocation, 2, cudaErrorMemoryAllocation,
       "reflection_prefix_compact malloc first_seen: out of memory"},
      {FaultSite::Allocation, 3, cudaErrorMemoryAllocation,
       "reflection_prefix_compact malloc discovery: out of memory"},
      {FaultSite::Launch, 1, cudaErrorLaunchFailure,
       "mark_prefix_representatives_kernel launch: unspecified launch failure"},
      {FaultSite::Launch, 2, cudaErrorLaunchFailure,
       "write_ordered_prefix_representatives_kernel launch: unspecified launch failure"},
  };
  for (const auto &c : cases) {
    mark_results();
    EXPECT_EQ(failure(c.site, c.k, run, c.status), c.message);  // the fixture checks for leaks
  }

  mark_results();
  run();
  EXPECT_EQ(count_, (std::vector<int>{2}));
  EXPECT_EQ(representatives_, (std::vector<int>{1, 2, -1}));
  EXPECT_EQ(discovery_, (std::vector<int>{3, 4, 0}));
}

TEST_F(ReflectionPrefixCompactErrors, NothingToCompactTouchesNothing) {
  for (FaultSite site : {FaultSite::Fill, FaultSite::Allocation, FaultSite::Launch})
    morvane::host::inject_fault(site, 1, cudaErrorLaunchFailure);
  for (const auto &[n, stride, depth] : {std::tuple{0, 2, 2}, std::tuple{3, 0, 2},
                                         std::tuple{3, 2, 0}, std::tuple{-1, -1, -1}}) {
    mark_results();
    EXPECT_NO_THROW(compact(n, stride, depth));
    EXPECT_EQ(count_, (std::vector<int>{9}));
    EXPECT_EQ(representatives_, (std::vector<int>{9, 9, 9}));
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

using ReflectionPrefixFilterErrors = FaultInjectionTest;

TEST_F(ReflectionPrefixFilterErrors, LaunchNamesItself) {
  // One pair seen from (0, 1, 0) across a z edge at the origin, face 0 facing it.
  const std::vector<int> active{1};
  const std::vector<float> zero{0.0f}, one{1.0f};
  std::vector<int> support{9}, power_ok{9};
  auto run = [&](int n) {
    reflection_prefix_filter(active.data(), zero.data(), one.data(), zero.data(), zero.data(),
                             zero.data(), zero.data(), zero.data(), zero.data(), one.data(),
                             zero.data(), one.data(), zero.data(), one.data(), zero.data(),
                             zero.data(), one.data(), one.data(), one.data(), one.data(),
                             one.data(), one.data(), 1.0f, 0.0f, n, support.data(),
                             power_ok.data());
  };
  EXPECT_EQ(failure(FaultSite::Launch, 1, [&] { run(1); }, cudaErrorLaunchFailure),
            "reflection_prefix_filter_kernel launch: unspecified launch failure");
  morvane::host::inject_fault(FaultSite::Launch, 1, cudaErrorLaunchFailure);
  EXPECT_NO_THROW(run(0));  // no pairs, no launch
  EXPECT_EQ(support, (std::vector<int>{9}));
  morvane::host::clear_faults();
  run(1);
  EXPECT_EQ(support, (std::vector<int>{1}));
  EXPECT_EQ(power_ok, (std::vector<int>{1}));
}

}  // namespace
