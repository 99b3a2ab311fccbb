#pragma once
// Plain records of many members and their one member list.
//
// A record lists its members once, with MORVANE_RECORD_MEMBERS(Record, a, b, ...), which
// gives it a static `members()` (a tuple of member pointers) and `member_names()`. Everything that treats a record member by member (copies for a custom
// operation, residency, tangents, device addresses for a kernel) walks that list with
// for_each_member, so adding a member is one line. A member that is itself a record (it has
// `members()`) is walked member by member in turn.
//
// Records that cross from host to kernel are templates over a storage kind: the host side
// holds Dr.Jit arrays (core/custom_op.h), the kernel side the device addresses of the same
// arrays (ReadAddresses / WriteAddresses below), with the same member list. Plain values
// (counts, scalars) do not depend on the storage kind and are copied as they are.
//
//   template <typename S> struct Receivers {
//     typename S::Tracked receiver_x, receiver_y, receiver_z;
//     MORVANE_RECORD_MEMBERS(Receivers, receiver_x, receiver_y, receiver_z)
//   };
//
// Leaf member names are the names that messages use (the Python argument names).
//
// This header needs no Dr.Jit: kernel sources include it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/record_macros.h"

#define MORVANE_RECORD_POINTER_(member) &Self_::member
#define MORVANE_RECORD_NAME_(member) #member
// Inside a record: its member list, once.
#define MORVANE_RECORD_MEMBERS(Record, ...)                                               \
  static constexpr auto members() {                                                       \
    using Self_ = Record;                                                                 \
    return std::make_tuple(MORVANE_MAP_LIST(MORVANE_RECORD_POINTER_, __VA_ARGS__));      \
  }                                                                                       \
  static constexpr std::array<const char *, MORVANE_PP_COUNT(__VA_ARGS__)> member_names() { \
    return {MORVANE_MAP_LIST(MORVANE_RECORD_NAME_, __VA_ARGS__)};                         \
  }

namespace tarnel::channel::native_ext {

// Storage kinds of a record's arrays. Index: 32-bit integer arrays (indices, flags); Plain:
// 32-bit float arrays without derivatives; Tracked: float arrays that may track derivatives.
struct ReadAddresses {
  using Index = const int32_t *;
  using Plain = const float *;
  using Tracked = const float *;
};

// Kernel outputs: every array is written.
struct WriteAddresses {
  using Index = int32_t *;
  using Plain = float *;
  using Tracked = float *;
};

template <typename T, typename = void> struct is_record : std::false_type {};
template <typename T>
struct is_record<T, std::void_t<decltype(std::decay_t<T>::members())>> : std::true_type {};
template <typename T> inline constexpr bool is_record_v = is_record<std::decay_t<T>>::value;

namespace detail {

template <std::size_t I, typename Record> decltype(auto) member_at(Record &record) {
  return record.*std::get<I>(std::decay_t<Record>::members());
}

template <typename F, typename... Records>
void visit_member(F &f, Records &...members);

template <std::size_t I, typename F, typename... Records>
void visit_member_at(F &f, Records &...records) {
  visit_member(f, member_at<I>(records)...);
}

template <std::size_t... I, typename F, typename... Records>
void visit_members(std::index_sequence<I...>, F &f, Records &...records) {
  (visit_member_at<I>(f, records...), ...);
}

template <typename F, typename... Records>
void visit_member(F &f, Records &...members) {
  using First = std::decay_t<std::tuple_element_t<0, std::tuple<Records...>>>;
  if constexpr (is_record_v<First>) {
    constexpr std::size_t n = std::tuple_size_v<decltype(First::members())>;
    visit_members(std::make_index_sequence<n>{}, f, members...);
  } else {
    f(members...);
  }
}

}  // namespace detail

// Calls f(a.m, b.m, ...) for every leaf member m of the records, in member order; nested
// records are walked member by member. The records may be different instantiations of one
// record template (a host record and its device addresses): they share the member list.
template <typename F, typename First, typename... Rest>
void for_each_member(F &&f, First &first, Rest &...rest) {
  static_assert(is_record_v<First>, "for_each_member walks records with members()");
  constexpr std::size_t n = std::tuple_size_v<decltype(std::decay_t<First>::members())>;
  detail::visit_members(std::make_index_sequence<n>{}, f, first, rest...);
}

namespace detail {

template <typename F, typename Record> void visit_named(F &f, Record &record);

template <std::size_t I, typename F, typename Record> void visit_named_at(F &f, Record &record) {
  auto &member = member_at<I>(record);
  if constexpr (is_record_v<decltype(member)>)
    visit_named(f, member);
  else
    f(std::decay_t<Record>::member_names()[I], member);
}

template <std::size_t... I, typename F, typename Record>
void visit_named_members(std::index_sequence<I...>, F &f, Record &record) {
  (visit_named_at<I>(f, record), ...);
}

template <typename F, typename Record> void visit_named(F &f, Record &record) {
  constexpr std::size_t n = std::tuple_size_v<decltype(std::decay_t<Record>::members())>;
  visit_named_members(std::make_index_sequence<n>{}, f, record);
}

template <typename T> auto leaf_references(T &member);

template <std::size_t... I, typename Record>
auto references_of(std::index_sequence<I...>, Record &record) {
  return std::tuple_cat(leaf_references(member_at<I>(record))...);
}

}  // namespace detail

// Calls f(name, member) for every leaf member of a record, with the leaf's own name.
template <typename F, typename Record> void for_each_named_member(F &&f, Record &record) {
  detail::visit_named(f, record);
}

// A tuple of references to every leaf member, in member order: assigning a tuple of values to
// it fills the record (the binding of a function whose arguments are a record's members).
template <typename Record> auto member_references(Record &record) {
  constexpr std::size_t n = std::tuple_size_v<decltype(std::decay_t<Record>::members())>;
  return detail::references_of(std::make_index_sequence<n>{}, record);
}

namespace detail {

template <typename T> auto leaf_references(T &member) {
  if constexpr (is_record_v<T>)
    return member_references(member);
  else
    return std::tuple<T &>(member);
}

template <typename Tuple> struct decayed_tuple;
template <typename... T> struct decayed_tuple<std::tuple<T...>> {
  using type = std::tuple<std::decay_t<T>...>;
};

}  // namespace detail

// The types of a record's leaf members, in member order, as std::tuple<...>.
template <typename Record>
using member_types_t = typename detail::decayed_tuple<
    decltype(member_references(std::declval<Record &>()))>::type;

}  // namespace tarnel::channel::native_ext
