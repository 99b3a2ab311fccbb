#pragma once
// Launchers of the kernel file cartesian_filter.

namespace tarnel::channel::native_ext {}  // namespace tarnel::channel::native_ext
