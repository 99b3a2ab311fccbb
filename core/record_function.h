#pragma once
// Python functions whose positional arguments are the leaf members of a record, in member
// order, and results built from a record's members: the record's one member list is the
// argument list and the result order.

#include <tuple>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "core/backend.h"
#include "core/record.h"

namespace tarnel::channel::native_ext {
namespace detail {

template <typename T>
using argument_t = std::conditional_t<std::is_arithmetic_v<T>, T, const T &>;

template <typename Record, typename Body, typename... Members>
auto record_function_of(Body body, std::tuple<Members...> *) {
  return [body](argument_t<Members>... members) {
    Record record{};
    member_references(record) = std::forward_as_tuple(members...);
    return body(static_cast<const Record &>(record));
  };
}

// Integer arrays leave as their derivative-capable type, like every array a function returns.
inline nanobind::object result_object(const Int32 &array) { return nanobind::cast(Int32AD(array)); }
template <typename T> nanobind::object result_object(const T &member) {
  return nanobind::cast(member);
}

}  // namespace detail

// A callable for nanobind's def: takes the record's leaf members as positional arguments
// (arrays by const reference, numbers by value), fills a record and returns body(record).
template <typename Record, typename Body> auto record_function(Body body) {
  return detail::record_function_of<Record>(body, static_cast<member_types_t<Record> *>(nullptr));
}

// The record's leaf members as a Python tuple, in member order.
template <typename Record> nanobind::tuple record_tuple(const Record &record) {
  Record &members = const_cast<Record &>(record);  // read only
  return std::apply(
      [](const auto &...member) { return nanobind::make_tuple(detail::result_object(member)...); },
      member_references(members));
}

}  // namespace tarnel::channel::native_ext
