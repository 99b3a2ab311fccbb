#pragma once
// The backend rule at the module's boundary: a kernel of this build reads and writes storage of
// the build's own Dr.Jit backend only (device memory on the CUDA build, Dr.Jit's CPU memory on
// the CPU build). Typed arguments keep it by their types; untyped objects, list items and
// variable indices are held to it here, before anything is evaluated or launched. Host-only
// arrays (Dr.Jit's scalar arrays, backend None) are refused on both builds, so that a call
// that runs on one build runs on the other.

#include <stdexcept>
#include <string>

#include "core/backend.h"

namespace tarnel::channel::native_ext {

// Names the argument that passed an array: "<function>: <argument>" or
// "<function>: <argument> item <item>".
struct ArgumentName {
  const char *function;
  const char *argument;
  long long item = -1;
};

inline std::string argument_text(const ArgumentName &name) {
  std::string text = std::string(name.function) + ": " + name.argument;
  if (name.item >= 0) text += " item " + std::to_string(name.item);
  return text;
}

inline const char *array_family_text(JitBackend backend) {
  switch (backend) {
    case JitBackend::CUDA: return "a drjit.cuda array";
    case JitBackend::LLVM: return "a drjit.llvm array";
    default: return "a host-only Dr.Jit array";
  }
}

// "<subject> is a drjit.llvm array; this build of _morvane_ext takes drjit.cuda arrays", or,
// without a subject (a list collection frames the item itself), the reason alone.
inline std::string wrong_backend_message(JitBackend found, const std::string &subject) {
  std::string reason = std::string(array_family_text(found)) + "; this build of _morvane_ext takes " +
                       kArrayModule + " arrays";
  return subject.empty() ? reason : subject + " is " + reason;
}

// Throws std::runtime_error with that message unless `found` is the build's backend; `who`
// names the argument (null: the reason alone).
inline void require_build_backend(JitBackend found, const ArgumentName *who) {
  if (found != kJitBackend)
    throw std::runtime_error(wrong_backend_message(found, who ? argument_text(*who) : ""));
}

// The backend of a live Dr.Jit variable.
inline JitBackend variable_backend(uint32_t index) { return jit_var_info(index).backend; }

}  // namespace tarnel::channel::native_ext
