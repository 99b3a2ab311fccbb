"""The edge-diffraction functions as Dr.Jit custom operations: forward-mode derivatives through
dr.forward_to are the tangent kernels' central differences, reverse mode is the exact
transpose of the same differences, and the operation keeps its own copy of the inputs."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
from math_probe import load_probe
import utd_reference as U

F32 = np.float32
K = 4.0
BASE = dict(n=1.5, amplitude=1.0 + 0.5j, slope=0.3 + 0.1j, r0=-0.8 + 0.1j, rn=-0.9j,
            field=(1.0 + 0.2j, -0.4 + 0.3j), slope_field=(0.2j, 0.1 + 0.0j))
SOURCES = [(4.0, 0.7, 0.3), (5.0, 0.4, -0.5)]
RECEIVERS = [(3.0, 2.0, 0.4), (4.0, 2.6, -0.3), (2.5, 3.4, 1.0)]
# Slots stepped by the tangents: edge origin and direction, a face normal, the wedge index,
# the source, the scalar amplitude and slope, a face coefficient, field weights, a basis
# vector, a face matrix entry; the flags (75, 76) and the interval (13) carry no tangent.
TANGENT_SLOTS = [0, 4, 7, 12, 13, 15, 17, 18, 21, 22, 38, 41, 43, 47, 56, 75, 76]
NO_STEP = U.NO_TANGENT + U.ZERO_TANGENT
PAIR_STATES = [0, 1, 0]  # the state of the pair at each receiver; its kind is the state index


@pytest.fixture(scope="module")
def scene():
    rng = np.random.default_rng(3)
    states = np.array([U.wedge_state(source=s, **BASE) for s in SOURCES]).astype(F32)
    receivers = np.array([U.receiver_at(states[0].astype(float), *r) for r in RECEIVERS]).astype(F32)
    tangents = {j: rng.uniform(-1, 1, len(SOURCES)).astype(F32) for j in TANGENT_SLOTS}
    receiver_tangents = [rng.uniform(-1, 1, len(RECEIVERS)).astype(F32) for _ in range(3)]
    receiver_tangents[1][0] = 0.0
    return states, receivers, tangents, receiver_tangents


def arrays_of(states, receivers):
    return (tuple(AD.Float(states[:, j]) for j in range(86)),
            tuple(AD.Float(receivers[:, c]) for c in range(3)))


def tiled(st, rc, kinds=(0, 1)):
    # One cell per receiver and kind group, so each output element holds a single term.
    return ext.utd_accumulate_tiled_vectors(
        JIT.Int32([0, 1]), JIT.Int32([0, 1, 2]), JIT.Int32([1, 0, 1, 0, 1, 0]),
        JIT.Int32(kinds), st, rc, ext.MaterialParams(), 2, 3, K)


def pair(st, rc, kinds=(0, 1)):
    return ext.utd_pair_vectors(JIT.Int32(PAIR_STATES), JIT.Int32([0, 1, 2]), JIT.Int32(kinds),
                                st, rc, ext.MaterialParams(), 3, K)


def values(outputs):
    return np.array([np.asarray(o, F32) for o in outputs])


def attach_tangents(st, rc, tangents, receiver_tangents):
    for j, t in tangents.items():
        dr.enable_grad(st[j])
        dr.set_grad(st[j], AD.Float(t))
    for c in range(3):
        dr.enable_grad(rc[c])
        dr.set_grad(rc[c], AD.Float(receiver_tangents[c]))


def forward_mode(call, states, receivers, tangents, receiver_tangents):
    st, rc = arrays_of(states, receivers)
    attach_tangents(st, rc, tangents, receiver_tangents)
    outputs = call(st, rc)
    assert all(dr.grad_enabled(o) for o in outputs)
    dr.forward_to(*outputs)
    return np.array([np.asarray(dr.grad(o), F32) for o in outputs])


def kernel_difference(states, receivers, tangents, receiver_tangents, tiled):
    """What the tangent kernels' own routine gives each pair (test-only probe library), placed
    at the pair's receiver in its state's kind group: positions as in the pair outputs."""
    probe = load_probe()
    rows = []
    for r, s in enumerate(PAIR_STATES):
        slot_tangents = np.zeros(86, F32)
        for j, t in tangents.items():
            slot_tangents[j] = t[s]
        rows.append(np.concatenate([states[s], slot_tangents, receivers[r],
                                    [receiver_tangents[c][r] for c in range(3)],
                                    [K, 0.0, 0.0, 0.0, 0.0]]))
    d = probe("probe_utd_pair_jvp", np.array(rows), 8, int(tiled))
    want = np.zeros((16, len(RECEIVERS)), F32)
    for r, s in enumerate(PAIR_STATES):
        want[2 * s:2 * s + 2, r] = d[r, :2]
        want[4 + 6 * s:10 + 6 * s, r] = d[r, 2:]
    return want[4:] if tiled else want


@pytest.mark.parametrize("call", [tiled, pair], ids=["tiled", "pair"])
def test_forward_mode_is_the_tangent_kernels_difference(scene, call):
    """dr.forward_to reaches the tangent kernels with every input's tangent in its slot and adds
    each pair's tangents into its receiver and kind group, bit for bit what the kernels'
    central-difference routine gives (itself tested against the float64 reference)."""
    states, receivers, tangents, receiver_tangents = scene
    got = forward_mode(call, states, receivers, tangents, receiver_tangents)
    want = kernel_difference(states, receivers, tangents, receiver_tangents, call is tiled)
    assert np.abs(want).max() > 1e-2
    np.testing.assert_array_equal(got, want)
    if call is tiled:  # the tiled tangent kernel adds only into the 12 vector outputs
        assert got.shape == (12, 3)


def test_forward_mode_against_a_float64_derivative(scene):
    """The kernels' single-precision central difference is close to a float64 derivative."""
    states, receivers, tangents, receiver_tangents = scene
    got = forward_mode(pair, states, receivers, tangents, receiver_tangents)
    for r, s in enumerate(PAIR_STATES):
        dx = np.array([tangents[j][s] if j in tangents and j not in NO_STEP else 0.0
                       for j in range(86)])
        dp = np.array([receiver_tangents[c][r] for c in range(3)], float)
        state, point = states[s].astype(float), receivers[r].astype(float)
        plus, _ = U.pair_outputs(state + 1e-5 * dx, point + 1e-5 * dp, K)
        minus, _ = U.pair_outputs(state - 1e-5 * dx, point - 1e-5 * dp, K)
        want = (plus - minus) / 2e-5
        module = np.concatenate([got[2 * s:2 * s + 2, r], got[4 + 6 * s:10 + 6 * s, r]])
        assert np.abs(module - want).max() <= 1e-2 * np.abs(want).max(), (module, want)


def test_tangents_of_receivers_stay_at_their_receivers(scene):
    states, receivers, _, _ = scene
    only_second = [np.array([0, 1, 0], F32), np.zeros(3, F32), np.zeros(3, F32)]
    got = forward_mode(pair, states, receivers, {}, only_second)
    assert np.all(got[:, [0, 2]] == 0) and np.abs(got[:, 1]).max() > 0


def test_unread_slots_count_for_nothing_in_forward_mode(scene):
    states, receivers, tangents, receiver_tangents = scene
    want = forward_mode(pair, states, receivers, tangents, receiver_tangents)
    st, rc = arrays_of(states, receivers)
    # Unread slots as arrays of other lengths, tracking derivatives, even with tangents: the
    # kernels read neither their values nor their tangents.
    st = st[:26] + tuple(AD.Float([9.0]) for _ in range(12)) + st[38:52] + tuple(AD.Float() for _ in range(3)) + st[55:]
    attach_tangents(st, rc, tangents, receiver_tangents)
    dr.enable_grad(st[30], st[53])
    dr.set_grad(st[30], AD.Float([1.0]))
    outputs = pair(st, rc)
    dr.forward_to(*outputs)
    np.testing.assert_array_equal(values([dr.grad(o) for o in outputs]), want)


# Every input that the differences step along: the slots whose tangent is carried and read,
# then the receiver coordinates (86, 87, 88).
STEPPED = [j for j in range(86) if j not in NO_STEP + U.UNUSED] + [86, 87, 88]


@pytest.mark.parametrize("call", [tiled, pair], ids=["tiled", "pair"])
def test_reverse_mode_is_the_transpose_of_the_forward_difference(scene, call):
    """Each receiver holds one pair, so a unit output gradient at one receiver reaches one pair,
    and a unit tangent on one input gives each output its partial derivative there: the
    gradient of every stepped input is, bit for bit, the forward-mode derivative of that output
    along that input, for every input, output and receiver."""
    states, receivers, _, _ = scene
    n_out = 12 if call is tiled else 16
    forward = np.zeros((len(STEPPED), n_out, len(RECEIVERS)), F32)
    for i, j in enumerate(STEPPED):
        st, rc = arrays_of(states, receivers)
        target = st[j] if j < 86 else rc[j - 86]
        dr.enable_grad(target)
        dr.set_grad(target, AD.Float(np.ones(len(target), F32)))
        outputs = call(st, rc)
        dr.forward_to(*outputs)
        forward[i] = values([dr.grad(o) for o in outputs])
    assert np.abs(forward).max() > 1e-2
    for o in range(n_out):
        for r, s in enumerate(PAIR_STATES):
            st, rc = arrays_of(states, receivers)
            dr.enable_grad(*st, *rc)
            outputs = call(st, rc)
            unit = np.zeros(len(RECEIVERS), F32)
            unit[r] = 1.0
            dr.backward_from(outputs[o] * AD.Float(unit))
            grads = [np.asarray(dr.grad(a)) for a in st + rc]
            for i, j in enumerate(STEPPED):
                got = grads[j][s if j < 86 else r]
                assert got.tobytes() == forward[i, o, r].tobytes(), (j, o, r, got, forward[i, o, r])
            # the slots the differences never step get no gradient
            assert not any(np.any(grads[j]) for j in NO_STEP + U.UNUSED)


def test_the_operation_keeps_its_own_copy_of_the_inputs(scene):
    states, receivers, tangents, receiver_tangents = scene
    want = forward_mode(tiled, states, receivers, tangents, receiver_tangents)
    st, rc = arrays_of(states, receivers)
    material = ext.MaterialParams()
    attach_tangents(st, rc, tangents, receiver_tangents)
    outputs = ext.utd_accumulate_tiled_vectors(
        JIT.Int32([0, 1]), JIT.Int32([0, 1, 2]), JIT.Int32([1, 0, 1, 0, 1, 0]), JIT.Int32([0, 1]),
        st, rc, material, 2, 3, K)
    primal = values(outputs)
    # Later changes to the caller's arrays (in place, where Dr.Jit permits it: on arrays that
    # do not track derivatives) and material reach neither the primal nor the tangents.
    for j in range(86):
        if j not in tangents:
            st[j][0] = 1000.0
    material.omega, material.tx_pol_x = 5e9, 1.0
    dr.forward_to(*outputs)
    np.testing.assert_array_equal(values([dr.grad(o) for o in outputs]), want)
    np.testing.assert_array_equal(values(outputs), primal)


def test_declined_operations_and_empty_counts(scene):
    states, receivers, _, _ = scene
    st, rc = arrays_of(states, receivers)
    dr.enable_grad(rc[0])
    with dr.suspend_grad():
        outputs = pair(st, rc)
    assert all(type(o) is AD.Float and not dr.grad_enabled(o) for o in outputs)
    np.testing.assert_array_equal(values(outputs), values(pair(*arrays_of(states, receivers))))

    dr.set_grad(rc[0], AD.Float([1.0, 2.0, 3.0]))
    empty = ext.utd_pair_vectors(JIT.Int32(), JIT.Int32(), JIT.Int32(), st, rc,
                                 ext.MaterialParams(), 0, K)
    dr.forward_to(*empty)
    for o in empty:
        assert len(dr.grad(o)) == 3 and not np.any(np.asarray(dr.grad(o)))

    # Reverse mode with nothing to evaluate: no gradient reaches the inputs.
    st, rc = arrays_of(states, receivers)
    dr.enable_grad(*st, *rc)
    empty = ext.utd_pair_vectors(JIT.Int32(), JIT.Int32(), JIT.Int32(), st, rc,
                                 ext.MaterialParams(), 0, K)
    dr.backward_from(sum(empty[1:], empty[0]))
    assert not any(np.any(np.asarray(dr.grad(a))) for a in st + rc)
