#pragma once
// The incident-shadow-boundary completion of one element: C = A K - A s - w (e . V - A s) with
// K = 0.5 (1 + sigma c) + j 0.5 sigma d, sigma the side of go_factor s; its projection on u,
// its power and the field e C, their tangents and the gradients of the 17 float inputs. A
// suppressed element has C = 0 and zero outputs, tangents and gradients, whatever its inputs.

#include "core/device.h"
#include "core/math/complex.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {

struct IsbCompletionElement {
  Complex amplitude;   // A
  Vec3 pol, copol;     // e, u
  float go_factor;     // s
  float weight;        // w
  Complex transition;  // (c, d)
  Vec3 field_re, field_im;  // V
};

// Outputs, tangents of outputs and gradients of outputs share this layout.
struct IsbCompletionOutputs {
  Complex projection;
  float power;
  Vec3 field_re, field_im;  // e C
};

// Differentials of the 17 float inputs other than s, in input order.
struct IsbCompletionInputDifferentials {
  Complex amplitude;
  Vec3 pol, copol;
  float weight;
  Complex transition;
  Vec3 field_re, field_im;
};

namespace detail {

struct IsbCompletionState {
  float half_sigma;  // 0.5 sigma
  Complex k;         // K
  Complex e_dot_v;   // e . V
  Complex c;         // C (unsuppressed)
  float q;           // e . u
};

__host__ __device__ inline IsbCompletionState isb_completion_state(const IsbCompletionElement &x) {
  const float sigma = x.go_factor > 0.0f ? 1.0f : -1.0f;
  const float s = x.go_factor;
  const Complex k{fmaf(sigma, x.transition.re, 1.0f) * 0.5f, (sigma * x.transition.im) * 0.5f};
  const Complex ev{dot(x.pol, x.field_re), dot(x.pol, x.field_im)};
  const Complex a = x.amplitude;
  const Complex c{((a.re * k.re - a.im * k.im) - a.re * s) - x.weight * (ev.re - a.re * s),
                  ((a.re * k.im + a.im * k.re) - a.im * s) - x.weight * (ev.im - a.im * s)};
  return {0.5f * sigma, k, ev, c, dot(x.pol, x.copol)};
}

__host__ __device__ inline float abs2_scaled(float e, Complex c) {
  const float re = e * c.re, im = e * c.im;
  return re * re + im * im;
}

}  // namespace detail

__host__ __device__ inline IsbCompletionOutputs isb_completion_forward(
    const IsbCompletionElement &x, bool suppress) {
  if (suppress) return {};
  const detail::IsbCompletionState st = detail::isb_completion_state(x);
  const Complex c = st.c;
  const Vec3 e = x.pol;
  return {{st.q * c.re, st.q * c.im},
          (detail::abs2_scaled(e.x, c) + detail::abs2_scaled(e.y, c)) + detail::abs2_scaled(e.z, c),
          vec3_scale(e, c.re),
          vec3_scale(e, c.im)};
}

__host__ __device__ inline IsbCompletionOutputs isb_completion_jvp(
    const IsbCompletionElement &x, bool suppress, const IsbCompletionInputDifferentials &dx) {
  if (suppress) return {};
  const detail::IsbCompletionState st = detail::isb_completion_state(x);
  const Complex a = x.amplitude, c = st.c, da = dx.amplitude;
  const float s = x.go_factor, w = x.weight;
  const Vec3 e = x.pol, de = dx.pol;

  const Complex dk{st.half_sigma * dx.transition.re, st.half_sigma * dx.transition.im};
  const Complex d_ak = complex_add(complex_mul(da, st.k), complex_mul(a, dk));
  const Complex d_ev{dot(de, x.field_re) + dot(e, dx.field_re),
                     dot(de, x.field_im) + dot(e, dx.field_im)};
  const Complex go{st.e_dot_v.re - a.re * s, st.e_dot_v.im - a.im * s};  // e . V - A s
  const Complex dc{(d_ak.re - s * da.re) - (dx.weight * go.re + w * (d_ev.re - s * da.re)),
                   (d_ak.im - s * da.im) - (dx.weight * go.im + w * (d_ev.im - s * da.im))};
  const float dq = dot(x.copol, de) + dot(e, dx.copol);

  IsbCompletionOutputs out;
  out.projection = {st.q * dc.re + c.re * dq, st.q * dc.im + c.im * dq};
  out.field_re = vec3_add(vec3_scale(de, c.re), vec3_scale(e, dc.re));
  out.field_im = vec3_add(vec3_scale(de, c.im), vec3_scale(e, dc.im));
  const Vec3 f_re = vec3_scale(e, c.re), f_im = vec3_scale(e, c.im);
  out.power = 2.0f * (dot(f_re, out.field_re) + dot(f_im, out.field_im));
  return out;
}

__host__ __device__ inline IsbCompletionInputDifferentials isb_completion_backward(
    const IsbCompletionElement &x, bool suppress, const IsbCompletionOutputs &g) {
  if (suppress) return {};
  const detail::IsbCompletionState st = detail::isb_completion_state(x);
  const Complex a = x.amplitude, c = st.c, k = st.k;
  const float s = x.go_factor, w = x.weight;
  const Vec3 e = x.pol;

  // Gradients of the field e C, with the power's share where it has one.
  Vec3 g_re = g.field_re, g_im = g.field_im;
  if (g.power != 0.0f) {
    const float twice = 2.0f * g.power;
    g_re = vec3_add(g_re, vec3_scale(e, twice * c.re));
    g_im = vec3_add(g_im, vec3_scale(e, twice * c.im));
  }
  const Complex gc{st.q * g.projection.re + dot(e, g_re), st.q * g.projection.im + dot(e, g_im)};
  const float h = c.re * g.projection.re + c.im * g.projection.im;

  IsbCompletionInputDifferentials out;
  const float go_share = s * (w - 1.0f);
  out.amplitude = {k.re * gc.re + k.im * gc.im + go_share * gc.re,
                   k.re * gc.im - k.im * gc.re + go_share * gc.im};
  const Vec3 from_v = vec3_add(vec3_scale(x.field_re, gc.re), vec3_scale(x.field_im, gc.im));
  out.pol = {x.copol.x * h + (c.re * g_re.x + c.im * g_im.x) - w * from_v.x,
             x.copol.y * h + (c.re * g_re.y + c.im * g_im.y) - w * from_v.y,
             x.copol.z * h + (c.re * g_re.z + c.im * g_im.z) - w * from_v.z};
  out.copol = vec3_scale(e, h);
  out.weight = -((st.e_dot_v.re - a.re * s) * gc.re + (st.e_dot_v.im - a.im * s) * gc.im);
  out.transition = {st.half_sigma * (a.re * gc.re + a.im * gc.im),
                    st.half_sigma * (a.re * gc.im - a.im * gc.re)};
  out.field_re = vec3_scale(e, -w * gc.re);
  out.field_im = vec3_scale(e, -w * gc.im);
  return out;
}

}  // namespace tarnel::channel::native_ext
