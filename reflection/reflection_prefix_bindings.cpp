// Reflection-prefix candidates: the support and power filter and the compaction to
// representatives.

#include "reflection/reflection_prefix_bindings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "core/argument_checks.h"
#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "reflection/reflection_prefix_compact.h"
#include "reflection/reflection_prefix_filter.h"

namespace tarnel::channel::native_ext {
namespace {

namespace nb = nanobind;

// Function names placed in the argument error messages.
constexpr const char *kFilter = "reflection_prefix_filter_arrays";
constexpr const char *kCompact = "reflection_prefix_compact_representatives";

// Every named array must hold at least `needed` elements.
void require_lengths(std::initializer_list<std::pair<std::size_t, const char *>> arrays,
                     uint64_t needed, const char *function) {
  // Each entry pairs a length with its argument name, so a failed check names the short array.
  for (const auto &[length, name] : arrays) require_length(length, needed, function, name);
}

// Checks the pair count and array lengths, then launches the fused filter and returns its two flag
// arrays.
nb::tuple prefix_filter_arrays(
    const Int32 &active, const Float &source_x, const Float &source_y, const Float &source_z,
    const Float &edge_origin_x, const Float &edge_origin_y, const Float &edge_origin_z,
    const Float &edge_dir_x, const Float &edge_dir_y, const Float &edge_dir_z,
    const Float &edge_n0_x, const Float &edge_n0_y, const Float &edge_n0_z,
    const Float &edge_n1_x, const Float &edge_n1_y, const Float &edge_n1_z,
    const FloatAD &field_re_x, const FloatAD &field_im_x, const FloatAD &field_re_y,
    const FloatAD &field_im_y, const FloatAD &field_re_z, const FloatAD &field_im_z,
    float amplitude, float power_threshold) {
  // source_x sets the pair count; longer arrays are accepted and their extra elements are not
  // passed on.
  const std::size_t n = source_x.size();
  // The kernel takes an int count, so 2147483648 pairs are refused.
  require_argument(n <= static_cast<std::size_t>(std::numeric_limits<int>::max()), kFilter,
                   "source_x holds " + std::to_string(n) + " pairs, more than 2147483647");
  require_lengths({{active.size(), "active"},
                   {source_y.size(), "source_y"},
                   {source_z.size(), "source_z"},
                   {edge_origin_x.size(), "edge_origin_x"},
                   {edge_origin_y.size(), "edge_origin_y"},
                   {edge_origin_z.size(), "edge_origin_z"},
                   {edge_dir_x.size(), "edge_dir_x"},
                   {edge_dir_y.size(), "edge_dir_y"},
                   {edge_dir_z.size(), "edge_dir_z"},
                   {edge_n0_x.size(), "edge_n0_x"},
                   {edge_n0_y.size(), "edge_n0_y"},
                   {edge_n0_z.size(), "edge_n0_z"},
                   {edge_n1_x.size(), "edge_n1_x"},
                   {edge_n1_y.size(), "edge_n1_y"},
                   {edge_n1_z.size(), "edge_n1_z"},
                   {field_re_x.size(), "field_re_x"},
                   {field_im_x.size(), "field_im_x"},
                   {field_re_y.size(), "field_re_y"},
                   {field_im_y.size(), "field_im_y"},
                   {field_re_z.size(), "field_re_z"},
                   {field_im_z.size(), "field_im_z"}},
                  n, kFilter);
  // An empty call returns two empty arrays and launches nothing.
  if (n == 0) return nb::make_tuple(Int32(), Int32());
  // The kernel writes every element of both flags.
  Int32 support = make_unfilled_output<Int32>(n), power_ok = make_unfilled_output<Int32>(n);
  // The two flag arrays are made resident with the inputs because the kernel writes them.
  make_resident(active, source_x, source_y, source_z, edge_origin_x, edge_origin_y,
                edge_origin_z, edge_dir_x, edge_dir_y, edge_dir_z, edge_n0_x, edge_n0_y,
                edge_n0_z, edge_n1_x, edge_n1_y, edge_n1_z, field_re_x, field_im_x, field_re_y,
                field_im_y, field_re_z, field_im_z, support, power_ok);
  // Arguments follow the launcher's order; amplitude and power_threshold are passed unchanged.
  reflection_prefix_filter(
      storage_pointer(active), storage_pointer(source_x), storage_pointer(source_y),
      storage_pointer(source_z), storage_pointer(edge_origin_x), storage_pointer(edge_origin_y),
      storage_pointer(edge_origin_z), storage_pointer(edge_dir_x), storage_pointer(edge_dir_y),
      storage_pointer(edge_dir_z), storage_pointer(edge_n0_x), storage_pointer(edge_n0_y),
      storage_pointer(edge_n0_z), storage_pointer(edge_n1_x), storage_pointer(edge_n1_y),
      storage_pointer(edge_n1_z), storage_pointer(field_re_x), storage_pointer(field_im_x),
      storage_pointer(field_re_y), storage_pointer(field_im_y), storage_pointer(field_re_z),
      storage_pointer(field_im_z), amplitude, power_threshold, static_cast<int>(n),
      storage_pointer(support), storage_pointer(power_ok));
  // Returned in the order support, power_ok.
  return nb::make_tuple(support, power_ok);
}

// Checks the counts and lengths, allocates the three results and launches the compaction when
// every count is at least 1.
nb::tuple prefix_compact_representatives(const Int32 &valid_depth, const Int32 &discovery_count,
                                         const Int32 &first_seen_key, const Int32 &prefix_ids,
                                         const Float &prefix_x, const Float &prefix_y,
                                         const Float &prefix_z, const Int32 &id_remap,
                                         int n_prefixes, int prefix_stride, int prefix_depth,
                                         double tolerance) {
  // Only n_prefixes is checked for sign; a stride or depth below 1 just skips the launch.
  require_non_negative(n_prefixes, kCompact, "n_prefixes");
  // The launcher returns without reading anything when a count is below 1.
  const bool launches = n_prefixes >= 1 && prefix_stride >= 1 && prefix_depth >= 1;
  if (launches) {
    // A deeper comparison would read into the next row.
    require_argument(prefix_depth <= prefix_stride, kCompact,
                     "prefix_depth (" + std::to_string(prefix_depth) +
                         ") exceeds prefix_stride (" + std::to_string(prefix_stride) + ")");
    // Per-prefix arrays need n_prefixes entries.
    require_lengths({{valid_depth.size(), "valid_depth"},
                     {discovery_count.size(), "discovery_count"},
                     {first_seen_key.size(), "first_seen_key"}},
                    required_elements(n_prefixes), kCompact);
    // Row arrays hold one row of prefix_stride entries per prefix.
    require_lengths({{prefix_ids.size(), "prefix_ids"},
                     {prefix_x.size(), "prefix_x"},
                     {prefix_y.size(), "prefix_y"},
                     {prefix_z.size(), "prefix_z"}},
                    required_elements(n_prefixes, prefix_stride), kCompact);
  }
  // n_prefixes is known non-negative here, so the size conversion keeps its value.
  const std::size_t n = static_cast<std::size_t>(n_prefixes);
  // count has one element even when nothing launches; with n_prefixes 0 the other two results are
  // empty.
  Int32 count = make_output<Int32>(1);
  Int32 representatives = make_output<Int32>(n), discovery = make_output<Int32>(n);
  // Without a launch the freshly made outputs are returned as they are.
  if (!launches) return nb::make_tuple(count, representatives, discovery);
  make_resident(valid_depth, discovery_count, first_seen_key, prefix_ids, prefix_x, prefix_y,
                prefix_z, id_remap, count, representatives, discovery);
  // The kernel indexes the table with 32-bit ids, so a longer table is read as its first
  // 2147483647 entries.
  const std::size_t remap_length =
      std::min(id_remap.size(), static_cast<std::size_t>(std::numeric_limits<int>::max()));
  // An empty id_remap is passed as null with length 0, as the launcher requires.
  reflection_prefix_compact(storage_pointer(valid_depth), storage_pointer(discovery_count),
                            storage_pointer(first_seen_key), storage_pointer(prefix_ids),
                            storage_pointer(prefix_x), storage_pointer(prefix_y),
                            storage_pointer(prefix_z),
                            remap_length != 0 ? storage_pointer(id_remap) : nullptr,
                            static_cast<int>(remap_length), n_prefixes, prefix_stride,
                            prefix_depth, tolerance, storage_pointer(count),
                            storage_pointer(representatives), storage_pointer(discovery));
  // Returned in the order count, representatives, discovery.
  return nb::make_tuple(count, representatives, discovery);
}

}  // namespace

// Defines both prefix functions on the module, filter first.
void register_reflection_prefix_functions(nb::module_ &m) {
  def_device_function(
      m, "reflection_prefix_filter_arrays", &prefix_filter_arrays,
      "Fused support and field-power filtering for reflection-prefix first-order diffraction "
      "pairs.");
  // Exposes the compaction under its Python name with its docstring.
  def_device_function(m, "reflection_prefix_compact_representatives",
                      &prefix_compact_representatives,
                      "Exact native prefix compaction for Vexar reflection chain representatives.");
}

}  // namespace tarnel::channel::native_ext
