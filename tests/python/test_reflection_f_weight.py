"""reflection_accumulate_f_weight: per-level transition weights and adjacent residuals
against the float64 reference, the cases of the weight, the checks, and the forward-mode
tangents (against central differences of the reference with the edge distance measured from
the geometry, as the tangent kernel takes it)."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
from reflection_oracle import Chains, f_weight_pair, norm, trace
from reflection_scene import (K, OMEGA, POL, Scene, accumulate_args, assert_fields_close, fields,
                              int_array, receivers_in_room)

FN = "reflection_accumulate_f_weight"


def tilted(normal, rng, amount=0.15):
    n = np.asarray(normal, float) + rng.uniform(-amount, amount, 3)
    return n / np.linalg.norm(n)


class Levels:
    """Per level and pair data (level-major, q = level * n_pairs + pair) of a scene's pairs:
    flags, edge distances and segments near each main reflection point, and adjacent faces
    that are the level's plane tilted about a point near the reflection point."""

    def __init__(self, rng, scene, chain_index, receivers_of_pairs, flags="random"):
        n, depth = len(chain_index), scene.depth
        size = depth * n
        self.n = n
        if flags == "random":
            self.use_transition = rng.integers(0, 2, size)
            self.inside_face = (rng.uniform(size=size) < 0.7).astype(int)
            self.has_adjacent = rng.integers(0, 2, size)
        else:
            self.use_transition, self.inside_face, self.has_adjacent = (
                np.full(size, f) for f in flags)
        self.edge_start = np.zeros((size, 3))
        self.edge_end = np.zeros((size, 3))
        self.adjacent_point = np.zeros((size, 3))
        self.adjacent_normal = np.zeros((size, 3))
        self.adjacent_material = np.column_stack([rng.uniform(2, 6, size), np.ones(size),
                                                  rng.uniform(0, 0.02, size), np.ones(size)])
        oracle = scene.oracle()
        for i, c in enumerate(chain_index):
            planes, _ = oracle.planes(c)
            hits, _, _ = trace(oracle.images[c], receivers_of_pairs[i], planes, exact=True)
            for level in range(depth):
                q = level * n + i
                p, normal = planes[level]
                hit = hits[level]
                side = rng.normal(size=3)
                side -= np.dot(side, normal) * normal
                side /= np.linalg.norm(side)
                along = np.cross(normal, side)
                corner = hit + rng.uniform(0.2, 0.8) * side
                self.edge_start[q] = corner - 2.0 * along
                self.edge_end[q] = corner + 2.0 * along
                self.adjacent_point[q] = corner
                self.adjacent_normal[q] = tilted(normal, rng)
        self.edge_distance = np.array([self.distance(q, h) for q, h in self.main_hits(scene,
                                       chain_index, receivers_of_pairs)])
        for name in ("edge_start", "edge_end", "adjacent_point", "adjacent_normal",
                     "adjacent_material", "edge_distance"):
            setattr(self, name, getattr(self, name).astype(np.float32))

    def main_hits(self, scene, chain_index, receivers_of_pairs):
        oracle = scene.oracle()
        out = [None] * (scene.depth * self.n)
        for i, c in enumerate(chain_index):
            planes, _ = oracle.planes(c)
            hits, _, _ = trace(oracle.images[c], receivers_of_pairs[i], planes, exact=True)
            for level, h in enumerate(hits):
                out[level * self.n + i] = (level * self.n + i, h)
        return out

    def distance(self, q, hit, start=None, end=None):
        """Distance from a point to the segment of entry q (or to the given end points)."""
        a = np.asarray(self.edge_start[q] if start is None else start, float)
        b = np.asarray(self.edge_end[q] if end is None else end, float)
        e = b - a
        u = e / np.linalg.norm(e)
        s = np.dot(hit - a, u)
        nearest = a if s <= 0 else b if s >= np.linalg.norm(e) else a + s * u
        return norm(hit - nearest)

    def level(self, q):
        return dict(use_transition=self.use_transition[q], inside_face=self.inside_face[q],
                    has_adjacent=self.has_adjacent[q], edge_distance=float(self.edge_distance[q]),
                    adjacent_point=self.adjacent_point[q], adjacent_normal=self.adjacent_normal[q],
                    adjacent_material=self.adjacent_material[q])

    def arrays(self):
        f = AD.Float
        return [int_array(self.use_transition), int_array(self.inside_face),
                f(self.edge_distance), *[f(a) for a in self.edge_start.T],
                *[f(a) for a in self.edge_end.T], int_array(self.has_adjacent),
                *[f(a) for a in self.adjacent_point.T], *[f(a) for a in self.adjacent_normal.T],
                *[JIT.Float(a) for a in self.adjacent_material.T]]


def f_weight_args(scene, levels, chain_index, receiver_index, valid, receivers, k=K, depth=None,
                  n_pairs=None):
    tracked, materials = scene.chain_arrays()
    n = len(chain_index) if n_pairs is None else n_pairs
    return [int_array(chain_index), int_array(receiver_index), int_array(valid), *tracked,
            *materials, *levels.arrays(),
            *[AD.Float(r) for r in np.asarray(receivers, np.float32).T], *scene.source, *POL, n,
            scene.stride, scene.depth if depth is None else depth, k, OMEGA]


def reference(scene, levels, chain_index, receiver_index, valid, receivers, k=K):
    out = np.zeros((len(receivers), 3), complex)
    oracle = scene.oracle()
    for i, (c, r, v) in enumerate(zip(chain_index, receiver_index, valid)):
        if v:
            lv = [levels.level(level * levels.n + i) for level in range(scene.depth)]
            out[r] += f_weight_pair(oracle, c, receivers[r].astype(float), lv, scene.source,
                                    np.array(POL), k, OMEGA)
    return out


def room_pairs(rng, depth, n_chains=5, n_pairs=30, n_receivers=4, flags="random"):
    scene = Scene(rng, n_chains=n_chains, depth=depth, tilt=0.02)
    receivers = receivers_in_room(rng, n_receivers)
    chain_index = rng.integers(0, n_chains, n_pairs)
    receiver_index = rng.integers(0, n_receivers, n_pairs)
    levels = Levels(rng, scene, chain_index, receivers[receiver_index].astype(float), flags)
    return scene, levels, chain_index, receiver_index, receivers


def test_signature():
    (signature, _, _), = getattr(ext, FN).__nb_signature__
    assert signature.count("arg") == 50 and signature.endswith("/) -> tuple")


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_weights_and_residuals_against_the_reference(depth):
    rng = np.random.default_rng(depth)
    scene, levels, ci, ri, receivers = room_pairs(rng, depth)
    valid = rng.integers(0, 5, len(ci))
    got = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, valid, receivers)))
    expected = reference(scene, levels, ci, ri, valid, receivers)
    assert np.abs(expected).max() > 0
    assert_fields_close(got, expected, rel=5e-4)


def test_without_transitions_inside_faces_equal_the_plain_accumulation():
    rng = np.random.default_rng(11)
    scene, levels, ci, ri, receivers = room_pairs(rng, 2, flags=(0, 1, 0))
    exact = np.array([trace(scene.oracle().images[c], receivers[r], scene.oracle().planes(c)[0],
                            exact=True)[2] for c, r in zip(ci, ri)])
    assert 0 < exact.sum() < len(ci)
    got = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1] * len(ci), receivers)))
    plain = fields(ext.reflection_accumulate(*accumulate_args(scene, ci, ri, exact.astype(int),
                                                              receivers)))
    assert_fields_close(got, plain, rel=1e-5)
    # One level outside its face without transitions: nothing at all.
    levels.inside_face[:len(ci)] = 0  # level 0 of every pair
    got = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1] * len(ci), receivers)))
    assert not np.any(got)


def one_pair(rng, depth=1, **flags):
    """One pair whose main chain has an exact path, all flags set unless given."""
    while True:
        scene, levels, ci, ri, receivers = room_pairs(rng, depth, n_chains=1, n_pairs=1,
                                                      n_receivers=1, flags=(1, 1, 1))
        oracle = scene.oracle()
        if trace(oracle.images[0], receivers[0], oracle.planes(0)[0], exact=True)[2]:
            break
    for name, value in flags.items():
        getattr(levels, name)[:] = value
    return scene, levels, ci, ri, receivers


@pytest.mark.parametrize("edge_distance", [0.0, np.nan])  # X0 = k d^2 / rho is 0, NaN
def test_a_non_positive_transition_argument_weighs_nothing(edge_distance):
    scene, levels, ci, ri, receivers = one_pair(np.random.default_rng(12),
                                                edge_distance=edge_distance)
    got = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1], receivers)))
    assert np.all(got == 0)


def test_the_ramp_below_the_floor():
    # X0 = k d^2 / rho = 5e-7 gives half the weight at X0 = 1e-6.
    scene, levels, ci, ri, receivers = one_pair(np.random.default_rng(13))
    oracle = scene.oracle()
    hits, source, _ = trace(oracle.images[0], receivers[0], oracle.planes(0)[0], exact=True)
    s1, s2 = norm(hits[0] - source) + 1e-10, norm(receivers[0] - hits[0]) + 1e-10
    rho = s1 * s2 / (s1 + s2)
    levels.edge_distance[:] = np.sqrt(5e-7 * rho / K)
    half = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1], receivers)))
    levels.edge_distance[:] = np.sqrt(1e-6 * rho / K)
    full = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1], receivers)))
    assert_fields_close(half, 0.5 * full, rel=1e-3)


@pytest.mark.parametrize("depth, outside, has_adjacent, adds", [
    (1, [0], 0, False),     # outside without an adjacent face: main weight 0, no residual
    (1, [0], 1, True),      # the residual through the adjacent face alone
    (2, [0, 1], 1, False),  # each residual weighted by the other level's main weight, 0
    (2, [1], 1, True),
])
def test_levels_outside_their_faces(depth, outside, has_adjacent, adds):
    scene, levels, ci, ri, receivers = one_pair(np.random.default_rng(14 + depth), depth,
                                                has_adjacent=has_adjacent)
    for level in outside:
        levels.inside_face[level] = 0
    got = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1], receivers)))
    assert bool(np.any(got)) == adds
    assert_fields_close(got, reference(scene, levels, ci, ri, [1], receivers), rel=5e-4)


def test_checks_and_limits():
    rng = np.random.default_rng(15)
    scene, levels, ci, ri, receivers = room_pairs(rng, 2, n_pairs=3)
    names = ["use_transition", "inside_face", "edge_distance", "edge_start_x", "edge_start_y",
             "edge_start_z", "edge_end_x", "edge_end_y", "edge_end_z", "has_adjacent",
             "adjacent_point_x", "adjacent_point_y", "adjacent_point_z", "adjacent_normal_x",
             "adjacent_normal_y", "adjacent_normal_z", "adjacent_eta_r", "adjacent_mu_r",
             "adjacent_sigma", "adjacent_gain"]
    for offset, name in enumerate(names):
        args = f_weight_args(scene, levels, ci, ri, [1, 1, 1], receivers)
        args[16 + offset] = type(args[16 + offset])([0, 0, 0, 0, 0])
        with pytest.raises(ValueError, match=f"^{FN}: {name} holds 5 elements, fewer than the 6 "
                                             "its counts require$"):
            getattr(ext, FN)(*args)
    args = f_weight_args(scene, levels, ci, ri, [1, 1, 1], receivers)
    args[1] = JIT.Int32([0])
    with pytest.raises(ValueError, match=f"^{FN}: receiver_index holds 1 elements"):
        getattr(ext, FN)(*args)
    deep = f_weight_args(scene, levels, ci, ri, [1, 1, 1], receivers, depth=17)
    with pytest.raises(RuntimeError, match="^chain_depth exceeds REFL_MAX_CHAIN_DEPTH$"):
        getattr(ext, FN)(*deep)
    out = getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1, 1, 1], receivers, depth=17,
                                          n_pairs=0))
    assert not np.any(fields(out))
    for depth in (0, -2):
        out = getattr(ext, FN)(*f_weight_args(scene, levels, ci, ri, [1, 1, 1], receivers,
                                              depth=depth))
        assert not np.any(fields(out))
    # Receivers outside the outputs add nothing.
    out = fields(getattr(ext, FN)(*f_weight_args(scene, levels, ci, [0, 9, -1], [1, 1, 1],
                                                 receivers)))
    assert_fields_close(out, reference(scene, levels, ci, [0, 0, 0], [1, 0, 0], receivers))


# Tangents. Arguments that carry them, in the operation's order.
TRACKED = list(range(3, 12)) + [18] + list(range(19, 25)) + list(range(26, 32)) + [36, 37, 38]


def reference_from_args(args, levels):
    """The reference of a call from its arguments, the edge distance measured from the
    arguments' geometry (so that it moves with it) and each residual image mirrored from the
    main chain's source (as the tangent kernel builds it)."""
    a = [x if isinstance(x, (int, float)) else np.asarray(x, np.float64) for x in args]
    n, stride, depth, k, omega = a[45], a[46], a[47], a[48], a[49]
    chains = Chains(np.stack(a[3:6], 1), np.stack(a[6:9], 1), np.stack(a[9:12], 1),
                    np.stack(a[12:16], 1), stride, depth)
    start, end = np.stack(a[19:22], 1), np.stack(a[22:25], 1)
    apoint, anormal, amat = np.stack(a[26:29], 1), np.stack(a[29:32], 1), np.stack(a[32:36], 1)
    receivers = np.stack(a[36:39], 1)
    out = np.zeros((len(receivers), 3), complex)
    for i in range(n):
        c, r = int(a[0][i]), int(a[1][i])
        planes, _ = chains.planes(c)
        hits, source, _ = trace(chains.images[c], receivers[r], planes, exact=True)
        lv = []
        for level in range(depth):
            q = level * n + i
            lv.append(dict(use_transition=a[16][q], inside_face=a[17][q], has_adjacent=a[25][q],
                           edge_distance=levels.distance(q, hits[level], start[q], end[q]),
                           adjacent_point=apoint[q], adjacent_normal=anormal[q],
                           adjacent_material=amat[q]))
        out[r] += f_weight_pair(chains, c, receivers[r], lv, source, a[42:45], k, omega)
    return out


def perturbed(args, direction, h):
    out = list(args)
    for position, d in zip(TRACKED, direction):
        out[position] = np.asarray(args[position], np.float64) + h * d
    return out


def forward_tangent(args, direction):
    args = list(args)
    for position in TRACKED:
        args[position] = AD.Float(args[position])
        dr.enable_grad(args[position])
    out = getattr(ext, FN)(*args)
    for position, d in zip(TRACKED, direction):
        dr.set_grad(args[position], AD.Float(np.asarray(d, np.float32)))
    return fields(dr.forward_to(*out))


def fd_check(args, levels, direction, h=1e-5, rel=3e-3):
    tangent = forward_tangent(args, direction)
    expected = (reference_from_args(perturbed(args, direction, h), levels) -
                reference_from_args(perturbed(args, direction, -h), levels)) / (2 * h)
    floor = 1e-3 * np.abs(reference_from_args(args, levels)).max()
    assert_fields_close(tangent, expected, rel=rel, floor=floor)
    return tangent


@pytest.mark.parametrize("depth, seed", [(1, 0), (1, 1), (2, 2), (2, 3)])
def test_tangent_matches_central_differences(depth, seed):
    rng = np.random.default_rng(30 + seed)
    scene, levels, ci, ri, receivers = room_pairs(rng, depth, n_pairs=8, n_receivers=3)
    args = f_weight_args(scene, levels, ci, ri, [1] * len(ci), receivers, k=3.0)
    assert np.abs(reference_from_args(args, levels)).max() > 0
    direction = [rng.normal(size=len(args[p])) for p in TRACKED]
    fd_check(args, levels, direction)


def test_a_pair_without_an_exact_path_adds_no_tangent():
    # The receiver on the image's side of the plane: the primal skips the pair, and so does
    # the tangent (a saturated back-trace would give it one).
    rng = np.random.default_rng(40)
    scene, levels, ci, ri, receivers = one_pair(rng, 1, use_transition=0, inside_face=1)
    oracle = scene.oracle()
    p, n = oracle.planes(0)[0][0]
    receivers = (np.asarray(oracle.images[0]) + 0.4 * (p - oracle.images[0]) +
                 0.3 * np.cross(n, [1.0, 0.0, 0.0]))[None].astype(np.float32)
    args = f_weight_args(scene, levels, ci, ri, [1], receivers, k=3.0)
    assert not np.any(fields(getattr(ext, FN)(*args)))
    direction = [rng.normal(size=len(args[p])) for p in TRACKED]
    assert not np.any(forward_tangent(args, direction))


def test_a_nan_transition_argument_weighs_nothing_in_the_tangent_too():
    rng = np.random.default_rng(41)
    scene, levels, ci, ri, receivers = room_pairs(rng, 1, n_chains=2, n_pairs=2, n_receivers=1,
                                                  flags=(1, 1, 0))
    args = f_weight_args(scene, levels, ci, [0, 0], [1, 0], receivers, k=3.0)
    direction = [rng.normal(size=len(args[p])) for p in TRACKED]
    alone = forward_tangent(args, direction)
    levels.edge_distance[1] = np.nan  # pair 1 shares pair 0's receiver
    args = f_weight_args(scene, levels, ci, [0, 0], [1, 1], receivers, k=3.0)
    both = forward_tangent(args, direction)
    assert np.all(np.isfinite(both))
    np.testing.assert_allclose(both, alone, rtol=1e-5, atol=1e-7 * np.abs(alone).max())
