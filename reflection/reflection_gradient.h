#pragma once
// The reverse-mode item routines of the reflection accumulations over a value type (core/math/
// lanes.h): for every needed input component and every level that reads it, the pair's field
// tangent along that unit direction (reflection_tangent.h, the forward mode's own arithmetic),
// dotted with the gradients of the pair's receiver outputs and added into the gradient of the
// element it was read from. The result is the transpose of forward mode, clamps and validity
// rules included. Many pairs share a chain, its planes and a receiver: atomic additions
// (input_gradient_sums.h).

#include "core/device.h"
#include "core/math/lanes.h"
#include "core/needed_inputs.h"
#include "reflection/reflection_chain.h"
#include "reflection/reflection_jvp.h"
#include "reflection/reflection_planes.h"
#include "reflection/reflection_records.h"
#include "reflection/reflection_tangent.h"
#include "reflection/reflection_tangent_sources.h"

namespace tarnel::channel::native_ext {

// The output gradients at receiver r, in the lanes of m; an absent output's read as 0.
template <typename F>
__device__ inline CVec3T<F> receiver_gradients(const ReflectionOutputGradients &g,
                                               const lane_index_t<F> &r, const lane_mask_t<F> &m) {
  const auto part = [&](const float *p) { return p ? load_lanes(p, r, m) : lane_splat<F>(0.0f); };
  return {{part(g.field_re_x), part(g.field_im_x)},
          {part(g.field_re_y), part(g.field_im_y)},
          {part(g.field_re_z), part(g.field_im_z)}};
}

// <g, t> over the six real parts of the field.
template <typename F> __device__ inline F gradient_dot(const CVec3T<F> &g, const CVec3T<F> &t) {
  return g.x.re * t.x.re + g.x.im * t.x.im + g.y.re * t.y.re + g.y.im * t.y.im +
         g.z.re * t.z.re + g.z.im * t.z.im;
}

// The entry of input `input`'s array that level l of the pairs reads: the chain's for the
// image, the plane entry for plane points and normals, the level's per-pair entry for the
// F-weight's per-level inputs, the receiver's for the receiver.
template <typename F>
__device__ inline lane_index_t<F> read_entry(const TangentOrdinals &o, int input, int l,
                                             const PairLanes<F> &pair, int level_stride,
                                             int n_pairs) {
  if (input < o.plane_point) return pair.chain;
  if (input < o.plane_normal + 3) return strided_entry(l, level_stride, pair.chain);
  if (input < o.receiver) return strided_entry(l, n_pairs, to_index(pair.i));
  return pair.receiver;
}

// For the active pairs: `field(pair, direction, sink)` runs the field tangent along a unit
// direction and hands sink(adds, tangent) the lanes that add one.
template <typename F, int Count, typename Field>
__device__ inline void add_input_gradients(const TangentOrdinals &o, const NeededInputs<Count> &needed,
                                           const GradientAddresses<Count> &gradients,
                                           const ReflectionOutputGradients &output_gradients,
                                           PairLanes<F> pair, int depth, int level_stride,
                                           int n_pairs, Field &&field) {
  const CVec3T<F> g = receiver_gradients<F>(output_gradients, pair.receiver, pair.active);
  // A pair whose receiver has no gradient adds nothing anywhere.
  pair.active = pair.active & (complex_is_nonzero(g.x) | complex_is_nonzero(g.y) |
                               complex_is_nonzero(g.z));
  if (!any_lane(pair.active)) return;
  needed.for_each([&](int input) {
    const int levels = is_per_level_input(o, input) ? depth : 1;
    for (int l = 0; l < levels; ++l)
      field(pair, UnitTangent<F>{o, input, l}, [&](const lane_mask_t<F> &adds, const CVec3T<F> &t) {
        const F value = gradient_dot(g, t);
        const lane_index_t<F> entry = read_entry(o, input, l, pair, level_stride, n_pairs);
        for_each_lane(adds & (value != 0.0f), [&](int j) {
          atomicAdd(gradients.buffer[input] + lane_value(entry, j), lane_value(value, j));
        });
      });
  });
}

template <typename F>
__device__ inline void reflection_gradient_items(const ReflectionOpInput<ReadAddresses> &in,
                                                 const ReflectionOutputGradients &output_gradients,
                                                 const ReflectionGradients &gradients,
                                                 const ReflectionNeededInputs &needed,
                                                 const ChainIndexBounds &bounds,
                                                 const ItemLanes<F> &items) {
  const PairLanes<F> pair = pair_lanes(in, bounds, items);
  if (!any_lane(pair.active)) return;
  add_input_gradients(reflection_ordinals(), needed, gradients, output_gradients, pair,
                      in.chain_depth, in.level_stride, in.n_pairs,
                      [&](const PairLanes<F> &p, const UnitTangent<F> &direction, const auto &sink) {
                        reflection_tangent_field(in, direction, p, sink);
                      });
}

template <typename F>
__device__ inline void f_weight_gradient_items(const FWeightReflectionOpInput<ReadAddresses> &in,
                                               const ReflectionOutputGradients &output_gradients,
                                               const FWeightGradients &gradients,
                                               const FWeightNeededInputs &needed,
                                               const ChainIndexBounds &bounds,
                                               const ItemLanes<F> &items) {
  const PairLanes<F> pair = pair_lanes(in, bounds, items);
  if (!any_lane(pair.active)) return;
  add_input_gradients(f_weight_ordinals(), needed, gradients, output_gradients, pair, in.chain_depth,
                      in.level_stride, in.n_pairs,
                      [&](const PairLanes<F> &p, const UnitTangent<F> &direction, const auto &sink) {
                        f_weight_tangent_field(in, direction, p, sink);
                      });
}

}  // namespace tarnel::channel::native_ext
