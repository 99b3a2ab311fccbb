// The reflection launchers (primal, tangent and reverse) under an injected launch failure:
// each names its kernel; without pairs nothing is launched and the depth is not checked;
// deeper chains than the limit are refused before the launch.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "reflection/reflection_accumulate.h"
#include "reflection/reflection_jvp.h"
#include "tests/cpp/fault_fixture.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

// Host storage that every array member of a record points at: zeros, so that `valid` skips
// every pair and nothing is read past the first elements.
struct ZeroStorage {
  std::vector<int32_t> ints = std::vector<int32_t>(64, 0);
  std::vector<float> floats = std::vector<float>(64, 0.0f);

  template <typename Record> Record record() {
    Record r{};
    for_each_member(
        [&](auto &member) {
          using T = std::decay_t<decltype(member)>;
          if constexpr (std::is_pointer_v<T>) {
            if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, int32_t>)
              member = ints.data();
            else
              member = floats.data();
          }
        },
        r);
    return r;
  }
  ChainIndexBounds bounds() const { return {64, 64, 64}; }
};

class ReflectionLaunchers : public FaultInjectionTest {
 protected:
  // Runs each launcher with n pairs of the given depth.
  std::vector<std::pair<const char *, std::function<void()>>> launchers(int n, int depth) {
    return {
        {"reflection_accumulate_forward_kernel",
         [=] {
           launch_reflection_accumulate_forward(in<ReflectionKernelInput>(n, depth), out(),
                                                storage_.bounds());
         }},
        {"reflection_jvp_kernel",
         [=] {
           launch_reflection_jvp(in<ReflectionKernelInput>(n, depth),
                                 in<ReflectionKernelInput>(n, depth), out(), storage_.bounds());
         }},
        {"reflection_accumulate_f_weight_forward_kernel",
         [=] {
           launch_reflection_accumulate_f_weight_forward(in<FWeightKernelInput>(n, depth), out(),
                                                         storage_.bounds());
         }},
        {"reflection_f_weight_jvp_kernel",
         [=] {
           launch_reflection_f_weight_jvp(in<FWeightKernelInput>(n, depth),
                                          in<FWeightKernelInput>(n, depth), out(),
                                          storage_.bounds());
         }},
        {"reflection_vjp_kernel",
         [=] {
           launch_reflection_vjp(in<ReflectionKernelInput>(n, depth),
                                 storage_.record<ReflectionOutputGradients>(),
                                 all_buffers<kReflectionInputCount>(), every_input<kReflectionInputCount>(),
                                 storage_.bounds());
         }},
        {"reflection_f_weight_vjp_kernel",
         [=] {
           launch_reflection_f_weight_vjp(in<FWeightKernelInput>(n, depth),
                                          storage_.record<ReflectionOutputGradients>(),
                                          all_buffers<kFWeightInputCount>(),
                                          every_input<kFWeightInputCount>(), storage_.bounds());
         }},
        {"reflection_epc_targets_forward_kernel",
         [=] {
           launch_reflection_epc_targets_forward(
               in<EpcTargetsInput<ReadAddresses>>(n, depth),
               written_.record<EpcTargetsOutput<WriteAddresses>>(), storage_.bounds());
         }},
    };
  }

  template <typename Record> Record in(int n, int depth) {
    Record r = storage_.record<Record>();
    r.n_pairs = n;
    r.chain_depth = depth;
    return r;
  }
  ReflectionKernelOutput out() { return written_.record<ReflectionKernelOutput>(); }
  // The reverse launchers with a buffer for every input.
  template <int Count> GradientAddresses<Count> all_buffers() {
    GradientAddresses<Count> g;
    for (float *&b : g.buffer) b = written_.floats.data();
    return g;
  }
  template <int Count> static NeededInputs<Count> every_input() {
    NeededInputs<Count> needed;
    for (int input = 0; input < Count; ++input) needed.insert(input);
    return needed;
  }

  ZeroStorage storage_, written_;
};

TEST_F(ReflectionLaunchers, LaunchFailureNamesTheKernel) {
  for (auto &[kernel, launch] : launchers(4, 2))
    EXPECT_EQ(failure(FaultSite::Launch, 1, launch, cudaErrorLaunchOutOfResources),
              std::string(kernel) + " launch: too many resources requested for launch");
}

TEST_F(ReflectionLaunchers, WithoutPairsNothingLaunchesAndTheDepthIsNotChecked) {
  for (int n : {0, -1})
    for (auto &[kernel, launch] : launchers(n, 17))
      EXPECT_EQ(failure(FaultSite::Launch, 1, launch), "<no exception>") << kernel;
}

TEST_F(ReflectionLaunchers, DepthLimit) {
  for (auto &[kernel, launch] : launchers(3, 17))
    EXPECT_EQ(failure(FaultSite::Launch, 1, launch), "chain_depth exceeds REFL_MAX_CHAIN_DEPTH")
        << kernel;
  for (auto &[kernel, launch] : launchers(3, 16)) EXPECT_NO_THROW(launch()) << kernel;
}

}  // namespace
