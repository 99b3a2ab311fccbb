"""The tiled and pair frames of the edge-diffraction functions against the float64 reference:
which cells and pairs count (mask, kinds, indices outside the states or receivers), into which
outputs they go, and how several of them sum at one receiver."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT
import utd_reference as U

K = 4.0
BASE = dict(n=1.5, amplitude=1.0 + 0.5j, slope=0.3 + 0.1j, r0=-0.8 + 0.1j, rn=-0.9j,
            field=(1.0 + 0.2j, -0.4 + 0.3j), slope_field=(0.2j, 0.1 + 0.0j))
SOURCES = [(4.0, 0.7, 0.3), (5.0, 0.4, -0.5), (3.5, 1.0, 0.8)]
RECEIVERS = [(3.0, 2.0, 0.4), (4.0, 2.6, -0.3), (2.5, 3.4, 1.0), (3.5, 1.4, 0.0)]


def as_f32(x):
    return np.asarray(x, np.float32).astype(np.float64)


@pytest.fixture(scope="module")
def scene():
    """Three states of one wedge lit from three sources, four receivers around it, as float32
    values (float64 copies for the reference) and as the functions' tuples."""
    states = as_f32([U.wedge_state(source=s, **BASE) for s in SOURCES])
    receivers = as_f32([U.receiver_at(states[0], *r) for r in RECEIVERS])
    values = np.array([[U.pair_outputs(s, r, K)[0] for r in receivers] for s in states])
    assert np.all(np.abs(values[..., 2:]).max(axis=-1) > 1e-3)  # every pair contributes
    arrays = tuple(AD.Float(states[:, j].astype(np.float32)) for j in range(86))
    points = tuple(AD.Float(receivers[:, c].astype(np.float32)) for c in range(3))
    return values, arrays, points


def assert_sums(got, want, rtol=5e-4):
    got = np.array([np.asarray(o, np.float64) for o in got])
    scale = max(np.abs(want).max(), 1e-30)
    assert np.abs(got - want).max() <= rtol * scale, (got, want)


def tiled_expected(values, state_rows, receiver_columns, mask, kinds, n_receivers):
    """Sums of the reference's field vectors over the active cells, per kind and receiver."""
    want = np.zeros((12, n_receivers))
    for r, s in enumerate(state_rows):
        for c, rc in enumerate(receiver_columns):
            active = not len(mask) or mask[r * len(receiver_columns) + c] & 1
            inside = 0 <= s < values.shape[0] and 0 <= rc < n_receivers
            if active and inside and kinds[s] in (0, 1):
                want[6 * kinds[s]:6 * kinds[s] + 6, rc] += values[s, rc, 2:]
    return want


def pair_expected(values, pair_states, pair_receivers, kinds, n_receivers):
    want = np.zeros((16, n_receivers))
    for s, rc in zip(pair_states, pair_receivers):
        if 0 <= s < values.shape[0] and 0 <= rc < n_receivers and kinds[s] in (0, 1):
            kind = kinds[s]
            want[2 * kind:2 * kind + 2, rc] += values[s, rc, :2]
            want[4 + 6 * kind:10 + 6 * kind, rc] += values[s, rc, 2:]
    return want


TILED_CASES = {
    "every cell, kinds 0 and 1": ([0, 1, 2], [0, 1, 2, 3], [], [0, 1, 0]),
    "mask: only bit 0 counts": ([0, 1, 2], [0, 1, 2, 3], [1, 2, 3, 0, 5, 4, 1, 1, 0, 7, 6, 1], [0, 1, 1]),
    "kinds 2 and -1 add nothing": ([0, 1, 2], [3, 2, 1, 0], [], [2, 0, -1]),
    "rows and columns naming one receiver sum there": ([2, 0, 0, 1], [1, 1, 3], [], [1, 0, 1]),
    "indices outside the states or receivers add nothing": ([0, 3, -1, 2], [0, 4, -2, 2], [], [0, 1, 0]),
}


@pytest.mark.parametrize("state_rows, receiver_columns, mask, kinds", TILED_CASES.values(),
                         ids=TILED_CASES.keys())
def test_tiled_frame(scene, state_rows, receiver_columns, mask, kinds):
    values, arrays, points = scene
    outputs = ext.utd_accumulate_tiled_vectors(
        JIT.Int32(state_rows), JIT.Int32(receiver_columns), JIT.Int32(mask), JIT.Int32(kinds),
        arrays, points, ext.MaterialParams(), len(state_rows), len(receiver_columns), K)
    assert len(outputs) == 12 and all(type(o) is AD.Float and len(o) == 4 for o in outputs)
    assert_sums(outputs, tiled_expected(values, state_rows, receiver_columns, mask, kinds, 4))


def test_tiled_counts_below_the_index_lengths_use_the_leading_entries(scene):
    values, arrays, points = scene
    rows, columns, kinds = [1, 2, 0], [2, 0, 3, 1], [0, 1, 1]
    outputs = ext.utd_accumulate_tiled_vectors(
        JIT.Int32(rows), JIT.Int32(columns), JIT.Int32(), JIT.Int32(kinds), arrays, points,
        ext.MaterialParams(), 2, 3, K)
    assert_sums(outputs, tiled_expected(values, rows[:2], columns[:3], [], kinds, 4))


PAIR_CASES = {
    "kinds 0 and 1 go to their own groups": ([0, 1, 2, 1], [0, 1, 2, 3], [0, 1, 0]),
    "pairs at one receiver and kind sum": ([0, 1, 2, 0, 2], [3, 3, 3, 1, 1], [1, 1, 1]),
    "kinds 2 and -1 add nothing": ([0, 1, 2], [0, 0, 0], [-1, 1, 2]),
    "indices outside the states or receivers add nothing": ([0, 5, -3, 1, 2], [4, 0, 1, -1, 2], [0, 1, 1]),
}


@pytest.mark.parametrize("pair_states, pair_receivers, kinds", PAIR_CASES.values(),
                         ids=PAIR_CASES.keys())
def test_pair_frame(scene, pair_states, pair_receivers, kinds):
    values, arrays, points = scene
    outputs = ext.utd_pair_vectors(JIT.Int32(pair_states), JIT.Int32(pair_receivers),
                                   JIT.Int32(kinds), arrays, points, ext.MaterialParams(),
                                   len(pair_states), K)
    assert len(outputs) == 16 and all(type(o) is AD.Float and len(o) == 4 for o in outputs)
    assert_sums(outputs, pair_expected(values, pair_states, pair_receivers, kinds, 4))


def test_tiled_outputs_are_the_pair_field_sums(scene):
    """The tile and the pairs of its cells give the same field vectors."""
    _, arrays, points = scene
    rows, columns, kinds = [0, 1, 2], [0, 1, 2, 3], [0, 1, 0]
    tiled = ext.utd_accumulate_tiled_vectors(
        JIT.Int32(rows), JIT.Int32(columns), JIT.Int32(), JIT.Int32(kinds), arrays, points,
        ext.MaterialParams(), 3, 4, K)
    pairs = ext.utd_pair_vectors(JIT.Int32(np.repeat(rows, 4)), JIT.Int32(np.tile(columns, 3)),
                                 JIT.Int32(kinds), arrays, points, ext.MaterialParams(), 12, K)
    for t, p in zip(tiled, pairs[4:]):
        np.testing.assert_allclose(np.asarray(t), np.asarray(p), rtol=1e-6, atol=1e-7)


def test_unread_slots_and_absent_intervals(scene):
    """Slots 26-37 and 52-54 are never read (empty arrays change nothing); empty interval slots
    read as NaN, which an interval that is not re-anchored carries into every result."""
    values, arrays, points = scene
    unread = arrays[:26] + (AD.Float(),) * 12 + arrays[38:52] + (AD.Float(),) * 3 + arrays[55:]
    call = lambda st: ext.utd_pair_vectors(JIT.Int32([0, 1]), JIT.Int32([0, 1]),
                                           JIT.Int32([0, 1, 0]), st, points,
                                           ext.MaterialParams(), 2, K)
    for a, b in zip(call(unread), call(arrays)):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    absent = call(arrays[:13] + (AD.Float(), AD.Float()) + arrays[15:])
    assert np.isnan(np.asarray(absent[0])[0]) and np.isnan(np.asarray(absent[10])[1])


def test_material_reaches_the_kernels():
    """omega (face materials) and the transmitter polarisation (point source) come from the
    call's MaterialParams; its other fields are carried but not read."""
    lossy = (5.0, 1.0, 0.02, 0.9, 1.0, 1.0)
    states = as_f32([U.wedge_state(source=SOURCES[0], face0=lossy, **BASE),
                     U.wedge_state(source=SOURCES[1], reanchor=True, point_source=True, **BASE)])
    receivers = as_f32([U.receiver_at(states[0], 3.0, 2.2, 0.4), U.receiver_at(states[1], 3.0, 2.5, 2.0)])
    omega, tx_pol = 2 * np.pi * 2.4e9, (0.3, -0.5, 0.8)
    material = ext.MaterialParams(1, 7.0, 3.0, 9.0, 0.25, omega)
    material.tx_pol_x, material.tx_pol_y, material.tx_pol_z = tx_pol
    arrays = tuple(AD.Float(states[:, j].astype(np.float32)) for j in range(86))
    points = tuple(AD.Float(receivers[:, c].astype(np.float32)) for c in range(3))
    call = lambda m: ext.utd_pair_vectors(JIT.Int32([0, 1]), JIT.Int32([0, 1]), JIT.Int32([0, 0]),
                                          arrays, points, m, 2, K)
    outputs = call(material)
    want = np.zeros((16, 2))
    for i in range(2):
        result = U.pair_outputs(states[i], receivers[i], K, float(np.float32(omega)),
                                as_f32(tx_pol))[0]
        want[0:2, i], want[4:10, i] = result[:2], result[2:]
    assert_sums(outputs, want)
    plain = call(ext.MaterialParams(0, 1.0, 1.0, 0.0, 1.0, omega))
    assert not np.allclose(np.asarray(plain[8]), np.asarray(outputs[8]))  # tx_pol matters
