// Pruning to a budget: the indices of the best states by the pruning order, for one budget or
// for two budgets cut from one ranking.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "core/argument_checks.h"
#include "core/backend.h"
#include "core/frozen_recording.h"
#include "core/interop.h"
#include "core/registration.h"
#include "pathstate/collect_array_pointers.h"
#include "pathstate/pruning_sort.h"

namespace tarnel::channel::native_ext {
namespace {

namespace nb = nanobind;

using SortKeys = std::array<const Int32 *, 5>;

// The items of a history list, each n_states 32-bit entries that the sort reads, as addresses.
std::vector<const int *> history_pointers(const std::vector<ArrayStorage> &storage,
                                          const char *function, const char *argument,
                                          int n_states) {
  // One address per list item, in list order, so slot h of the returned vector is history slot h
  // of the pruning order.
  std::vector<const int *> pointers;
  pointers.reserve(storage.size());
  for (std::size_t i = 0; i < storage.size(); ++i) {
    // Each item must hold at least n_states elements of 4 bytes, so the sort can read entry
    // n_states - 1 of every slot; an error names the item by its position in the list.
    require_elements(storage[i].type, storage[i].size, required_elements(n_states), 4, function,
                     list_item(argument, i));
    // The storage query gives the address as an integer, which becomes a read-only pointer to the
    // slot's entries here.
    pointers.push_back(reinterpret_cast<const int *>(static_cast<uintptr_t>(storage[i].address)));
  }
  return pointers;
}

// What both pruning functions take apart from their budgets, collected and checked: the two
// history lists, `history_size` arrays each, and every array at least n_states long.
class PruningArguments {
 public:
  // Every check runs here, before the callers make an output or make anything resident, so a bad
  // argument throws before any launch.
  PruningArguments(const char *function, const Float &score, SortKeys sort_keys,
                   nb::list path_edge_history, nb::list path_reflection_history,
                   int history_size, int n_states)
      : score_(score), sort_keys_(sort_keys), history_size_(history_size) {
    const std::vector<ArrayStorage> edge =
        collect(function, "path_edge_history", path_edge_history);
    const std::vector<ArrayStorage> reflection =
        collect(function, "path_reflection_history", path_reflection_history);
    // Both lists must hold exactly history_size items; for example, history_size 3 with a two-item
    // edge list throws the mismatch error.
    if (static_cast<long long>(edge.size()) != history_size ||
        static_cast<long long>(reflection.size()) != history_size)
      throw std::runtime_error(std::string(function) + ": history pointer length mismatch");
    // The score and all five keys must cover n_states entries; key k is reported as sort_key_k,
    // counting from 1.
    require_array_length(score, required_elements(n_states), function, "score");
    for (std::size_t k = 0; k < sort_keys.size(); ++k)
      require_array_length(*sort_keys[k], required_elements(n_states), function,
                           "sort_key_" + std::to_string(k + 1));
    // The history addresses are taken only after every length check has passed.
    edge_ = history_pointers(edge, function, "path_edge_history", n_states);
    reflection_ = history_pointers(reflection, function, "path_reflection_history", n_states);
  }

  // Makes the score and the keys resident with `outputs` in one group; their addresses.
  template <typename... Outputs> PruningKeyArrays resident_keys(const Outputs &...outputs) {
    // The keys and the caller's outputs are made resident in one call, and only then are their
    // storage addresses read below.
    make_resident(score_, *sort_keys_[0], *sort_keys_[1], *sort_keys_[2], *sort_keys_[3],
                  *sort_keys_[4], outputs...);
    PruningKeyArrays keys;
    keys.score = storage_pointer(score_);
    for (std::size_t k = 0; k < sort_keys_.size(); ++k)
      keys.sort_keys[k] = storage_pointer(*sort_keys_[k]);
    // These two fields point into this object's own vectors, so the returned record stays usable
    // only while this object lives; both callers keep it in scope across the launch.
    keys.edge_history = edge_.data();
    keys.reflection_history = reflection_.data();
    keys.history_size = history_size_;
    return keys;
  }

 private:
  // Errors from a list name both the function and the list, as "function(argument)".
  std::vector<ArrayStorage> collect(const char *function, const char *argument, nb::list list) {
    const std::string context = std::string(function) + "(" + argument + ")";
    return collect_array_pointers(list, context.c_str(), queries_);
  }

  ObjectAddressQueries queries_;  // keeps the history storage alive for the call
  const Float &score_;
  SortKeys sort_keys_;
  // After construction each vector holds history_size addresses, one per history slot.
  std::vector<const int *> edge_, reflection_;
  int history_size_;
};

// Returns the number of states written and an index array of max(budget, 0) entries; for example,
// 3 states and budget 5 give count 3, the three indices in ascending order, and two zero entries
// left by make_output.
std::pair<int, Int32AD> prune_by_budget(const Float &score, const Int32 &sort_key_1,
                                        const Int32 &sort_key_2, const Int32 &sort_key_3,
                                        const Int32 &sort_key_4, const Int32 &sort_key_5,
                                        nb::list path_edge_history,
                                        nb::list path_reflection_history, int history_size,
                                        int n_states, int budget) {
  PruningArguments arguments("prune_state_arrays_by_budget_arrays", score,
                             {&sort_key_1, &sort_key_2, &sort_key_3, &sort_key_4, &sort_key_5},
                             path_edge_history, path_reflection_history, history_size, n_states);
  // Clamping a negative budget to 0 gives an empty array instead of a huge size_t length.
  Int32AD indices = make_output<Int32AD>(static_cast<std::size_t>(std::max(budget, 0)));
  const PruningKeyArrays keys = arguments.resident_keys(indices);
  // The launcher writes min(n_states, budget) indices, or returns 0 for no states or no budget.
  const int count = prune_state_arrays_by_budget(keys, n_states, budget, storage_pointer(indices));
  return {count, std::move(indices)};
}

// One ranking serves both budgets, and each output array is sized to its own budget, clamped at 0.
std::pair<Int32AD, Int32AD> prune_by_budget_pair(
    const Float &score, const Int32 &sort_key_1, const Int32 &sort_key_2,
    const Int32 &sort_key_3, const Int32 &sort_key_4, const Int32 &sort_key_5,
    nb::list path_edge_history, nb::list path_reflection_history, int history_size, int n_states,
    int budget_higher, int budget_inserted) {
  PruningArguments arguments("prune_state_arrays_by_budget_pair_arrays", score,
                             {&sort_key_1, &sort_key_2, &sort_key_3, &sort_key_4, &sort_key_5},
                             path_edge_history, path_reflection_history, history_size, n_states);
  Int32AD higher = make_output<Int32AD>(static_cast<std::size_t>(std::max(budget_higher, 0)));
  Int32AD inserted = make_output<Int32AD>(static_cast<std::size_t>(std::max(budget_inserted, 0)));
  const PruningKeyArrays keys = arguments.resident_keys(higher, inserted);
  // Each output receives the first min(n_states, budget) ranked states in ascending index order; a
  // budget below 1 writes nothing into its empty array.
  prune_state_arrays_by_budget_pair(keys, n_states, budget_higher, budget_inserted,
                                    storage_pointer(higher), storage_pointer(inserted));
  // No count is returned here; each filled prefix holds min(n_states, budget) entries, and any
  // tail keeps the zeros from make_output.
  return {std::move(higher), std::move(inserted)};
}

}  // namespace

// Each function is registered under the same name its argument errors use.
void register_pruning_bindings(nb::module_ &m) {
  def_device_function(m, "prune_state_arrays_by_budget_arrays", &prune_by_budget,
                      "Sort states by the exact pruning tuple and return top-budget indices.");
  def_device_function(
      m, "prune_state_arrays_by_budget_pair_arrays", &prune_by_budget_pair,
      "Sort states once and return paired higher-order/inserted top-budget indices.");
}

}  // namespace tarnel::channel::native_ext
