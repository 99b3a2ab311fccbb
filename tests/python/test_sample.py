"""The diagnostic functions."""

import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import ON_CPU, type_name


def test_signatures_and_docstrings(jit, ad):
    assert ext.cuda_runtime_version.__doc__.endswith(
        "Return the CUDA runtime version detected by the bundled native helper.")
    assert ext.run_cuda_noop.__doc__.endswith(
        "Launch and synchronize a trivial CUDA kernel to validate the native CUDA path.")
    sigs = ext.sample_add_one.__nb_signature__
    assert [s for s, _, _ in sigs] == [
        f"def sample_add_one(value: {type_name(jit.Float)}) -> {type_name(jit.Float)}",
        f"def sample_add_one(value: {type_name(ad.Float)}) -> {type_name(ad.Float)}",
    ]
    assert [d for _, d, _ in sigs] == [
        "Add one to a drjit.cuda.Float array and return the result.",
        "Add one to a drjit.cuda.ad.Float array and return the result.",
    ]


def test_runtime_version():
    version = ext.cuda_runtime_version()
    if ON_CPU:
        assert version == 12000  # the runtime API the CPU device layer follows
    else:
        assert version >= 12000


def test_noop_launch():
    assert ext.run_cuda_noop() is None


def test_add_one_plain(jit):
    y = ext.sample_add_one(jit.Float([1.0, 2.0]))
    assert type(y) is jit.Float
    assert y.state == dr.VarState.Unevaluated  # lazy: nothing ran yet
    assert list(y) == [2.0, 3.0]


def test_add_one_forward_derivative(ad):
    x = ad.Float([1.0, 2.0, -4.0])
    dr.enable_grad(x)
    y = ext.sample_add_one(x)
    assert type(y) is ad.Float
    dr.forward(x)
    assert list(dr.grad(y)) == [1.0, 1.0, 1.0]
    assert list(y) == [2.0, 3.0, -3.0]


def test_add_one_conversions(jit):
    y = ext.sample_add_one(value=2.5)
    assert type(y) is jit.Float and list(y) == [3.5]
    with pytest.raises(TypeError):
        ext.sample_add_one(None)
    with pytest.raises(TypeError):
        ext.sample_add_one("one")
