// The reflection functions: exact paths to targets, the reflection-prefix functions and the
// two accumulation operations, with their argument checks.

#include <string>

#include <nanobind/nanobind.h>

#include "core/argument_checks.h"
#include "core/custom_op.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/record_function.h"
#include "core/registration.h"
#include "reflection/reflection_accumulate.h"
#include "reflection/reflection_ops.h"
#include "reflection/reflection_prefix_bindings.h"
#include "reflection/reflection_records.h"

namespace tarnel::channel::native_ext {
namespace {

namespace nb = nanobind;

// Every array of `record` holds at least `needed` elements.
template <typename Record>
void require_record_lengths(const Record &record, uint64_t needed, const char *function) {
  // Each member of the record is checked under its own name, so an error names the short field and
  // not just the record.
  for_each_named_member(
      [&](const char *name, const auto &array) { require_array_length(array, needed, function, name); },
      record);
}

// The per-pair arrays of an accumulation hold n_pairs entries each.
template <typename Input> void require_pair_arrays(const Input &in, const char *function) {
  // One element per pair. The index, receiver and validity arrays are each checked against this
  // count before the op runs.
  const uint64_t needed = required_elements(in.n_pairs);
  require_array_length(in.chain_index, needed, function, "chain_index");
  require_array_length(in.receiver_index, needed, function, "receiver_index");
  require_array_length(in.valid, needed, function, "valid");
}

// The pair arrays are checked first. The custom op then produces the output record, which is
// returned as a tuple.
nb::tuple reflection_accumulate(const ReflectionOpInputArrays &in) {
  require_pair_arrays(in, "reflection_accumulate");
  return record_tuple(run_custom_op<ReflectionAccumulateOp>(in));
}

nb::tuple reflection_accumulate_f_weight(const FWeightReflectionOpInputArrays &in) {
  constexpr const char *fn = "reflection_accumulate_f_weight";
  require_pair_arrays(in, fn);
  // Per level and pair; a depth beyond the limit is the launcher's error.
  if (in.chain_depth <= REFL_MAX_CHAIN_DEPTH) {
    const FWeightReflectionOpArrays<ArrayMembers> &a = in.arrays;
    // Per-level arrays need n_pairs times chain_depth entries. For example, 100 pairs at depth 3
    // need 300 entries in every array here, including every member of the edge, adjacent and
    // adjacent_material records.
    const uint64_t needed = required_elements(in.n_pairs, in.chain_depth);
    require_array_length(a.use_transition, needed, fn, "use_transition");
    require_array_length(a.inside_face, needed, fn, "inside_face");
    require_array_length(a.edge_distance, needed, fn, "edge_distance");
    require_record_lengths(a.edge, needed, fn);
    require_array_length(a.has_adjacent, needed, fn, "has_adjacent");
    require_record_lengths(a.adjacent, needed, fn);
    require_record_lengths(a.adjacent_material, needed, fn);
  }
  // This runs even when the depth exceeds the limit, so that the depth error comes from the
  // launcher and not from a length check.
  return record_tuple(run_custom_op<FWeightReflectionAccumulateOp>(in));
}

nb::tuple reflection_epc_targets_forward_arrays(const EpcTargetsInput<ArrayMembers> &in) {
  constexpr const char *fn = "reflection_epc_targets_forward_arrays";
  // Negative counts are refused before they size any check or output.
  require_non_negative(in.n_pairs, fn, "n_pairs");
  require_non_negative(in.chain_depth, fn, "chain_depth");
  const uint64_t pairs = required_elements(in.n_pairs);
  require_array_length(in.chain_index, pairs, fn, "chain_index");
  require_record_lengths(in.target, pairs, fn);
  // The launcher's depth limit, before the depth sizes the reflection points.
  if (in.n_pairs >= 1) require_chain_depth(in.chain_depth);

  EpcTargetsOutput<ArrayMembers> out;
  // Reflection points have one entry per pair and level, and every other output has one per pair.
  // For example, 10 pairs at depth 2 give hit arrays of 20 and the rest of 10.
  const std::size_t hits = required_elements(in.n_pairs, in.chain_depth);
  for_each_member(
      [&](auto &array) {
        using Array = std::decay_t<decltype(array)>;
        // The member is identified by its address, because the generic visitor does not give
        // names.
        const bool per_level = &array == static_cast<void *>(&out.hit_x) ||
                               &array == static_cast<void *>(&out.hit_y) ||
                               &array == static_cast<void *>(&out.hit_z);
        array = make_output<Array>(per_level ? hits : pairs);
      },
      out);
  // Inputs and outputs are made resident as groups before their device addresses are taken for the
  // launch.
  make_resident_group(in.chain_index, in.chain, in.plane, in.target);
  make_resident_group(out);
  // The bounds come from the chain and plane arrays only, with 0 as the third argument.
  const ChainIndexBounds bounds = chain_index_bounds(in.chain, in.plane, 0);
  launch_reflection_epc_targets_forward(device_addresses<ReadAddresses>(in),
                                        device_addresses<WriteAddresses>(out), bounds);
  // The output record is returned without any synchronisation here, since the launcher does not
  // synchronise either.
  return record_tuple(out);
}

}  // namespace

void register_reflection_bindings(nb::module_ &m) {
  // The depth limit is exposed to Python, so callers can size chains before a call would be
  // refused.
  m.attr("REFL_MAX_CHAIN_DEPTH") = REFL_MAX_CHAIN_DEPTH;
  def_device_function(
      m, "reflection_epc_targets_forward_arrays",
      record_function<EpcTargetsInput<ArrayMembers>>(reflection_epc_targets_forward_arrays),
      "Run exact path calculation (EPC) for reflection chains to arbitrary targets and return "
      "batch geometry plus Jones-chain vectors.");
  // The prefix functions are registered between the EPC function and the two accumulations.
  register_reflection_prefix_functions(m);
  def_device_function(m, "reflection_accumulate",
                      record_function<ReflectionOpInputArrays>(reflection_accumulate),
                      "Reflection accumulation with C++-side Dr.Jit custom AD support.");
  def_device_function(
      m, "reflection_accumulate_f_weight",
      record_function<FWeightReflectionOpInputArrays>(reflection_accumulate_f_weight),
      "Reflection F-weight accumulation with CUDA-side transition and adjacent residual "
      "evaluation.");
}

}  // namespace tarnel::channel::native_ext
