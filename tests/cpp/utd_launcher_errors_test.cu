// The edge-diffraction launchers under injected failures: each table upload, launch and
// synchronisation names itself, every uploaded table is freed on every path, empty counts and
// reverse launches that need no gradient touch no device, and the reverse kernels add nothing
// where no output gradient arrives.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "diffraction/utd_accumulate.h"
#include "tests/cpp/fault_fixture.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

// Two states, two receivers, one tile of 2 x 2 cells and two pairs; every slot array, tangent,
// gradient buffer and output is host memory of its own.
class UTDLauncherErrors : public FaultInjectionTest {
 protected:
  UTDLauncherErrors() {
    for (int j = 0; j < kUtdStateSlotCount; ++j) {
      states_.table.slots[j] = slot_values_[j].data();
      tangent_slots_.slots[j] = slot_tangents_[j].data();
      grad_slots_.slots[j] = slot_gradients_[j].data();
      if (utd_input_is_stepped(j)) needed_.insert(j);
    }
    for (int c = 0; c < 3; ++c) needed_.insert(kUtdReceiverInput + c);
    states_.count = 2;
    receivers_.points = {coordinates_[0].data(), coordinates_[1].data(), coordinates_[2].data()};
    receivers_.count = 2;
    receiver_tangents_ = {coordinates_[3].data(), coordinates_[4].data(), coordinates_[5].data()};
    receiver_gradients_ = {coordinates_[3].data(), coordinates_[4].data(), coordinates_[5].data()};
    cells_ = {indices_.data(), indices_.data(), nullptr, kinds_.data(), 2, 2};
    pairs_ = {indices_.data(), indices_.data(), kinds_.data(), 2};
    for (int o = 0; o < kUTDPairOutputs; ++o) pair_out_.values[o] = outputs_[o].data();
    for (int o = 0; o < kUTDVectorOutputs; ++o) vector_out_.values[o] = outputs_[o].data();
  }

  struct Launcher {
    const char *name;
    bool two_tables;
    std::function<void()> run;
  };

  std::vector<Launcher> launchers() {
    const float k = 1.0f;
    const MaterialParams m;
    return {
        {"utd_accumulate_tiled_forward_slots", false,
         [=, this] { utd_accumulate_tiled_forward_slots(cells_, states_, receivers_, vector_out_, k, m); }},
        {"utd_accumulate_tiled_jvp_slots", true,
         [=, this] {
           utd_accumulate_tiled_jvp_slots(cells_, states_, receivers_, tangent_slots_,
                                          receiver_tangents_, vector_out_, k, m);
         }},
        {"utd_accumulate_tiled_vjp_slots", true,
         [=, this] {
           utd_accumulate_tiled_vjp_slots(cells_, states_, receivers_, vector_out_, grad_slots_,
                                          receiver_gradients_, needed_, k, m);
         }},
        {"utd_pair_forward_slots", false,
         [=, this] { utd_pair_forward_slots(pairs_, states_, receivers_, pair_out_, k, m); }},
        {"utd_pair_jvp_slots", true,
         [=, this] {
           utd_pair_jvp_slots(pairs_, states_, receivers_, tangent_slots_, receiver_tangents_,
                              pair_out_, k, m);
         }},
        {"utd_pair_vjp_slots", true,
         [=, this] {
           utd_pair_vjp_slots(pairs_, states_, receivers_, pair_out_, grad_slots_,
                              receiver_gradients_, needed_, k, m);
         }},
    };
  }

  std::vector<std::vector<float>> slot_values_ =
      std::vector<std::vector<float>>(kUtdStateSlotCount, std::vector<float>(2, 0.5f));
  std::vector<std::vector<float>> slot_tangents_ =
      std::vector<std::vector<float>>(kUtdStateSlotCount, std::vector<float>(2, 0.0f));
  std::vector<std::vector<float>> slot_gradients_ =
      std::vector<std::vector<float>>(kUtdStateSlotCount, std::vector<float>(2, 0.0f));
  std::vector<std::vector<float>> coordinates_ =
      std::vector<std::vector<float>>(6, std::vector<float>(2, 1.0f));
  std::vector<std::vector<float>> outputs_ =
      std::vector<std::vector<float>>(kUTDPairOutputs, std::vector<float>(2, 0.0f));
  std::vector<int32_t> indices_{0, 1};
  std::vector<int32_t> kinds_{0, 1};
  UTDStates states_;
  UTDSlotTable tangent_slots_;
  UTDGradientSlotTable grad_slots_;
  UTDReceivers receivers_;
  UTDPoints receiver_tangents_;
  UTDGradientPoints receiver_gradients_;
  UTDNeededInputs needed_;
  UTDTiledCells cells_;
  UTDPairList pairs_;
  UTDPairOutputs pair_out_;
  UTDVectorOutputs vector_out_;
};

TEST_F(UTDLauncherErrors, EveryStepNamesItselfAndFreesTheTables) {
  for (const Launcher &launcher : launchers()) {
    const std::string name = launcher.name;
    const std::string second = name.find("jvp") != std::string::npos ? "(tangent_slots)"
                                                                      : "(grad_state_slots)";
    EXPECT_EQ(failure(FaultSite::Allocation, 1, launcher.run, cudaErrorMemoryAllocation),
              name + "(state_slots): out of memory");
    EXPECT_EQ(failure(FaultSite::Copy, 1, launcher.run, cudaErrorInvalidValue),
              name + "(state_slots): invalid argument");
    if (launcher.two_tables) {
      EXPECT_EQ(failure(FaultSite::Allocation, 2, launcher.run, cudaErrorMemoryAllocation),
                name + second + ": out of memory");
      EXPECT_EQ(failure(FaultSite::Copy, 2, launcher.run, cudaErrorIllegalAddress),
                name + second + ": an illegal memory access was encountered");
    } else {
      EXPECT_EQ(failure(FaultSite::Allocation, 2, launcher.run), "<no exception>") << name;
    }
    EXPECT_EQ(failure(FaultSite::Launch, 1, launcher.run, cudaErrorLaunchFailure),
              name + "_kernel launch: unspecified launch failure");
    EXPECT_EQ(failure(FaultSite::Synchronize, 1, launcher.run, cudaErrorLaunchTimeout),
              name + "_kernel sync: the launch timed out and was terminated");
  }
}

TEST_F(UTDLauncherErrors, EmptyCountsTouchNoDevice) {
  for (const auto &[rows, columns, n_pairs] : {std::tuple{0, 2, 0}, {2, 0, -1}, {-2, -3, -5}}) {
    cells_.n_rows = rows;
    cells_.n_columns = columns;
    pairs_.n_pairs = n_pairs;
    for (const Launcher &launcher : launchers()) {
      for (FaultSite site : {FaultSite::Allocation, FaultSite::Launch, FaultSite::Synchronize})
        EXPECT_EQ(failure(site, 1, launcher.run), "<no exception>") << launcher.name;
    }
  }
  for (const auto &values : outputs_) EXPECT_EQ(values, (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(UTDLauncherErrors, ReverseLaunchesThatNeedNoGradientTouchNoDevice) {
  needed_ = {};
  for (const Launcher &launcher : launchers())
    if (std::string(launcher.name).find("vjp") != std::string::npos)
      for (FaultSite site : {FaultSite::Allocation, FaultSite::Launch, FaultSite::Synchronize})
        EXPECT_EQ(failure(site, 1, launcher.run), "<no exception>") << launcher.name;
}

TEST_F(UTDLauncherErrors, ReverseKernelsAddNothingWhereNoOutputGradientArrives) {
  // Every input needed, every gradient buffer given, but the output gradients are absent
  // (null) or zero: no item adds into a buffer.
  for (auto &values : slot_gradients_) values = {3.0f, -4.0f};
  coordinates_[3] = {5.0f, 6.0f};
  for (bool absent : {true, false}) {
    if (absent) {
      for (auto &gradient : pair_out_.values) gradient = nullptr;
      for (auto &gradient : vector_out_.values) gradient = nullptr;
    } else {
      for (int o = 0; o < kUTDPairOutputs; ++o) pair_out_.values[o] = outputs_[o].data();
      for (int o = 0; o < kUTDVectorOutputs; ++o) vector_out_.values[o] = outputs_[o].data();
    }
    for (const Launcher &launcher : launchers())
      if (std::string(launcher.name).find("vjp") != std::string::npos) launcher.run();
  }
  for (const auto &values : slot_gradients_) EXPECT_EQ(values, (std::vector<float>{3.0f, -4.0f}));
  EXPECT_EQ(coordinates_[3], (std::vector<float>{5.0f, 6.0f}));
}

TEST_F(UTDLauncherErrors, TileBeyondASignedCountIsRefused) {
  cells_.n_rows = 65536;
  cells_.n_columns = 32768;
  EXPECT_THROW(launchers()[0].run(), std::invalid_argument);
}

}  // namespace
