#pragma once
// Frozen functions. While Dr.Jit records a function wrapped in dr.freeze, it keeps the kernels
// and copies that it issues itself and later replays them with new inputs, without running
// the Python code again. The module's kernels, library algorithms and device copies run
// outside Dr.Jit on its memory, so no recording holds them, and a replay would return whatever
// the recorded fills left in the outputs. Every function that runs them (or hands out device
// addresses) therefore marks the recording under way as one that cannot be replayed: Dr.Jit
// keeps none of it and traces the frozen function at every call, which gives the results of a
// plain call.

#include <string>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "core/backend.h"

namespace tarnel::channel::native_ext {

// Marks the recording of the frozen function that is being recorded, if any, as one that
// cannot be replayed; `function` (and the operation's `step`, where given) name the caller in
// the reason given to Dr.Jit. Outside a recording it costs one flag test.
inline void refuse_replay(const char *function, const char *step = nullptr) {
  if (!jit_flag(JitFlag::FreezingScope)) return;
  std::string reason(function);
  if (step) reason.append(" ").append(step);
  reason += ": its kernels run outside Dr.Jit, so a recording of a frozen function cannot "
            "replay them";
  jit_freeze_discard(kJitBackend, reason.c_str());
}

namespace detail {

template <typename Func, typename Return, typename... Args>
auto refusing_replay(const char *name, Func func, Return (*)(Args...)) {
  return [name, func = std::move(func)](Args... args) -> Return {
    refuse_replay(name);
    return func(std::forward<Args>(args)...);
  };
}

}  // namespace detail

// m.def for a function that runs kernels, library algorithms or device copies on Dr.Jit
// memory, or hands out device addresses: the same signature and annotations, with the
// recording of an enclosing frozen function refused before the body runs.
template <typename Func, typename... Extra>
void def_device_function(nanobind::module_ &m, const char *name, Func &&func,
                         const Extra &...extra) {
  using Signature = nanobind::detail::function_signature_t<Func>;
  m.def(name,
        detail::refusing_replay(name, std::decay_t<Func>(std::forward<Func>(func)),
                                static_cast<Signature *>(nullptr)),
        extra...);
}

}  // namespace tarnel::channel::native_ext
