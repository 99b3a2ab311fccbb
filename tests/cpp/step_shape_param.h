#pragma once
// Both shapes of a step, for tests that must hold for each: the device shape that the GPU runs
// and the host shape that the CPU build runs.

#include <gtest/gtest.h>

#include <string>

#include "core/step_shape.h"

inline const auto kBothStepShapes = ::testing::Values(tarnel::channel::native_ext::StepShape::Device,
                                                      tarnel::channel::native_ext::StepShape::Host);

inline std::string step_shape_name(
    const ::testing::TestParamInfo<tarnel::channel::native_ext::StepShape> &info) {
  return info.param == tarnel::channel::native_ext::StepShape::Host ? "HostShape" : "DeviceShape";
}
