#pragma once
// Launchers of the kernel file packed_state.

namespace tarnel::channel::native_ext {}  // namespace tarnel::channel::native_ext
