#pragma once
// Launchers of the kernel file pruning_sort.

namespace tarnel::channel::native_ext {}  // namespace tarnel::channel::native_ext
