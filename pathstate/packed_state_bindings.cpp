#include "core/registration.h"

namespace tarnel::channel::native_ext {

void register_packed_state_bindings(nanobind::module_ &m) { (void) m; }

}  // namespace tarnel::channel::native_ext
