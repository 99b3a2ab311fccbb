"""reflection_accumulate: the per-receiver field of reflection chains against the float64
reference, its limits and checks, and its forward-mode derivatives through the custom
operation (against central differences of the reference)."""

import gc
import re

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT, assert_positional_with_docstrings, type_name
from reflection_oracle import Chains, accumulate
from reflection_scene import (K, OMEGA, POL, Scene, accumulate_args, assert_fields_close, fields,
                              receivers_in_room)


def run(args):
    return fields(ext.reflection_accumulate(*args))


def reference(scene, chain_index, receiver_index, valid, receivers, pol=POL, k=K, omega=OMEGA):
    return accumulate(scene.oracle(), chain_index, receiver_index, valid,
                      receivers.astype(float), np.asarray(pol, float), k, omega)


def test_registration():
    assert ext.REFL_MAX_CHAIN_DEPTH == 16
    assert_positional_with_docstrings({
        "reflection_accumulate": "Reflection accumulation with C++-side Dr.Jit custom AD support.",
        "reflection_accumulate_f_weight": "Reflection F-weight accumulation with CUDA-side "
                                          "transition and adjacent residual evaluation.",
    })
    (signature, _, _), = ext.reflection_accumulate.__nb_signature__
    assert signature.count("arg") == 27 and signature.endswith("/) -> tuple")


def parameter_types(name):
    (signature, _, _), = getattr(ext, name).__nb_signature__
    return re.findall(r"arg\d+: ([\w.]+)", signature)


def test_parameter_types_in_argument_order_and_registration_order():
    i, f, ad = type_name(JIT.Int32), type_name(JIT.Float), type_name(AD.Float)
    scalars = lambda n_floats: ["float"] * n_floats + ["int"] * 3 + ["float"] * 2
    expected = {
        "reflection_epc_targets_forward_arrays": [i] + [ad] * 9 + [f] * 4 + [ad] * 3 +
                                                 scalars(3),
        "reflection_prefix_filter_arrays": [i] + [f] * 15 + [ad] * 6 + ["float"] * 2,
        "reflection_prefix_compact_representatives": [i] * 4 + [f] * 3 + [i] + ["int"] * 3 +
                                                     ["float"],
        "reflection_accumulate": [i] * 3 + [ad] * 9 + [f] * 4 + [ad] * 3 + scalars(3),
        "reflection_accumulate_f_weight": [i] * 3 + [ad] * 9 + [f] * 4 + [i] * 2 + [ad] * 7 +
                                          [i] + [ad] * 6 + [f] * 4 + [ad] * 3 + scalars(6),
    }
    for name, types in expected.items():
        assert parameter_types(name) == types, name
    names = list(vars(ext))
    order = ["REFL_MAX_CHAIN_DEPTH", *expected]
    assert sorted(order, key=names.index) == order
    assert type(ext.REFL_MAX_CHAIN_DEPTH) is int


@pytest.mark.parametrize("depth, stride_pad", [(1, 0), (2, 3), (3, 0), (5, 1)])
def test_chains_against_the_reference(depth, stride_pad):
    rng = np.random.default_rng(depth)
    scene = Scene(rng, n_chains=7, depth=depth, stride=7 + stride_pad)
    receivers = receivers_in_room(rng, 5)
    n = 40
    chain_index = rng.integers(0, 7, n)
    receiver_index = rng.integers(0, 5, n)  # receivers share chains and pairs share receivers
    valid = rng.integers(0, 4, n)  # a quarter skipped; any non-zero value processes the pair
    got = run(accumulate_args(scene, chain_index, receiver_index, valid, receivers))
    assert_fields_close(got, reference(scene, chain_index, receiver_index, valid, receivers))
    assert np.abs(got).max() > 0


@pytest.mark.parametrize("n_pairs, n_receivers", [(3000, 3), (6000, 40)])
def test_many_pairs_per_receiver_against_the_reference(n_pairs, n_receivers):
    # Enough pairs on few receivers for the CPU build to sum them in private copies of the
    # receiver outputs, one per pool task: the sums are those of the atomic form.
    rng = np.random.default_rng(n_receivers)
    scene = Scene(rng, n_chains=7, depth=2, stride=7)
    receivers = receivers_in_room(rng, n_receivers)
    chain_index = rng.integers(0, 7, n_pairs)
    receiver_index = rng.integers(0, n_receivers, n_pairs)
    valid = np.ones(n_pairs, np.int64)
    got = run(accumulate_args(scene, chain_index, receiver_index, valid, receivers))
    assert_fields_close(got, reference(scene, chain_index, receiver_index, valid, receivers))


def single_plane(point, normal, image, material=(3.0, 1.0, 0.01, 1.0)):
    """A one-level chain on an explicit plane."""
    return Chains([image], [point], [normal], [material], stride=1, depth=1)


class Explicit:
    """A scene given by its arrays, for hand-made geometry."""

    def __init__(self, chains):
        self.images = np.asarray(chains.images, np.float32)
        self.points = np.asarray(chains.points, np.float32)
        self.normals = np.asarray(chains.normals, np.float32)
        self.materials = np.asarray(chains.materials, np.float32)
        self.stride, self.depth = chains.stride, chains.depth

    def oracle(self):
        return Chains(self.images, self.points, self.normals, self.materials, self.stride,
                      self.depth)

    chain_arrays = Scene.chain_arrays


# Each fallback of the back-trace and the Jones chain on one plane z = 0 with image (0, 0, -1).
FALLBACKS = {
    # receiver-to-image segment parallel to the plane: den becomes +-1e-10, t clamps
    "parallel segment": dict(receiver=(1.0, 0.0, -1.0)),
    "slightly negative den": dict(receiver=(1.0, 0.0, -1.0 - 1e-12)),
    # the line parameter outside [0, 1]: the image (t = 0) or the receiver (t = 1)
    "t below 0": dict(receiver=(1.0, 0.0, -2.0), image=(0.0, 0.0, -3.0)),
    "t above 1": dict(receiver=(1.0, 0.0, -0.5)),
    # a zero-length normal: unnormalised in the trace, (0, 1, 0) in the Jones chain
    "zero normal": dict(normal=(0.0, 0.0, 0.0)),
    # polarisation along the first segment: y-perp, or b-perp along +-y
    "polarisation along the ray": dict(receiver=(1.0, 0.0, 1.0), pol=(0.5, 0.0, 1.0)),
    "ray along y": dict(receiver=(0.0, 2.0, 1.0), image=(0.0, 0.0, -1.0), pol=(0.0, 1.0, 1.0),
                        normal=(0.0, 0.0, 1.0)),
    "omega at the floor": dict(omega=0.0, material=(3.0, 1.0, 1e-16, 1.0)),
    "normal incidence": dict(receiver=(0.0, 0.0, 2.0)),
    "grazing conductor": dict(receiver=(50.0, 0.0, 0.05), material=(1.0, 1.0, 50.0, 0.8)),
}


@pytest.mark.parametrize("case", list(FALLBACKS))
def test_fallbacks_against_the_reference(case):
    c = dict(receiver=(1.0, 0.5, 1.0), image=(0.0, 0.0, -1.0), normal=(0.0, 0.0, 1.0),
             pol=POL, omega=OMEGA, material=(3.0, 1.0, 0.01, 1.0))
    c.update(FALLBACKS[case])
    scene = Explicit(single_plane((0.0, 0.0, 0.0), c["normal"], c["image"], c["material"]))
    receivers = np.array([c["receiver"]], np.float32)
    got = run(accumulate_args(scene, [0], [0], [1], receivers, pol=c["pol"], omega=c["omega"]))
    expected = reference(scene, [0], [0], [1], receivers, pol=c["pol"], omega=c["omega"])
    assert np.all(np.isfinite(got))
    assert_fields_close(got, expected)


def test_depth_limit_and_empty_counts():
    rng = np.random.default_rng(3)
    receivers = receivers_in_room(rng, 2)
    deep = Scene(rng, n_chains=2, depth=16)
    got = run(accumulate_args(deep, [0, 1], [0, 1], [1, 1], receivers))
    assert np.all(np.isfinite(got)) and np.any(got)  # accepted (16 float32 mirrorings deep)
    too_deep = Scene(rng, n_chains=2, depth=17)
    with pytest.raises(RuntimeError, match="^chain_depth exceeds REFL_MAX_CHAIN_DEPTH$"):
        run(accumulate_args(too_deep, [0, 1], [0, 1], [1, 1], receivers))
    # Without pairs nothing runs and the depth is not checked.
    for n_pairs in (0, -3):
        out = ext.reflection_accumulate(*accumulate_args(too_deep, [0], [0], [1], receivers,
                                                         n_pairs=n_pairs))
        assert [len(o) for o in out] == [2] * 6 and not np.any(fields(out))
    # A chain without levels adds nothing.
    for depth in (0, -1):
        assert not np.any(run(accumulate_args(deep, [0], [0], [1], receivers, depth=depth)))
    # No receivers: six empty outputs.
    out = ext.reflection_accumulate(*accumulate_args(deep, [0], [0], [0],
                                                     np.zeros((0, 3), np.float32)))
    assert [len(o) for o in out] == [0] * 6 and all(type(o) is AD.Float for o in out)


def test_indices_outside_their_arrays_add_nothing():
    rng = np.random.default_rng(4)
    scene = Scene(rng, n_chains=3, depth=2)
    receivers = receivers_in_room(rng, 3)
    chain_index = [0, 3, -1, 1, 2, 2]
    receiver_index = [0, 1, 2, 3, -1, 1 << 30]
    got = run(accumulate_args(scene, chain_index, receiver_index, [1] * 6, receivers))
    assert_fields_close(got, reference(scene, [0], [0], [1], receivers))
    # A level stride that points past the plane arrays skips the pair as well.
    args = accumulate_args(scene, [0, 1], [0, 1], [1, 1], receivers)
    args[23] = 5  # level_stride: level 1 of chain 1 at 6 > 5 entries
    got = run(args)
    expected = accumulate(Chains(scene.images, scene.points, scene.normals, scene.materials, 5, 2),
                          [0], [0], [1], receivers.astype(float), np.asarray(POL), K, OMEGA)
    assert_fields_close(got, expected)


@pytest.mark.parametrize("argument, position", [("chain_index", 0), ("receiver_index", 1),
                                                ("valid", 2)])
def test_short_pair_arrays_are_refused(argument, position):
    rng = np.random.default_rng(5)
    scene = Scene(rng, n_chains=2, depth=1)
    args = accumulate_args(scene, [0, 1], [0, 1], [1, 1], receivers_in_room(rng, 2))
    args[position] = JIT.Int32([0])
    with pytest.raises(ValueError, match=f"^reflection_accumulate: {argument} holds 1 elements, "
                                         "fewer than the 2 its counts require$"):
        ext.reflection_accumulate(*args)


def test_wrong_argument_types_do_not_match():
    rng = np.random.default_rng(6)
    scene = Scene(rng, n_chains=1, depth=1)
    args = accumulate_args(scene, [0], [0], [1], receivers_in_room(rng, 1))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ext.reflection_accumulate(*args[:-1])
    args[22] = 1.5  # n_pairs as a float
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ext.reflection_accumulate(*args)


# Tangents: positions of the twelve derivative-tracking arguments.
TRACKED = list(range(3, 12)) + [16, 17, 18]


def perturbed(args, direction, h):
    """The arguments moved by h along `direction`, the tracked ones as float64 NumPy arrays
    (for the reference only: float32 would round the step away)."""
    out = list(args)
    for position, d in zip(TRACKED, direction):
        out[position] = np.asarray(args[position], np.float64) + h * d
    return out


def central_difference(scene_args, direction, h, reference_fn):
    plus = reference_fn(perturbed(scene_args, direction, h))
    minus = reference_fn(perturbed(scene_args, direction, -h))
    return (plus - minus) / (2 * h)


def reference_from_args(args):
    """The float64 reference of a reflection_accumulate call, from its arguments."""
    a = [np.asarray(x, np.float64) if not isinstance(x, (int, float)) else x for x in args]
    depth, stride = a[24], a[23]
    chains = Chains(np.stack(a[3:6], 1), np.stack(a[6:9], 1), np.stack(a[9:12], 1),
                    np.stack(a[12:16], 1), stride, depth)
    return accumulate(chains, a[0].astype(int), a[1].astype(int), a[2], np.stack(a[16:19], 1),
                      np.array(a[19:22]), a[25], a[26])


def forward_tangent(args, direction):
    """Output tangents of a forward-mode propagation along `direction`."""
    args = list(args)
    for position, d in zip(TRACKED, direction):
        args[position] = AD.Float(args[position])
        dr.enable_grad(args[position])
    out = ext.reflection_accumulate(*args)
    for position, d in zip(TRACKED, direction):
        dr.set_grad(args[position], AD.Float(np.asarray(d, np.float32)))
    return fields(dr.forward_to(*out)), fields(out)


def random_direction(rng, args):
    return [rng.normal(size=len(args[p])) for p in TRACKED]


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_tangent_matches_central_differences(depth):
    rng = np.random.default_rng(10 + depth)
    scene = Scene(rng, n_chains=4, depth=depth, tilt=0.1)
    receivers = receivers_in_room(rng, 3)
    args = accumulate_args(scene, [0, 1, 2, 3, 1], [0, 1, 2, 0, 2], [1, 1, 1, 1, 1], receivers,
                           k=4.0)
    direction = random_direction(rng, args)
    tangent, primal = forward_tangent(args, direction)
    expected = central_difference(args, direction, 1e-5, reference_from_args)
    assert_fields_close(primal, reference_from_args(args))
    assert_fields_close(tangent, expected, rel=2e-3)


def test_tangent_is_flat_where_the_line_parameter_clamps():
    # The receiver on the image's side of the plane: t > 1 clamps to 1, the reflection point
    # is the receiver and does not move with the plane; likewise t < 0.
    for receiver, image in (((1.0, 0.3, -0.5), (0.0, 0.0, -1.0)),
                            ((1.0, 0.3, -2.0), (0.0, 0.0, -3.0))):
        scene = Explicit(single_plane((0.0, 0.0, 0.0), (0.05, 0.02, 1.0), image))
        args = accumulate_args(scene, [0], [0], [1], np.array([receiver], np.float32), k=3.0)
        direction = random_direction(np.random.default_rng(1), args)
        tangent, _ = forward_tangent(args, direction)
        expected = central_difference(args, direction, 1e-6, reference_from_args)
        assert_fields_close(tangent, expected, rel=2e-3)


def test_tangent_of_each_input_alone_and_zero_count():
    rng = np.random.default_rng(20)
    scene = Scene(rng, n_chains=2, depth=2, tilt=0.1)
    receivers = receivers_in_room(rng, 2)
    args = accumulate_args(scene, [0, 1], [0, 1], [1, 1], receivers, k=4.0)
    field_scale = np.abs(reference_from_args(args)).max()
    for which in range(len(TRACKED)):
        direction = [np.zeros(len(args[p])) for p in TRACKED]
        direction[which] = rng.normal(size=len(args[TRACKED[which]]))
        tangent, _ = forward_tangent(args, direction)
        expected = central_difference(args, direction, 1e-5, reference_from_args)
        assert_fields_close(tangent, expected, rel=3e-3, floor=1e-3 * field_scale)
    # Without pairs, forward mode still sets every output's gradient, to zeros.
    args[22] = 0
    tangent, primal = forward_tangent(args, random_direction(rng, args))
    assert tangent.shape == (2, 3) and not np.any(tangent) and not np.any(primal)


def test_forward_from_an_input_reaches_the_outputs():
    # dr.forward from one input, read back with dr.grad: the same tangents as forward_to.
    rng = np.random.default_rng(24)
    scene = Scene(rng, n_chains=3, depth=2, tilt=0.1)
    args = accumulate_args(scene, [0, 1, 2], [0, 1, 1], [1, 1, 1], receivers_in_room(rng, 2), k=4.0)
    direction = [np.zeros(len(args[p])) for p in TRACKED]
    direction[3] = np.ones(len(args[TRACKED[3]]))  # plane_point_x
    expected, _ = forward_tangent(args, direction)
    args = list(args)
    dr.enable_grad(args[6])
    out = ext.reflection_accumulate(*args)
    dr.forward(args[6])
    np.testing.assert_allclose(fields([dr.grad(o) for o in out]), expected, rtol=1e-6, atol=1e-9)


def test_declined_operation_returns_plain_values():
    rng = np.random.default_rng(21)
    scene = Scene(rng, n_chains=2, depth=2)
    args = accumulate_args(scene, [0, 1], [0, 1], [1, 1], receivers_in_room(rng, 2))
    tracked = ext.reflection_accumulate(*args)  # nothing tracks derivatives
    with dr.suspend_grad():
        dr.enable_grad(args[16])
        suspended = ext.reflection_accumulate(*args)
    for out in (tracked, suspended):
        assert all(type(o) is AD.Float and not dr.grad_enabled(o) for o in out)
    np.testing.assert_array_equal(fields(tracked), fields(suspended))


def test_reverse_mode_gives_forward_modes_derivative():
    rng = np.random.default_rng(22)
    scene = Scene(rng, n_chains=1, depth=1)
    args = accumulate_args(scene, [0], [0], [1], receivers_in_room(rng, 1))
    dr.enable_grad(args[16])
    dr.backward(ext.reflection_accumulate(*args)[0])
    reverse = dr.grad(args[16])[0]
    dr.set_grad(args[16], 1.0)
    forward = dr.forward_to(ext.reflection_accumulate(*args)[0])[0]
    assert reverse == pytest.approx(forward, rel=1e-6)
    assert reverse != 0


def variable_counts():
    import contextlib
    import io
    counts = []
    for report in (dr.whos, dr.whos_ad):
        buffer = io.StringIO()
        with contextlib.redirect_stdout(buffer):
            report()
        counts.append(len(buffer.getvalue().splitlines()))
    return counts


def test_operations_release_what_they_hold():
    rng = np.random.default_rng(23)
    scene = Scene(rng, n_chains=2, depth=2)
    base = accumulate_args(scene, [0, 1], [0, 1], [1, 1], receivers_in_room(rng, 2))

    def cycle():
        args = list(base)
        args[16] = AD.Float(args[16])
        dr.enable_grad(args[16])
        out = ext.reflection_accumulate(*args)
        dr.set_grad(args[16], 1.0)
        dr.forward_to(*out)

    cycle()
    gc.collect()
    before = variable_counts()
    for _ in range(50):
        cycle()
    gc.collect()
    assert variable_counts() == before
