"""The edge-diffraction bindings: MaterialParams, the two functions' signatures, their error
texts and check order, and the argument checks that keep the kernels inside their buffers."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT, assert_positional_with_docstrings, type_name

SLOTS = 86
TILED = "utd_accumulate_tiled_vectors"
PAIR = "utd_pair_vectors"


def test_material_params_constructors_and_fields():
    m = ext.MaterialParams()
    assert (m.use_fresnel, m.eta_r, m.mu_r, m.sigma, m.gain, m.omega) == (0, 0.0, 0.0, 0.0, 0.0, 0.0)
    assert (m.tx_pol_x, m.tx_pol_y, m.tx_pol_z) == (0.0, 0.0, 0.0)
    assert type(m.use_fresnel) is int and type(m.eta_r) is float

    m = ext.MaterialParams(1, 2.0, 1.0, 0.5, 1.0, 6.0)
    values = (m.use_fresnel, m.eta_r, m.mu_r, m.sigma, m.gain, m.omega, m.tx_pol_x, m.tx_pol_y, m.tx_pol_z)
    assert values == (1, 2.0, 1.0, 0.5, 1.0, 6.0, 0.0, 0.0, 0.0)
    k = ext.MaterialParams(omega=6.0, gain=1, sigma=0.5, mu_r=1.0, eta_r=2, use_fresnel=1)
    assert (k.use_fresnel, k.eta_r, k.mu_r, k.sigma, k.gain, k.omega) == values[:6]

    m.eta_r = 0.1
    assert m.eta_r == 0.10000000149011612  # the stored 32-bit value
    m.tx_pol_z = 3
    assert m.tx_pol_z == 3.0
    with pytest.raises(TypeError):
        m.use_fresnel = 1.5
    assert m.use_fresnel == 1
    with pytest.raises(TypeError):
        ext.MaterialParams(1, 2.0)
    with pytest.raises(AttributeError):
        m.colour = 1  # no attributes beside the nine fields

    class Sub(ext.MaterialParams):
        pass

    assert Sub(0, 1.0, 1.0, 0.0, 1.0, 2.0).omega == 2.0


def test_signatures_are_positional_with_their_docstrings():
    assert_positional_with_docstrings({
        TILED: "Launch finite-wedge UTD tiled vector accumulation with Dr.Jit forward-mode AD support.",
        PAIR: "Launch one-to-one finite-wedge UTD pair vector evaluation with Dr.Jit forward-mode AD support.",
    })
    i = type_name(JIT.Int32)
    (tiled, _, _), = getattr(ext, TILED).__nb_signature__
    assert tiled == (f"def {TILED}(arg0: {i}, arg1: {i}, arg2: {i}, arg3: {i}, arg4: tuple, arg5: tuple, "
                     "arg6: _morvane_ext.MaterialParams, arg7: int, arg8: int, arg9: float, /) -> tuple")
    (pair, _, _), = getattr(ext, PAIR).__nb_signature__
    assert pair == (f"def {PAIR}(arg0: {i}, arg1: {i}, arg2: {i}, arg3: tuple, arg4: tuple, "
                    "arg5: _morvane_ext.MaterialParams, arg6: int, arg7: float, /) -> tuple")


def states(n, value=0.5):
    return tuple(AD.Float(np.full(n, value, np.float32)) for _ in range(SLOTS))


def receivers(n):
    return tuple(AD.Float(np.arange(n, dtype=np.float32) + c) for c in range(3))


def tiled(state_rows=(0,), receiver_columns=(0,), mask=(), kinds=(0, 0), st=None, rc=None,
          n_rows=1, n_columns=1, material=None):
    return ext.utd_accumulate_tiled_vectors(
        JIT.Int32(state_rows), JIT.Int32(receiver_columns), JIT.Int32(mask), JIT.Int32(kinds),
        states(2) if st is None else st, receivers(2) if rc is None else rc,
        material or ext.MaterialParams(), n_rows, n_columns, 1.0)


def pair(pair_states=(0,), pair_receivers=(0,), kinds=(0, 0), st=None, rc=None, n_pairs=1):
    return ext.utd_pair_vectors(
        JIT.Int32(pair_states), JIT.Int32(pair_receivers), JIT.Int32(kinds),
        states(2) if st is None else st, receivers(2) if rc is None else rc,
        ext.MaterialParams(), n_pairs, 1.0)


@pytest.mark.parametrize("call, name", [(tiled, TILED), (pair, PAIR)])
def test_item_counts_receivers_first_then_states(call, name):
    with pytest.raises(RuntimeError, match=f"^{name} expected 3 receiver arrays$"):
        call(st=states(2)[:85], rc=receivers(2)[:2])
    with pytest.raises(RuntimeError, match=f"^{name} expected 86 state arrays$"):
        call(st=states(2)[:85])
    with pytest.raises(RuntimeError, match="^bad cast$"):
        call(st=states(2)[:85] + ("x",))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(st=list(states(2)))  # a list is not a tuple, whatever it holds
    # A tuple subclass and Dr.Jit's implicit conversions (plain arrays, Python floats).
    class Items(tuple):
        pass
    mixed = Items((JIT.Float([0.5, 0.5]),) + states(2)[1:])
    assert len(call(st=mixed)) == (12 if name == TILED else 16)


def test_material_none_and_out_of_range_counts_are_type_errors():
    with pytest.raises(TypeError):
        ext.utd_pair_vectors(JIT.Int32(), JIT.Int32(), JIT.Int32(), states(0), receivers(0), None, 0, 1.0)
    with pytest.raises(TypeError):
        ext.utd_pair_vectors(JIT.Int32(), JIT.Int32(), JIT.Int32(), states(0), receivers(0),
                             ext.MaterialParams(), 2**31, 1.0)


# Each case breaks one length or count; the message names the function and the argument.
TILED_CASES = [
    (dict(n_rows=-1), "n_rows must be non-negative, got -1"),
    (dict(n_rows=-2, n_columns=-3), "n_rows must be non-negative, got -2"),
    (dict(n_columns=-1), "n_columns must be non-negative, got -1"),
    (dict(n_rows=65536, n_columns=32768), "n_rows \\* n_columns = 2147483648 exceeds 2147483647"),
    (dict(state_rows=(0,), n_rows=2), "state_rows holds 1 elements, fewer than the 2"),
    (dict(receiver_columns=(), n_columns=1), "receiver_columns holds 0 elements, fewer than the 1"),
    (dict(mask=(1,), state_rows=(0, 1), n_rows=2), "mask holds 1 elements, fewer than the 2"),
    (dict(kinds=(0,)), "kinds holds 1 elements, fewer than the 2"),
    (dict(st=states(2)[:40] + (AD.Float(1.0),) + states(2)[41:]),
     "states item 40 holds 1 elements, not the 2 of states item 0"),
    (dict(st=states(2)[:13] + (AD.Float([1.0]),) + states(2)[14:]),
     "states item 13 holds 1 elements, not the 2 of states item 0"),
    (dict(rc=receivers(2)[:2] + (AD.Float([1.0]),)), "receivers item 2 holds 1 elements, not the 2"),
]


@pytest.mark.parametrize("arguments, message", TILED_CASES)
def test_tiled_argument_checks(arguments, message):
    with pytest.raises(ValueError, match=f"^{TILED}: {message}"):
        tiled(**arguments)


PAIR_CASES = [
    (dict(pair_states=(), n_pairs=1), "pair_states holds 0 elements, fewer than the 1"),
    (dict(pair_receivers=(0,), pair_states=(0, 1), n_pairs=2), "pair_receivers holds 1 elements"),
    (dict(kinds=()), "kinds holds 0 elements, fewer than the 2"),
    (dict(st=(AD.Float([1.0, 2.0, 3.0]),) + states(2)[1:]), "states item 1 holds 2 elements, not the 3"),
    (dict(rc=(AD.Float([0.0]),) + receivers(2)[1:]), "receivers item 1 holds 2 elements, not the 1"),
]


@pytest.mark.parametrize("arguments, message", PAIR_CASES)
def test_pair_argument_checks(arguments, message):
    with pytest.raises(ValueError, match=f"^{PAIR}: {message}"):
        pair(**arguments)


def test_what_the_kernels_never_read_is_not_checked():
    # Unread slots, empty interval slots, and anything at all when nothing is evaluated.
    short = states(2)
    short = short[:26] + tuple(AD.Float() for _ in range(26, 38)) + short[38:52] + (1.0, 2.0, 3.0) + short[55:]
    empty_interval = states(2)[:13] + (AD.Float(), AD.Float()) + states(2)[15:]
    assert len(tiled(st=short)) == 12 and len(pair(st=empty_interval)) == 16
    odd_receivers = (AD.Float([1.0]),) + receivers(3)[1:]
    for outputs in (tiled(n_rows=0, state_rows=(), kinds=(), st=states(1)[:5] + (1.0,) * 81, rc=odd_receivers),
                    pair(n_pairs=-3, pair_states=(), kinds=(), rc=odd_receivers)):
        assert all(len(o) == 1 for o in outputs) and all(o[0] == 0 for o in outputs)


@pytest.mark.parametrize("call, count", [(tiled, 12), (pair, 16)])
def test_empty_counts_give_zero_outputs_of_receiver_length(call, count):
    kwargs = dict(n_rows=0) if call is tiled else dict(n_pairs=0)
    outputs = call(rc=receivers(5), **kwargs)
    assert type(outputs) is tuple and len(outputs) == count
    for o in outputs:
        assert type(o) is AD.Float and len(o) == 5 and not np.any(np.asarray(o))
    outputs = call(rc=receivers(0), **kwargs)
    assert all(len(o) == 0 for o in outputs)
