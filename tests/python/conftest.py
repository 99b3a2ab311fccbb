"""Shared fixtures: the array family the module was built for, learnt from the module itself,
and raw views of storage (device addresses are host addresses on the CPU build)."""

import ctypes
import importlib
import os
import re

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext


def _array_family():
    # The first drjit_data_ptr overload takes the build's plain Float type.
    signature = ext.drjit_data_ptr.__nb_signature__[0][0]
    match = re.search(r"\(arg: (drjit\.\w+)\.Float, /\)", signature)
    assert match, signature
    return match.group(1)


FAMILY = _array_family()
JIT = importlib.import_module(FAMILY)
AD = importlib.import_module(FAMILY + ".ad")
ON_CPU = FAMILY == "drjit.llvm"

_core = ctypes.CDLL(os.path.join(os.path.dirname(dr.__file__), "libdrjit-core.so"))
# jit_var_ref is exported with C++ linkage.
_jit_var_ref = getattr(_core, "_Z11jit_var_refj")
_jit_var_ref.restype = ctypes.c_uint32
_jit_var_ref.argtypes = [ctypes.c_uint32]


def type_name(tp):
    """How nanobind shows a Dr.Jit type in signatures."""
    return f"{tp.__module__}.{tp.__name__}"


def jit_refcount(index):
    """Reference count of a JIT variable, from Dr.Jit's core."""
    return _jit_var_ref(index)


def host_view(address, count, dtype):
    """NumPy view of `count` elements at a storage address (CPU build only)."""
    assert ON_CPU, "storage addresses are host addresses only on the CPU build"
    buffer = (ctypes.c_byte * (count * np.dtype(dtype).itemsize)).from_address(address)
    return np.frombuffer(buffer, dtype=dtype)


@pytest.fixture
def jit():
    return JIT


@pytest.fixture
def ad():
    return AD


def assert_positional_with_docstrings(docs):
    """Each named module function has one overload, positional-only, with the given docstring."""
    for name, doc in docs.items():
        (signature, docstring, _), = getattr(ext, name).__nb_signature__
        assert docstring == doc, name
        assert signature.split(") ->")[0].endswith("/"), signature
