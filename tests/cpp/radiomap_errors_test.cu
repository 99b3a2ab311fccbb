// The radio-map launchers under injected launch failures: each launch names its kernel, and a
// failure in the shadow-boundary sequence stops the launches after it.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "radiomap/radio_map_accumulate.h"
#include "tests/cpp/fault_fixture.h"

using namespace tarnel::channel::native_ext;
using morvane::host::FaultSite;

namespace {

using RadioMapErrors = FaultInjectionTest;

std::string launch_failure_text(const char *kernel) {
  return std::string(kernel) + " launch: unspecified launch failure";
}

TEST_F(RadioMapErrors, ElementLaunchesNameTheirKernels) {
  std::vector<float> ones(4, 1.0f), out(4 * 17, 0.0f);
  std::vector<int32_t> index{0, 0, 1, 3}, zero(4, 0);
  const float *field[6] = {ones.data(), ones.data(), ones.data(),
                           ones.data(), ones.data(), ones.data()};
  float *outs[17];
  for (int i = 0; i < 17; ++i) outs[i] = out.data() + 4 * i;

  RadioMapPairInputs pairs{index.data(), {}, {}};
  for (int i = 0; i < 6; ++i) pairs.field[i] = ones.data();
  for (int i = 0; i < 3; ++i) pairs.arrival[i] = ones.data();
  RadioMapPairOutputs rows{};
  for (int i = 0; i < 9; ++i) rows.rows[i] = outs[i];
  rows.count = outs[9];
  unsigned int tally = 0;
  rows.tally = &tally;

  IsbCompletionInputs completion{};
  completion.amplitude[0] = completion.amplitude[1] = ones.data();
  for (int i = 0; i < 3; ++i) completion.pol[i] = completion.copol[i] = ones.data();
  completion.go_factor = completion.weight = ones.data();
  completion.suppress = zero.data();
  completion.transition[0] = completion.transition[1] = ones.data();
  for (int i = 0; i < 6; ++i) completion.field[i] = ones.data();
  IsbCompletionDifferentials tangents{};
  for (const float *&t : tangents.values) t = ones.data();
  const float *grads[9];
  for (const float *&g : grads) g = ones.data();

  const struct {
    const char *kernel;
    std::function<void()> launch;
  } cases[] = {
      {"radiomap_accumulate_vector_power_forward_kernel",
       [&] { launch_radiomap_accumulate_vector_power(pairs, rows, 4, 4, 0.0f, 0.0f, 1.0f); }},
      {"radiomap_vector_power_forward_kernel",
       [&] { launch_radiomap_vector_power_forward(field, outs[0], 4); }},
      {"radiomap_vector_power_jvp_kernel",
       [&] { launch_radiomap_vector_power_jvp(field, field, outs[0], 4); }},
      {"radiomap_vector_power_backward_kernel",
       [&] { launch_radiomap_vector_power_backward(field, ones.data(), outs, 4); }},
      {"radiomap_matched_isb_completion_forward_kernel",
       [&] { launch_radiomap_matched_isb_completion_forward(completion, outs, 4); }},
      {"radiomap_matched_isb_completion_jvp_kernel",
       [&] { launch_radiomap_matched_isb_completion_jvp(completion, tangents, outs, 4); }},
      {"radiomap_matched_isb_completion_backward_kernel",
       [&] { launch_radiomap_matched_isb_completion_backward(completion, grads, outs, 4); }},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(failure(FaultSite::Launch, 1, c.launch, cudaErrorLaunchFailure),
              launch_failure_text(c.kernel));
  }
  // The pairs' count is added by a launch of its own.
  EXPECT_EQ(failure(FaultSite::Launch, 2, cases[0].launch, cudaErrorLaunchFailure),
            launch_failure_text("radiomap_accumulate_vector_power_count_kernel"));
  // Nothing to do: no launch, so nothing fails.
  morvane::host::inject_fault(FaultSite::Launch, 1, cudaErrorLaunchFailure);
  EXPECT_NO_THROW(launch_radiomap_vector_power_forward(field, outs[0], 0));
  EXPECT_NO_THROW(launch_radiomap_accumulate_vector_power(pairs, rows, 4, -1, 0.0f, 0.0f, 1.0f));

  morvane::host::clear_faults();
  rows.count[0] = 0.5f;
  tally = 0;
  launch_radiomap_accumulate_vector_power(pairs, rows, 2, 4, 0.0f, 0.0f, 1.0f);
  EXPECT_EQ(tally, 3u);
  EXPECT_EQ(rows.count[0], 3.5f);  // index 3 lies past the two rows; the count adds on
}

// One receiver and one edge: a valid pair of weight close to 1.
class ShadowBoundaryErrors : public FaultInjectionTest {
 protected:
  ShadowBoundaryErrors() {
    scene_.source[0] = &sx_;
    scene_.source[1] = &sy_;
    scene_.source[2] = &sz_;
    scene_.receiver[0] = &rx_;
    scene_.receiver[1] = &ry_;
    scene_.receiver[2] = &rz_;
    for (const float *&p : scene_.edge_origin) p = &zero_;
    scene_.edge_dir[0] = scene_.edge_dir[1] = &zero_;
    scene_.edge_dir[2] = &one_;
    scene_.edge_n0[0] = scene_.edge_n0[2] = &zero_;
    scene_.edge_n0[1] = &one_;
    scene_.edge_n1[0] = &minus_one_;
    scene_.edge_n1[1] = scene_.edge_n1[2] = &zero_;
    scene_.wedge_n = &n_;
    scene_.edge_t0 = &t0_;
    scene_.edge_t1 = &t1_;
    scene_.edge_active = &active_;
    stats_ = {&sum_w_, &max_w_, &sum_re_, &sum_im_, &argmax_, &second_, &count_};
  }
  void run() { launch_radiomap_shadow_boundary_incident_stats_forward(scene_, stats_, 1, 1, 3.0f); }

  float sx_ = 2.1213203f, sy_ = 2.1213203f, sz_ = 1.0f;
  float rx_ = -2.828427f, ry_ = -2.828427f, rz_ = -0.5f;
  float zero_ = 0.0f, one_ = 1.0f, minus_one_ = -1.0f, n_ = 1.5f, t0_ = -20.0f, t1_ = 20.0f;
  int32_t active_ = 1;
  float sum_w_ = 0, max_w_ = 0, sum_re_ = 0, sum_im_ = 0, second_ = 0;
  int32_t argmax_ = 0, count_ = 0;
  ShadowBoundaryScene scene_{};
  ShadowBoundaryStats stats_{};
};

TEST_F(ShadowBoundaryErrors, EachLaunchOfTheSequenceNamesItselfAndStopsTheRest) {
  const char *sequence[] = {"fill_int_kernel",
                            "radiomap_shadow_boundary_incident_stats_forward_kernel",
                            "radiomap_shadow_boundary_incident_stats_argmax_kernel",
                            "radiomap_shadow_boundary_incident_stats_finalize_argmax_kernel",
                            "radiomap_shadow_boundary_incident_stats_second_max_kernel"};
  for (int k = 1; k <= 5; ++k) {
    argmax_ = 7;
    EXPECT_EQ(failure(FaultSite::Launch, k, [&] { run(); }, cudaErrorLaunchFailure),
              launch_failure_text(sequence[k - 1]));
    // A failed fill stops everything; a failed argmax launch leaves the fill's marker.
    if (k == 1) EXPECT_EQ(argmax_, 7);
    if (k == 3) EXPECT_EQ(argmax_, INT_MAX);
  }
  sum_w_ = max_w_ = sum_re_ = sum_im_ = second_ = 0.0f;
  count_ = 0;
  run();
  EXPECT_EQ(argmax_, 0);
  EXPECT_EQ(count_, 1);
  EXPECT_GT(max_w_, 0.99f);
  EXPECT_EQ(second_, 0.0f);
}

TEST_F(ShadowBoundaryErrors, RowsWithoutColumnsStillMarkTheirMaximumColumn) {
  argmax_ = 5;
  launch_radiomap_shadow_boundary_incident_stats_forward(scene_, stats_, 1, 0, 3.0f);
  EXPECT_EQ(argmax_, -1);
  EXPECT_EQ(failure(
                FaultSite::Launch, 2,
                [&] { launch_radiomap_shadow_boundary_incident_stats_forward(scene_, stats_, 1, 0, 3.0f); },
                cudaErrorLaunchFailure),
            launch_failure_text("radiomap_shadow_boundary_incident_stats_finalize_argmax_kernel"));
}

TEST_F(ShadowBoundaryErrors, DerivativeLaunchesNameTheirKernels) {
  const ShadowBoundaryTangents tangents{{&one_, &one_, &one_}, {&one_, &one_, &one_}, {&zero_, &zero_, &zero_}};
  float out[4] = {};
  const ShadowBoundaryStatTangents stat_tangents{out, out + 1, out + 2, out + 3};
  const ShadowBoundaryStatGradients grads{&one_, &one_, &one_, &one_};
  float g[9] = {};
  const ShadowBoundaryGradients grad_in{{g, g + 1, g + 2}, {g + 3, g + 4, g + 5}, {g + 6, g + 7, g + 8}};
  argmax_ = 0;
  EXPECT_EQ(failure(
                FaultSite::Launch, 1,
                [&] {
                  launch_radiomap_shadow_boundary_incident_stats_jvp(scene_, &argmax_, tangents,
                                                                     stat_tangents, 1, 1, 3.0f);
                },
                cudaErrorLaunchFailure),
            launch_failure_text("radiomap_shadow_boundary_incident_stats_jvp_kernel"));
  EXPECT_EQ(failure(
                FaultSite::Launch, 1,
                [&] {
                  launch_radiomap_shadow_boundary_incident_stats_backward(scene_, &argmax_, grads,
                                                                          grad_in, 1, 1, 3.0f);
                },
                cudaErrorLaunchFailure),
            launch_failure_text("radiomap_shadow_boundary_incident_stats_backward_kernel"));
  // No pairs, no launch.
  morvane::host::inject_fault(FaultSite::Launch, 1, cudaErrorLaunchFailure);
  EXPECT_NO_THROW(launch_radiomap_shadow_boundary_incident_stats_jvp(scene_, &argmax_, tangents,
                                                                     stat_tangents, 1, 0, 3.0f));
  EXPECT_NO_THROW(launch_radiomap_shadow_boundary_incident_stats_backward(scene_, &argmax_, grads,
                                                                          grad_in, 0, 1, 3.0f));
}

}  // namespace
