"""reflection_epc_targets_forward_arrays: exact paths of reflection chains to per-pair
targets against the float64 reference, the validity test's edge cases and the argument
checks."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT, assert_positional_with_docstrings
from reflection_oracle import Chains, epc_targets
from reflection_scene import OMEGA, POL, Scene, int_array, receivers_in_room

FN = "reflection_epc_targets_forward_arrays"


def epc_args(scene, chain_index, targets, n_pairs=None, depth=None, k=20.0, pol=POL):
    tracked, materials = scene.chain_arrays()
    n = len(chain_index) if n_pairs is None else n_pairs
    return [int_array(chain_index), *tracked, *materials,
            *[AD.Float(t) for t in np.asarray(targets, np.float32).reshape(-1, 3).T], *pol, n,
            scene.stride, scene.depth if depth is None else depth, k, OMEGA]


def unpack(out, n, depth):
    valid = np.asarray(out[0])
    source = np.stack([np.asarray(o) for o in out[1:4]], 1)
    j = np.array([np.asarray(o, np.float64) for o in out[4:10]])
    jones = (j[0::2] + 1j * j[1::2]).T
    hits = np.stack([np.asarray(o) for o in out[10:13]], 1).reshape(depth, n, 3)
    return valid, source, jones, hits


def test_registration_and_result_types():
    assert_positional_with_docstrings({
        FN: "Run exact path calculation (EPC) for reflection chains to arbitrary targets and "
            "return batch geometry plus Jones-chain vectors."})
    rng = np.random.default_rng(0)
    scene = Scene(rng, n_chains=2, depth=2)
    out = getattr(ext, FN)(*epc_args(scene, [0, 1, 1], receivers_in_room(rng, 3)))
    assert len(out) == 13
    assert type(out[0]) is AD.Int32 and all(type(o) is AD.Float for o in out[1:])
    assert [len(o) for o in out] == [3] * 10 + [6] * 3


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_paths_against_the_reference(depth):
    rng = np.random.default_rng(depth)
    scene = Scene(rng, n_chains=6, depth=depth, stride=8)
    n = 60
    chain_index = rng.integers(0, 6, n)
    targets = receivers_in_room(rng, n)
    valid, source, jones, hits = unpack(getattr(ext, FN)(*epc_args(scene, chain_index, targets)),
                                        n, depth)
    expected = epc_targets(scene.oracle(), chain_index, targets.astype(float), np.array(POL),
                           OMEGA)
    ev = np.array([e[0] for e in expected])
    assert 0 < ev.sum() and (depth == 1 or ev.sum() < n)  # both kinds occur past one level
    np.testing.assert_array_equal(valid, ev)
    np.testing.assert_allclose(source, [e[1] for e in expected], atol=2e-4)
    np.testing.assert_allclose(hits.transpose(1, 0, 2), [e[3] for e in expected], atol=2e-3)
    expected_jones = np.array([e[2] for e in expected])
    np.testing.assert_allclose(jones, expected_jones, atol=1e-4 * np.abs(expected_jones).max())


def one_plane(normal=(0.0, 0.0, 1.0), image=(0.0, 0.0, -1.0)):
    """The plane z = 0 (or tilted) with one chain."""
    class One:
        images = np.array([image], np.float32)
        points = np.zeros((1, 3), np.float32)
        normals = np.array([normal], np.float32)
        materials = np.array([[3.0, 1.0, 0.01, 1.0]], np.float32)
        stride, depth = 1, 1
        chain_arrays = Scene.chain_arrays
    return One()


@pytest.mark.parametrize("target, valid, hit", [
    ((1.0, 0.0, 1.0), 1, (0.5, 0.0, 0.0)),
    ((1.0, 0.0, -0.5), 0, (2.0, 0.0, 0.0)),   # on the image's side: t = 2 reported as is
    ((1.0, 0.0, 0.0), 0, (1.0, 0.0, 0.0)),    # on the plane: t = 1, not strictly inside
    ((1.0, 0.0, -1.0), 0, None),              # parallel: t from the denominator +1e-10
])
def test_validity_edge_cases(target, valid, hit):
    out = getattr(ext, FN)(*epc_args(one_plane(), [0], [target]))
    v, source, jones, hits = unpack(out, 1, 1)
    assert v[0] == valid
    np.testing.assert_allclose(source[0], (0.0, 0.0, 1.0), atol=1e-6)
    assert np.any(jones)  # written also for an invalid path
    if hit is not None:
        np.testing.assert_allclose(hits[0, 0], hit, atol=1e-5)


def test_depth_zero_negative_counts_and_limits():
    rng = np.random.default_rng(7)
    scene = Scene(rng, n_chains=2, depth=2)
    v, source, jones, hits = unpack(getattr(ext, FN)(*epc_args(scene, [1, 0], [[1, 1, 1]] * 2,
                                                               depth=0)), 2, 0)
    np.testing.assert_array_equal(v, [1, 1])
    np.testing.assert_array_equal(source, scene.images[[1, 0]])
    assert not np.any(jones) and hits.size == 0
    assert [len(o) for o in getattr(ext, FN)(*epc_args(scene, [], np.zeros((0, 3))))] == [0] * 13
    for position, name in ((20, "n_pairs"), (22, "chain_depth")):
        args = epc_args(scene, [0], [[1, 1, 1]])
        args[position] = -1
        with pytest.raises(ValueError, match=f"^{FN}: {name} must be non-negative, got -1$"):
            getattr(ext, FN)(*args)
    deep = Scene(rng, n_chains=1, depth=17)
    with pytest.raises(RuntimeError, match="^chain_depth exceeds REFL_MAX_CHAIN_DEPTH$"):
        getattr(ext, FN)(*epc_args(deep, [0], [[1, 1, 1]]))
    # The depth sizes the reflection points: a depth far beyond the limit is refused by the
    # same error before n_pairs x chain_depth points are created.
    for n, depth in ((1, 2**31 - 1), (4, 2**31 - 1), (3, 2**30)):
        args = epc_args(scene, [0] * n, [[1, 1, 1]] * n, depth=depth)
        with pytest.raises(RuntimeError, match="^chain_depth exceeds REFL_MAX_CHAIN_DEPTH$"):
            getattr(ext, FN)(*args)
    assert getattr(ext, FN)(*epc_args(Scene(rng, 1, 16), [0], [[1, 1, 1]]))[0][0] in (0, 1)


def test_short_arrays_and_indices_outside():
    rng = np.random.default_rng(8)
    scene = Scene(rng, n_chains=2, depth=1)
    for position, name in ((0, "chain_index"), (14, "target_x"), (16, "target_z")):
        args = epc_args(scene, [0, 1], receivers_in_room(rng, 2))
        args[position] = type(args[position])([0])
        with pytest.raises(ValueError, match=f"^{FN}: {name} holds 1 elements, fewer than the "
                                             "2 its counts require$"):
            getattr(ext, FN)(*args)
    # Chains outside the image or plane arrays stay zero (invalid); the others are computed.
    targets = receivers_in_room(rng, 3)
    v, source, jones, hits = unpack(getattr(ext, FN)(*epc_args(scene, [2, -1, 1], targets)), 3, 1)
    assert not np.any(source[:2]) and not np.any(jones[:2]) and not np.any(hits[:, :2])
    np.testing.assert_array_equal(v[:2], [0, 0])
    assert np.any(source[2])


def test_wavenumber_has_no_effect():
    rng = np.random.default_rng(9)
    scene = Scene(rng, n_chains=3, depth=2)
    targets = receivers_in_room(rng, 4)
    a = getattr(ext, FN)(*epc_args(scene, [0, 1, 2, 0], targets, k=1.0))
    b = getattr(ext, FN)(*epc_args(scene, [0, 1, 2, 0], targets, k=123.0))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(np.asarray(x), np.asarray(y))
