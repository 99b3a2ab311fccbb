"""Module attributes in registration order: the address functions, then each feature."""

EXPECTED_ORDER = [
    "drjit_data_ptr_inplace",
    "drjit_data_ptr",
    "drjit_index_data_ptr",
    "cuda_runtime_version",
    "run_cuda_noop",
    "sample_add_one",
    "cartesian_filter_bruteforce_raw",
    "read_compacted_count",
    "sort_cartesian_pairs_raw",
    "cartesian_filter_bruteforce_arrays",
    "unique_sorted_cartesian_pairs_raw",
    "deduplicate_cartesian_pairs_arrays",
    "compact_index_pairs_raw",
    "compact_index_pairs_arrays",
    "CF_MAX_HISTORY_SLOTS",
    "prune_state_arrays_by_budget_arrays",
    "prune_state_arrays_by_budget_pair_arrays",
]
