// The reflection item routines over packets against their scalar form, item by item: the CPU
// build runs them as packets (the last one masked), the GPU as one float per thread. For item
// counts 1 to 17 and 10^4, random validity flags, indices outside their arrays, chain depths 0
// to the maximum and degenerate planes, every output (forward, tangent and reverse, plain and
// F-weight) agrees within float tolerance.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/math/lanes.h"
#include "reflection/reflection_gradient.h"
#include "reflection/reflection_items.h"
#include "reflection/reflection_tangent.h"

using namespace tarnel::channel::native_ext;

namespace {

using Floats = std::vector<float>;
using Ints = std::vector<int32_t>;

// Every array of the F-weight operation's input (the plain one reads a part of them), with its
// tangents, over `chains` chains of `depth` levels, `receivers` receivers and `n` pairs.
struct Scene {
  int n, depth, chains, receivers, stride;
  Ints chain_index, receiver_index, valid, use_transition, inside_face, has_adjacent;
  std::array<Floats, 3> image, point, normal, receiver, edge_start, edge_end, adjacent_point,
      adjacent_normal;
  std::array<Floats, 4> material, adjacent_material;
  Floats edge_distance;
  // Tangents of the tracked arrays, in the same shapes.
  std::array<Floats, 3> d_image, d_point, d_normal, d_receiver, d_edge_start, d_edge_end,
      d_adjacent_point, d_adjacent_normal;
  Floats d_edge_distance;

  Scene(int n_, int depth_, unsigned seed, bool own_receivers)
      : n(n_), depth(depth_), chains(23), receivers(own_receivers ? n_ : 7), stride(29) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), unit(0.0f, 1.0f);
    const auto fill = [&](std::array<Floats, 3> &v, std::size_t size, float scale, float offset) {
      for (Floats &c : v) {
        c.resize(size);
        for (float &x : c) x = offset + scale * u(rng);
      }
    };
    const int levels = depth > 0 ? depth : 1;
    const std::size_t plane_entries = static_cast<std::size_t>(levels) * stride;
    const std::size_t level_pairs = static_cast<std::size_t>(levels) * n;
    fill(image, chains, 20.0f, 0.0f);
    fill(point, plane_entries, 6.0f, 2.0f);
    fill(normal, plane_entries, 1.0f, 0.0f);
    fill(receiver, receivers, 5.0f, 1.0f);
    fill(edge_start, level_pairs, 5.0f, 0.0f);
    fill(edge_end, level_pairs, 5.0f, 0.0f);
    fill(adjacent_point, level_pairs, 6.0f, 2.0f);
    fill(adjacent_normal, level_pairs, 1.0f, 0.0f);
    fill(d_image, chains, 1.0f, 0.0f);
    fill(d_receiver, receivers, 1.0f, 0.0f);
    for (auto *t : {&d_point, &d_normal}) fill(*t, plane_entries, 1.0f, 0.0f);
    for (auto *t : {&d_edge_start, &d_edge_end, &d_adjacent_point, &d_adjacent_normal})
      fill(*t, level_pairs, 1.0f, 0.0f);
    // Unit normals mostly; some degenerate: zero, tiny, or along an axis (fallback paths).
    for (std::size_t j = 0; j < plane_entries; ++j) {
      float x = normal[0][j], y = normal[1][j], z = normal[2][j];
      const float length = std::sqrt(x * x + y * y + z * z) + 1e-20f;
      const float pick = unit(rng);
      if (pick < 0.05f) x = y = z = 0.0f;
      else if (pick < 0.08f) x = 1e-7f, y = z = 0.0f;
      else if (pick < 0.12f) x = y = 0.0f, z = 1.0f;
      else x /= length, y /= length, z /= length;
      normal[0][j] = x, normal[1][j] = y, normal[2][j] = z;
    }
    for (auto &m : material) m.resize(plane_entries);
    for (auto &m : adjacent_material) m.resize(level_pairs);
    for (std::size_t j = 0; j < plane_entries; ++j) {
      material[0][j] = 1.0f + 6.0f * unit(rng);
      material[1][j] = 1.0f;
      material[2][j] = unit(rng) < 0.1f ? 1e7f : 0.05f * unit(rng);
      material[3][j] = unit(rng) < 0.9f ? 1.0f : 0.5f;
    }
    for (std::size_t q = 0; q < level_pairs; ++q) {
      adjacent_material[0][q] = 2.0f + 3.0f * unit(rng);
      adjacent_material[1][q] = 1.0f;
      adjacent_material[2][q] = 0.01f;
      adjacent_material[3][q] = 1.0f;
    }
    edge_distance.resize(level_pairs);
    d_edge_distance.resize(level_pairs);
    for (std::size_t q = 0; q < level_pairs; ++q) {
      edge_distance[q] = unit(rng) < 0.1f ? 0.0f : 0.3f * unit(rng);
      d_edge_distance[q] = u(rng);
    }
    const auto flags = [&](Ints &f, std::size_t size, float p) {
      f.resize(size);
      for (int32_t &x : f) x = unit(rng) < p ? 1 : 0;
    };
    flags(use_transition, level_pairs, 0.6f);
    flags(inside_face, level_pairs, 0.7f);
    flags(has_adjacent, level_pairs, 0.7f);
    flags(valid, n, 0.8f);
    chain_index.resize(n);
    receiver_index.resize(n);
    for (int i = 0; i < n; ++i) {
      // A few indices outside their arrays: those pairs add nothing.
      const float pick = unit(rng);
      chain_index[i] = pick < 0.03f ? -1 : pick < 0.06f ? chains : static_cast<int32_t>(rng() % chains);
      receiver_index[i] = own_receivers ? i : static_cast<int32_t>(rng() % receivers);
      if (unit(rng) < 0.03f) receiver_index[i] = receivers + 3;
    }
  }

  ChainGeometry<ReadAddresses> geometry(bool tangents) const {
    const auto &i = tangents ? d_image : image;
    const auto &p = tangents ? d_point : point;
    const auto &q = tangents ? d_normal : normal;
    return {i[0].data(), i[1].data(), i[2].data(), p[0].data(), p[1].data(), p[2].data(),
            q[0].data(), q[1].data(), q[2].data()};
  }
  PlaneMaterial<ReadAddresses> plane_material() const {
    return {material[0].data(), material[1].data(), material[2].data(), material[3].data()};
  }
  ReceiverPoints<ReadAddresses> receiver_points(bool tangents) const {
    const auto &r = tangents ? d_receiver : receiver;
    return {r[0].data(), r[1].data(), r[2].data()};
  }
  ChainIndexBounds bounds() const {
    return {chains, receivers, static_cast<int64_t>(point[0].size())};
  }

  ReflectionOpInput<ReadAddresses> plain(bool tangents) const {
    ReflectionOpInput<ReadAddresses> in{};
    in.chain_index = chain_index.data();
    in.receiver_index = receiver_index.data();
    in.valid = valid.data();
    in.arrays = {geometry(tangents), plane_material(), receiver_points(tangents)};
    in.tx_pol_x = 0.3f, in.tx_pol_y = 0.2f, in.tx_pol_z = 0.9f;
    in.n_pairs = n, in.level_stride = stride, in.chain_depth = depth;
    in.k = 73.3f, in.omega = 2.2e10f;
    return in;
  }

  FWeightReflectionOpInput<ReadAddresses> f_weight(bool tangents) const {
    const auto pick = [&](const std::array<Floats, 3> &a, const std::array<Floats, 3> &d) -> const
        std::array<Floats, 3> & { return tangents ? d : a; };
    const auto &es = pick(edge_start, d_edge_start), &ee = pick(edge_end, d_edge_end);
    const auto &ap = pick(adjacent_point, d_adjacent_point), &an = pick(adjacent_normal, d_adjacent_normal);
    FWeightReflectionOpInput<ReadAddresses> in{};
    in.chain_index = chain_index.data();
    in.receiver_index = receiver_index.data();
    in.valid = valid.data();
    auto &a = in.arrays;
    a.chain = geometry(tangents);
    a.plane = plane_material();
    a.use_transition = use_transition.data();
    a.inside_face = inside_face.data();
    a.edge_distance = (tangents ? d_edge_distance : edge_distance).data();
    a.edge = {es[0].data(), es[1].data(), es[2].data(), ee[0].data(), ee[1].data(), ee[2].data()};
    a.has_adjacent = has_adjacent.data();
    a.adjacent = {ap[0].data(), ap[1].data(), ap[2].data(), an[0].data(), an[1].data(), an[2].data()};
    a.adjacent_material = {adjacent_material[0].data(), adjacent_material[1].data(),
                           adjacent_material[2].data(), adjacent_material[3].data()};
    a.receiver = receiver_points(tangents);
    in.tx_x = 1.0f, in.tx_y = -2.0f, in.tx_z = 3.0f;
    in.tx_pol_x = 0.3f, in.tx_pol_y = 0.2f, in.tx_pol_z = 0.9f;
    in.n_pairs = n, in.level_stride = stride, in.chain_depth = depth;
    in.k = 73.3f, in.omega = 2.2e10f;
    return in;
  }
};

// Six zero-filled outputs of `receivers` floats.
struct Outputs {
  std::array<Floats, 6> field;
  explicit Outputs(int receivers) {
    for (Floats &f : field) f.assign(receivers, 0.0f);
  }
  ReflectionOpOutput<WriteAddresses> record() {
    return {field[0].data(), field[1].data(), field[2].data(),
            field[3].data(), field[4].data(), field[5].data()};
  }
};

// routine(target, items) item by item in float into `scalar`, and as packets over the runs
// [0, split) and [split, n) into `lanes` (so that a packet starts off the alignment of the
// first).
template <typename Target, typename Routine>
void run_both_forms(int n, const Target &scalar, const Target &lanes, const Routine &routine) {
  for (int i = 0; i < n; ++i) routine(scalar, ItemLanes<float>{i, true});
  const int split = n > 3 ? 3 : n;
  run_item_lanes(0, split, [&](const auto &items) { routine(lanes, items); });
  run_item_lanes(split, n, [&](const auto &items) { routine(lanes, items); });
}

float largest_finite(const Floats &f, float largest = 0.0f) {
  for (float x : f)
    if (std::isfinite(x)) largest = std::fmax(largest, std::fabs(x));
  return largest;
}

// Each entry of `lanes` against `scalar`, within float tolerance of the largest: sums of
// several pairs differ in the order of their additions only. Returns how many nonzero entries
// were compared.
int expect_entries_close(const Floats &scalar, const Floats &lanes, float largest,
                         const std::string &what) {
  int compared = 0;
  for (std::size_t e = 0; e < scalar.size(); ++e) {
    const float a = scalar[e], b = lanes[e];
    if (std::isnan(a)) {
      EXPECT_TRUE(std::isnan(b)) << what << " entry " << e;
      continue;
    }
    EXPECT_NEAR(b, a, 2e-6f * largest + 1e-6f * std::fabs(a)) << what << " entry " << e;
    compared += a != 0.0f;
  }
  return compared;
}

// The outputs of `routine(out, items)` in both forms; returns how many nonzero outputs agreed.
template <typename Routine>
int expect_lanes_match_scalar(const Scene &scene, const Routine &routine, const std::string &what) {
  Outputs scalar(scene.receivers), lanes(scene.receivers);
  run_both_forms(scene.n, scalar.record(), lanes.record(), routine);
  float largest = 0.0f;
  for (const Floats &f : scalar.field) largest = largest_finite(f, largest);
  int compared = 0;
  for (int k = 0; k < 6; ++k)
    compared += expect_entries_close(scalar.field[k], lanes.field[k], largest,
                                     what + " output " + std::to_string(k));
  return compared;
}

// Every input's gradient buffer, zero-filled, for the reverse routines.
template <int Count> struct Gradients {
  std::array<Floats, Count> buffer;
  GradientAddresses<Count> addresses() {
    GradientAddresses<Count> g;
    for (int k = 0; k < Count; ++k) g.buffer[k] = buffer[k].data();
    return g;
  }
};

// The lengths of the inputs' arrays, by input ordinal.
template <int Count>
Gradients<Count> zero_gradients(const Scene &scene, const TangentOrdinals &o) {
  Gradients<Count> g;
  const std::size_t levels = static_cast<std::size_t>(scene.depth > 0 ? scene.depth : 1);
  for (int input = 0; input < Count; ++input) {
    std::size_t length = scene.receivers;
    if (input < o.plane_point) length = scene.chains;
    else if (input < o.plane_normal + 3) length = scene.point[0].size();
    else if (input < o.receiver) length = levels * scene.n;
    g.buffer[input].assign(length, 0.0f);
  }
  return g;
}

// Random output gradients at the receivers, zero at every third one (no gradient there).
struct OutputGradients {
  std::array<Floats, 6> field;
  OutputGradients(int receivers, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (Floats &f : field) {
      f.resize(receivers);
      for (int r = 0; r < receivers; ++r) f[r] = r % 3 == 2 ? 0.0f : u(rng);
    }
  }
  ReflectionOutputGradients record() const {
    return {field[0].data(), field[1].data(), field[2].data(),
            field[3].data(), field[4].data(), field[5].data()};
  }
};

// The gradients of `routine(buffers, needed, items)`, every input needed, in both forms;
// returns how many nonzero ones agreed.
template <int Count, typename Routine>
int expect_gradients_match_scalar(const Scene &scene, const TangentOrdinals &o,
                                  const Routine &routine, const std::string &what) {
  Gradients<Count> scalar = zero_gradients<Count>(scene, o), lanes = zero_gradients<Count>(scene, o);
  NeededInputs<Count> needed;
  for (int input = 0; input < Count; ++input) needed.insert(input);
  run_both_forms(scene.n, scalar.addresses(), lanes.addresses(),
                 [&](const auto &buffers, const auto &items) { routine(buffers, needed, items); });
  int compared = 0;
  for (int input = 0; input < Count; ++input)
    compared += expect_entries_close(scalar.buffer[input], lanes.buffer[input],
                                     largest_finite(scalar.buffer[input]),
                                     what + " input " + std::to_string(input));
  return compared;
}

struct Case {
  int n, depth;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (int n = 1; n <= 17; ++n) all.push_back({n, 1 + n % 3});
  for (int depth : {0, 5, REFL_MAX_CHAIN_DEPTH}) all.push_back({17, depth});
  for (int depth : {0, 1, 2, 3, 5, REFL_MAX_CHAIN_DEPTH}) all.push_back({10000, depth});
  return all;
}

class ReflectionLanes : public testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(ReflectionLanes, PacketsGiveTheScalarFormsOutputs) {
  const auto [c, own_receivers] = GetParam();
  const Scene scene(c.n, c.depth, 1000u * c.n + 7u * c.depth + own_receivers, own_receivers);
  const ChainIndexBounds bounds = scene.bounds();
  const auto plain = scene.plain(false), plain_tangents = scene.plain(true);
  const auto fw = scene.f_weight(false), fw_tangents = scene.f_weight(true);
  const std::string at = " (n " + std::to_string(c.n) + ", depth " + std::to_string(c.depth) + ")";
  const int forward = expect_lanes_match_scalar(scene, [&](const auto &out, const auto &items) {
    reflection_forward_items(plain, out, bounds, items);
  }, "forward" + at);
  const int tangent = expect_lanes_match_scalar(scene, [&](const auto &out, const auto &items) {
    reflection_tangent_items(plain, plain_tangents, out, bounds, items);
  }, "tangent" + at);
  const int f_forward = expect_lanes_match_scalar(scene, [&](const auto &out, const auto &items) {
    f_weight_forward_items(fw, out, bounds, items);
  }, "f-weight forward" + at);
  const int f_tangent = expect_lanes_match_scalar(scene, [&](const auto &out, const auto &items) {
    f_weight_tangent_items(fw, fw_tangents, out, bounds, items);
  }, "f-weight tangent" + at);
  // Reverse mode runs a tangent pass per input component and level: the large scenes only
  // where that stays quick.
  if (c.n <= 17 || c.depth <= 2) {
    const OutputGradients output_gradients(scene.receivers, 5u + c.n);
    const ReflectionOutputGradients g = output_gradients.record();
    const int plain_gradients = expect_gradients_match_scalar<kReflectionInputCount>(
        scene, reflection_ordinals(), [&](const auto &buffers, const auto &needed, const auto &items) {
          reflection_gradient_items(plain, g, buffers, needed, bounds, items);
        }, "reverse" + at);
    const int f_gradients = expect_gradients_match_scalar<kFWeightInputCount>(
        scene, f_weight_ordinals(), [&](const auto &buffers, const auto &needed, const auto &items) {
          f_weight_gradient_items(fw, g, buffers, needed, bounds, items);
        }, "f-weight reverse" + at);
    if (c.n >= 100 && c.depth >= 1) {
      EXPECT_GT(plain_gradients, 0) << at;
      EXPECT_GT(f_gradients, 0) << at;
    }
  }
  // The large scenes must add something where their chains can: a chain without levels adds
  // zero, and random planes leave no exact path of many levels.
  if (c.n >= 100 && c.depth >= 1) {
    EXPECT_GT(forward, 0) << at;
    EXPECT_GT(tangent, 0) << at;
    if (c.depth <= 3) {
      EXPECT_GT(f_forward, 0) << at;
      EXPECT_GT(f_tangent, 0) << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ItemCountsAndDepths, ReflectionLanes,
                         testing::Combine(testing::ValuesIn(cases()), testing::Bool()));

}  // namespace
