#include "core/registration.h"

namespace tarnel::channel::native_ext {

void register_cartesian_filter_bindings(nanobind::module_ &m) { (void) m; }

}  // namespace tarnel::channel::native_ext
