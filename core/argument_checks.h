#pragma once
// Argument checks of the Python functions: a failed check raises ValueError
// (std::invalid_argument) whose text names the function and the argument.

#include <stdexcept>
#include <string>

namespace tarnel::channel::native_ext {

inline void require_argument(bool condition, const char *function, const std::string &message) {
  if (!condition) throw std::invalid_argument(std::string(function) + ": " + message);
}

}  // namespace tarnel::channel::native_ext
