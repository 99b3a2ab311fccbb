"""Tangents and gradients of the shadow-boundary statistics: the JVP against central
differences of the module's own forward (the stationary point moving along the edge), the
backward as its transpose (the dot-product test), and the cases where nothing flows."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import JIT
from shadow_boundary_reference import pair, smooth_rows
from shadow_boundary_scenes import (SOURCE, as_ad, edge, forward, isb_receivers, moved,
                                    random_scene, receiver_at, scene_arrays)

K = 3.0


def jvp(source, receivers, edges, argmax, tangents, n_receivers=None, n_edges=None):
    out = ext.radiomap_shadow_boundary_incident_stats_jvp_raw(
        *scene_arrays(source, receivers, edges), JIT.Int32(np.asarray(argmax, np.int32)),
        *as_ad(tangents), len(receivers) if n_receivers is None else n_receivers,
        len(edges) if n_edges is None else n_edges, K)
    return np.array([np.array(a) for a in out], np.float64)


def backward(source, receivers, edges, argmax, grads):
    out = ext.radiomap_shadow_boundary_incident_stats_backward_raw(
        *scene_arrays(source, receivers, edges), JIT.Int32(np.asarray(argmax, np.int32)),
        *as_ad(grads), len(receivers), len(edges), K)
    return [np.array(a, np.float64) for a in out]


def random_tangents(rng, n_receivers, n_edges):
    return ([rng.normal(size=1) for _ in range(3)] + [rng.normal(size=n_receivers) for _ in range(3)]
            + [rng.normal(size=n_edges) for _ in range(3)])


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_jvp_matches_central_differences(seed):
    receivers, edges = random_scene(seed, 10, 6)
    t = random_tangents(np.random.default_rng(seed + 100), len(receivers), len(edges))
    base = forward(SOURCE, receivers, edges, K)
    got = jvp(SOURCE, receivers, edges, base[4], t)
    h = 1e-3
    plus, minus = forward(*moved(SOURCE, receivers, edges, t, h), K), forward(
        *moved(SOURCE, receivers, edges, t, -h), K)
    smooth = smooth_rows(SOURCE, receivers, edges, K)
    assert np.count_nonzero(smooth) >= len(receivers) // 2
    # max_w follows the column the forward chose, where that stays the same across the step.
    same_column = (plus[4] == base[4]) & (minus[4] == base[4])
    for out in range(4):
        rows = smooth & same_column if out == 1 else smooth
        fd = (plus[out].astype(np.float64) - minus[out]) / (2 * h)
        error = np.abs(got[out] - fd)[rows]
        assert np.all(error <= 1e-2 * (np.abs(fd[rows]) + 0.1)), (out, got[out], fd)


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_backward_is_the_transpose_of_the_jvp(seed):
    rng = np.random.default_rng(seed)
    receivers, edges = random_scene(seed, 9, 5)
    argmax = forward(SOURCE, receivers, edges, K)[4]
    argmax[0] = -1  # a row without a maximum: grad_max_w of that row is ignored
    t = random_tangents(rng, len(receivers), len(edges))
    g = [rng.normal(size=len(receivers)) for _ in range(4)]
    lhs = np.sum(jvp(SOURCE, receivers, edges, argmax, t) * np.array(g))
    grads = backward(SOURCE, receivers, edges, argmax, g)
    rhs = sum(np.dot(a, b) for a, b in zip(t, grads))
    assert abs(lhs - rhs) <= 1e-4 * max(abs(lhs), 1.0), (lhs, rhs)
    assert [len(a) for a in grads] == [1] * 3 + [len(receivers)] * 3 + [len(edges)] * 3


def test_nothing_flows_where_nothing_changes():
    receivers, edges = random_scene(8, 4, 3)
    argmax = forward(SOURCE, receivers, edges, K)[4]
    zeros = random_tangents(np.random.default_rng(0), 4, 3)
    zeros = [0 * z for z in zeros]
    assert np.all(jvp(SOURCE, receivers, edges, argmax, zeros) == 0)
    # Without a maximum column the tangent of max_w stays 0.
    t = random_tangents(np.random.default_rng(1), 4, 3)
    assert np.all(jvp(SOURCE, receivers, edges, [-1] * 4, t)[1] == 0)
    # Gradients of row 2 only: the other receivers get nothing, and the result is that of the
    # scene with receiver 2 alone.
    g = [np.zeros(4) for _ in range(4)]
    for a in g:
        a[2] = 0.7
    grads = backward(SOURCE, receivers, edges, argmax, g)
    assert all(np.all(np.delete(grads[i], 2) == 0) for i in (3, 4, 5))
    alone = backward(SOURCE, [receivers[2]], edges, [argmax[2]], [[0.7]] * 4)
    for a, b in zip(grads, alone):
        np.testing.assert_allclose(a if len(a) != 4 else a[2:3], b, rtol=1e-5, atol=1e-7)


def test_invalid_column_has_no_derivatives():
    receivers = isb_receivers([0.0, 0.1])
    edges = [edge(active=0), edge(n=1.0)]
    t = random_tangents(np.random.default_rng(2), 2, 2)
    assert np.all(jvp(SOURCE, receivers, edges, [0, 1], t) == 0)
    grads = backward(SOURCE, receivers, edges, [0, 1], [np.ones(2)] * 4)
    assert all(np.all(a == 0) for a in grads)


def test_empty_counts_and_checks():
    receivers, edges = isb_receivers([0.0]), [edge()]
    t = random_tangents(np.random.default_rng(3), 1, 1)
    assert jvp(SOURCE, receivers, edges, [0], t, n_receivers=0).shape == (4, 0)
    assert np.all(jvp(SOURCE, receivers, edges, [0], t, n_edges=0) == 0)
    out = ext.radiomap_shadow_boundary_incident_stats_backward_raw(
        *scene_arrays(SOURCE, receivers, edges), JIT.Int32([0]), *as_ad([[1.0]] * 4), 1, 0, K)
    assert [len(a) for a in out] == [1, 1, 1, 1, 1, 1, 0, 0, 0]
    assert all(np.all(np.array(a) == 0) for a in out)

    fn = "radiomap_shadow_boundary_incident_stats_backward_raw"
    args = scene_arrays(SOURCE, receivers, edges)
    with pytest.raises(ValueError, match=f"^{fn}: n_edges must be non-negative, got -1$"):
        ext.radiomap_shadow_boundary_incident_stats_backward_raw(
            *args, JIT.Int32([0]), *as_ad([[1.0]] * 4), 1, -1, K)
    with pytest.raises(ValueError, match=f"^{fn}: n_receivers \\* n_edges = 2147516416 exceeds"):
        ext.radiomap_shadow_boundary_incident_stats_backward_raw(
            *args, JIT.Int32([0]), *as_ad([[1.0]] * 4), 65537, 32768, K)
    with pytest.raises(ValueError, match=f"^{fn}: grad_sum_w_im holds 1 elements, fewer than the 2"):
        ext.radiomap_shadow_boundary_incident_stats_backward_raw(
            *scene_arrays(SOURCE, isb_receivers([0.0, 0.1]), edges), JIT.Int32([0, 0]),
            *as_ad([[1.0, 1.0]] * 3 + [[1.0]]), 2, 1, K)
    fn = "radiomap_shadow_boundary_incident_stats_jvp_raw"
    with pytest.raises(ValueError, match=f"^{fn}: n_receivers must be non-negative, got -2$"):
        jvp(SOURCE, receivers, edges, [0], t, n_receivers=-2)
    with pytest.raises(ValueError, match=f"^{fn}: argmax_column holds 1 elements, fewer than the 2"):
        jvp(SOURCE, isb_receivers([0.0, 0.1]), edges, [0], random_tangents(np.random.default_rng(4), 2, 1))
    with pytest.raises(ValueError, match=f"^{fn}: tangent_edge_origin_y holds 0 elements"):
        short = random_tangents(np.random.default_rng(5), 1, 1)
        short[7] = np.zeros(0)
        jvp(SOURCE, receivers, edges, [0], short)
    with pytest.raises(ValueError, match=f"^{fn}: n_receivers \\* n_edges = 4295032832 exceeds"):
        jvp(SOURCE, receivers, edges, [0], t, n_receivers=65536, n_edges=65537)


def test_clamped_factors_have_no_derivative():
    # The base edge is long: |T| exceeds 1 (the Fresnel integrals overshoot), so w is the
    # weight factor alone and its tangent is that of the weight factor.
    receivers = [receiver_at(a, radius=6.0) for a in np.linspace(0.5 * np.pi, 0.9 * np.pi, 7)]
    details = [{} for _ in receivers]
    for rx, d in zip(receivers, details):
        pair(SOURCE, rx, edge(), K, d)
    assert all(d["abs_t"] > 1.01 for d in details)
    t = random_tangents(np.random.default_rng(9), len(receivers), 1)
    argmax = forward(SOURCE, receivers, [edge()], K)[4]
    got = jvp(SOURCE, receivers, [edge()], argmax, t)
    h = 1e-2  # 1 - |F| near 1 cancels digits: a longer step keeps the rounding down
    fd = (forward(*moved(SOURCE, receivers, [edge()], t, h), K)[0].astype(np.float64)
          - forward(*moved(SOURCE, receivers, [edge()], t, -h), K)[0]) / (2 * h)
    np.testing.assert_allclose(got[0], fd, rtol=1e-3, atol=1e-4)
    # At a large wavenumber far from the boundary |F| reaches 1 in single precision: valid
    # pairs of weight 0 whose tangents are exactly 0.
    k = 1000.0
    far = [receiver_at(a, radius=6.0) for a in np.linspace(0.3 * np.pi, 0.35 * np.pi, 40)]
    weights = forward(SOURCE, far, [edge()], k)[0]
    clamped = [rx for rx, w in zip(far, weights) if w == 0.0 and pair(SOURCE, rx, edge(), k)[0] > 0]
    assert clamped
    out = ext.radiomap_shadow_boundary_incident_stats_jvp_raw(
        *scene_arrays(SOURCE, clamped, [edge()]), JIT.Int32(np.zeros(len(clamped), np.int32)),
        *as_ad(random_tangents(np.random.default_rng(10), len(clamped), 1)), len(clamped), 1, k)
    assert all(np.all(np.array(a) == 0) for a in out)
