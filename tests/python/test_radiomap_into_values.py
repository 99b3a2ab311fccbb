"""radiomap_accumulate_vector_power_pairs_into keeps Dr.Jit's value semantics: the outputs it is
given are added into as dr.scatter_add adds into them. Unshared storage is written in place;
storage that anything else refers to (another array, a pending expression, an AD graph, a
custom operation's copy, an input of the same call) is copied first, and the passed object then
refers to the copy. Every pattern below runs once with the module and once with dr.scatter_add
of the same pair values (from a float64 reference of the inputs as they were before the call),
and must observe the same values."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT, jit_refcount
from radiomap_reference import copol_basis
from reflection_scene import Scene as ReflectionScene, accumulate_args

F32 = np.float32
# Arrival along x and polarisation along z: the co-polarisation vector is exactly z, and with
# small integer fields every sum below is exact in float32.
POL = (0.0, 0.0, 1.0)
ROWS = 3


def row_outputs(kind=JIT.Float, rows=ROWS):
    outputs = tuple(kind(np.zeros(rows, F32)) for _ in range(9)) + (kind([0.0]),)
    dr.make_opaque(*outputs)  # a one-element array starts as a literal
    return outputs


def pair_inputs(receiver=(0, 1, 2), values=(1.0, 2.0, 3.0)):
    """Pairs into rows `receiver`, all six field values of pair i equal to values[i]: the
    power of pair i is 6 values[i]^2 (6, 24, 54 by default)."""
    vectors = tuple(JIT.Float(np.asarray(values, F32)) for _ in range(6))
    n = len(receiver)
    arrivals = (JIT.Float(np.ones(n, F32)), JIT.Float(np.zeros(n, F32)), JIT.Float(np.zeros(n, F32)))
    return JIT.Int32(np.asarray(receiver, np.int32)), vectors, arrivals


def module_into(receiver, vectors, arrivals, outputs):
    ext.radiomap_accumulate_vector_power_pairs_into(receiver, vectors, arrivals, outputs, *POL,
                                                    len(receiver))


def pair_values(receiver, vectors, arrivals, outputs):
    """What each pair adds to each output, from the inputs' values now (float64, rounded to
    float32), with its target row and whether it contributes."""
    index = np.array(receiver)
    e = np.array([np.array(v, np.float64) for v in vectors])
    d = np.array([np.array(a, np.float64) for a in arrivals])
    u = np.array([copol_basis(d[:, i], POL) for i in range(len(index))]).T
    values = [e[0] * u[0] + e[2] * u[1] + e[4] * u[2], e[1] * u[0] + e[3] * u[1] + e[5] * u[2],
              np.sum(e * e, axis=0), *e, np.ones(len(index))]
    rows = min(len(o) for o in outputs[:9])
    active = (index >= 0) & (index < rows)
    targets = [np.maximum(index, 0)] * 9 + [np.zeros(len(index), np.int64)]
    return ([type(o)(v.astype(F32)) for o, v in zip(outputs, values)],
            [JIT.UInt32(t.astype(np.uint32)) for t in targets], JIT.Bool(active))


def scatter_values(outputs, values, targets, active):
    for out, value, target in zip(outputs, values, targets):
        dr.scatter_add(out, value, target, active)


def scatter_add_into(receiver, vectors, arrivals, outputs):
    """The oracle: the same additions as dr.scatter_add calls, in output order."""
    scatter_values(outputs, *pair_values(receiver, vectors, arrivals, outputs))


# ---- patterns: each takes an accumulation (the module's or the oracle's) and returns what a
# ---- user would look at afterwards ----------------------------------------------------------

def alias(into):
    inputs, out = pair_inputs(), row_outputs()
    into(*inputs, out)
    snap = JIT.Float(out[2])
    into(*inputs, out)
    return [snap, out[2], out[9]]


def pending_expression(into):
    inputs, out = pair_inputs(), row_outputs()
    into(*inputs, out)
    pending = out[2] * 1.0 + out[3]
    into(*inputs, out)
    return [pending, out[2]]


def ad_graph(into):
    inputs, out = pair_inputs(), row_outputs()
    into(*inputs, out)
    x = AD.Float([1.0, 1.0, 1.0])
    dr.enable_grad(x)
    y = dr.sum(out[2] * x)
    into(*inputs, out)
    dr.backward(y)
    return [dr.grad(x), out[2]]


def custom_operation_input(into):
    """A reflection accumulation keeps its inputs as primal copies; one of them, the receivers'
    x coordinates, is then an output of the pair accumulation. The operation's tangents, taken
    afterwards, must read the coordinates it was called with."""
    rng = np.random.default_rng(3)
    scene = ReflectionScene(rng, n_chains=4, depth=2)
    receivers = rng.uniform(0.5, 2.5, (ROWS, 3)).astype(F32)
    args = accumulate_args(scene, [0, 1, 2, 3, 1, 2], [0, 1, 2, 0, 2, 1], np.ones(6), receivers)
    height = args[5] = AD.Float(args[5])
    dr.enable_grad(height)
    fields = ext.reflection_accumulate(*args)
    out = (args[16],) + row_outputs()[1:]
    into(*pair_inputs(), out)
    dr.forward_from(height)
    return [dr.grad(f) for f in fields] + [out[0], args[16]]


def output_also_an_input(into):
    # Pair i reads row i of the array and adds into row 2 - i.
    shared = JIT.Float([1.0, 2.0, 3.0])
    receiver, vectors, arrivals = pair_inputs(receiver=(2, 1, 0))
    out = row_outputs()
    out = out[:3] + (shared,) + out[4:]
    into(receiver, (shared,) + vectors[1:], arrivals, out)
    return [shared, out[3], out[2]]


def one_array_twice(into):
    inputs, out = pair_inputs(), row_outputs()
    out = (out[0], out[0]) + out[2:]
    into(*inputs, out)
    into(*inputs, out)
    return [out[0], out[1]]


def one_shared_array_twice(into):
    inputs, out = pair_inputs(), row_outputs()
    into(*inputs, out)
    twice = out[:2] + (out[2], out[2]) + out[4:]
    snap = JIT.Float(out[2])
    into(*inputs, twice)
    return [snap, twice[2], twice[3]]


def aliases_as_two_outputs(into):
    inputs, out = pair_inputs(), row_outputs()
    two = out[:3] + (JIT.Float(out[2]),) + out[4:]
    into(*inputs, two)
    return [two[2], two[3]]


def ad_output_backward(into):
    """A derivative-tracking output, as for dr.scatter_add of values without derivatives: the
    sum gets a new AD variable whose derivative passes to the one it was, unchanged in value."""
    leaf = AD.Float(np.zeros(ROWS, F32))
    dr.make_opaque(leaf)
    dr.enable_grad(leaf)
    out = row_outputs(AD.Float)
    out = out[:2] + (AD.Float(leaf),) + out[3:]
    into(*pair_inputs(), out)
    w = AD.Float([2.0, 3.0, 4.0])
    dr.backward(dr.sum(out[2] * w))
    return [dr.grad(leaf), leaf, out[2], AD.Float(dr.grad_enabled(out[2]))]


def ad_output_forward(into):
    leaf = AD.Float([1.0, 1.0, 1.0])
    dr.enable_grad(leaf)
    out = row_outputs(AD.Float)
    out = out[:2] + (leaf * 2.0,) + out[3:]
    into(*pair_inputs(), out)
    y = out[2] * out[2]
    dr.forward_from(leaf)
    return [dr.grad(out[2]), dr.grad(y), out[2]]


def ad_output_unshared(into):
    # Nothing else refers to the storage: written in place, still with a new AD variable.
    out = row_outputs(AD.Float)
    dr.enable_grad(out[2])
    into(*pair_inputs(), out)
    w = AD.Float([2.0, 3.0, 4.0])
    y = dr.sum(out[2] * w)
    into(*pair_inputs(), out)
    dr.backward(y)
    return [dr.grad(out[2]), out[2]]


def frozen_with_snapshots(into):
    """Inside dr.freeze, a snapshot taken between calls. The pair values are formed outside the
    frozen function: Dr.Jit cannot make arrays from NumPy data inside one."""
    inputs, out = pair_inputs(), row_outputs()
    if into is module_into:
        step = dr.freeze(lambda r, v, a, o: module_into(r, v, a, o))
        call = lambda: step(*inputs, out)  # noqa: E731
    else:
        values = pair_values(*inputs, out)
        step = dr.freeze(lambda o, v, t, m: scatter_values(o, v, t, m))
        call = lambda: step(out, *values)  # noqa: E731
    snaps = []
    for _ in range(3):
        call()
        snaps.append(JIT.Float(out[2]))
    return snaps + [out[9]]


PATTERNS = [alias, pending_expression, ad_graph, custom_operation_input, output_also_an_input,
            one_array_twice, one_shared_array_twice, aliases_as_two_outputs, ad_output_backward,
            ad_output_forward, ad_output_unshared, frozen_with_snapshots]


@pytest.mark.parametrize("pattern", PATTERNS, ids=lambda p: p.__name__)
def test_into_adds_as_scatter_add_does(pattern):
    got = [np.array(a, np.float64) for a in pattern(module_into)]
    want = [np.array(a, np.float64) for a in pattern(scatter_add_into)]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-6, atol=0)


def test_the_sums_each_pattern_observes():
    # What the patterns observe, in numbers: each batch adds 6, 24, 54 to the power.
    assert np.array(alias(module_into)[0]).tolist() == [6.0, 24.0, 54.0]
    assert np.array(pending_expression(module_into)[0]).tolist() == [7.0, 26.0, 57.0]
    assert np.array(ad_graph(module_into)[0]).tolist() == [6.0, 24.0, 54.0]
    assert np.array(output_also_an_input(module_into)[0]).tolist() == [4.0, 4.0, 4.0]


def test_fifty_batches_into_unshared_outputs_stay_in_place():
    receiver, vectors, arrivals = pair_inputs(receiver=(0, 1, 2, 1, -1), values=(1, 2, 3, 1, 5))
    out = row_outputs()
    indices = [a.index for a in out]
    addresses = [ext.drjit_data_ptr(a) for a in out]
    for _ in range(50):
        module_into(receiver, vectors, arrivals, out)
        assert [a.index for a in out] == indices
        assert [ext.drjit_data_ptr(a) for a in out] == addresses
        assert [jit_refcount(i) for i in indices] == [1] * 10
    assert np.array(out[2]).tolist() == [50 * 6.0, 50 * 30.0, 50 * 54.0]
    assert np.array(out[3]).tolist() == [50.0, 50 * 3.0, 50 * 3.0]
    assert out[9][0] == 50 * 4.0


class IndexOnly:
    """An object that only has an `index` attribute: not a Dr.Jit array."""

    def __init__(self, array):
        self.array = array

    @property
    def index(self):
        return self.array.index


def test_index_only_outputs_are_written_in_place_or_refused():
    inputs, out = pair_inputs(), row_outputs()
    handles = (IndexOnly(out[0]),) + out[1:]
    module_into(*inputs, handles)
    module_into(*inputs, handles)
    assert np.array(out[0]).tolist() == [2.0, 4.0, 6.0]

    name = "radiomap_accumulate_vector_power_pairs_into"
    snap = JIT.Float(out[0])
    refused = [
        (IndexOnly(out[0]),) + out[1:],                  # shared with `snap`
        out[:4] + (IndexOnly(inputs[1][0]),) + out[5:],  # an input of the call
        (IndexOnly(dr.zeros(JIT.Float, ROWS)),) + out[1:],  # a literal: no storage of its own
    ]
    for outputs in refused:
        item = next(i for i, o in enumerate(outputs) if isinstance(o, IndexOnly))
        with pytest.raises(ValueError, match=f"^{name}: outputs item {item} cannot be written "
                                             "in place: its storage is shared"):
            module_into(*inputs, outputs)
    assert np.array(snap).tolist() == [2.0, 4.0, 6.0]
    assert np.array(out[0]).tolist() == [2.0, 4.0, 6.0]
