// The Python class MaterialParams: a plain record of nine 32-bit fields, copied by value into
// every edge-diffraction call.

#include "diffraction/utd_material_bindings.h"

#include <new>

#include "diffraction/material_params.h"

namespace tarnel::channel::native_ext {

void def_material_params(nb::module_ &m) {
  nb::class_<MaterialParams>(m, "MaterialParams")
      .def(nb::init<>())
      .def(
          "__init__",
          [](MaterialParams *self, int32_t use_fresnel, float eta_r, float mu_r, float sigma,
             float gain, float omega) {
            // The transmitter polarisation is not a constructor argument: it starts at zero.
            new (self) MaterialParams{use_fresnel, eta_r, mu_r, sigma, gain, omega, 0.0f, 0.0f, 0.0f};
          },
          nb::arg("use_fresnel"), nb::arg("eta_r"), nb::arg("mu_r"), nb::arg("sigma"),
          nb::arg("gain"), nb::arg("omega"))
      .def_rw("use_fresnel", &MaterialParams::use_fresnel)
      .def_rw("eta_r", &MaterialParams::eta_r)
      .def_rw("mu_r", &MaterialParams::mu_r)
      .def_rw("sigma", &MaterialParams::sigma)
      .def_rw("gain", &MaterialParams::gain)
      .def_rw("omega", &MaterialParams::omega)
      .def_rw("tx_pol_x", &MaterialParams::tx_pol_x)
      .def_rw("tx_pol_y", &MaterialParams::tx_pol_y)
      .def_rw("tx_pol_z", &MaterialParams::tx_pol_z);
}

}  // namespace tarnel::channel::native_ext
