// The suffix tile plan under injected failures: every step reports its own context, the
// offsets buffer is freed exactly once on every path, and the scan's sum cannot wrap. The
// grid launchers name their kernels.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "radiomap/suffix_grid.h"
#include "radiomap/suffix_segment_tiles.h"
#include "tests/cpp/fault_fixture.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

// 4 x 4 cells of 1 x 1 in tiles of 2 x 2; segment 0 crosses from tile 0 into tile 1, segment 1
// stays in tile 2, segment 2 is invalid.
struct PlanFixture {
  std::vector<float> start_u{1.5f, 0.5f, 0.5f}, start_v{0.5f, 2.5f, 0.5f};
  std::vector<float> dir_u{1.0f, 1.0f, 1.0f}, dir_v{0.0f, 0.0f, 0.0f}, t_max{1.2f, 0.4f, 1.0f};
  std::vector<int32_t> valid{1, 1, 0};
  std::vector<uint32_t> counts = std::vector<uint32_t>(3, 99);
  std::vector<uint32_t> segment, tile;
  std::vector<float> u, v, t, t_next_u, t_next_v;
  int plans_made = 0;

  SuffixTileGrid grid() const { return {{0.0f, 4.0f, 0.0f, 4.0f, 1.0f, 1.0f, 4, 4}, 2, 2, 16}; }
  SuffixTileSegments segments() const {
    return {start_u.data(), start_v.data(), dir_u.data(), dir_v.data(), t_max.data(),
            valid.data(), 3};
  }
  void build() {
    build_suffix_segment_tile_plan(grid(), segments(), counts.data(), [&](uint64_t total) {
      ++plans_made;
      for (auto *a : {&segment, &tile}) a->assign(total, 0u);
      for (auto *a : {&u, &v, &t, &t_next_u, &t_next_v}) a->assign(total, 0.0f);
      return SuffixTilePlanArrays{segment.data(), tile.data(), u.data(),       v.data(),
                                  t.data(),       t_next_u.data(), t_next_v.data()};
    });
  }
};

using SuffixTilePlanErrors = FaultInjectionTest;

struct StepFault {
  FaultSite site;
  int k;
  cudaError_t status;
  const char *text;
};

// In the order of the steps. A failing free is reported once: the guard does not free the
// buffer again (the fixture counts frees of pointers that are no longer live).
const StepFault kStepFaults[] = {
    {FaultSite::Launch, 1, cudaErrorLaunchFailure,
     "suffix_segment_tile_plan_count kernel launch: unspecified launch failure"},
    {FaultSite::Allocation, 1, cudaErrorMemoryAllocation,
     "build_suffix_segment_tile_plan_raw cudaMalloc(segment_offsets): out of memory"},
    {FaultSite::Algorithm, 1, cudaErrorLaunchFailure,
     "suffix_segment_tile_plan_scan thrust::exclusive_scan: unspecified launch failure"},
    {FaultSite::Copy, 1, cudaErrorIllegalAddress,
     "suffix_segment_tile_plan_scan copy last_count: an illegal memory access was encountered"},
    {FaultSite::Copy, 2, cudaErrorIllegalAddress,
     "suffix_segment_tile_plan_scan copy last_offset: an illegal memory access was encountered"},
    {FaultSite::Launch, 2, cudaErrorLaunchFailure,
     "suffix_segment_tile_plan_write kernel launch: unspecified launch failure"},
    {FaultSite::Free, 1, cudaErrorLaunchFailure,
     "build_suffix_segment_tile_plan_raw cudaFree(segment_offsets): unspecified launch failure"},
};

TEST_F(SuffixTilePlanErrors, EveryStepNamesItselfAndTheOffsetsAreFreedOnce) {
  PlanFixture plan;
  for (const StepFault &fault : kStepFaults)
    EXPECT_EQ(failure(fault.site, fault.k, [&] { plan.build(); }, fault.status), fault.text);
  EXPECT_EQ(plan.plans_made, 2);  // outputs are created only after a complete scan
}

TEST_F(SuffixTilePlanErrors, AFailedOutputCreationReleasesTheOffsets) {
  PlanFixture plan;
  auto build = [&] {
    build_suffix_segment_tile_plan(plan.grid(), plan.segments(), plan.counts.data(),
                                   [](uint64_t) -> SuffixTilePlanArrays {
                                     throw std::runtime_error("no outputs");
                                   });
  };
  EXPECT_EQ(failure(FaultSite::Allocation, 0, build), "no outputs");
}

TEST_F(SuffixTilePlanErrors, PlanOfTheFixture) {
  PlanFixture plan;
  plan.build();
  EXPECT_EQ(plan.counts, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(plan.segment, (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(plan.tile, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(plan.u, (std::vector<float>{1.5f, 2.5f, 0.5f}));
  EXPECT_EQ(plan.t, (std::vector<float>{0.0f, 0.5f, 0.0f}));
  EXPECT_EQ(plan.t_next_u, (std::vector<float>{0.5f, 1.5f, 0.5f}));
}

TEST_F(SuffixTilePlanErrors, AnEmptyPlanLaunchesNoWritePass) {
  PlanFixture plan;
  plan.valid = {0, 0, 0};
  morvane::host::inject_fault(FaultSite::Launch, 2, cudaErrorLaunchFailure);
  EXPECT_NO_THROW(plan.build());
  EXPECT_EQ(plan.counts, (std::vector<uint32_t>(3, 0)));
  EXPECT_EQ(plan.plans_made, 1);
  EXPECT_TRUE(plan.segment.empty());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(SuffixTilePlanErrors, TheScanSumsInSixtyFourBits) {
  std::vector<uint32_t> counts{4294967295u, 2u, 7u};
  std::vector<uint64_t> offsets(3);
  EXPECT_EQ(suffix_segment_tile_plan_scan(counts.data(), 3, offsets.data()), 4294967304ull);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 4294967295ull, 4294967297ull}));
  EXPECT_EQ(suffix_segment_tile_plan_scan(nullptr, 0, nullptr), 0u);
}

TEST_F(SuffixTilePlanErrors, GridLaunchersNameTheirKernels) {
  using Launcher = void (*)(SuffixGridForm, const SuffixGridLaunch &);
  const struct {
    Launcher launch;
    const char *name;
  } directions[] = {{launch_suffix_grid_forward, "forward"},
                    {launch_suffix_grid_jvp, "jvp"},
                    {launch_suffix_grid_backward, "backward"}};
  const struct {
    SuffixGridForm form;
    const char *suffix;
  } forms[] = {{SuffixGridForm::Plain, ""},
               {SuffixGridForm::Resume, "_resume"},
               {SuffixGridForm::Batched, "_resume_batched"}};
  SuffixGridLaunch launch{};
  launch.n_items = 1;
  for (const auto &direction : directions)
    for (const auto &form : forms)
      EXPECT_EQ(failure(FaultSite::Launch, 1, [&] { direction.launch(form.form, launch); },
                        cudaErrorLaunchFailure),
                std::string("suffix_grid_") + direction.name + form.suffix +
                    "_kernel launch: unspecified launch failure");
  launch.n_items = 0;  // nothing to launch
  for (const auto &direction : directions)
    EXPECT_EQ(failure(FaultSite::Launch, 1, [&] { direction.launch(SuffixGridForm::Plain, launch); },
                      cudaErrorLaunchFailure),
              "<no exception>");
}

}  // namespace
