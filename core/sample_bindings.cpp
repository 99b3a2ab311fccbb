// Diagnostic functions: the runtime version, a trivial checked launch, and one added to an array.

#include <drjit/python.h>

#include "core/backend.h"
#include "core/registration.h"
#include "core/sample_cuda.h"

namespace tarnel::channel::native_ext {

namespace nb = nanobind;

void register_sample_bindings(nb::module_ &m) {
  // Makes sure every array type named in the module's signatures is in the shared registry.
  drjit::ArrayBinding binding;
  drjit::bind_all<Float>(binding);
  drjit::bind_all<FloatAD>(binding);
  drjit::bind_all<Float>(binding);

  m.attr("__doc__") = "Native Dr.Jit/CUDA sample bindings for Tarnel.";

  m.def("cuda_runtime_version", &sample_cuda_runtime_version,
        "Return the CUDA runtime version detected by the bundled native helper.");
  m.def("run_cuda_noop", &sample_run_noop,
        "Launch and synchronize a trivial CUDA kernel to validate the native CUDA path.");
  m.def(
      "sample_add_one", [](const Float &value) { return Float::steal(jit_var_add(value.index(), Float(1.0f).index())); },
      nb::arg("value"), "Add one to a drjit.cuda.Float array and return the result.");
  m.def(
      "sample_add_one",
      [](const FloatAD &value) {
        return FloatAD::steal(ad_var_add(value.index_combined(), FloatAD(1.0f).index_combined()));
      },
      nb::arg("value"), "Add one to a drjit.cuda.ad.Float array and return the result.");
}

}  // namespace tarnel::channel::native_ext
