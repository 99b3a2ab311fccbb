"""Module attributes in registration order: the address functions, then each feature."""

EXPECTED_ORDER = [
    "drjit_data_ptr_inplace",
    "drjit_data_ptr",
    "drjit_index_data_ptr",
    "cuda_runtime_version",
    "run_cuda_noop",
    "sample_add_one",
]
