// Compiled by nvcc in the CUDA build only: every shared device routine called from a kernel,
// so that routines no feature kernel uses yet still have to compile for the GPU.

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/fresnel_integral.h"
#include "core/math/path_length.h"
#include "core/math/phase.h"
#include "core/math/polarization_basis.h"
#include "core/math/reflection_coefficients.h"
#include "core/math/spreading.h"
#include "core/math/transition_function.h"
#include "core/math/vec3.h"
#include "core/math/wedge.h"

namespace tarnel::channel::native_ext {
namespace {

__device__ float sum_of(Complex z) { return z.re + z.im; }
__device__ float sum_of(Vec3 v) { return v.x + v.y + v.z; }

__device__ float vector_and_phase_routines(float x) {
  const Vec3 v{x, 1.0f - x, 0.5f};
  const Vec3 p{0.0f, 1.0f, x};
  const Complex z{x, -x};
  return sum_of(complex_mul(z, z)) + sum_of(complex_div_guarded(z, Complex{1.0f, x})) +
         sum_of(complex_add(z, z)) + sum_of(complex_sub(z, z)) +
         sum_of(safe_normalize(v, fallback_axis(v))) + sum_of(safe_normalize_tangent(v, p)) +
         sum_of(b_perp(v)) + sum_of(x_perp(v)) + sum_of(y_perp(v)) + sum_of(cross(v, p)) +
         sum_of(perpendicular_polarization_basis<BasisForm::kRadioMap>(v, p)) +
         sum_of(perpendicular_polarization_basis<BasisForm::kReflectionStart>(v, p)) +
         wrap_phase_2pi(x, 1000.0f) +
         wrap_phase_2pi(x, distance_double(offset_double(v, p),
                                           vec3d_add_scaled(to_double(p), v, 0.5))) +
         sum_of(to_float(offset_double(v, p))) +
         sum_of(reflection_chain_factor(x, 10.0f)) +
         reflection_prefix_amplitude(x, 10.0f) + sum_of(suffix_grid_factor(1.0f, x, 10.0f));
}

template <GuardForm Form> __device__ float guard_form_routines(float x) {
  const FresnelPair fresnel = fresnel_integral_boersma<Form>(x);
  return fresnel.c + fresnel.s + sum_of(utd_transition_function<Form>(x));
}

__device__ float fresnel_and_transition_routines(float x) {
  const FresnelPairWithDerivative fresnel = fresnel_integral_boersma_derivative(x);
  const TransitionWithDerivative transition = utd_transition_function_derivative(x);
  const TransitionWithDerivative weight = f_weight_transition_tangent(x, 1.0f);
  return guard_form_routines<GuardForm::kPlain>(x) + guard_form_routines<GuardForm::kFloored>(x) +
         fresnel.value.c + fresnel.derivative.s + sum_of(transition.value) +
         sum_of(transition.derivative) + sum_of(f_weight_transition(x)) + sum_of(weight.value) +
         sum_of(weight.derivative);
}

__device__ float reflection_routines(float x) {
  const FresnelCoefficients r =
      zero_nonfinite_components(fresnel_reflection_coefficients(x, 4.0f, 1.0f, x, 1.0f, 1e9f));
  const FresnelCoefficientsWithTangent t = zero_nonfinite_with_tangents(
      fresnel_reflection_coefficients_tangent(x, 1.0f, 4.0f, 1.0f, x, 1.0f, 1e9f));
  return sum_of(complex_sqrt_principal(Complex{x, -x})) + sum_of(r.te) + sum_of(r.tm) +
         sum_of(t.value.tm) + sum_of(t.tangent.te);
}

template <GuardForm Form> __device__ float wedge_coefficient_routine(float x) {
  const WedgeCoefficient w = utd_wedge_coefficient<Form>(x, 0.5f * x, 1.5f, x, x, 0.5f);
  return sum_of(w.prefactor) + sum_of(w.terms[0]) + sum_of(w.terms[3]);
}

__device__ float wedge_routines(float x) {
  const float beta = x - 1.0f;
  const IsbTransitionWeight isb = isb_transition_weight(x, beta, 1.5f);
  return wedge_face_angle({0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, {x, 1.0f, 0.0f}) +
         wedge_a_factor(beta, 1.5f, wedge_n_index(beta, 1.5f, -1.0f)) +
         radio_map_distance_parameter(x, 1.0f, 2.0f) + isb.weight + sum_of(isb.transition) +
         wedge_coefficient_routine<GuardForm::kPlain>(x) +
         wedge_coefficient_routine<GuardForm::kFloored>(x);
}

}  // namespace

__global__ void device_math_compiles_kernel(const float *in, float *out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = in[i];
  out[i] = vector_and_phase_routines(x) + fresnel_and_transition_routines(x) +
           reflection_routines(x) + wedge_routines(x);
}

}  // namespace tarnel::channel::native_ext
