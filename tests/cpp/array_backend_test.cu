// The backend rule of untyped arguments: which backends pass, the message that names the
// argument and both backends, and the backend of a live variable.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/array_backend.h"

using namespace tarnel::channel::native_ext;

namespace {

std::string message_of(JitBackend found, const ArgumentName *who) {
  try {
    require_build_backend(found, who);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

TEST(ArrayBackend, OnlyTheBuildsBackendPasses) {
  const ArgumentName who{"pack_state_arrays_raw", "core_arrays", 5};
  EXPECT_EQ(message_of(JitBackend::LLVM, &who), "");  // the CPU build's backend
  EXPECT_EQ(message_of(JitBackend::CUDA, &who),
            "pack_state_arrays_raw: core_arrays item 5 is a drjit.cuda array; this build of "
            "_morvane_ext takes drjit.llvm arrays");
  EXPECT_EQ(message_of(JitBackend::None, &who),
            "pack_state_arrays_raw: core_arrays item 5 is a host-only Dr.Jit array; this build "
            "of _morvane_ext takes drjit.llvm arrays");
}

TEST(ArrayBackend, WithoutANameTheReasonAlone) {
  const ArgumentName who{"build_diffraction_path_slots_raw", "edge_pos_x"};
  EXPECT_EQ(argument_text(who), "build_diffraction_path_slots_raw: edge_pos_x");
  EXPECT_EQ(message_of(JitBackend::CUDA, nullptr),
            "a drjit.cuda array; this build of _morvane_ext takes drjit.llvm arrays");
}

TEST(ArrayBackend, BackendOfALiveVariable) {
  jit_init(1u << static_cast<uint32_t>(JitBackend::LLVM));
  if (!jit_has_backend(JitBackend::LLVM)) GTEST_SKIP() << "Dr.Jit's CPU backend is unavailable";
  const float one = 1.0f;
  const uint32_t index = jit_var_literal(JitBackend::LLVM, VarType::Float32, &one, 4, /*eval=*/1);
  EXPECT_EQ(variable_backend(index), JitBackend::LLVM);
  EXPECT_EQ(message_of(variable_backend(index), nullptr), "");
  jit_var_dec_ref(index);
}

}  // namespace
