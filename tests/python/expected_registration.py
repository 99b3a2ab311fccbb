"""Module attributes in registration order: the address functions, then each feature."""

EXPECTED_ORDER = [
    "drjit_data_ptr_inplace",
    "drjit_data_ptr",
    "drjit_index_data_ptr",
    "cuda_runtime_version",
    "run_cuda_noop",
    "sample_add_one",
    "gather_packed_states_raw",
    "concat_packed_states_raw",
    "pack_state_arrays_raw",
    "unpack_state_arrays_raw",
    "gather_inserted_reflection_state_fields_raw",
    "build_diffraction_path_slots_raw",
    "PACKED_CORE_FLOATS",
    "PACKED_MAX_HISTORY_SLOTS",
    "DIFFRACTION_PATH_SLOT_MAX_DEPTH",
]
