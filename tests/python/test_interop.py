"""Device addresses of Dr.Jit arrays: the three address functions and their conversions."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT, ON_CPU, host_view, jit_refcount

ALL_KINDS = [
    (JIT.Float, np.float32), (AD.Float, np.float32),
    (JIT.Int32, np.int32), (AD.Int32, np.int32),
    (JIT.UInt32, np.uint32), (AD.UInt32, np.uint32),
]


@pytest.mark.parametrize("kind,dtype", ALL_KINDS, ids=lambda k: getattr(k, "__qualname__", ""))
def test_each_kind_reaches_its_own_overload(kind, dtype):
    a = kind([3, 1, 2])
    dr.eval(a)
    own = ext.drjit_index_data_ptr(a.index)
    # The same storage means no conversion happened on the way in.
    assert ext.drjit_data_ptr(a) == own
    assert ext.drjit_data_ptr_inplace(a) == own
    if ON_CPU:
        assert list(host_view(own, 3, dtype)) == [3, 1, 2]


def test_evaluated_array_keeps_its_address_and_refcount():
    a = JIT.Int32([5, 6, 7])
    dr.eval(a)
    before = jit_refcount(a.index)
    first = ext.drjit_data_ptr(a)
    assert ext.drjit_data_ptr(a) == first
    assert jit_refcount(a.index) == before


def test_unevaluated_expression_is_evaluated():
    x = JIT.Float([1.0, 2.0, 3.0])
    y = x * 2.0 + 1.0
    assert y.state == dr.VarState.Unevaluated
    address = ext.drjit_data_ptr(y)
    assert y.state == dr.VarState.Evaluated
    assert address == ext.drjit_index_data_ptr(y.index)
    if ON_CPU:
        assert list(host_view(address, 3, np.float32)) == [3.0, 5.0, 7.0]


def test_convertible_objects_take_the_first_matching_overload():
    assert ext.drjit_data_ptr([1.0, 2.0]) != 0  # built as a Float, released after the call
    with pytest.raises(TypeError):
        ext.drjit_data_ptr("not an array")
    with pytest.raises(TypeError):
        ext.drjit_data_ptr(None)


@pytest.mark.parametrize("obj,message", [
    (None, "Expected a valid Dr.Jit array handle"),
    (5, "Expected a Dr.Jit array handle"),
    (object(), "Expected a Dr.Jit array handle"),
])
def test_inplace_rejects_non_arrays_without_a_pending_error(obj, message):
    with pytest.raises(TypeError) as info:
        ext.drjit_data_ptr_inplace(obj)
    assert str(info.value) == message
    # A Python error left pending would surface in the next call into the interpreter.
    assert ext.drjit_data_ptr_inplace(JIT.Float([1.0])) != 0


@pytest.mark.skipif(not ON_CPU, reason="writes storage through a host address")
@pytest.mark.parametrize("kind", [JIT.Float, AD.Float, JIT.Int32])
def test_inplace_address_of_a_literal_is_the_callers_storage(kind):
    z = dr.zeros(kind, 4)
    assert z.state == dr.VarState.Literal
    address = ext.drjit_data_ptr_inplace(z)
    dtype = np.int32 if kind is JIT.Int32 else np.float32
    host_view(address, 4, dtype)[:] = [1, 2, 3, 4]
    # The caller's own object holds the storage that was written.
    assert z.state == dr.VarState.Evaluated
    assert list(z) == [1, 2, 3, 4]
    assert ext.drjit_data_ptr_inplace(z) == address


def test_index_query_errors():
    with pytest.raises(TypeError):
        ext.drjit_index_data_ptr(-1)
    with pytest.raises(TypeError):
        ext.drjit_index_data_ptr(2**32)
    with pytest.raises(RuntimeError, match="index 0"):
        ext.drjit_index_data_ptr(0)


def test_empty_array_passes_dr_jit_answer_through():
    empty = JIT.Float()
    assert ext.drjit_data_ptr(empty) == 0
    assert ext.drjit_data_ptr_inplace(empty) == 0


# ---- storage held for the whole call ---------------------------------------------------------

def reuse_freed_storage(kind, n, keep):
    """Arrays of the size just freed, so that storage released too early would be reused."""
    for value in range(3):
        refill = dr.full(kind, 99 + value, n)
        dr.make_opaque(refill)
        keep.append(refill)


def test_list_item_dropped_by_a_later_size_still_gives_its_own_rows():
    stride, keep = 80, []
    # Literals get storage of their own only when the call queries them.
    sources = [dr.full(AD.Float, 1.0, stride), dr.full(AD.Float, 2.0, 2 * stride)]

    class DropsTheSources:
        def __index__(self):
            sources.clear()
            reuse_freed_storage(AD.Float, 2 * stride, keep)
            reuse_freed_storage(AD.Float, stride, keep)
            return 2

    out = ext.concat_packed_states_raw(sources, [1, DropsTheSources()], stride)
    assert np.array(out).tolist() == [1.0] * stride + [2.0] * (2 * stride)


def test_list_item_dropped_by_a_later_index_attribute_still_gives_its_own_keys():
    n, keep = 64, []
    # Equal scores and keys: the edge history decides. Slot 0 ties everywhere, slot 1 makes
    # state 1 the best; storage reused in place of slot 0 would make it state 0.
    slot_1 = JIT.Int32([1, 0] + [2] * (n - 2))

    class DropsTheFirstItem:
        @property
        def index(self):
            history.pop(0)
            for _ in range(3):
                refill = dr.arange(JIT.Int32, n)
                dr.make_opaque(refill)
                keep.append(refill)
            return slot_1.index

    history = [dr.full(JIT.Int32, 0, n), DropsTheFirstItem()]
    keys = [JIT.Int32([0] * n)] * 5
    count, indices = ext.prune_state_arrays_by_budget_arrays(
        JIT.Float([1.0] * n), *keys, history, [slot_1, slot_1], 2, n, 1)
    assert (count, np.array(indices).tolist()) == (1, [1])
