#pragma once
// Base fixture of the tests that inject failures into the CPU device layer: no fault armed and
// no last error at the start, and no scratch memory left allocated, nor any freed twice, at
// the end.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/host/fault_injection.h"

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morvane::host::clear_faults();
    cudaGetLastError();
    baseline_ = morvane::host::live_allocations();
    rejected_baseline_ = morvane::host::rejected_frees();
  }
  void TearDown() override {
    morvane::host::clear_faults();
    cudaGetLastError();
    EXPECT_EQ(morvane::host::live_allocations(), baseline_) << "scratch memory leaked";
    EXPECT_EQ(morvane::host::rejected_frees(), rejected_baseline_) << "scratch memory freed twice";
  }

  // Runs `launch` with only the k-th call of `site` failing with `status`; returns the error
  // text ("<no exception>" if none) after checking that nothing was left allocated.
  template <typename Launch>
  std::string failure(morvane::host::FaultSite site, int k, Launch launch,
                      cudaError_t status = cudaErrorMemoryAllocation) {
    morvane::host::clear_faults();
    morvane::host::inject_fault(site, k, status);
    std::string text = "<no exception>";
    try {
      launch();
    } catch (const std::runtime_error &e) {
      text = e.what();
    }
    morvane::host::clear_faults();
    cudaGetLastError();
    EXPECT_EQ(morvane::host::live_allocations(), baseline_) << text;
    EXPECT_EQ(morvane::host::rejected_frees(), rejected_baseline_) << text;
    return text;
  }

  long baseline_ = 0;
  long rejected_baseline_ = 0;
};
