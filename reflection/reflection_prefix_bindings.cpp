// Reflection-prefix candidates: the support and power filter and the compaction to
// representatives.

#include "reflection/reflection_prefix_bindings.h"

namespace tarnel::channel::native_ext {

void register_reflection_prefix_functions(nanobind::module_ &) {}

}  // namespace tarnel::channel::native_ext
