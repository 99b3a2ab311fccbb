"""The module's functions called as Dr.Jit users call a step they repeat: inside dr.freeze,
with inputs that change at every call, each frozen call must give what a plain call with the
same inputs gives. The module's kernels run outside Dr.Jit, so no recording could replay them:
Dr.Jit keeps none and traces every call, also when the frozen function runs their reverse
mode. And a forward-mode graph kept across traversals accumulates the operations' tangents as
Dr.Jit's own arithmetic does."""

import math

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
from reflection_scene import Scene as ReflectionScene, accumulate_args, receivers_in_room
from suffix_oracle import Grid, Scene as SuffixScene
from wall_edge_scene import (F32, concrete, edge_state, polarization_of, receiver_at, source_at,
                             wavenumber, SHADOW_BOUNDARY)

CALLS = 5
FREQUENCY = 3.5e9


def flattened(result):
    """The leaves of a result (arrays and numbers, in nested tuples and lists) as NumPy arrays."""
    if isinstance(result, (tuple, list)):
        return [leaf for item in result for leaf in flattened(item)]
    return [np.array(result)]


def assert_same(got, want, summed):
    """Bit for bit, or, for sums of atomic additions (whose order differs between calls), to
    float rounding of the largest term's size."""
    got, want = flattened(got), flattened(want)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        if summed and w.dtype.kind == "f":
            scale = max(float(np.abs(w).max(initial=0.0)), 1e-30)
            np.testing.assert_allclose(g, w, rtol=0, atol=2e-6 * scale)
        else:
            assert g.tobytes() == w.tobytes()


# ---- one case per subsystem: (frozen step, inputs of each call, whether its outputs are sums) ---

def address_calls(rng):
    calls = [JIT.Float(rng.normal(size=10).astype(F32)) for _ in range(CALLS)]
    dr.eval(calls)
    return [(a,) for a in calls]


def address(array):
    # A replay would hand back the address recorded at the first call.
    return ext.drjit_data_ptr(array)


def reflection_calls(rng):
    """Reflection chains in a room, the receivers moved at every call."""
    scene = ReflectionScene(rng, n_chains=6, depth=2, tilt=0.1)
    pairs = 12
    receivers = receivers_in_room(rng, 4)
    args = accumulate_args(scene, rng.integers(0, 6, pairs), rng.integers(0, 4, pairs),
                           np.ones(pairs), receivers)
    return [(*args[:16], *(AD.Float(r + F32(0.05 * i)) for r in receivers.T), *args[19:])
            for i in range(CALLS)]


def reflection_field(*args):
    return ext.reflection_accumulate(*args)


def reflection_tangent(*args):
    # The source image's height (a transmitter height) moves; the tangents of the six
    # outputs and of the power summed over the receivers in Dr.Jit arithmetic.
    args = list(args)
    height = args[5] = AD.Float(args[5])
    dr.enable_grad(height)
    out = ext.reflection_accumulate(*args)
    power = dr.sum(sum(o * o for o in out))
    dr.forward_from(height)
    return [dr.grad(o) for o in out], dr.grad(power)


def wall_edge_calls(rng):
    """The example's wall edge at 3.5 GHz, as a point source 32 m before it and as the incident
    field of one 300 m away, and four receivers 30 m behind it on either side of its shadow
    boundary, moved along their arc at every call."""
    k = wavenumber(FREQUENCY)
    states = np.array([edge_state(source_at(d), point, k, FREQUENCY)
                       for d, point in ((32.0, True), (300.0, False))])
    states = tuple(AD.Float(states[:, j].astype(F32)) for j in range(86))
    calls = []
    for i in range(CALLS):
        points = np.array([receiver_at(SHADOW_BOUNDARY + a + 0.003 * i, 30.0)
                           for a in (-0.3, -0.02, 0.02, 0.3)])
        calls.append((states, tuple(AD.Float(points[:, c].astype(F32)) for c in range(3))))
    return calls


def wall_material():
    material = ext.MaterialParams(1, *concrete(FREQUENCY)[:3], 1.0, 2 * math.pi * FREQUENCY)
    material.tx_pol_x, material.tx_pol_y, material.tx_pol_z = polarization_of()
    return material


MATERIAL = wall_material()
K = wavenumber(FREQUENCY)
# Every state with every receiver; each state's kind is its index.
PAIR_STATES, PAIR_RECEIVERS = JIT.Int32(np.repeat([0, 1], 4)), JIT.Int32(np.tile(np.arange(4), 2))
KINDS, ROWS, COLUMNS = JIT.Int32([0, 1]), JIT.Int32([0, 1]), JIT.Int32(np.arange(4))
MASK = JIT.Int32(np.ones(8, np.int32))


def utd_pair(states, receivers):
    return ext.utd_pair_vectors(PAIR_STATES, PAIR_RECEIVERS, KINDS, states, receivers, MATERIAL,
                                8, K)


def utd_tiled(states, receivers):
    return ext.utd_accumulate_tiled_vectors(ROWS, COLUMNS, MASK, KINDS, states, receivers,
                                            MATERIAL, 2, 4, K)


def utd_tangent(function):
    def step(states, receivers):
        # The transmitter's height moves; the tangents of the fields and of their power.
        states = list(states)
        height = states[17] = AD.Float(states[17])
        dr.enable_grad(height)
        out = function(tuple(states), receivers)
        power = dr.sum(sum(o * o for o in out))
        dr.forward_from(height)
        return [dr.grad(o) for o in out], dr.grad(power)
    return step


def utd_gradient(function):
    def step(states, receivers):
        # The transmitter and the receivers move; the gradients of the fields' power.
        states = list(states)
        source = states[15:18] = [AD.Float(a) for a in states[15:18]]
        receivers = tuple(AD.Float(a) for a in receivers)
        dr.enable_grad(*source, *receivers)
        out = function(tuple(states), receivers)
        dr.backward(dr.sum(sum(o * o for o in out)))
        return [dr.grad(a) for a in (*source, *receivers)]
    return step


def radiomap_calls(rng):
    n_pairs, n_rows = 300, 7
    return [(JIT.Int32(rng.integers(-1, n_rows + 1, n_pairs)),
             tuple(JIT.Float(rng.normal(size=n_pairs).astype(F32)) for _ in range(9)))
            for _ in range(CALLS)]


def radiomap(index, values):
    return ext.radiomap_accumulate_vector_power_pairs(index, *values, 7, 300, 0.3, -0.2, 0.9)


SUFFIX_GRID = Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, 8, 8)


def suffix_calls(rng):
    g, n = SUFFIX_GRID, 30
    scene = SuffixScene(2, 0.25, g, 2 * (g.nu + g.nv), np.zeros((15, n), F32))
    head = [scene.axis, scene.plane, *g.scalars(), scene.max_steps,
            AD.Float(scene.u_centres), AD.Float(scene.v_centres)]
    calls = []
    for _ in range(CALLS):
        segments = np.zeros((15, n), F32)
        segments[0], segments[1] = rng.uniform(g.u_min, g.u_max, n), rng.uniform(g.v_min, g.v_max, n)
        segments[2] = 0.25 + rng.uniform(0.3, 2.0, n) * rng.choice([-1, 1], n)
        segments[3:6], segments[6] = rng.normal(size=(3, n)), rng.uniform(0.5, 5.0, n)
        segments[7:15] = rng.normal(size=(8, n))
        calls.append((*head, JIT.Int32(np.ones(40, np.int32)), JIT.Int32(rng.integers(0, n, 40)),
                      *[AD.Float(a) for a in segments], scene.scale, scene.k, 40))
    return calls


def suffix_grid(*args):
    return ext.suffix_grid_forward_raw(*args)


STRIDE = 80


def packed_calls(rng):
    return [([JIT.Float(rng.normal(size=50).astype(F32)) for _ in range(74)],
             JIT.Int32(rng.integers(0, 50, 20))) for _ in range(CALLS)]


def pack_and_gather(core, indices):
    return ext.gather_packed_states_raw(ext.pack_state_arrays_raw(core, 50, STRIDE), indices, 20,
                                        STRIDE)


N_STATES, N_EDGES = 40, 9
PAIR_MASK = JIT.Int32(np.tile([1, 0, 1], N_STATES * N_EDGES // 3))


def cartesian_calls(rng):
    return [(JIT.Int32(rng.integers(-1, N_EDGES, N_STATES)),
             JIT.Int32(rng.integers(-2, N_EDGES, 2 * N_STATES)),
             JIT.Float(rng.choice(F32([0.1, 0.9, 2.0]), N_STATES))) for _ in range(CALLS)]


def filter_and_compact(state_edge, history, power):
    states, edges = ext.cartesian_filter_bruteforce_arrays(state_edge, history, 2, power, N_STATES,
                                                          N_EDGES, 0.5)
    return states, edges, ext.compact_index_pairs_arrays(states, edges, PAIR_MASK)


def pruning_calls(rng):
    n = 60
    return [(JIT.Float(rng.choice(F32([0.0, 1.0, 2.0, np.nan]), n)),
             [JIT.Int32(rng.integers(-1, 2, n)) for _ in range(5)],
             [JIT.Int32(rng.integers(-1, 2, n)) for _ in range(2)],
             [JIT.Int32(rng.integers(-1, 2, n)) for _ in range(2)]) for _ in range(CALLS)]


def prune(score, keys, edge_history, reflection_history):
    return ext.prune_state_arrays_by_budget_arrays(score, *keys, edge_history, reflection_history,
                                                   2, 60, 17)


CASES = {
    "drjit_data_ptr": (address, address_calls, False),
    "reflection_accumulate": (reflection_field, reflection_calls, True),
    "reflection_accumulate tangent": (reflection_tangent, reflection_calls, True),
    "utd_pair_vectors": (utd_pair, wall_edge_calls, True),
    "utd_accumulate_tiled_vectors": (utd_tiled, wall_edge_calls, True),
    "utd_pair_vectors tangent": (utd_tangent(utd_pair), wall_edge_calls, True),
    "utd_accumulate_tiled_vectors tangent": (utd_tangent(utd_tiled), wall_edge_calls, True),
    "utd_pair_vectors gradient": (utd_gradient(utd_pair), wall_edge_calls, True),
    "utd_accumulate_tiled_vectors gradient": (utd_gradient(utd_tiled), wall_edge_calls, True),
    "radiomap_accumulate_vector_power_pairs": (radiomap, radiomap_calls, True),
    "suffix_grid_forward_raw": (suffix_grid, suffix_calls, True),
    "pack_state_arrays_raw, gather_packed_states_raw": (pack_and_gather, packed_calls, False),
    "cartesian_filter_bruteforce_arrays, compact_index_pairs_arrays":
        (filter_and_compact, cartesian_calls, False),
    "prune_state_arrays_by_budget_arrays": (prune, pruning_calls, False),
}


@pytest.mark.parametrize("case", CASES)
def test_frozen_calls_give_the_plain_calls_results(case):
    step, make_calls, summed = CASES[case]
    calls = make_calls(np.random.default_rng(list(CASES).index(case)))
    frozen = dr.freeze(step)
    for args in calls:
        want = step(*args)
        got = frozen(*args)
        assert_same(got, want, summed)
    # Dr.Jit keeps no recording that a later call could replay in place of the module's kernels.
    assert frozen.n_recordings == CALLS and frozen.n_cached_recordings == 0


# ---- graphs kept across traversals -------------------------------------------------------------

def reflection_graph():
    """The source image's height, the call with it in place (of the first reflection call) and
    how far its tangents are linear in the input's: to rounding, being analytic."""
    args = reflection_calls(np.random.default_rng(5))[0]
    return args[5], lambda z: ext.reflection_accumulate(*args[:5], z, *args[6:]), 1e-6


def utd_graph():
    """The transmitter's height and the pair call with it in place, at the wall edge. A central
    difference over a step of 0.001 times the input's tangent is linear in it only up to the
    difference's own error."""
    states, receivers = wall_edge_calls(np.random.default_rng(6))[0]
    return states[17], lambda z: utd_pair((*states[:17], z, *states[18:]), receivers), 3e-4


@pytest.mark.parametrize("graph", [reflection_graph, utd_graph])
def test_tangents_accumulate_as_dr_jit_arithmetic_in_a_kept_graph(graph):
    # Every output kept, the graph traversed twice with nothing cleared. Dr.Jit then adds each
    # node's tangent once more at every traversal, and the operation's input is an interior
    # node whose tangent grows too. Beside the operation, the same shape of graph in Dr.Jit's
    # arithmetic alone, y = 3 u and w = 2 y, gives the factors that the operation's tangent of
    # one plain traversal must be taken by, at its outputs and at 2 times its outputs.
    value, call, linear = graph()
    x = AD.Float(value)
    dr.enable_grad(x)
    dr.set_grad(x, 1.0)
    once = [np.array(t) for t in dr.forward_to(*call(x))]

    x = AD.Float(value)
    dr.enable_grad(x)
    u = x * 1.0
    out = call(u)
    doubled = [2.0 * o for o in out]
    y = 3.0 * u
    w = 2.0 * y
    dr.set_grad(x, 1.0)
    for _ in range(2):
        dr.forward(x, flags=dr.ADFlag.ClearNone)
    factor, downstream = (np.array(dr.grad(a))[0] / 3.0 for a in (y, w))
    assert factor > 1.0  # the traversals did accumulate
    scale = max(np.abs(t).max() for t in once)
    for o, d, t in zip(out, doubled, once):
        np.testing.assert_allclose(np.array(dr.grad(o)), factor * t, rtol=0,
                                   atol=linear * factor * scale)
        np.testing.assert_allclose(np.array(dr.grad(d)), downstream * t, rtol=0,
                                   atol=linear * downstream * scale)
