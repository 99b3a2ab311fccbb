// Scratch-memory paths of the packed-state launchers under injected failures: every failing
// step names itself, and every table uploaded so far is freed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pathstate/packed_state.h"
#include "tests/cpp/fault_fixture.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

uint64_t address(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

using PackedStateScratch = FaultInjectionTest;

TEST_F(PackedStateScratch, Concatenation) {
  const int stride = 2;
  std::vector<float> a = {1, 2, 3, 4}, b = {5, 6}, out(6, 0.0f);
  const std::vector<uint64_t> sources = {address(a.data()), address(b.data())};
  const std::vector<int32_t> sizes = {2, 1};
  auto launch = [&] { launch_concat_packed_states(sources, sizes, out.data(), stride); };

  EXPECT_EQ(failure(FaultSite::Allocation, 1, launch), "malloc concat offsets: out of memory");
  EXPECT_EQ(failure(FaultSite::Copy, 1, launch), "memcpy concat offsets: out of memory");
  EXPECT_EQ(failure(FaultSite::Allocation, 2, launch), "malloc concat srcs: out of memory");
  EXPECT_EQ(failure(FaultSite::Copy, 2, launch), "memcpy concat srcs: out of memory");
  EXPECT_EQ(failure(FaultSite::Launch, 1, launch), "concat_packed_states_kernel launch: out of memory");

  morvane::host::clear_faults();
  launch();
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PackedStateScratch, ConcatenationWithoutRowsAllocatesNothing) {
  morvane::host::inject_fault(FaultSite::Allocation, 1, cudaErrorMemoryAllocation);
  std::vector<float> out;
  EXPECT_NO_THROW(launch_concat_packed_states({0, 0}, {0, 0}, out.data(), 80));
  EXPECT_NO_THROW(launch_concat_packed_states({}, {}, out.data(), 80));
}

TEST_F(PackedStateScratch, PathSlotTables) {
  const int n = 3, max_depth = 4;
  std::vector<int32_t> prefix = {1, 0, 2}, order = {2, 1, 1}, edge0 = {0, 1, -1}, edge1 = {1, 0, 0},
                       inserted0 = {1, 0, 0};
  std::vector<std::vector<int32_t>> types(max_depth, std::vector<int32_t>(n, 9)),
      objects(max_depth, std::vector<int32_t>(n, 9));
  std::vector<std::vector<float>> geometry(6 * max_depth, std::vector<float>(n, 9.0f));

  DiffractionPathSlotTables tables;
  tables.prefix_depth = prefix.data();
  tables.order = order.data();
  tables.path_edge_slots[0] = address(edge0.data());
  tables.path_edge_slots[1] = address(edge1.data());
  tables.inserted_depth_slots[0] = address(inserted0.data());
  tables.history_size = 2;
  for (int d = 0; d < max_depth; ++d) {
    tables.type_slots[d] = address(types[d].data());
    for (int g = 0; g < 6; ++g) tables.geometry_slots[g][d] = address(geometry[g * max_depth + d].data());
    tables.geometry_slots[6][d] = address(objects[d].data());
  }
  auto launch = [&] { launch_build_diffraction_path_slots(tables, n, max_depth, true, 1, 2); };

  const char *const tables_in_order[] = {"path_edge_slots", "inserted_depth_slots", "type_slots",
                                         "vertex_x_slots", "vertex_y_slots", "vertex_z_slots",
                                         "normal_x_slots", "normal_y_slots", "normal_z_slots",
                                         "object_slots"};
  for (int k = 1; k <= 10; ++k) {
    const std::string table = tables_in_order[k - 1];
    EXPECT_EQ(failure(FaultSite::Allocation, k, launch), "malloc " + table + ": out of memory");
    EXPECT_EQ(failure(FaultSite::Copy, k, launch), "memcpy " + table + ": out of memory");
  }
  EXPECT_EQ(failure(FaultSite::Launch, 1, launch),
            "build_diffraction_path_slots_kernel launch: out of memory");

  morvane::host::clear_faults();
  launch();
  EXPECT_EQ(types[0], (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(types[1], (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(types[2], (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(types[3], (std::vector<int32_t>{2, 0, 0}));
  EXPECT_EQ(objects[0], (std::vector<int32_t>{-1, -1, -1}));  // geometry cleared, no edge arrays
}

TEST_F(PackedStateScratch, PathSlotsWithoutHistoryOrGeometryUploadOnlyTheTypeTable) {
  std::vector<int32_t> prefix = {1}, types(2, 9);
  DiffractionPathSlotTables tables;
  tables.prefix_depth = prefix.data();
  tables.type_slots[0] = address(types.data());
  tables.type_slots[1] = address(types.data() + 1);  // one state: each depth slot is one element
  morvane::host::inject_fault(FaultSite::Allocation, 2, cudaErrorMemoryAllocation);
  EXPECT_NO_THROW(launch_build_diffraction_path_slots(tables, 1, 2, false, 1, 2));
  EXPECT_EQ(types, (std::vector<int32_t>{1, 0}));
}

}  // namespace
