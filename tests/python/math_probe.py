"""The shared device routines through the test-only native library libmorvane_math_probe.so
(built with the C++ tests into MORVANE_TEST_BUILD/tests/cpp): each probe maps rows of float32
inputs to rows of float32 outputs."""

import ctypes
import os

import numpy as np
import pytest


def load_probe():
    """The probe library; skips the calling test module when it has not been built."""
    build = os.environ.get("MORVANE_TEST_BUILD")
    if not build:
        pytest.skip("MORVANE_TEST_BUILD is not set: the device-math probe library is built "
                    "with the C++ tests (tests/run)", allow_module_level=True)
    path = os.path.join(build, "tests", "cpp", "libmorvane_math_probe.so")
    if not os.path.exists(path):
        pytest.skip(f"device-math probe library not built: {path} (configure with "
                    "-DMORVANE_BUILD_TESTS=ON)", allow_module_level=True)
    return Probe(ctypes.CDLL(path))


class Probe:
    def __init__(self, lib):
        self._lib = lib

    def __call__(self, name, rows, out_columns, *flags):
        """Runs probe `name` over `rows` (one input row per item; a 1-D array is one column)
        and returns the (items, out_columns) float32 results. `flags` are leading int
        arguments (form selectors)."""
        rows = np.ascontiguousarray(np.asarray(rows, dtype=np.float32))
        if rows.ndim == 1:
            rows = rows[:, None]
        out = np.full((rows.shape[0], out_columns), np.nan, dtype=np.float32)
        getattr(self._lib, name)(*(ctypes.c_int(int(f)) for f in flags),
                                 rows.ctypes.data_as(ctypes.c_void_p),
                                 out.ctypes.data_as(ctypes.c_void_p), ctypes.c_int(rows.shape[0]))
        return out

    def complex(self, name, rows, out_columns, *flags):
        """The same, with each pair of output columns read as one complex128 value."""
        out = self(name, rows, out_columns, *flags).astype(np.float64)
        return out[:, 0::2] + 1j * out[:, 1::2]
