#pragma once
// A test fixture for launchers under injected failures: no fault armed and no error pending at
// the start, and every cudaMalloc'd block freed again by the end.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/host/fault_injection.h"

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morvane::host::clear_faults();
    cudaGetLastError();
    baseline_ = morvane::host::live_allocations();
  }
  void TearDown() override {
    morvane::host::clear_faults();
    EXPECT_EQ(morvane::host::live_allocations(), baseline_) << "scratch memory leaked";
  }

  // Runs `step` with the k-th call at `site` failing with `status` and returns the text of the
  // std::runtime_error it threw ("<no exception>" if none); checks that nothing leaked.
  std::string failure_of(morvane::host::FaultSite site, int k, cudaError_t status,
                         const std::function<void()> &step) {
    morvane::host::clear_faults();
    morvane::host::inject_fault(site, k, status);
    std::string message = "<no exception>";
    try {
      step();
    } catch (const std::runtime_error &e) {
      message = e.what();
    }
    morvane::host::clear_faults();
    cudaGetLastError();
    EXPECT_EQ(morvane::host::live_allocations(), baseline_) << "leaked after: " << message;
    return message;
  }

  long baseline_ = 0;
};
