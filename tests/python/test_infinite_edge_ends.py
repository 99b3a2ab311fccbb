"""Edges unbounded at one end or both. An end at +inf (or, where the frame is not anchored at
the start, a start at -inf) gives the results of a very long edge; a start at -inf where the
frame is anchored there (the shadow-boundary statistics' E0, the re-anchoring point) leaves
the pair invalid, adding nothing. No output is ever NaN.

The finite stand-ins end at 1e7: the Fresnel integrals there still differ from their limit 1/2
by about 1 / sqrt(2 pi x), a few 1e-4 at the arguments of these scenes, which sets the
tolerances below."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
from shadow_boundary_reference import statistics
from shadow_boundary_scenes import (SOURCE, as_ad, edge, forward, isb_receivers, moved,
                                    scene_arrays)
import utd_reference as U

F32 = np.float32
INF = np.inf
FAR = 1e7

# ---- Edge diffraction ----------------------------------------------------------------------

K = 10.0
# Receivers (rho, angle from face 0, axial offset): lit, near the shadow boundary, in shadow.
RECEIVERS = [(3.0, 2.0, 0.4), (3.0, 4.0, 1.5), (2.5, 4.5, -0.7)]
WEDGE = dict(n=1.5, source=(4.0, 0.7, 0.3), amplitude=1.0 + 0.5j, slope=0.3 + 0.1j,
             r0=-0.8 + 0.1j, rn=-0.9j, field=(1.0 + 0.2j, -0.4 + 0.3j),
             slope_field=(0.2j, 0.1 + 0.0j))


def diffraction_scene(interval, reanchor):
    state = U.wedge_state(interval=interval, reanchor=reanchor, **WEDGE)
    receivers = np.array([U.receiver_at(state, *r) for r in RECEIVERS], F32)
    # Every receiver's pair has the one state; the two kinds are two copies of it.
    states = np.array([state, state], F32)
    return states, receivers


def diffraction_arrays(states, receivers):
    return (tuple(AD.Float(states[:, j]) for j in range(86)),
            tuple(AD.Float(receivers[:, c]) for c in range(3)))


def diffraction_pairs(st, rc):
    return ext.utd_pair_vectors(JIT.Int32([0, 1, 0]), JIT.Int32([0, 1, 2]), JIT.Int32([0, 1]),
                                st, rc, ext.MaterialParams(), 3, K)


def diffraction_tiled(st, rc):
    return ext.utd_accumulate_tiled_vectors(
        JIT.Int32([0, 1]), JIT.Int32([0, 1, 2]), JIT.Int32([1, 0, 1, 0, 1, 1]),
        JIT.Int32([0, 1]), st, rc, ext.MaterialParams(), 2, 3, K)


def diffraction(call, interval, reanchor, tangents=False):
    """The outputs, and with `tangents` their forward-mode derivatives along fixed tangents of
    the source, edge origin and receivers."""
    st, rc = diffraction_arrays(*diffraction_scene(interval, reanchor))
    if tangents:
        rng = np.random.default_rng(4)
        for arrays in (st[0:3], st[15:18], rc):
            for a in arrays:
                dr.enable_grad(a)
                dr.set_grad(a, AD.Float(rng.uniform(-1, 1, dr.width(a)).astype(F32)))
    outputs = call(st, rc)
    values = np.array([np.array(o, np.float64) for o in outputs])
    if not tangents:
        return values
    dr.forward_to(*outputs)
    return values, np.array([np.array(dr.grad(o), np.float64) for o in outputs])


# (interval, its finite stand-in or None where the pair must add nothing, re-anchored)
DIFFRACTION_CASES = [
    ((-5.0, INF), (-5.0, FAR), False),
    ((-INF, 5.0), (-FAR, 5.0), False),
    ((-INF, INF), (-FAR, FAR), False),
    ((INF, 5.0), (FAR, 5.0), False),
    ((5.0, -INF), (5.0, -FAR), False),
    ((-5.0, INF), (-5.0, FAR), True),
    ((-INF, 5.0), None, True),  # the re-anchoring point lies at infinity
    ((-INF, INF), None, True),
    ((INF, 5.0), None, True),
]


@pytest.mark.parametrize("call", [diffraction_pairs, diffraction_tiled], ids=["pair", "tiled"])
@pytest.mark.parametrize("interval, stand_in, reanchor", DIFFRACTION_CASES)
def test_diffraction_with_an_infinite_edge_end(call, interval, stand_in, reanchor):
    got, tangents = diffraction(call, interval, reanchor, tangents=True)
    assert np.all(np.isfinite(got)) and np.all(np.isfinite(tangents))
    if stand_in is None:
        assert np.all(got == 0) and np.all(tangents == 0)
        return
    want = diffraction(call, stand_in, reanchor)
    scale = np.abs(want).max()
    assert np.abs(got - want).max() <= 1e-3 * max(scale, 1e-30), (got, want)


def test_long_diffraction_edges_carry_a_field():
    # The cases above compare something: the long edges diffract, lit and shadowed receivers
    # alike, and the infinite re-anchored end reaches the interior form's limit.
    for interval, reanchor in (((-5.0, INF), False), ((-INF, INF), False), ((-5.0, INF), True)):
        got = diffraction(diffraction_pairs, interval, reanchor)
        assert np.all(np.abs(got[4:]).reshape(2, 6, 3).max(axis=(0, 1)) > 1e-3), interval


# ---- Shadow-boundary statistics ------------------------------------------------------------

KS = 3.0
SB_RECEIVERS = isb_receivers([0.0, 0.05, -0.1, 0.3, 0.8])


def sb_edges(t0, t1):
    # The base wedge, a turned copy and a short edge beside them that keeps its own ends.
    return [edge(t0=t0, t1=t1), edge(origin=(0.2, -0.1, 0.3), direction=(0.1, 0.05, 1.0), n=1.7,
                                     t0=t0, t1=t1), edge(origin=(0.0, 0.1, 0.0), t0=-2.0, t1=3.0)]


# (t0, t1) of the first two edges, and their finite stand-in; inactive where they add nothing.
SB_CASES = [
    ((-20.0, INF), (-20.0, FAR), True),
    ((-INF, 20.0), (-20.0, 20.0), False),  # E0 at infinity: invalid
    ((-INF, INF), (-20.0, FAR), False),
    ((INF, 20.0), (FAR, 20.0), True),      # empty: invalid either way
    ((-20.0, -INF), (-20.0, -FAR), True),
]


@pytest.mark.parametrize("ends, stand_in, active", SB_CASES)
def test_shadow_boundary_statistics_with_an_infinite_edge_end(ends, stand_in, active):
    got = forward(SOURCE, SB_RECEIVERS, sb_edges(*ends), KS)
    want_edges = sb_edges(*stand_in)
    if not active:
        want_edges[0]["active"] = want_edges[1]["active"] = 0
    want = forward(SOURCE, SB_RECEIVERS, want_edges, KS)
    for out, (a, b) in enumerate(zip(got, want)):
        assert np.all(np.isfinite(a)), out
        if out in (4, 6):  # argmax column, positive count
            np.testing.assert_array_equal(a, b)
        else:
            np.testing.assert_allclose(a, b, rtol=1e-3, atol=1e-5)
    # The float64 weights and values of the unbounded edges themselves.
    with np.errstate(invalid="ignore"):  # E0 at infinity
        w, v = statistics(SOURCE, SB_RECEIVERS, sb_edges(*ends), KS)
    np.testing.assert_allclose(got[0], w.sum(axis=1), rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(got[1], w.max(axis=1), rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(got[2] + 1j * got[3], (w * v).sum(axis=1), rtol=1e-3, atol=1e-5)


def test_an_edge_unbounded_at_its_end_has_its_weight():
    # On the incident shadow boundary of an edge that goes on for ever: |T| ~ 1, F ~ 0, w ~ 1.
    got = forward(SOURCE, SB_RECEIVERS[:1], [edge(t0=-20.0, t1=INF)], KS)
    assert got[0][0] > 0.9 and got[6][0] == 1


def jvp(edges, argmax, t):
    out = ext.radiomap_shadow_boundary_incident_stats_jvp_raw(
        *scene_arrays(SOURCE, SB_RECEIVERS, edges), JIT.Int32(np.asarray(argmax, np.int32)),
        *as_ad(t), len(SB_RECEIVERS), len(edges), KS)
    return np.array([np.array(a, np.float64) for a in out])


def backward(edges, argmax, g):
    out = ext.radiomap_shadow_boundary_incident_stats_backward_raw(
        *scene_arrays(SOURCE, SB_RECEIVERS, edges), JIT.Int32(np.asarray(argmax, np.int32)),
        *as_ad(g), len(SB_RECEIVERS), len(edges), KS)
    return [np.array(a, np.float64) for a in out]


@pytest.mark.parametrize("ends", [(-20.0, INF), (-INF, 20.0), (-INF, INF)])
def test_shadow_boundary_derivatives_with_an_infinite_edge_end(ends):
    rng = np.random.default_rng(11)
    edges = sb_edges(*ends)
    n_rows, n_cols = len(SB_RECEIVERS), len(edges)
    t = ([rng.normal(size=1) for _ in range(3)] + [rng.normal(size=n_rows) for _ in range(3)]
         + [rng.normal(size=n_cols) for _ in range(3)])
    g = [rng.normal(size=n_rows) for _ in range(4)]
    argmax = forward(SOURCE, SB_RECEIVERS, edges, KS)[4]
    tangent = jvp(edges, argmax, t)
    grads = backward(edges, argmax, g)
    assert np.all(np.isfinite(tangent)) and all(np.all(np.isfinite(a)) for a in grads)
    # The backward stays the transpose of the tangent.
    lhs = np.sum(tangent * np.array(g))
    rhs = sum(np.dot(a, b) for a, b in zip(t, grads))
    assert abs(lhs - rhs) <= 1e-4 * max(abs(lhs), 1.0), (lhs, rhs)
    # The tangent is the derivative of the forward as it computes: the end at infinity holds
    # its limit, so it contributes nothing (sums of w and w v; the arg max column keeps).
    h = 1e-3
    plus = forward(*moved(SOURCE, SB_RECEIVERS, edges, t, h), KS)
    minus = forward(*moved(SOURCE, SB_RECEIVERS, edges, t, -h), KS)
    for out in (0, 2, 3):
        fd = (plus[out].astype(np.float64) - minus[out]) / (2 * h)
        np.testing.assert_allclose(tangent[out], fd, rtol=1e-2, atol=1e-2 * np.abs(fd).max() + 1e-4)
    if ends[0] == -INF:  # only the bounded third edge flows
        alone = jvp(edges[2:], argmax * 0 - 1, [a if i < 6 else a[2:] for i, a in enumerate(t)])
        np.testing.assert_allclose(tangent[[0, 2, 3]], alone[[0, 2, 3]], rtol=1e-5, atol=1e-7)
