#pragma once
// Argument checks of the Python functions: a failed check raises ValueError
// (std::invalid_argument) whose text names the function and the argument. Every function that
// takes arrays with counts checks them here, so one text serves all:
//   "<function>: <argument> must be non-negative, got <n>"
//   "<function>: <argument> holds <k> elements, fewer than the <m> its counts require"
//   "<function>: <argument> must hold <w>-byte elements, got <type>"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <drjit-core/jit.h>

namespace tarnel::channel::native_ext {

inline void require_argument(bool condition, const char *function, const std::string &message) {
  if (!condition) throw std::invalid_argument(std::string(function) + ": " + message);
}

// A count or depth that sizes an output or a launch.
inline void require_non_negative(long long count, const char *function,
                                 const std::string &argument) {
  require_argument(count >= 0, function,
                   argument + " must be non-negative, got " + std::to_string(count));
}

// Elements that `count` items of `per_item` elements each occupy, in 64 bits (0 for a
// non-positive count, so that callers check the sign separately where it sizes an output).
inline uint64_t required_elements(long long count, long long per_item = 1) {
  if (count <= 0 || per_item <= 0) return 0;
  return static_cast<uint64_t>(count) * static_cast<uint64_t>(per_item);
}

// An array the module holds must have at least `needed` elements.
inline void require_length(std::size_t length, uint64_t needed, const char *function,
                           const std::string &argument) {
  require_argument(length >= needed, function,
                   argument + " holds " + std::to_string(length) + " elements, fewer than the " +
                       std::to_string(needed) + " its counts require");
}

// The same for a typed Dr.Jit array (anything with size()).
template <typename Array>
inline void require_array_length(const Array &array, uint64_t needed, const char *function,
                                 const std::string &argument) {
  require_length(array.size(), needed, function, argument);
}

// The element width that a kernel reads from untyped storage.
inline void require_element_width(VarType type, std::size_t bytes, const char *function,
                                  const std::string &argument) {
  require_argument(type != VarType::Void && jit_type_size(type) == bytes, function,
                   argument + " must hold " + std::to_string(bytes) + "-byte elements, got " +
                       (type == VarType::Void ? "no JIT array" : jit_type_name(type)));
}

// An untyped array (a list item, an optional argument) of which a kernel reads `needed`
// elements of `bytes` bytes each: the width, then the length. When nothing is read there is
// nothing to check, so an empty array of no type passes with a count of 0.
inline void require_elements(VarType type, std::size_t length, uint64_t needed, std::size_t bytes,
                             const char *function, const std::string &argument) {
  if (needed == 0) return;
  require_element_width(type, bytes, function, argument);
  require_length(length, needed, function, argument);
}

// How a check names a list item: by its position, "<list> item <position>".
inline std::string list_item(const char *list, std::size_t position) {
  return std::string(list) + " item " + std::to_string(position);
}

}  // namespace tarnel::channel::native_ext
