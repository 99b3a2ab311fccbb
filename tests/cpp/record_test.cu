// Records and their one member list: visit order through nested groups, names, parallel walks
// over two storage kinds, and filling a record from a tuple of its members.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/record.h"

using namespace tarnel::channel::native_ext;

namespace {

// A storage kind of plain values, to stand in for arrays.
struct Values {
  using Index = int;
  using Plain = float;
  using Tracked = double;
};

template <typename S> struct Point {
  typename S::Tracked x, y;
  MORVANE_RECORD_MEMBERS(Point, x, y)
};

template <typename S> struct Sample {
  typename S::Index id;
  Point<S> at;
  typename S::Plain weight;
  int count = 0;
  MORVANE_RECORD_MEMBERS(Sample, id, at, weight, count)
};

TEST(Records, LeavesInMemberOrderThroughNestedGroups) {
  Sample<Values> s{3, {1.5, 2.5}, 0.25f, 7};
  std::vector<std::string> names;
  std::vector<double> values;
  for_each_named_member(
      [&](const char *name, const auto &member) {
        names.push_back(name);
        values.push_back(static_cast<double>(member));
      },
      s);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "x", "y", "weight", "count"}));
  EXPECT_EQ(values, (std::vector<double>{3, 1.5, 2.5, 0.25, 7}));
  EXPECT_EQ(Sample<Values>::member_names().size(), 4u);
}

TEST(Records, ParallelWalkOverTwoStorageKinds) {
  const Sample<Values> s{3, {1.5, 2.5}, 0.25f, 7};
  Sample<ReadAddresses> addresses{};
  int leaves = 0;
  for_each_member(
      [&](auto &dst, const auto &src) {
        ++leaves;
        if constexpr (std::is_pointer_v<std::decay_t<decltype(dst)>>)
          dst = reinterpret_cast<std::decay_t<decltype(dst)>>(&src);
        else
          dst = src;
      },
      addresses, s);
  EXPECT_EQ(leaves, 5);
  EXPECT_EQ(addresses.id, &s.id);
  EXPECT_EQ(addresses.at.y, reinterpret_cast<const float *>(&s.at.y));
  EXPECT_EQ(addresses.count, 7);
}

TEST(Records, FilledFromATupleOfItsLeaves) {
  Sample<Values> s{};
  member_references(s) = std::make_tuple(4, 0.5, -1.0, 2.0f, 9);
  EXPECT_EQ(s.id, 4);
  EXPECT_EQ(s.at.x, 0.5);
  EXPECT_EQ(s.at.y, -1.0);
  EXPECT_EQ(s.weight, 2.0f);
  EXPECT_EQ(s.count, 9);
  static_assert(std::is_same_v<member_types_t<Sample<Values>>,
                               std::tuple<int, double, double, float, int>>);
}

}  // namespace
