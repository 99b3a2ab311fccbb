// Entry point of _morvane_ext. NB_MODULE gives the multi-phase definition with one execution
// slot that joins nanobind's "drjit" domain, runs the body below, and turns a pending Python
// error into ImportError "Encountered an error while initializing the extension." (chained)
// and any other exception into an ImportError carrying its message.

#include <nanobind/nanobind.h>

#include "core/address_bindings.h"
#include "core/backend.h"
#include "core/registration.h"

namespace nb = nanobind;
namespace ext = tarnel::channel::native_ext;

NB_MODULE(_morvane_ext, m) {
  nb::module_::import_("drjit");
  nb::module_::import_(ext::kArrayModule);
  nb::module_::import_(ext::kDiffArrayModule);

  ext::register_address_functions(m);

  // Fixed order; the features of other subsystems take their places as they are added.
  ext::register_sample_bindings(m);
  ext::register_utd_bindings(m);
  ext::register_reflection_bindings(m);
  ext::register_packed_state_bindings(m);
  ext::register_radiomap_bindings(m);
  ext::register_suffix_bindings(m);
  ext::register_cartesian_filter_bindings(m);
  ext::register_pruning_bindings(m);
}
