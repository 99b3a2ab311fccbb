"""Reverse mode through the two diffraction functions, as Dr.Jit users take it: dr.backward on a
loss built from their outputs.

- The dot-product test: for random tangents t and output gradients g, forward mode's <g, J t>
  equals reverse mode's <J^T g, t>, over every group of slots that carries a tangent and over
  the receivers (the forward takes one difference along t, the reverse one per input, so they
  agree to the differences' own error).
- The gradient of a coherent power, direct plus diffracted field, behind the radio-map
  example's wall edge, at the origin and moved and turned, at 3.5 and 28 GHz, against the exact
  derivative of the float64 reference.
- Gradients summed by atomic additions over many pairs of one state and over receivers that
  many tile rows share, against the same pairs with nothing shared.
- Graphs kept across traversals, repeated traversals and losses built in a loop accumulate as
  Dr.Jit's own arithmetic does; inputs without a derivative variable get no gradient."""

import math

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
import utd_reference as U
from wall_edge_scene import (CONFIGURATIONS, FREQUENCIES, SHADOW_BOUNDARY, SHIFT, SIDES, TURN,
                             Placement, concrete, direct_field, edge_state, placed_state,
                             polarization_of, receiver_at, source_at, wavenumber)

F32 = np.float32
NO_STEP = U.NO_TANGENT + U.ZERO_TANGENT + U.UNUSED
RECEIVER = 86  # inputs 86, 87, 88: the receiver's x, y, z


def state_arrays(states):
    return tuple(AD.Float(np.asarray(states, F32)[:, j]) for j in range(86))


def receiver_arrays(points):
    return tuple(AD.Float(np.asarray(points, F32)[:, c]) for c in range(3))


def call(function, st, rc, material, k, pair_states=None):
    """The pair form: state pair_states[r] (0 by default) at receiver r, kind 0; the tiled
    form: every state row at every receiver column, kind 0. Returns the field vector outputs
    of kind 0 (and the pair form's kind-0 scalar first)."""
    n_states, n_receivers = len(st[0]), len(rc[0])
    kinds = JIT.Int32(np.zeros(n_states, np.int32))
    if function == "pair":
        owners = np.zeros(n_receivers, np.int32) if pair_states is None else pair_states
        out = ext.utd_pair_vectors(JIT.Int32(owners), JIT.Int32(np.arange(n_receivers)), kinds,
                                   st, rc, material, n_receivers, k)
        return out[0:2] + out[4:10]
    out = ext.utd_accumulate_tiled_vectors(
        JIT.Int32(np.arange(n_states)), JIT.Int32(np.arange(n_receivers)), JIT.Int32(), kinds,
        st, rc, material, n_states, n_receivers, k)
    return out[0:6]


def inputs_of(st, rc, inputs):
    return [st[j] if j < RECEIVER else rc[j - RECEIVER] for j in inputs]


# ---- the dot-product test ---------------------------------------------------------------------

GROUPS = {
    "edge origin": [0, 1, 2],
    "edge direction": [3, 4, 5],
    "face normals": list(range(6, 12)),
    "wedge index": [12],
    "source": [15, 16, 17],
    "scalar incident values and face coefficients": list(range(18, 26)),
    "incident field and slope weights": list(range(38, 46)),
    "incident field basis": list(range(46, 52)),
    "face matrices": list(range(55, 71)),
    "face materials": [71, 72, 73, 74, 77, 78, 79, 80],
    "receivers": [86, 87, 88],
}
GROUPS["all"] = [j for g in GROUPS.values() for j in g]
LOSSY = (5.0, 1.0, 0.02, 0.9, 1.0, 1.0)  # eps_r, mu_r, sigma, gain, Fresnel flag, material flag
OMEGA = 2 * math.pi * 2.4e9
BASE = dict(n=1.5, source=(4.0, 0.7, 0.3), amplitude=1.0 + 0.5j, slope=0.3 + 0.1j,
            r0=-0.8 + 0.1j, rn=-0.9j, field=(1.0 + 0.2j, -0.4 + 0.3j),
            slope_field=(0.2j, 0.1 + 0.0j), m0=[[-0.9 + 0.1j, 0.05j], [0.02 + 0.0j, -0.7 - 0.2j]])
# (state changes, omega): the face matrices as given, re-anchored, a point source, and face
# matrices from lossy materials.
SCENES = {
    "plain": ({}, 0.0),
    "reanchored": (dict(reanchor=True), 0.0),
    "point source": (dict(reanchor=True, point_source=True), 0.0),
    "materials": (dict(face0=LOSSY, facen=LOSSY), OMEGA),
}
# Receivers as (rho, angle from face 0, axial offset): lit, near the shadow boundary, shadow.
WEDGE_RECEIVERS = [(3.0, 1.2, 0.4), (3.5, 2.2, 1.5), (2.5, 3.1, -0.6), (4.0, 4.0, 0.9)]
K = 10.0


def wedge_scene(name):
    changes, omega = SCENES[name]
    states = np.array([U.wedge_state(**{**BASE, **changes, "source": source})
                       for source in ((4.0, 0.7, 0.3), (5.0, 0.5, -0.4))])
    points = np.array([U.receiver_at(states[0], *r) for r in WEDGE_RECEIVERS])
    material = ext.MaterialParams(1, 1.0, 1.0, 0.0, 1.0, omega)
    material.tx_pol_x, material.tx_pol_y, material.tx_pol_z = 0.3, -0.2, 0.9
    return states, points, material


def forward_dot(function, states, points, material, tangents, g, pair_states):
    st, rc = state_arrays(states), receiver_arrays(points)
    for array, t in zip(inputs_of(st, rc, tangents), tangents.values()):
        dr.enable_grad(array)
        dr.set_grad(array, AD.Float(t))
    out = call(function, st, rc, material, K, pair_states)
    dr.forward_to(*out)
    return sum(float(np.dot(np.asarray(dr.grad(o), np.float64), w)) for o, w in zip(out, g))


def reverse_terms(function, states, points, material, tangents, g, pair_states):
    """The terms of <J^T g, t>, one per input and element."""
    st, rc = state_arrays(states), receiver_arrays(points)
    needed = inputs_of(st, rc, tangents)
    dr.enable_grad(*needed)
    out = call(function, st, rc, material, K, pair_states)
    dr.backward(sum((dr.sum(o * AD.Float(w.astype(F32))) for o, w in zip(out, g)), AD.Float(0.0)))
    return np.concatenate([np.asarray(dr.grad(a), np.float64) * t
                           for a, t in zip(needed, tangents.values())])


def cases():
    """(group, scene, function) wherever the group moves the results: the face matrices where
    no material replaces them, the materials where they do, the incident values where no point
    source replaces them (it replaces the scalar ones too), the scalar values in the pair form
    alone."""
    for group in GROUPS:
        for scene in SCENES:
            for function in ("pair", "tiled"):
                if ((group == "face matrices" and scene == "materials")
                        or (group == "face materials" and scene != "materials")
                        or (group.startswith(("incident", "scalar")) and scene == "point source")
                        or (group.startswith("scalar") and function == "tiled")):
                    continue
                yield group, scene, function


@pytest.mark.parametrize("group, scene, function", list(cases()))
def test_forward_and_reverse_give_one_inner_product(group, scene, function):
    states, points, material = wedge_scene(scene)
    rng = np.random.default_rng([list(GROUPS).index(group), list(SCENES).index(scene)])
    # Receivers 0 and 2 belong to state 0, 1 and 3 to state 1 (the tile pairs all of them).
    pair_states = np.array([0, 1, 0, 1], np.int32)
    tangents = {j: rng.uniform(-1, 1, len(points) if j >= RECEIVER else len(states))
                for j in GROUPS[group]}
    n_out = 8 if function == "pair" else 6
    g = rng.standard_normal((n_out, len(points)))
    forward = forward_dot(function, states, points, material, tangents, g, pair_states)
    terms = reverse_terms(function, states, points, material, tangents, g, pair_states)
    # One difference along t against one per input: they agree to the differences' own error,
    # which a tangent keeps within a few 1e-4 k |E| of the exact derivative per unit of tangent.
    values = np.array([np.asarray(o) for o in call(function, state_arrays(states),
                                                   receiver_arrays(points), material, K,
                                                   pair_states)], np.float64)
    bound = K * np.sum(np.linalg.norm(g, axis=0) * np.linalg.norm(values, axis=0)) * sum(
        np.abs(t).max() for t in tangents.values())
    assert np.abs(terms).sum() > 1e-3 * bound, "the group moves the results"
    assert abs(forward - terms.sum()) <= 1e-4 * bound, (forward, terms.sum(), bound)


# ---- the coherent power behind the wall edge, against the exact derivative ------------------

EXACT_STEP = 1e-5
PLACEMENTS = {"at the origin": Placement(),
              "turned, moved 500 m": Placement(TURN, 500.0 * SHIFT),
              "turned, moved 2 km": Placement(TURN, 2000.0 * SHIFT)}
# (angle in plan, distance from the edge): both sides of the shadow boundary, near it and far.
WALL_RECEIVERS = [(SIDES["shadow"], 30.0), (SIDES["shadow"], 300.0), (SIDES["lit"], 30.0),
                  (SHADOW_BOUNDARY + math.radians(3.0), 30.0),
                  (SHADOW_BOUNDARY - math.radians(2.0), 300.0),
                  (SHADOW_BOUNDARY + math.radians(1.0), 300.0)]
UNIT = np.eye(3)


def wall_material(frequency, pol):
    material = ext.MaterialParams(1, *concrete(frequency)[:3], 1.0, 2 * math.pi * frequency)
    material.tx_pol_x, material.tx_pol_y, material.tx_pol_z = pol
    return material


def complex_field(values):
    return values[0::2] + 1j * values[1::2]


@pytest.mark.parametrize("function", ["pair", "tiled"])
@pytest.mark.parametrize("frequency", FREQUENCIES)
@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("configuration", CONFIGURATIONS)
def test_coherent_power_gradient_against_the_exact_derivative(configuration, placement,
                                                               frequency, function):
    """P = sum_r w_r |D_r + E_r|^2, D the direct field (held), E the diffracted field of one state
    at six receivers. dr.backward(P) gives the source's gradient summed over the six pairs and
    each receiver's own; the exact one is 2 w Re(conj(D + E) . dE) of the float64 reference."""
    place, f = PLACEMENTS[placement], FREQUENCIES[frequency]
    state, k, omega, pol = placed_state(configuration, frequency, place)
    distance, point_source = CONFIGURATIONS[configuration]
    points = np.array([receiver_at(a, d, place) for a, d in WALL_RECEIVERS])
    transmitter = place.point(source_at(distance))
    direct = np.array([direct_field(transmitter, p, k, pol) for p in points])
    weights = np.random.default_rng(7).uniform(0.5, 2.0, len(points))

    st, rc = state_arrays([state]), receiver_arrays(points)
    dr.enable_grad(st[15], st[16], st[17], *rc)
    out = call(function, st, rc, wall_material(f, pol), k)[-6:]
    power = AD.Float(0.0)
    for c in range(3):
        re = AD.Float(direct[:, c].real.astype(F32)) + out[2 * c]
        im = AD.Float(direct[:, c].imag.astype(F32)) + out[2 * c + 1]
        power += dr.sum(AD.Float(weights.astype(F32)) * (re * re + im * im))
    dr.backward(power)
    got_source = np.array([np.asarray(dr.grad(st[15 + c]), np.float64)[0] for c in range(3)])
    got_receivers = np.array([np.asarray(dr.grad(a), np.float64) for a in rc]).T

    # Each pair's term may be off by the forward mode's own error, 1e-2 of its size or, for a
    # derivative small beside k |E| (a source 1 km away), 3e-5 k |E|.
    want_source, allowed_source = np.zeros(3), np.zeros(3)
    failures = []
    for r, point in enumerate(points):
        field = complex_field(U.pair_outputs(state, point, k, omega, pol)[0][2:])
        total = direct[r] + field
        for c in range(6):
            source_direction = np.zeros(U.N_SLOTS)
            source_direction[15:18] = UNIT[c] if c < 3 else 0.0
            receiver_direction = UNIT[c - 3] if c >= 3 else np.zeros(3)
            d_field = complex_field(U.pair_jvp(state, source_direction, point, receiver_direction,
                                               k, omega, pol, step=EXACT_STEP)[2:])
            term = 2 * weights[r] * np.real(np.vdot(total, d_field))
            allowed = 2 * weights[r] * np.linalg.norm(total) * (
                1e-2 * np.linalg.norm(d_field) + 3e-5 * k * np.linalg.norm(field))
            if c < 3:
                want_source[c] += term
                allowed_source[c] += allowed
            elif abs(got_receivers[r, c - 3] - term) > allowed:
                failures.append(f"receiver {r} along {'xyz'[c - 3]}: {got_receivers[r, c - 3]:.6e}"
                                f" against {term:.6e} (allowed {allowed:.2e})")
    for c in range(3):
        if abs(got_source[c] - want_source[c]) > allowed_source[c]:
            failures.append(f"source along {'xyz'[c]}: {got_source[c]:.6e} against "
                            f"{want_source[c]:.6e} (allowed {allowed_source[c]:.2e})")
    assert not failures, failures


# ---- sums over shared states and receivers ----------------------------------------------------

def arc_receivers(n, place=Placement()):
    angles = np.linspace(SIDES["shadow"], SIDES["lit"], n)
    return np.array([receiver_at(a, 30.0 + 5.0 * (i % 7), place) for i, a in enumerate(angles)])


def linear_loss(outputs, weights):
    return sum((dr.sum(o * AD.Float(w.astype(F32))) for o, w in zip(outputs, weights)),
               AD.Float(0.0))


def test_gradients_summed_over_shared_states_and_receivers():
    """A tile of 4 state rows by 600 receiver columns: every state's gradient sums over 600
    cells and every receiver's over 4 rows, by atomic additions from many threads. The same
    2400 (state, receiver) pairs with a copy of the state and of the receiver each give the
    per-cell gradients, which NumPy sums."""
    f = 3.5e9
    k, pol = wavenumber(f), tuple(float(c) for c in polarization_of().astype(F32))
    material = wall_material(f, pol)
    states = np.array([edge_state(source_at(d), point, k, f)
                       for d, point in ((32.0, True), (300.0, False), (40.0, True), (1000.0, False))])
    points = arc_receivers(600)
    n_rows, n_columns = len(states), len(points)
    weights = np.random.default_rng(3).standard_normal((6, n_columns))
    needed = [0, 1, 2, 3, 12, 15, 16, 17, 38, 46]

    st, rc = state_arrays(states), receiver_arrays(points)
    dr.enable_grad(*inputs_of(st, rc, needed), *rc)
    dr.backward(linear_loss(call("tiled", st, rc, material, k), weights))
    shared_states = np.array([np.asarray(dr.grad(st[j])) for j in needed], np.float64)
    shared_receivers = np.array([np.asarray(dr.grad(a)) for a in rc], np.float64)

    rows, columns = np.repeat(np.arange(n_rows), n_columns), np.tile(np.arange(n_columns), n_rows)
    st, rc = state_arrays(states[rows]), receiver_arrays(points[columns])
    dr.enable_grad(*inputs_of(st, rc, needed), *rc)
    dr.backward(linear_loss(call("pair", st, rc, material, k, np.arange(len(rows)))[2:],
                            weights[:, columns]))
    per_cell_states = np.array([np.asarray(dr.grad(st[j])) for j in needed], np.float64)
    per_cell_receivers = np.array([np.asarray(dr.grad(a)) for a in rc], np.float64)
    want_states = per_cell_states.reshape(len(needed), n_rows, n_columns).sum(axis=2)
    want_receivers = np.stack([np.bincount(columns, w, n_columns) for w in per_cell_receivers])

    for got, want, terms in ((shared_states, want_states,
                              np.abs(per_cell_states).reshape(len(needed), n_rows, -1).sum(2)),
                             (shared_receivers, want_receivers,
                              np.stack([np.bincount(columns, np.abs(w), n_columns)
                                        for w in per_cell_receivers]))):
        assert np.all(np.abs(got - want) <= 1e-5 * terms + 1e-30), np.max(np.abs(got - want) / terms)
    assert np.all(terms > 0)


# ---- accumulation as Dr.Jit's own operations accumulate ---------------------------------------

def wall_edge_call(f=3.5e9):
    """The wall edge as a point source 32 m before it and four receivers on either side of its
    shadow boundary: the source's height, the pair call with a height in place, and a linear
    loss of eight outputs."""
    k, pol = wavenumber(f), tuple(float(c) for c in polarization_of().astype(F32))
    material = wall_material(f, pol)
    state = edge_state(source_at(32.0), True, k, f)
    points = np.array([receiver_at(SHADOW_BOUNDARY + a, 30.0) for a in (-0.3, -0.02, 0.02, 0.3)])
    st, rc = state_arrays([state]), receiver_arrays(points)
    weights = np.random.default_rng(11).standard_normal((8, len(points)))

    def outputs_at(height):
        return call("pair", (*st[:17], height, *st[18:]), rc, material, k)
    return st[17], outputs_at, lambda outputs: linear_loss(outputs, weights)


def test_gradients_accumulate_as_dr_jit_arithmetic_in_a_kept_graph():
    """The graph kept and traversed two and three times (dr.ADFlag.ClearNone): Dr.Jit then
    propagates every node's accumulated gradient once more at each traversal, by a factor that
    depends on the node's place in the graph. Beside the operation, Dr.Jit's arithmetic with
    the same Jacobian in the same place (each output one fused multiply-add of the input,
    its slope the operation's forward-mode derivative) must give the same gradient."""
    value, outputs_at, loss_of = wall_edge_call()
    x = AD.Float(value)
    dr.enable_grad(x)
    dr.set_grad(x, 1.0)
    out = outputs_at(x)
    slopes = [np.asarray(t, F32) for t in dr.forward_to(*out)]
    primal = [np.asarray(o, F32) for o in out]
    for traversals in (2, 3):
        x, x_beside = AD.Float(value), AD.Float(value)
        dr.enable_grad(x, x_beside)
        u, u_beside = x * 1.0, x_beside * 1.0
        beside = [dr.fma(u_beside, AD.Float(s), AD.Float(p - s * np.asarray(value, F32)))
                  for s, p in zip(slopes, primal)]
        loss = loss_of(outputs_at(u)) + loss_of(beside)
        for _ in range(traversals):
            dr.backward(loss, flags=dr.ADFlag.ClearNone)
        want = np.asarray(dr.grad(x_beside))[0]
        np.testing.assert_allclose(np.asarray(dr.grad(x))[0], want, rtol=1e-5)
    x = AD.Float(value)
    dr.enable_grad(x)
    dr.backward(loss_of(outputs_at(x)))
    assert abs(want) > 5 * abs(np.asarray(dr.grad(x))[0]) > 0  # the traversals did accumulate


def test_repeated_traversals_and_a_loss_built_in_a_loop_sum_their_gradients():
    """Three heights of the source: a backward per call accumulates into the input as Dr.Jit
    does, one backward over the losses summed in a loop gives the same, and so does the sum of
    the gradients taken one by one in fresh graphs."""
    value, outputs_at, loss_of = wall_edge_call()
    loss_at = lambda height: loss_of(outputs_at(height))
    shifts = (0.0, 0.5, -1.25)

    alone = []
    for shift in shifts:
        x = AD.Float(value)
        dr.enable_grad(x)
        dr.backward(loss_at(x + shift))
        alone.append(np.asarray(dr.grad(x))[0])

    x = AD.Float(value)
    dr.enable_grad(x)
    for shift in shifts:
        dr.backward(loss_at(x + shift))
    repeated = np.asarray(dr.grad(x))[0]

    x = AD.Float(value)
    dr.enable_grad(x)
    loss = AD.Float(0.0)
    for shift in shifts:
        loss += loss_at(x + shift)
    dr.backward(loss)
    looped = np.asarray(dr.grad(x))[0]

    np.testing.assert_allclose([repeated, looped], sum(alone), rtol=1e-6)
    assert len({np.sign(a) for a in alone}) > 1 or abs(sum(alone)) > 0


def test_inputs_without_a_stepped_direction_get_no_gradient():
    """Only the inputs that track derivatives and that the difference steps get a gradient:
    the interval, the flags, the extra path length and the slots no kernel reads stay without
    one even with derivatives enabled (an unread slot of any length), and the gradients of the
    others do not change with them."""
    states, points, material = wedge_scene("materials")
    weights = np.random.default_rng(5).standard_normal((8, len(points)))
    pair_states = np.array([0, 1, 0, 1], np.int32)

    def gradients(enable_all):
        st, rc = state_arrays(states), receiver_arrays(points)
        if enable_all:
            st = st[:30] + (AD.Float([1.0, 2.0, 3.0]),) + st[31:]
            dr.enable_grad(*st)
        else:
            dr.enable_grad(st[15], st[16], st[17])
        dr.enable_grad(*rc)
        dr.backward(linear_loss(call("pair", st, rc, material, K, pair_states), weights))
        return [np.asarray(dr.grad(a)) for a in st + rc]

    few, every = gradients(False), gradients(True)
    for j in NO_STEP:
        assert not np.any(every[j]), j
    for j in (15, 16, 17, 86, 87, 88):
        assert np.abs(few[j]).max() > 0 and np.array_equal(few[j], every[j]), j
    for j in set(range(86)) - set(NO_STEP) - {15, 16, 17}:
        assert not np.any(few[j]), j
