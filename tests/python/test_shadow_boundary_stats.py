"""Shadow-boundary incident statistics: per-receiver reductions against a float64 reference,
each invalidity reason, ties, the argmax invariants, and the argument checks."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT, assert_positional_with_docstrings
from shadow_boundary_reference import statistics
from shadow_boundary_scenes import (SOURCE, edge, forward, isb_receivers, random_scene,
                                    receiver_at, scene_arrays)

K = 3.0
FN = "radiomap_shadow_boundary_incident_stats_forward_raw"


def test_docstrings_and_result_types():
    assert_positional_with_docstrings({
        FN: "Compute radiomap shadow-boundary incident statistics.",
        "radiomap_shadow_boundary_incident_stats_jvp_raw":
            "Compute the JVP of radiomap shadow-boundary incident statistics.",
        "radiomap_shadow_boundary_incident_stats_backward_raw":
            "Compute the VJP of radiomap shadow-boundary incident statistics.",
    })
    out = ext.radiomap_shadow_boundary_incident_stats_forward_raw(
        *scene_arrays(SOURCE, isb_receivers([0.0]), [edge()]), 1, 1, K)
    assert [type(a) for a in out] == [AD.Float, AD.Float, AD.Float, AD.Float, JIT.Int32,
                                      AD.Float, JIT.Int32]


def check_against_reference(receivers, edges, k):
    sum_w, max_w, sum_re, sum_im, argmax, second, count = forward(SOURCE, receivers, edges, k)
    w, v = statistics(SOURCE, receivers, edges, k)
    np.testing.assert_allclose(sum_w, w.sum(axis=1), rtol=2e-3, atol=2e-4)
    np.testing.assert_allclose(max_w, w.max(axis=1), rtol=2e-3, atol=2e-4)
    np.testing.assert_allclose(sum_re + 1j * sum_im, (w * v).sum(axis=1), rtol=2e-3, atol=2e-4)
    for r in range(len(receivers)):
        ranked = np.sort(w[r])[::-1]
        if len(ranked) > 1 and ranked[0] - ranked[1] > 1e-3:  # a clear winner
            assert argmax[r] == np.argmax(w[r])
            np.testing.assert_allclose(second[r], ranked[1], rtol=2e-3, atol=2e-4)
        if np.all((w[r] == 0) | (w[r] > 1e-4)):  # no weight at the edge of zero
            assert count[r] == np.count_nonzero(w[r])


@pytest.mark.parametrize("offsets", [[0.0], [-0.3, -0.05, 0.02, 0.2, 0.6], [0.9, 1.2, -1.0]])
def test_base_wedge_against_reference(offsets):
    check_against_reference(isb_receivers(offsets), [edge(), edge(t0=-1.0, t1=0.2)], K)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_scenes_against_reference(seed):
    receivers, edges = random_scene(seed, 12, 7)
    check_against_reference(receivers, edges, K)


def test_receiver_on_the_shadow_boundary_of_a_long_edge():
    sum_w, max_w, _, _, argmax, second, count = forward(SOURCE, isb_receivers([0.0]), [edge()], K)
    assert max_w[0] > 0.99 and sum_w[0] == max_w[0]
    assert argmax[0] == 0 and count[0] == 1 and second[0] == 0.0
    # Far from the boundary the weight fades.
    far = forward(SOURCE, [receiver_at(0.45 * np.pi, radius=30.0)], [edge()], 40.0)
    assert far[1][0] < 0.05


SHORT = dict(t0=0.3, t1=0.3 + 1e-7)
INVALID = {
    "inactive": (SOURCE, [edge(active=0)]),
    "wedge n at most 1.01": (SOURCE, [edge(n=1.01)]),
    "edge shorter than 1e-6": (SOURCE, [edge(**SHORT)]),
    "source inside the wedge": ((2.0, -1.0, 1.0), [edge()]),
    "source on the edge line": ((0.0, 0.0, 1.0), [edge()]),
    "source within 0.05 of Q": ((0.02, 0.02, -0.1), [edge()]),
}


@pytest.mark.parametrize("case", list(INVALID))
def test_invalid_pairs_contribute_nothing(case):
    source, edges = INVALID[case]
    out = ext.radiomap_shadow_boundary_incident_stats_forward_raw(
        *scene_arrays(source, isb_receivers([0.0]), edges), 1, 1, K)
    assert [float(a[0]) for a in out] == [0.0, 0.0, 0.0, 0.0, -1, 0.0, 0]


@pytest.mark.parametrize("receiver", [(1.0, -2.0, 0.0), (0.03, -0.02, -0.4), (np.nan, -2.0, 0.0)],
                         ids=["receiver inside the wedge", "receiver within 0.05 of Q",
                              "stationary point not finite"])
def test_invalid_receivers(receiver):
    out = forward(SOURCE, [receiver, isb_receivers([0.0])[0]], [edge()], K)
    assert [float(a[0]) for a in out] == [0.0, 0.0, 0.0, 0.0, -1, 0.0, 0]
    assert out[4][1] == 0 and out[1][1] > 0.9  # the other row is untouched


def test_duplicated_column_lowest_index_wins():
    edges = [edge(t0=-1.0, t1=0.2), edge(), edge(), edge(t0=-3.0, t1=1.0)]
    sum_w, max_w, _, _, argmax, second, count = forward(SOURCE, isb_receivers([0.0, 0.1]), edges, K)
    np.testing.assert_array_equal(argmax, [1, 1])
    assert np.array_equal(second.view(np.int32), max_w.view(np.int32))
    np.testing.assert_array_equal(count, [4, 4])


@pytest.mark.parametrize("seed", [4, 5])
def test_argmax_invariants(seed):
    receivers, edges = random_scene(seed, 20, 9)
    sum_w, max_w, _, _, argmax, second, count = forward(SOURCE, receivers, edges, K)
    np.testing.assert_array_equal(count > 0, argmax >= 0)
    assert np.all(second <= max_w) and np.all(max_w <= sum_w * (1 + 1e-6))
    for r in np.flatnonzero(argmax >= 0):
        alone = forward(SOURCE, [receivers[r]], [edges[argmax[r]]], K)
        assert alone[1].view(np.int32)[0] == max_w.view(np.int32)[r]


def test_empty_counts():
    out = ext.radiomap_shadow_boundary_incident_stats_forward_raw(
        *scene_arrays(SOURCE, isb_receivers([0.0]), [edge()]), 0, 1, K)
    assert [len(a) for a in out] == [0] * 7
    for n_edges in (0, -3):
        out = ext.radiomap_shadow_boundary_incident_stats_forward_raw(
            *scene_arrays(SOURCE, isb_receivers([0.0, 0.1, 0.2]), [edge()]), 3, n_edges, K)
        assert [list(a) for a in out] == [[0.0] * 3] * 4 + [[-1] * 3, [0.0] * 3, [0] * 3]


def test_argument_checks():
    args = scene_arrays(SOURCE, isb_receivers([0.0, 0.1]), [edge(), edge()])
    with pytest.raises(ValueError, match=f"^{FN}: n_receivers must be non-negative, got -1$"):
        ext.radiomap_shadow_boundary_incident_stats_forward_raw(*args, -1, 2, K)
    # Products that 32 bits would wrap to a small positive count or to a negative one.
    for rows, cols, product in [(65536, 65537, 4295032832), (65537, 32768, 2147516416)]:
        with pytest.raises(ValueError, match=f"^{FN}: n_receivers \\* n_edges = {product} exceeds"):
            ext.radiomap_shadow_boundary_incident_stats_forward_raw(*args, rows, cols, K)
    with pytest.raises(ValueError, match=f"^{FN}: receiver_x holds 2 elements, fewer than the 3"):
        ext.radiomap_shadow_boundary_incident_stats_forward_raw(*args, 3, 2, K)
    with pytest.raises(ValueError, match=f"^{FN}: edge_active holds 2 elements, fewer than the 3"):
        short_edges = list(args)
        for i in range(6, 9):
            short_edges[i] = AD.Float([0.0, 0.0, 0.0])
        for i in range(9, 21):
            short_edges[i] = JIT.Float([0.0, 0.0, 1.0])
        ext.radiomap_shadow_boundary_incident_stats_forward_raw(*short_edges, 2, 3, K)
    empty_source = [AD.Float()] * 3 + list(args[3:])
    with pytest.raises(ValueError, match=f"^{FN}: source_x holds 0 elements, fewer than the 1"):
        ext.radiomap_shadow_boundary_incident_stats_forward_raw(*empty_source, 2, 2, K)
    with pytest.raises(TypeError):
        ext.radiomap_shadow_boundary_incident_stats_forward_raw(*args, 2, 2, "k")
