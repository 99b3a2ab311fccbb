// The packet width that host kernels can take from core/host/vector_level.h is the one of the
// instruction set the build was configured for (MORVANE_CPU_LEVEL): the level's options reach
// every unit that links the kernels.

#include <gtest/gtest.h>

#include <cstring>

#include "core/host/vector_level.h"

namespace {

TEST(VectorLevel, PacketWidthOfTheConfiguredLevel) {
  struct Case {
    const char *level;
    int lanes;
    const char *name;
  };
  const Case cases[] = {{"x86-64", 4, "SSE2"},
                        {"x86-64-v2", 4, "SSE4.2"},
                        {"x86-64-v3", 8, "AVX2+FMA"},
                        {"x86-64-v4", 16, "AVX-512"}};
  for (const Case &c : cases) {
    if (std::strcmp(c.level, MORVANE_TEST_CPU_LEVEL) != 0) continue;
    EXPECT_EQ(morvane::host::kFloatLanes, c.lanes);
    EXPECT_STREQ(morvane::host::kVectorLevel, c.name);
    return;
  }
  GTEST_SKIP() << "level '" << MORVANE_TEST_CPU_LEVEL << "' names no fixed instruction set";
}

}  // namespace
