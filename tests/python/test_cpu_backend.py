"""Dr.Jit's CPU backend in the process the tests run in: the libLLVM it picked must lower the
operations that callers use around the module (libLLVM 15 aborts the interpreter on
dr.maximum / dr.minimum)."""

import pytest

import drjit as dr

from conftest import JIT, ON_CPU

pytestmark = pytest.mark.skipif(not ON_CPU, reason="checks Dr.Jit's CPU backend")


def test_maximum_and_minimum_run():
    a = JIT.Float([1.0, -2.0, 3.5, float("nan")])
    b = JIT.Float([0.5, 4.0, 3.5, 1.0])
    hi, lo = dr.maximum(a, b), dr.minimum(a, b)
    dr.eval(hi, lo)
    assert list(hi)[:3] == [1.0, 4.0, 3.5]
    assert list(lo)[:3] == [0.5, -2.0, 3.5]
