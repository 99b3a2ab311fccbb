// The reflected-suffix functions: the tile plan, and the grid accumulation with its
// Jacobian-vector and vector-Jacobian products in the plain, resume and batched forms.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "core/argument_checks.h"
#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/registration.h"
#include "radiomap/suffix_grid.h"
#include "radiomap/suffix_segment_tiles.h"

namespace tarnel::channel::native_ext {
namespace {

namespace nb = nanobind;

// Counts that reach the kernels as int are checked against this bound before they are narrowed.
constexpr int kInt32Max = std::numeric_limits<int32_t>::max();

// ---- Tile plan --------------------------------------------------------------------------

nb::tuple build_suffix_segment_tile_plan_raw(float u_min, float u_max, float v_min, float v_max,
                                             float cell_u, float cell_v, int nu, int nv,
                                             int tile_w, int tile_h, const FloatAD &start_u,
                                             const FloatAD &start_v, const FloatAD &dir_u,
                                             const FloatAD &dir_v, const FloatAD &t_max,
                                             const Int32 &valid) {
  // The segment count comes from t_max, and every other per-segment array must match it. The check
  // against kInt32Max is there because SuffixTileSegments stores the count as an int.
  const char *function = "build_suffix_segment_tile_plan_raw";
  const std::size_t n_segments = t_max.size();
  require_argument(n_segments <= static_cast<std::size_t>(kInt32Max), function,
                   "t_max holds " + std::to_string(n_segments) +
                       " segments, more than 2147483647");
  const uint64_t needed = n_segments;
  require_array_length(start_u, needed, function, "start_u");
  require_array_length(start_v, needed, function, "start_v");
  require_array_length(dir_u, needed, function, "dir_u");
  require_array_length(dir_v, needed, function, "dir_v");
  require_array_length(valid, needed, function, "valid");

  // segment_counts is allocated before any early return, so even an empty call returns one count
  // slot per segment. The seven plan arrays start empty and are only sized once the total is
  // known.
  UInt32AD segment_counts = make_output<UInt32AD>(n_segments);
  UInt32AD plan_segment, plan_tile;
  FloatAD plan_u, plan_v, plan_t, plan_t_next_u, plan_t_next_v;
  // The lambda captures by reference, so calling it at the end packs whatever the plan arrays hold
  // by then, including the ones assigned inside the allocation callback.
  auto result = [&] {
    return nb::make_tuple(segment_counts, plan_segment, plan_tile, plan_u, plan_v, plan_t,
                          plan_t_next_u, plan_t_next_v);
  };
  // With no segments or an empty grid or tile size, no traversal runs. The tuple is returned with
  // segment_counts as allocated and empty plan arrays.
  if (n_segments < 1 || nu < 1 || nv < 1 || tile_w < 1 || tile_h < 1) return result();

  // The walk budget is twice the cells a straight line can cross, for example nu = 100 and nv = 50
  // give 300. It is computed in 64 bits so the sum cannot wrap before it is checked.
  const int64_t max_steps = 2 * (static_cast<int64_t>(nu) + nv);
  require_argument(max_steps <= kInt32Max, function,
                   "the step budget 2 * (nu + nv) = " + std::to_string(max_steps) +
                       " exceeds 2147483647");
  // plan_tile holds tile indices 0 ... tiles - 1 in 32 bits.
  const int64_t tiles = static_cast<int64_t>(suffix_tiles_u(nu, tile_w)) *
                        ((static_cast<int64_t>(nv) + tile_h - 1) / tile_h);
  // The tile rows use ceiling division, for example nv = 50 with tile_h = 16 gives 4 rows. The
  // limit allows one more than kSuffixPlanMaxEntries so that indices up to tiles - 1 still fit.
  require_argument(static_cast<uint64_t>(tiles) <= kSuffixPlanMaxEntries + 1, function,
                   "the grid has " + std::to_string(tiles) + " tiles, more than 4294967296");

  // Inputs and counts are made resident before storage_pointer reads their addresses for the
  // traversal.
  make_resident(start_u, start_v, dir_u, dir_v, t_max, valid, segment_counts);
  const SuffixTileGrid grid{{u_min, u_max, v_min, v_max, cell_u, cell_v, nu, nv},
                            tile_w,
                            tile_h,
                            static_cast<int>(max_steps)};
  const SuffixTileSegments segments{storage_pointer(start_u), storage_pointer(start_v),
                                    storage_pointer(dir_u),   storage_pointer(dir_v),
                                    storage_pointer(t_max),   storage_pointer(valid),
                                    static_cast<int>(n_segments)};
  // The plan is built in two stages. Per-segment counts are written first, then the callback
  // receives their total, allocates all seven plan arrays of that length, makes them resident and
  // hands back their storage so the entries can be written.
  build_suffix_segment_tile_plan(grid, segments, storage_pointer(segment_counts),
                                 [&](uint64_t plan_total) {
                                   const std::size_t n = static_cast<std::size_t>(plan_total);
                                   plan_segment = make_output<UInt32AD>(n);
                                   plan_tile = make_output<UInt32AD>(n);
                                   plan_u = make_output<FloatAD>(n);
                                   plan_v = make_output<FloatAD>(n);
                                   plan_t = make_output<FloatAD>(n);
                                   plan_t_next_u = make_output<FloatAD>(n);
                                   plan_t_next_v = make_output<FloatAD>(n);
                                   make_resident(plan_segment, plan_tile, plan_u, plan_v, plan_t,
                                                 plan_t_next_u, plan_t_next_v);
                                   return SuffixTilePlanArrays{
                                       storage_pointer(plan_segment), storage_pointer(plan_tile),
                                       storage_pointer(plan_u),       storage_pointer(plan_v),
                                       storage_pointer(plan_t),       storage_pointer(plan_t_next_u),
                                       storage_pointer(plan_t_next_v)};
                                 });
  return result();
}

// ---- Grid family ------------------------------------------------------------------------

enum class SuffixGridDirection { Forward, Jvp, Backward };

// name and doc go to the Python registration; form and direction choose which argument groups are
// length-checked and which launcher runs.
struct SuffixGridFunction {
  const char *name;
  const char *doc;
  SuffixGridForm form;
  SuffixGridDirection direction;
};

// These are error-message labels for the segment arrays, in the same order as SuffixSegmentArray
// and the Python arguments. A mismatch would only mislabel errors, not change which array is
// checked.
const char *const kSegmentNames[kSuffixSegmentArrays] = {
    "origin_x",   "origin_y",   "origin_z",   "dir_x",      "dir_y",
    "dir_z",      "t_max",      "field_0_re", "field_0_im", "field_1_re",
    "field_1_im", "field_2_re", "field_2_im", "field_3_re", "field_3_im"};
const char *const kWalkStateNames[5] = {"dda_u", "dda_v", "dda_t", "dda_t_next_u",
                                        "dda_t_next_v"};
const char *const kWindowNames[4] = {"window_u0", "window_v0", "window_w", "window_h"};
// The eleven tangent names cover origin and fields only. Directions, t_max and the walk state
// carry no tangent.
const char *const kTangentNames[kSuffixSegmentInputs] = {
    "tangent_origin_x",   "tangent_origin_y",   "tangent_origin_z",   "tangent_field_0_re",
    "tangent_field_0_im", "tangent_field_1_re", "tangent_field_1_im", "tangent_field_2_re",
    "tangent_field_2_im", "tangent_field_3_re", "tangent_field_3_im"};
const char *const kGradOutNames[kSuffixGridOutputs] = {
    "grad_out_0_re", "grad_out_0_im", "grad_out_1_re", "grad_out_1_im",
    "grad_out_2_re", "grad_out_2_im", "grad_out_3_re", "grad_out_3_im"};

// The arguments of one call, by kind, in the order they came in: the scalars axis, nu, nv,
// max_steps, n_items and plane, u_min ... cell_v, scale, k; the Int32 arrays active, then
// segment_index and the window where the form has them; the float arrays u_centres, v_centres,
// the segment arrays, then the walk state, tangents and output gradients where present.
struct SuffixGridArguments {
  // Capacities follow the largest form. There are five ints (axis, nu, nv, max_steps, n_items),
  // nine floats (plane, the six grid bounds and sizes, scale, k) and six Int32 arrays (active,
  // segment_index, four window arrays). The float arrays are the 2 centres, the segment arrays,
  // the 5 walk state arrays and 11 tangents, which also leaves room for the 8 output gradients.
  int ints[5] = {};
  float floats[9] = {};
  const Int32 *int_arrays[6] = {};
  const FloatAD *float_arrays[2 + kSuffixSegmentArrays + 5 + kSuffixSegmentInputs] = {};
  int n_ints = 0, n_floats = 0, n_int_arrays = 0, n_float_arrays = 0;

  // Overloads pick the bucket by argument type, and each bucket keeps arrival order.
  // run_suffix_grid therefore reads fixed positions that depend on the Params order below.
  void add(int value) { ints[n_ints++] = value; }
  void add(float value) { floats[n_floats++] = value; }
  void add(const Int32 &array) { int_arrays[n_int_arrays++] = &array; }
  void add(const FloatAD &array) { float_arrays[n_float_arrays++] = &array; }
};

// Makes every array of the call and every output resident as one group.
void make_call_resident(const SuffixGridArguments &args, const std::vector<FloatAD> &outputs) {
  // Every array is scheduled first, and a single jit_eval runs only if any of them reported
  // pending work, so the group is evaluated once rather than array by array.
  bool pending = false;
  for (int n = 0; n < args.n_int_arrays; ++n) pending |= schedule_array(*args.int_arrays[n]);
  for (int n = 0; n < args.n_float_arrays; ++n) pending |= schedule_array(*args.float_arrays[n]);
  for (const FloatAD &out : outputs) pending |= schedule_array(out);
  if (pending) jit_eval();
}

// The call checks every length the form and direction need, allocates the outputs, fills a
// SuffixGridLaunch with storage pointers and runs one launcher. The result is a tuple of 8 grid
// arrays or 11 gradient arrays.
nb::tuple run_suffix_grid(const SuffixGridFunction &fn, const SuffixGridArguments &args) {
  const char *function = fn.name;
  const bool resume = fn.form == SuffixGridForm::Resume;
  const bool batched = fn.form == SuffixGridForm::Batched;
  const int axis = args.ints[0], nu = args.ints[1], nv = args.ints[2];
  const int max_steps = args.ints[3], n_items = args.ints[4];
  require_non_negative(nu, function, "nu");
  require_non_negative(nv, function, "nv");
  // The product is taken in 64 bits so it can be compared with kInt32Max; the kernels index cells
  // as iv * nu + iu in int.
  const int64_t cells = static_cast<int64_t>(nu) * nv;
  require_argument(cells <= kInt32Max, function,
                   "nu * nv = " + std::to_string(cells) + " cells exceeds 2147483647");

  SuffixGridLaunch launch{};
  launch.axis = axis;
  launch.plane = args.floats[0];
  launch.grid = {args.floats[1], args.floats[2], args.floats[3], args.floats[4],
                 args.floats[5], args.floats[6], nu,             nv};
  launch.max_steps = max_steps;
  launch.scale = args.floats[7];
  launch.k = args.floats[8];
  launch.n_items = n_items;

  // Float arrays: centres, segment arrays, then the groups of the form and direction.
  const FloatAD *const *floats = args.float_arrays;
  const FloatAD &u_centres = *floats[0], &v_centres = *floats[1];
  const FloatAD *const *segment = floats + 2;
  const FloatAD *const *walk_state = segment + kSuffixSegmentArrays;
  // extra starts right after the walk state in the resume and batched forms and right after the
  // segment arrays in the plain form. It holds the tangents for the JVP and the output gradients
  // for the backward direction.
  const FloatAD *const *extra = walk_state + (resume || batched ? 5 : 0);
  const uint64_t items = required_elements(n_items);
  // In the resume form the segment arrays are read per item, so their length is the item count.
  // The other forms take the segment count from origin_x, and that count is what the int check
  // below guards.
  const std::size_t n_segments = resume ? static_cast<std::size_t>(items) : segment[0]->size();
  require_argument(resume || n_segments <= static_cast<std::size_t>(kInt32Max), function,
                   "origin_x holds more than 2147483647 segments");

  require_array_length(u_centres, required_elements(nu), function, "u_centres");
  require_array_length(v_centres, required_elements(nv), function, "v_centres");
  require_array_length(*args.int_arrays[0], items, function, "active");
  // Only the plain and batched forms index segments through segment_index; the resume form has no
  // such argument.
  if (!resume) require_array_length(*args.int_arrays[1], items, function, "segment_index");
  for (int n = 0; n < kSuffixSegmentArrays; ++n)
    require_array_length(*segment[n], n_segments, function, kSegmentNames[n]);
  if (resume || batched)
    for (int n = 0; n < 5; ++n)
      require_array_length(*walk_state[n], items, function, kWalkStateNames[n]);
  if (batched)
    for (int n = 0; n < 4; ++n)
      require_array_length(*args.int_arrays[2 + n], items, function, kWindowNames[n]);
  if (fn.direction == SuffixGridDirection::Jvp)
    for (int n = 0; n < kSuffixSegmentInputs; ++n)
      require_array_length(*extra[n], n_segments, function, kTangentNames[n]);
  if (fn.direction == SuffixGridDirection::Backward) {
    // Output gradients are per grid cell, so each must have nu * nv elements, not one per segment.
    for (int n = 0; n < kSuffixGridOutputs; ++n)
      require_array_length(*extra[n], static_cast<uint64_t>(cells), function, kGradOutNames[n]);
    if (resume) require_non_negative(n_items, function, "n_items");
  }

  const bool backward = fn.direction == SuffixGridDirection::Backward;
  // Backward returns 11 per-segment gradients. Forward and JVP return 8 per-cell sums, for example
  // nu = 4 and nv = 3 give 8 arrays of 12.
  const int n_outputs = backward ? kSuffixSegmentInputs : kSuffixGridOutputs;
  const std::size_t out_length = backward ? n_segments : static_cast<std::size_t>(cells);
  std::vector<FloatAD> outputs;
  outputs.reserve(n_outputs);
  for (int n = 0; n < n_outputs; ++n) outputs.push_back(make_output<FloatAD>(out_length));

  // Inputs and outputs are made resident before any storage pointer is taken, even when the launch
  // below is skipped.
  make_call_resident(args, outputs);
  // With no cells or no items the kernels are not launched and the outputs are returned as
  // allocated.
  if (cells > 0 && n_items >= 1) {
    launch.n_segments = static_cast<int>(n_segments);
    launch.u_centres = storage_pointer(u_centres);
    launch.v_centres = storage_pointer(v_centres);
    launch.active = storage_pointer(*args.int_arrays[0]);
    // Members a form does not read stay null from the value-initialised launch record.
    if (!resume) launch.segment_index = storage_pointer(*args.int_arrays[1]);
    for (int n = 0; n < kSuffixSegmentArrays; ++n) launch.segment[n] = storage_pointer(*segment[n]);
    if (resume || batched)
      for (int n = 0; n < 5; ++n) launch.walk_state[n] = storage_pointer(*walk_state[n]);
    if (batched)
      for (int n = 0; n < 4; ++n) launch.window[n] = storage_pointer(*args.int_arrays[2 + n]);
    for (int n = 0; n < n_outputs; ++n) launch.out[n] = storage_pointer(outputs[n]);
    switch (fn.direction) {
      case SuffixGridDirection::Forward: launch_suffix_grid_forward(fn.form, launch); break;
      case SuffixGridDirection::Jvp:
        // Tangent pointers are set only for the JVP and output-gradient pointers only for
        // backward, matching what each launcher reads.
        for (int n = 0; n < kSuffixSegmentInputs; ++n) launch.tangent[n] = storage_pointer(*extra[n]);
        launch_suffix_grid_jvp(fn.form, launch);
        break;
      case SuffixGridDirection::Backward:
        for (int n = 0; n < kSuffixGridOutputs; ++n) launch.grad_out[n] = storage_pointer(*extra[n]);
        launch_suffix_grid_backward(fn.form, launch);
        break;
    }
  }
  nb::list list;
  for (FloatAD &out : outputs) list.append(nb::cast(std::move(out)));
  // PyList_AsTuple returns a new reference, which steal takes over without adding another.
  return nb::steal<nb::tuple>(PyList_AsTuple(list.ptr()));
}

// Argument lists as types, so that each function's Python signature is spelled once from the
// family's groups.
template <typename... T> struct Params {};
// Concatenating two parameter lists happens purely in the type, so groups can be summed into a
// full signature.
template <typename... A, typename... B>
constexpr Params<A..., B...> operator+(Params<A...>, Params<B...>) {
  return {};
}
// Same discards its index, so expanding over an index sequence of length N repeats T N times.
template <typename T, std::size_t> using Same = T;
template <typename T, std::size_t... I> constexpr auto repeat(std::index_sequence<I...>) {
  return Params<Same<T, I>...>{};
}
template <typename T, std::size_t N> constexpr auto repeated() {
  return repeat<T>(std::make_index_sequence<N>{});
}

using Arrays = const FloatAD &;
using Ints = const Int32 &;
// The head holds axis, plane, u_min, u_max, v_min, v_max, cell_u, cell_v, nu, nv, max_steps,
// u_centres, v_centres and active. That order fixes the ints and floats positions read in
// run_suffix_grid.
constexpr auto kHead = Params<int, float, float, float, float, float, float, float, int, int,
                              int, Arrays, Arrays, Ints>{};
constexpr auto kSegmentIndex = Params<Ints>{};
constexpr auto kSegments = repeated<Arrays, kSuffixSegmentArrays>();
constexpr auto kWalkState = repeated<Arrays, 5>();
constexpr auto kWindow = repeated<Ints, 4>();
constexpr auto kTangents = repeated<Arrays, kSuffixSegmentInputs>();
// The tail holds scale, k and n_items. n_items is the last int added, so it lands in ints[4].
constexpr auto kTail = Params<float, float, int>{};
constexpr auto kGradOut = repeated<Arrays, kSuffixGridOutputs>();

constexpr auto kPlain = kHead + kSegmentIndex + kSegments;
constexpr auto kResume = kHead + kSegments + kWalkState;
constexpr auto kBatched = kHead + kSegmentIndex + kSegments + kWalkState + kWindow;

// Args is deduced from the Params value, so the lambda's parameters are exactly the group
// sequence. The fold adds them left to right, which keeps each bucket in Python argument order.
template <typename... Args>
void def_suffix_grid(nb::module_ &m, SuffixGridFunction fn, Params<Args...>) {
  def_device_function(
      m, fn.name,
      [fn](Args... args) -> nb::tuple {
        SuffixGridArguments collected;
        (collected.add(args), ...);
        return run_suffix_grid(fn, collected);
      },
      fn.doc);
}

using Form = SuffixGridForm;
using Direction = SuffixGridDirection;

}  // namespace

// Each registration pairs a form and direction with its signature. Tangents come before the tail
// while output gradients come after it, and the float-array order in run_suffix_grid depends on
// this.
void register_suffix_bindings(nb::module_ &m) {
  def_device_function(
      m, "build_suffix_segment_tile_plan_raw", &build_suffix_segment_tile_plan_raw,
      "Build an exact reflected-suffix tile plan on the GPU using native CUDA DDA traversal.");
  def_suffix_grid(m,
                  {"suffix_grid_forward_raw", "Launch reflected suffix grid forward accumulation kernel.",
                   Form::Plain, Direction::Forward},
                  kPlain + kTail);
  def_suffix_grid(m,
                  {"suffix_grid_jvp_raw", "Launch reflected suffix grid JVP kernel.", Form::Plain,
                   Direction::Jvp},
                  kPlain + kTangents + kTail);
  def_suffix_grid(m,
                  {"suffix_grid_jvp_resume_raw", "Launch reflected suffix grid resume JVP kernel.",
                   Form::Resume, Direction::Jvp},
                  kResume + kTangents + kTail);
  def_suffix_grid(m,
                  {"suffix_grid_forward_resume_raw",
                   "Launch reflected suffix grid forward accumulation kernel from precomputed DDA state.",
                   Form::Resume, Direction::Forward},
                  kResume + kTail);
  def_suffix_grid(m,
                  {"suffix_grid_backward_raw", "Launch reflected suffix grid backward kernel.",
                   Form::Plain, Direction::Backward},
                  kPlain + kTail + kGradOut);
  def_suffix_grid(m,
                  {"suffix_grid_backward_resume_raw",
                   "Launch reflected suffix grid resume backward kernel.", Form::Resume,
                   Direction::Backward},
                  kResume + kTail + kGradOut);
  def_suffix_grid(m,
                  {"suffix_grid_forward_resume_batched_raw",
                   "Launch reflected suffix grid batched resume forward kernel.", Form::Batched,
                   Direction::Forward},
                  kBatched + kTail);
  def_suffix_grid(m,
                  {"suffix_grid_jvp_resume_batched_raw",
                   "Launch reflected suffix grid batched resume JVP kernel.", Form::Batched,
                   Direction::Jvp},
                  kBatched + kTangents + kTail);
  def_suffix_grid(m,
                  {"suffix_grid_backward_resume_batched_raw",
                   "Launch reflected suffix grid batched resume backward kernel.", Form::Batched,
                   Direction::Backward},
                  kBatched + kTail + kGradOut);
}

}  // namespace tarnel::channel::native_ext
