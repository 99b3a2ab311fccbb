"""Tangents of the pair evaluation by one central difference (step 0.001, scale 499.99997),
through the kernels' slot and tangent tables (test-only probe library), against the float64
reference's central difference and a float64 derivative."""

import numpy as np
import pytest

from math_probe import load_probe
import utd_reference as U
from test_utd_pair_field import BASE, LOSSY, OMEGA, as_f32, device_pairs

probe = load_probe()

F32 = np.float32
STEP = F32(0.001)
SCALE = F32(499.99997)
TX_POL = (0.3, -0.2, 0.9)


def device_jvp(states, tangents, receivers, receiver_tangents, k, omega=0.0, tiled=False):
    states, tangents = np.atleast_2d(states), np.atleast_2d(tangents)
    receivers, receiver_tangents = np.atleast_2d(receivers), np.atleast_2d(receiver_tangents)
    m = len(states)
    rows = np.hstack([states, tangents, receivers, receiver_tangents,
                      np.tile([k, omega, *TX_POL], (m, 1))])
    return probe("probe_utd_pair_jvp", rows, 8, int(tiled))


def carried_tangents(rng, scale=1.0):
    """Random tangents on every slot that carries one (zero on the others)."""
    t = rng.standard_normal(U.N_SLOTS) * scale
    t[U.NO_TANGENT + U.ZERO_TANGENT + U.UNUSED] = 0.0
    return t


SCENES = {
    "plain": ({}, (3.0, 2.0, 0.4)),
    "reanchored": (dict(reanchor=True), (3.0, 2.5, 2.0)),
    "point source": (dict(reanchor=True, point_source=True), (3.0, 2.5, 2.0)),
    "material": (dict(face0=LOSSY, facen=LOSSY), (3.0, 2.9, -0.6)),
}


def scene(name):
    changes, where = SCENES[name]
    state = U.wedge_state(**{**BASE, **changes})
    return state, U.receiver_at(state, *where)


def reference_jvp(state, tangent, receiver, receiver_tangent, k, omega, step, phase_split=False):
    return U.pair_jvp(as_f32(state), as_f32(tangent), as_f32(receiver), as_f32(receiver_tangent),
                      float(F32(k)), float(F32(omega)), as_f32(TX_POL), step=step,
                      phase_split=phase_split)


@pytest.mark.parametrize("name", SCENES)
def test_tangent_matches_the_reference_central_difference_and_the_derivative(name):
    rng = np.random.default_rng(3)
    state, receiver = scene(name)
    k, omega = 10.0, OMEGA
    # one float32 rounding of the results, differenced over 2h
    rounding = np.max(np.abs(device_pairs(state, receiver, k, omega, TX_POL))) * 6e-8 / 1e-3
    for _ in range(6):
        tangent = carried_tangents(rng, 0.2)
        receiver_tangent = rng.standard_normal(3)
        got = device_jvp(state, tangent, receiver, receiver_tangent, k, omega)[0].astype(float)
        same_step = reference_jvp(state, tangent, receiver, receiver_tangent, k, omega, 1e-3,
                                  phase_split=True)
        exact = reference_jvp(state, tangent, receiver, receiver_tangent, k, omega, 1e-6)
        scale = np.max(np.abs(exact))
        # the rounding of f+ and f- dominates: a few tens of roundings (phases k s of ~30)
        assert np.max(np.abs(got - same_step)) <= 150 * rounding
        # the step's own error (h^2 / 6 times the third derivative) stays far below
        assert np.max(np.abs(same_step - exact)) <= 5e-4 * scale
        assert np.max(np.abs(got - exact)) <= 150 * rounding + 5e-4 * scale


def test_the_phase_is_differentiated_exactly():
    """At 28 GHz the phase turns by k h = 0.59 rad over the step: a plain central difference of
    e^(-j k L) gives sin(k h L') / h for k L', short by (k h)^2 / 6 (5.7 %). The kernels take the
    phase's own derivative exactly: edge origin, source and receiver moved at once, in every
    form of the evaluation."""
    k = float(F32(2 * np.pi * 28e9 / 299792458.0))
    for name in SCENES:
        state, receiver = scene(name)
        origin, source = state[0:3], state[15:18]
        tangent = np.zeros(U.N_SLOTS)
        tangent[0:3] = [0.3, -0.2, 0.4]
        tangent[15:18] = (source - origin) / np.linalg.norm(source - origin)  # along its ray
        receiver_tangent = (receiver - origin) / np.linalg.norm(receiver - origin)
        got = device_jvp(state, tangent, receiver, receiver_tangent, k, OMEGA)[0].astype(float)
        exact = reference_jvp(state, tangent, receiver, receiver_tangent, k, OMEGA, 1e-6)
        plain = reference_jvp(state, tangent, receiver, receiver_tangent, k, OMEGA, 1e-3)
        scale = np.max(np.abs(exact))
        # what is left: the mean phase of the two points, k h^2 L'' / 2 off the centre's
        assert np.max(np.abs(got - exact)) <= 2e-4 * scale, name
        assert np.max(np.abs(plain - exact)) >= 3e-2 * scale, name


def test_zero_tangents_give_exact_zeros_and_invalid_pairs_zero_tangents():
    rng = np.random.default_rng(4)
    state, receiver = scene("reanchored")
    inside = U.wedge_state(**{**BASE, "source": (4.0, 5.5, 0.0)})
    got = device_jvp(np.array([state, inside]),
                     np.array([np.zeros(U.N_SLOTS), carried_tangents(rng)]),
                     np.tile(receiver, (2, 1)), np.array([[0.0, 0, 0], [1.0, 2, 3]]), 10.0)
    assert np.array_equal(got, np.zeros((2, 8), F32))


def test_crossing_the_distance_cut_gives_the_one_sided_jump():
    """Receiver at 0.0505 from the edge moving toward it: the plus point lies inside the 0.05
    cut (0), the minus point outside: the tangent is the plain (0 - f-) * 499.99997,
    unsmoothed (f- at the nearest single-precision point to the exact minus point)."""
    state = U.wedge_state(**BASE)
    origin = state[0:3].astype(F32)
    receiver = origin + np.array([0.0, 0.0505, 0.0], F32)
    receiver_tangent = np.array([0.0, -1.0, 0.0], F32)
    minus = device_pairs(state, receiver - receiver_tangent * STEP, 10.0)[0]
    got = device_jvp(state, np.zeros(U.N_SLOTS), receiver, receiver_tangent, 10.0)[0]
    want = (F32(0) - minus) * SCALE
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * np.max(np.abs(want)))
    assert np.max(np.abs(got)) > 100 * np.max(np.abs(minus))


def test_tangents_of_slots_without_effect_are_ignored():
    """Interval, flags, extra path length, material flags and unread slots: a tangent there
    changes nothing, and the unread slots' tangent arrays are never touched (the probe hands
    null addresses for them)."""
    rng = np.random.default_rng(5)
    state, receiver = scene("material")
    base = carried_tangents(rng, 0.3)
    noisy = base.copy()
    noisy[U.NO_TANGENT + U.ZERO_TANGENT + U.UNUSED] = rng.standard_normal(
        len(U.NO_TANGENT + U.ZERO_TANGENT + U.UNUSED)) * 50
    got = device_jvp(np.tile(state, (2, 1)), np.array([base, noisy]), np.tile(receiver, (2, 1)),
                     np.tile([0.1, 0.2, 0.3], (2, 1)), 10.0, OMEGA)
    assert np.array_equal(got[0], got[1])


def test_tiled_form_gives_the_field_tangents_only():
    rng = np.random.default_rng(6)
    states, tangents, receivers, receiver_tangents = [], [], [], []
    for name in SCENES:
        state, receiver = scene(name)
        states.append(state)
        tangents.append(carried_tangents(rng, 0.2))
        receivers.append(receiver)
        receiver_tangents.append(rng.standard_normal(3))
    args = (np.array(states), np.array(tangents), np.array(receivers),
            np.array(receiver_tangents), 10.0, OMEGA)
    pair = device_jvp(*args).astype(float)
    tiled = device_jvp(*args, tiled=True).astype(float)
    assert np.array_equal(tiled[:, :2], np.zeros((len(states), 2)))
    # the two forms differ only in the rounding of the plus point
    for p, t in zip(pair, tiled):
        assert np.max(np.abs(p[2:] - t[2:])) <= 2e-3 * np.max(np.abs(p[2:]))


def test_tangent_does_not_depend_on_where_the_scene_lies():
    """The stepped points are exact and relative to the edge origin: moving the whole scene 1000
    and 40000 units away (where x +- 0.001 would round back to x in single precision) leaves the
    receiver tangent as close to the exact derivative as at the origin."""
    receiver_tangent = np.array([0.3, 0.9, -0.2])
    errors = {}
    for offset in (0.0, 1000.0, 40000.0):
        state, receiver = scene("plain")
        shift = np.array([offset, -offset, offset])
        state[0:3] += shift
        state[15:18] += shift
        got = device_jvp(state, np.zeros(U.N_SLOTS), receiver + shift, receiver_tangent,
                         10.0)[0].astype(float)
        exact = reference_jvp(state, np.zeros(U.N_SLOTS), receiver + shift, receiver_tangent,
                              10.0, 0.0, 1e-6)
        errors[offset] = np.max(np.abs(got - exact)) / np.max(np.abs(exact))
    assert max(errors.values()) < 2e-4, errors
