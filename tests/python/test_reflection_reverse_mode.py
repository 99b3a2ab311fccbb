"""Reverse mode through the two reflection accumulations, as Dr.Jit users take it: dr.backward
on a loss built from their outputs.

- The dot-product test: for random tangents t on every derivative-tracking input and random
  output gradients g, forward mode's <g, J t> equals reverse mode's <J^T g, t>, for chains of
  0 to 16 levels, the F-weight's transitions, residuals and faces left included.
- The gradient of received power over a real link (10 m to 3 km, 3.5 and 28 GHz, the scene at
  the origin and turned and moved), input by input against forward mode's, against the exact
  derivative of the float64 reference and against central differences of the module's power.
- Gradients summed over pairs that share chains, planes and receivers, against the same pairs
  with nothing shared.
- Graphs kept across traversals, repeated traversals, losses built in a loop, aliased inputs
  and pending expressions accumulate as Dr.Jit's own arithmetic does; inputs without a
  derivative variable get no gradient.
- dr.freeze around a call and its reverse mode, and calls without pairs or receivers."""

import functools
import math
import types

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD
from reflection_oracle import Chains, mirror
from reflection_scene import (Scene, accumulate_args, alternating_walls, int_array,
                              receivers_in_room, walls)
from wall_edge_scene import FREQUENCIES, SHIFT, TURN, Placement, wavenumber
import test_reflection_accumulate as plain_tests
import test_reflection_f_weight as f_weight_tests
import test_reflection_power_derivatives as link
from test_frozen_functions import CALLS, assert_same
from test_utd_reverse_mode import linear_loss

F32 = np.float32


class Operation:
    """One accumulation as these tests drive it: the positions of its derivative-tracking
    arguments, of the (x, y, z) triples that a rigid motion moves as points or as directions,
    of its receivers, its per-level-per-pair arrays and its scalars."""

    def __init__(self, name, tests, points, directions, receiver, scalars, per_pair=(),
                 source=None, reference=None):
        self.fn = getattr(ext, name)
        self.tracked, self.perturbed = tests.TRACKED, tests.perturbed
        self.points, self.directions = points, directions
        self.receiver, self.per_pair, self.source = receiver, tuple(per_pair), source
        self.n_pairs, self.stride, self.depth, self.k, self.omega = scalars
        self.reference = reference

    def receivers(self, args):
        return len(args[self.receiver])


# The F-weight reference measures each level's edge distance from the edge segment and builds
# the residual images from the main chain's source, as the tangent kernel does.
MEASURED_EDGES = types.SimpleNamespace(distance=functools.partial(f_weight_tests.Levels.distance,
                                                                  None))


def f_weight_reference(args):
    """The F-weight reference of the pairs that are not skipped (it reads no `valid`)."""
    args = list(args)
    keep = np.asarray(args[2]) != 0
    n, depth = int(args[45]), int(args[47])
    args[0:3] = [np.asarray(a)[:n][keep[:n]] for a in args[0:3]]
    for p in range(16, 36):
        args[p] = np.asarray(args[p]).reshape(max(depth, 0), n)[:, keep[:n]].ravel()
    args[45] = int(keep[:n].sum())
    return f_weight_tests.reference_from_args(args, MEASURED_EDGES)


PLAIN = Operation("reflection_accumulate", plain_tests, points=(3, 6, 16),
                  directions=(9, 19), receiver=16, scalars=(22, 23, 24, 25, 26),
                  reference=plain_tests.reference_from_args)
F_WEIGHT = Operation("reflection_accumulate_f_weight", f_weight_tests,
                     points=(3, 6, 19, 22, 26, 36, 39), directions=(9, 29, 42), receiver=36,
                     scalars=(45, 46, 47, 48, 49), per_pair=range(16, 36), source=39,
                     reference=f_weight_reference)
OPERATIONS = {"plain": PLAIN, "f-weight": F_WEIGHT}


def rows(outputs):
    """Six outputs (or their gradients) as a [6, receivers] float64 array."""
    return np.array([np.asarray(o, np.float64) for o in outputs]).reshape(6, -1)


def complex_rows(field):
    """A [receivers, 3] complex field as the six outputs' rows."""
    return np.array([part(field[:, c]) for c in range(3) for part in (np.real, np.imag)])


def reference_difference(op, args, tangents, h=1e-5):
    """Central difference of the float64 reference along tangents[p] at every position p, as
    the six outputs' rows."""
    direction = [tangents.get(p, np.zeros(len(args[p]))) for p in op.tracked]
    plus, minus = (op.reference(op.perturbed(args, direction, s)) for s in (h, -h))
    return complex_rows((plus - minus) / (2 * h))


def with_variables(args, positions):
    """The arguments with a fresh derivative variable at each of `positions`."""
    args = list(args)
    for p in positions:
        args[p] = AD.Float(dr.detach(args[p]))
        dr.enable_grad(args[p])
    return args


def forward_along(op, args, tangents):
    """Outputs and output tangents ([6, receivers], float64) of one forward-mode propagation
    with the tangent tangents[p] set on the argument at position p."""
    args = with_variables(args, tangents)
    out = op.fn(*args)
    for p, t in tangents.items():
        dr.set_grad(args[p], AD.Float(np.asarray(t, F32)))
    return rows(out), rows(dr.forward_to(*out))


def gradients_of(op, args, loss_of, positions):
    """dr.backward of loss_of(outputs): the gradient at each of `positions` (float64)."""
    args = with_variables(args, positions)
    dr.backward(loss_of(op.fn(*args)))
    return {p: np.asarray(dr.grad(args[p]), np.float64) for p in positions}


def power_loss(weights):
    """sum_r w_r |E_r|^2 over the six outputs (weights as NumPy or Dr.Jit values)."""
    w = weights if isinstance(weights, AD.Float) else AD.Float(np.asarray(weights, F32))
    return lambda out: dr.sum(w * sum(o * o for o in out))


# ---- the dot-product test ---------------------------------------------------------------------

DEPTHS = (0, 1, 2, 3, 5, ext.REFL_MAX_CHAIN_DEPTH)


def f_weight_levels(rng, scene, chain_index, receivers):
    """Per-level data whose transitions, residuals and outside faces all occur: pairs of four
    kinds in turn, (0) every level inside its face without transitions, (1, 2) one level
    outside with an adjacent face, weighted by the transition function like some other levels,
    (3) transitions at some levels, all inside. Deep chains get adjacent faces tilted little, so
    that their residual chains keep an exact path."""
    levels = f_weight_tests.Levels(rng, scene, chain_index, receivers)
    depth, n = scene.depth, len(chain_index)
    use = (rng.uniform(size=(depth, n)) < 0.6).astype(int)
    inside = np.ones((depth, n), int)
    for i, outside in enumerate(rng.integers(0, max(depth, 1), n)):
        if i % 4 == 0:
            use[:, i] = 0
        elif i % 4 in (1, 2) and depth:
            use[outside, i], inside[outside, i] = 1, 0
    levels.use_transition, levels.inside_face = use.ravel(), inside.ravel()
    levels.has_adjacent = np.ones(depth * n, int)
    if depth > 3:
        for q in range(depth * n):
            normal = scene.normals[(q // n) * scene.stride + chain_index[q % n]]
            levels.adjacent_normal[q] = f_weight_tests.tilted(normal, rng, 0.01)
    return levels


def room_call(op, depth, rng, n_chains=4, n_pairs=12, n_receivers=3):
    """Chains in the room with pairs that share chains and receivers, one pair skipped: random
    walls up to three levels, chains between opposite walls deeper. The F-weight's levels also
    come back (None for the plain accumulation)."""
    scene = Scene(rng, n_chains, depth, tilt=0.05,
                  walls_of=alternating_walls if depth > 3 else None)
    receivers = receivers_in_room(rng, n_receivers)
    chain_index = np.arange(n_pairs) % n_chains
    receiver_index = rng.integers(0, n_receivers, n_pairs)
    valid = np.ones(n_pairs, int)
    valid[n_pairs - 1] = 0
    if op is PLAIN:
        return accumulate_args(scene, chain_index, receiver_index, valid, receivers), None
    levels = f_weight_levels(rng, scene, chain_index, receivers[receiver_index].astype(float))
    return f_weight_tests.f_weight_args(scene, levels, chain_index, receiver_index, valid,
                                        receivers), levels


def with_flags(args, **flags):
    """F-weight arguments with some per-level flags replaced (names of Levels' arrays)."""
    positions = dict(use_transition=16, inside_face=17, has_adjacent=25)
    args = list(args)
    for name, values in flags.items():
        args[positions[name]] = int_array(values)
    return args


def assert_every_feature_takes_part(args, levels):
    """The F-weight's residuals and the transition weights of its faces change the fields."""
    field = rows(F_WEIGHT.fn(*args))
    no_residuals = rows(F_WEIGHT.fn(*with_flags(args, has_adjacent=0 * levels.has_adjacent)))
    inside_unweighted = np.where(levels.inside_face != 0, 0, levels.use_transition)
    unweighted = rows(F_WEIGHT.fn(*with_flags(args, use_transition=inside_unweighted)))
    scale = np.abs(field).max()
    assert scale > 0
    assert np.abs(field - no_residuals).max() > 1e-3 * scale, "no residual chain adds"
    assert np.abs(field - unweighted).max() > 1e-3 * scale, "no transition weighs"


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("name", OPERATIONS)
def test_forward_and_reverse_give_one_inner_product(name, depth):
    """<g, J t> of one forward propagation along t, set on every tracked input at once, against
    <J^T g, t> of one dr.backward: both to the rounding of the sums (a few 1e-5 of the sum of
    the absolute terms); and input array by input array, each with a forward propagation of
    its own (1e-4). The forward side is checked against a central difference of the float64
    reference along t, so that the test stands on its own."""
    op = OPERATIONS[name]
    rng = np.random.default_rng([list(OPERATIONS).index(name), depth])
    args, levels = room_call(op, depth, rng)
    if levels is not None and depth > 0:
        assert_every_feature_takes_part(args, levels)
    tangents = {p: rng.uniform(-1, 1, len(args[p])) for p in op.tracked}
    g = rng.standard_normal((6, op.receivers(args)))
    gradients = gradients_of(op, args, lambda out: linear_loss(out, g), op.tracked)
    values, jt = forward_along(op, args, tangents)
    if depth == 0:  # no levels: no field and no gradient at all
        assert not np.any(values) and not np.any(jt)
        assert not any(np.any(gradients[p]) for p in op.tracked)
        return

    forward_terms = g * jt
    scale = np.abs(forward_terms).sum()
    reverse = sum(np.dot(gradients[p], tangents[p]) for p in op.tracked)
    assert abs(forward_terms.sum() - reverse) <= 3e-5 * scale, (forward_terms.sum(), reverse)
    # Array by array, each to 1e-4 of its own terms (whose sums cancel more: the clamped
    # line parameters of saturated chains), an input whose field hardly depends on it, such as
    # the plain accumulation's plane points, to the rounding of the whole.
    failures = []
    for p in op.tracked:
        terms = g * forward_along(op, args, {p: tangents[p]})[1]
        if (abs(terms.sum() - np.dot(gradients[p], tangents[p])) >
                1e-4 * np.abs(terms).sum() + 1e-7 * scale):
            failures.append((p, terms.sum(), np.dot(gradients[p], tangents[p])))
    assert not failures, failures

    # The forward side: a central difference of the reference along t.
    difference = reference_difference(op, args, tangents)
    assert abs(np.sum(g * difference) - forward_terms.sum()) <= 1e-3 * scale


# ---- received power over a link ---------------------------------------------------------------

LINK_DISTANCES = (10.0, 100.0, 300.0, 1000.0, 3000.0)
PLACEMENTS = {"at the origin": Placement(), "turned, moved 2 km": Placement(TURN, 2000.0 * SHIFT)}


def operation_of(case):
    return F_WEIGHT if isinstance(case, link.FWeight) else PLAIN


def merged(op, calls):
    """The pairs of one-pair calls of one chain as one call: pair i, with its receiver i and
    its per-level data, from calls[i] (the chain's arrays from the first call)."""
    args, n = list(calls[0]), len(calls)
    args[0:3] = [int_array(np.zeros(n)), int_array(np.arange(n)), int_array(np.ones(n))]
    for p in (*op.per_pair, op.receiver, op.receiver + 1, op.receiver + 2):
        per_pair = np.stack([np.asarray(c[p]) for c in calls])  # [pairs, levels]
        args[p] = type(args[p])(per_pair.T.ravel())
    args[op.n_pairs] = n
    return args


def placed(op, args, placement):
    """The arguments of a scene turned and moved: every point and direction (the polarisation
    too) of the call, as float32 values."""
    args = list(args)
    for first, move in ([(p, placement.point) for p in op.points] +
                        [(p, placement.direction) for p in op.directions]):
        triple = args[first:first + 3]
        if isinstance(triple[0], float):
            args[first:first + 3] = [float(F32(v)) for v in move(triple)]
        else:
            moved = np.array([move(v) for v in np.stack([np.asarray(a, np.float64)
                                                         for a in triple], 1)]).reshape(-1, 3)
            args[first:first + 3] = [type(a)(moved[:, c].astype(F32)) for c, a in enumerate(triple)]
    return args


def link_call(case, frequency, placement, distances=LINK_DISTANCES):
    """A case of the link (its chain to a receiver 1.5 m up at each distance, one pair each),
    at a frequency, placed."""
    op = operation_of(case)
    args = placed(op, merged(op, [case.args(link.receiver_at(d)) for d in distances]),
                  PLACEMENTS[placement])
    f = FREQUENCIES[frequency]
    args[op.k], args[op.omega] = wavenumber(f), 2 * math.pi * f
    return op, args


def link_weights(distances=LINK_DISTANCES):
    """Receiver weights that give every distance a like share of the power: (d / 10 m)^2."""
    return (np.asarray(distances) / 10.0) ** 2


def received_powers(op, args, weights):
    """w_r |E_r|^2 of the module's forward at each receiver (float64)."""
    return weights * np.sum(rows(op.fn(*args)) ** 2, axis=0)


def reference_powers(op, args, weights):
    return weights * np.sum(np.abs(op.reference(args)) ** 2, axis=1)


def entry_directions(op, args):
    """Unit directions of the tracked inputs: entry by entry for the chain and its planes
    (shared by every pair), every pair's entry at once for the receivers and the per-level data
    (pair i, receiver i, has entries of its own). (position, direction, entry or None)."""
    n = args[op.n_pairs]
    for p in op.tracked:
        size = len(args[p])
        if p in op.per_pair or op.receiver <= p < op.receiver + 3:
            assert size == n
            yield p, np.ones(size), None
        else:
            for e in range(size):
                yield p, np.eye(size)[e], e


def power_derivatives(op, args, weights, p, direction, h=1e-6):
    """Along one direction at position p, per receiver: forward mode's d(w |E|^2), the sum of
    the absolute terms of its 2 w Re(E* dE) (the size of its rounding in single precision),
    and the central difference of the float64 reference's w |E|^2."""
    values, tangents = forward_along(op, args, {p: direction})
    terms = 2 * weights * values * tangents
    moved = [direction if q == p else np.zeros(len(args[q])) for q in op.tracked]
    plus, minus = (reference_powers(op, op.perturbed(args, moved, s), weights) for s in (h, -h))
    return terms.sum(axis=0), np.abs(terms).sum(axis=0), (plus - minus) / (2 * h)




@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("frequency", FREQUENCIES)
@pytest.mark.parametrize("name", link.CASES)
def test_power_gradient_input_by_input(name, frequency, placement):
    """P = sum_r w_r |E_r|^2 over receivers 10 m to 3 km away. dr.backward(P) gives each
    receiver's and each pair's data their own gradient and the chain the sum over the pairs.
    Each entry against forward mode's derivative (the same Jacobian: to the rounding of the
    sums that form it, 4e-6 of their absolute terms) and against the exact derivative of the
    float64 reference: to forward mode's own error, which is checked here too (1e-3, and the
    single-precision rounding of 2 Re(E* dE), whose terms k dL |E|^2 cancel: 4e-7 of them, a
    tenth of the value at 3 km and 28 GHz; inputs that the field does not depend on to 1e-7 of
    the largest terms)."""
    op, args = link_call(link.CASES[name], frequency, placement)
    weights = link_weights()
    gradients = gradients_of(op, args, power_loss(weights), op.tracked)
    entries = []  # (position, entry, reverse, forward, size, exact)
    for p, direction, entry in entry_directions(op, args):
        forward, size, exact = power_derivatives(op, args, weights, p, direction)
        if entry is None:  # pair i's own entry: receiver i's power alone
            entries += [(p, i, *values) for i, values in
                        enumerate(zip(gradients[p], forward, size, exact))]
        else:  # an entry of the chain: the power of every pair
            entries.append((p, entry, gradients[p][entry], forward.sum(), size.sum(), exact.sum()))
    failures = entry_failures(entries)
    assert not failures, failures


def entry_failures(entries, relative=1e-3):
    """The entries (label..., reverse, forward, size, exact) whose reverse-mode derivative is
    off forward mode's (4e-6 of the size of the terms), or whose forward mode's or reverse
    mode's is off the exact one (`relative` of it, the rounding of the terms and the floor)."""
    floor = 1e-7 * max(e[-2] for e in entries)
    checks = [("reverse against forward", lambda got, forward, size, exact:
               (got, forward, 4e-6 * size + floor)),
              ("forward against the exact", lambda got, forward, size, exact:
               (forward, exact, relative * abs(exact) + 4e-7 * size + floor)),
              ("reverse against the exact", lambda got, forward, size, exact:
               (got, exact, relative * abs(exact) + 5e-6 * size + floor))]
    return [(what, *label, value, want, allowed)
            for *label, got, forward, size, exact in entries for what, check in checks
            for value, want, allowed in [check(got, forward, size, exact)]
            if abs(value - want) > allowed]


def source_of(op, args):
    """The transmitter that the image of chain 0 mirrors, the image mirrored back through the
    chain's planes (float64 from the arguments)."""
    a = [np.asarray(args[p], np.float64) for p in range(3, 12)]
    image = np.array([a[c][0] for c in range(3)])
    for level in reversed(range(args[op.depth])):
        j = level * args[op.stride]
        point, normal = (np.array([a[c][j] for c in range(base, base + 3)]) for base in (3, 6))
        image = image - 2 * np.dot(image - point, normal) * normal
    return image


def link_steps(op, args, placement):
    """Moves of the link, {position: displacement}, and whether each receiver's power is to be
    taken alone: the receivers along their links by 1 % of their distance, the image up by
    0.1 m, every plane along its normal by 0.1 m."""
    along, up = (PLACEMENTS[placement].direction(v) for v in ((1.0, 0.0, 0.0), (0.0, 0.0, 1.0)))
    steps = 1e-2 * np.asarray(LINK_DISTANCES)
    normals = np.stack([np.asarray(args[p], np.float64) for p in range(9, 12)])
    return {"receivers along their links": ({op.receiver + c: steps * along[c] for c in range(3)},
                                            True),
            "image up": ({3 + c: np.full(1, 0.1 * up[c]) for c in range(3)}, False),
            "planes along their normals": ({6 + c: 0.1 * normals[c] for c in range(3)}, False)}


def stepped(op, args, displacement, sign):
    """The arguments moved by sign times the displacement, as float32 values, with the
    F-weight's transmitter kept at the source of the moved image."""
    args = list(args)
    for p, d in displacement.items():
        args[p] = AD.Float((np.asarray(args[p], np.float64) + sign * d).astype(F32))
    if op.source is not None:
        args[op.source:op.source + 3] = [float(F32(v)) for v in source_of(op, args)]
    return args


@pytest.mark.parametrize("frequency", FREQUENCIES)
@pytest.mark.parametrize("name, placement", [(n, p) for n in link.CASES for p in PLACEMENTS])
def test_power_gradient_against_central_differences(name, frequency, placement):
    """Reverse mode's derivative of P along the moves of the link against the central
    difference of the module's own power over the steps as the float32 arguments take them:
    to the difference's error (3e-3, and the rounding of the powers, 4e-5 of each: 2 km from
    the origin a reflection point rounded by 1e-4 m turns a 5 m segment by 2e-5) and the
    rounding of 2 Re(E* dE) as above."""
    op, args = link_call(link.CASES[name], frequency, placement)
    weights = link_weights()
    gradients = gradients_of(op, args, power_loss(weights), op.tracked)
    failures = []
    for move, (displacement, alone) in link_steps(op, args, placement).items():
        plus, minus = (stepped(op, args, displacement, s) for s in (1, -1))
        taken = {p: np.asarray(plus[p], np.float64) - np.asarray(minus[p], np.float64)
                 for p in displacement}
        powers = [received_powers(op, a, weights) for a in (plus, minus)]
        difference = powers[0] - powers[1]
        values, tangents = forward_along(op, args, taken)
        size = np.abs(2 * weights * values * tangents).sum(axis=0)
        allowed = (3e-3 * np.abs(difference) + 5e-6 * size +
                   4e-5 * (powers[0] + powers[1]))  # per receiver
        got = sum(gradients[p] * t for p, t in taken.items())  # per entry
        if not alone:  # the sums over the receivers
            got, difference, allowed = (np.array([a.sum()]) for a in (got, difference, allowed))
        if np.any(np.abs(got - difference) > allowed):
            failures.append((move, got, difference, allowed))
    assert not failures, failures


# ---- the coherent power of two paths at one receiver ------------------------------------------

class AddedFields:
    """Calls whose fields add at one receiver: each call's tracked inputs its own, the receiver
    one set of variables that every call takes."""

    def __init__(self, calls):
        self.calls = calls  # [(operation, arguments)]

    def own(self, op):
        return [p for p in op.tracked if not op.receiver <= p < op.receiver + 3]

    def build(self):
        """The variables, {(call, position) or ("receiver", c): variable}, and the six outputs
        of the summed field."""
        op, args = self.calls[0]
        shared = with_variables(args, range(op.receiver, op.receiver + 3))[op.receiver:
                                                                        op.receiver + 3]
        variables = {("receiver", c): v for c, v in enumerate(shared)}
        parts = []
        for k, (op, args) in enumerate(self.calls):
            args = with_variables(args, self.own(op))
            args[op.receiver:op.receiver + 3] = shared
            variables.update({(k, p): args[p] for p in self.own(op)})
            parts.append(op.fn(*args))
        return variables, [sum(outputs) for outputs in zip(*parts)]

    def entries(self):
        """Every entry of every input: (key, entry)."""
        for k, (op, args) in enumerate(self.calls):
            for p in self.own(op):
                yield from (((k, p), e) for e in range(len(args[p])))
        yield from ((("receiver", c), 0) for c in range(3))

    def reference(self, key, entry, h):
        """The float64 reference of the summed field, the entry moved by h."""
        total = 0
        for k, (op, args) in enumerate(self.calls):
            moved = [np.zeros(len(args[p])) for p in op.tracked]
            position = op.receiver + key[1] if key[0] == "receiver" else key[1]
            if key[0] in ("receiver", k):
                moved[op.tracked.index(position)][entry] = 1.0
            total = total + op.reference(op.perturbed(args, moved, h))
        return total


def coherent_calls(frequency, placement, distance):
    """The ground's reflection (the F-weight inside its face) and the side wall's chain (the
    plain accumulation) to one receiver."""
    return AddedFields([link_call(link.CASES[name], frequency, placement, (distance,))
                        for name in ("f-weight inside its face", "two reflections")])


@pytest.mark.parametrize("distance", [10.0, 100.0])
@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("frequency", FREQUENCIES)
def test_coherent_power_of_two_paths(frequency, placement, distance):
    """P = |E_ground + E_wall|^2 at one receiver, the two fields from the two accumulations:
    one dr.backward reaches the inputs of both calls and sums the receiver's gradient over
    them. Each entry against forward mode's and the exact derivative as above, the exact one
    to the paths' relative phase as well, which single precision knows to k times the rounding
    of their lengths."""
    fields_ = coherent_calls(frequency, placement, distance)
    variables, total = fields_.build()
    dr.backward(dr.sum(sum(o * o for o in total)))
    gradients = {key: np.asarray(dr.grad(v), np.float64) for key, v in variables.items()}
    entries, h = [], 1e-6
    for key, entry in fields_.entries():
        variables, total = fields_.build()
        unit = np.zeros(len(gradients[key]))
        unit[entry] = 1.0
        dr.set_grad(variables[key], AD.Float(unit.astype(F32)))
        terms = 2 * rows(total) * rows(dr.forward_to(*total))
        plus, minus = (np.sum(np.abs(fields_.reference(key, entry, s)) ** 2) for s in (h, -h))
        entries.append((key, entry, gradients[key][entry], terms.sum(), np.abs(terms).sum(),
                        (plus - minus) / (2 * h)))
    phase = 4 * wavenumber(FREQUENCIES[frequency]) * np.spacing(F32(2 * distance))
    failures = entry_failures(entries, max(1e-3, phase))
    assert not failures, failures


# ---- sums over shared chains, planes and receivers --------------------------------------------

def strided_scene(rng, n_chains, depth, stride):
    """Chains whose levels read overlapping plane entries, j = level * stride + chain: with
    stride 0 every level of chain c reflects off entry c (a wall of its own), with stride 1
    entry j is a wall of the pair along x by its parity, so that each chain bounces between
    them and entries are shared by chains and levels alike."""
    planes = walls(rng, 0.05)
    size = (depth - 1) * stride + n_chains
    wall = [j % 6 if stride == 0 else j % 2 for j in range(size)]
    points, normals = (np.array([planes[w][part] for w in wall]) for part in (0, 1))
    materials = np.column_stack([rng.uniform(1.5, 7.0, size), rng.uniform(1.0, 1.2, size),
                                 rng.uniform(0.0, 0.05, size), rng.uniform(0.5, 1.0, size)])
    source = np.array([1.5, 2.0, 1.2])
    images = []
    for c in range(n_chains):
        image = source
        for level in range(depth):
            image = mirror(image, points[level * stride + c], normals[level * stride + c])
        images.append(image)
    scene = plain_tests.Explicit(Chains(images, points, normals, materials, stride, depth))
    scene.source = source
    return scene


def unshared(scene, chain_index):
    """The scene with a copy of its chain and of the plane entries it reads for every pair:
    pair i reads chain i and entries level * n + i."""
    n, depth = len(chain_index), scene.depth
    entries = np.array([level * scene.stride + c for level in range(depth) for c in chain_index],
                       int).reshape(-1)
    copy = plain_tests.Explicit(Chains(scene.images[chain_index], scene.points[entries],
                                       scene.normals[entries], scene.materials[entries], n,
                                       depth))
    copy.source = getattr(scene, "source", None)
    return copy, entries


SHARING = {
    # operation, depth, level stride (None: one entry per chain and level), chains, receivers,
    # pairs
    "many pairs on three chains and four receivers": (PLAIN, 2, None, 3, 4, 3000),
    "every level on the chain's one plane entry": (PLAIN, 3, 0, 3, 4, 600),
    "chains and levels sharing plane entries": (F_WEIGHT, 4, 1, 4, 3, 600),
}


@pytest.mark.parametrize("case", SHARING)
def test_gradients_over_shared_inputs_are_the_sums_of_the_pairs(case):
    """Every pair reads a chain, plane entries and a receiver that many others read too: its
    gradients add into them from many threads. The same pairs with a copy of everything each
    give the per-pair gradients, which NumPy sums per shared entry: the shared gradients equal
    them to the rounding of a thousand float32 additions (3e-5 of the absolute terms). The
    copies' primal fields add up to the shared call's, which checks the copies."""
    op, depth, stride, n_chains, n_receivers, n_pairs = SHARING[case]
    rng = np.random.default_rng(list(SHARING).index(case))
    if stride is None:
        scene = Scene(rng, n_chains, depth, tilt=0.05)
    else:
        scene = strided_scene(rng, n_chains, depth, stride)
    receivers = receivers_in_room(rng, n_receivers)
    chain_index = rng.integers(0, n_chains, n_pairs)
    receiver_index = rng.integers(0, n_receivers, n_pairs)
    valid = (rng.uniform(size=n_pairs) < 0.9).astype(int)
    copies, entries = unshared(scene, chain_index)
    pairs = np.arange(n_pairs)
    if op is PLAIN:
        shared_args = accumulate_args(scene, chain_index, receiver_index, valid, receivers)
        copy_args = accumulate_args(copies, pairs, pairs, valid, receivers[receiver_index])
    else:
        levels = f_weight_levels(rng, scene, chain_index, receivers[receiver_index].astype(float))
        shared_args = f_weight_tests.f_weight_args(scene, levels, chain_index, receiver_index,
                                                   valid, receivers)
        copy_args = f_weight_tests.f_weight_args(copies, levels, pairs, pairs, valid,
                                                 receivers[receiver_index])
    per_receiver = np.stack([np.bincount(receiver_index, row, n_receivers)
                             for row in rows(op.fn(*copy_args))])
    np.testing.assert_allclose(per_receiver, rows(op.fn(*shared_args)), rtol=0,
                               atol=1e-5 * np.abs(per_receiver).max())

    g = rng.standard_normal((6, n_receivers))
    shared = gradients_of(op, shared_args, lambda out: linear_loss(out, g), op.tracked)
    copied = gradients_of(op, copy_args, lambda out: linear_loss(out, g[:, receiver_index]),
                          op.tracked)
    folds = {3: chain_index, 6: entries, 9: entries, op.receiver: receiver_index}
    failures = []
    for p in op.tracked:
        index = next((v for first, v in folds.items() if first <= p < first + 3), None)
        size = len(shared[p])
        want, terms = ((copied[p], np.abs(copied[p])) if index is None else
                       (np.bincount(index, copied[p], size),
                        np.bincount(index, np.abs(copied[p]), size)))
        if np.any(np.abs(shared[p] - want) > 3e-5 * terms + 1e-8 * np.abs(want).max()):
            failures.append((p, np.max(np.abs(shared[p] - want) / (terms + 1e-30))))
    assert not failures, failures
    assert sum(np.abs(shared[p]).max() > 0 for p in op.tracked) >= len(op.tracked) - 3


# ---- accumulation as Dr.Jit's own operations accumulate ---------------------------------------

GRAPH_CASES = {"plain": "two reflections", "f-weight": "f-weight adjacent residual"}


def linked(name, frequency="3.5 GHz", placement="turned, moved 2 km"):
    return link_call(link.CASES[GRAPH_CASES[name]], frequency, placement)


@pytest.mark.parametrize("traversals", [2, 3])
@pytest.mark.parametrize("name", GRAPH_CASES)
def test_a_kept_graph_accumulates_as_dr_jit_arithmetic(name, traversals):
    """The image's height x feeds the operation through an interior node u = x * 1 and beside
    it Dr.Jit arithmetic with the same Jacobian: each output the fused multiply-add of a copy
    of u with its slope, forward mode's derivative along x. Both losses in one graph, kept and
    traversed again and again (dr.ADFlag.ClearNone): Dr.Jit propagates every node's
    accumulated gradient once more at each traversal, and the operation must pass on what
    reaches its outputs as the arithmetic does."""
    op, args = linked(name)
    g = np.random.default_rng(traversals).standard_normal((6, op.receivers(args)))
    height = float(np.asarray(args[5])[0])
    primal, slopes = forward_along(op, args, {5: np.ones(1)})

    x, x_beside = AD.Float(height), AD.Float(height)
    dr.enable_grad(x, x_beside)
    u, u_beside = x * 1.0, x_beside * 1.0
    beside = [dr.fma(u_beside, AD.Float(s.astype(F32)), AD.Float((p - s * height).astype(F32)))
              for p, s in zip(primal, slopes)]
    outputs = op.fn(*args[:5], u, *args[6:])
    loss = linear_loss(outputs, g) + linear_loss(beside, g)
    for _ in range(traversals):
        dr.backward(loss, flags=dr.ADFlag.ClearNone)
    once = gradients_of(op, args, lambda out: linear_loss(out, g), [5])[5][0]
    want = np.asarray(dr.grad(x_beside))[0]
    assert abs(want) > 1.5 * abs(once) > 0  # the traversals did accumulate
    assert np.asarray(dr.grad(x))[0] == pytest.approx(want, rel=1e-5)


@pytest.mark.parametrize("name", GRAPH_CASES)
def test_losses_of_several_calls_sum_their_gradients(name):
    """The receivers moved along x by three offsets, each call taking the pending expression
    x + offset: the gradient of x from fresh graphs one by one, from a dr.backward after each
    call into the same x, and from one dr.backward over the losses summed in a loop agree."""
    op, args = linked(name)
    weights = link_weights()
    offsets = (0.0, 0.25, -0.75)
    x = op.receiver

    def loss_at(variable, offset):
        return power_loss(weights)(op.fn(*args[:x], variable + offset, *args[x + 1:]))

    def gradient(regime):
        variable = AD.Float(args[x])
        dr.enable_grad(variable)
        if regime == "backward after each call":
            for offset in offsets:
                dr.backward(loss_at(variable, offset))
        else:
            total = AD.Float(0.0)
            for offset in offsets:
                total += loss_at(variable, offset)
            dr.backward(total)
        return np.asarray(dr.grad(variable), np.float64)

    alone = sum(gradients_of(op, [*args[:x], AD.Float(np.asarray(args[x]) + F32(o)),
                                  *args[x + 1:]], power_loss(weights), [x])[x] for o in offsets)
    for regime in ("backward after each call", "one backward over a loop's sum"):
        np.testing.assert_allclose(gradient(regime), alone, rtol=1e-5,
                                   atol=1e-5 * np.abs(alone).max(), err_msg=regime)
    assert np.all(alone != 0)


@pytest.mark.parametrize("name", OPERATIONS)
def test_only_inputs_with_a_derivative_variable_get_gradients(name):
    """The receivers alone with derivative variables: they get the gradients that the run with
    every input tracked gives them (to the order of the atomic additions of pairs that share a
    receiver, 1e-5 of the largest), and every other input stays without a gradient; with the
    chain alone, the receivers stay without."""
    op = OPERATIONS[name]
    args, _ = room_call(op, 2, np.random.default_rng(9))
    g = np.random.default_rng(10).standard_normal((6, op.receivers(args)))
    receivers = [op.receiver, op.receiver + 1, op.receiver + 2]
    every = gradients_of(op, args, lambda out: linear_loss(out, g), op.tracked)
    for enabled in (receivers, [3, 4, 5]):
        traced = with_variables(args, enabled)
        dr.backward(linear_loss(op.fn(*traced), g))
        for p in op.tracked:
            if p in enabled:
                got = np.asarray(dr.grad(traced[p]), np.float64)
                assert np.abs(got).max() > 0, p
                np.testing.assert_allclose(got, every[p], rtol=0,
                                           atol=1e-5 * np.abs(every[p]).max(), err_msg=str(p))
            else:
                assert not dr.grad_enabled(traced[p]) and not np.any(dr.grad(traced[p])), p


ALIASES = {
    # the same variable for two arguments: the adjacent face's point on the face edge's start,
    # the receivers on the plane x = y
    "f-weight": ((19, 26), (20, 27), (21, 28)),
    "plain": ((16, 17),),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_one_variable_for_two_arguments_gets_both_gradients(name):
    """An argument passed twice, as the same Dr.Jit variable: its gradient is the sum of the
    two that two variables with its values get."""
    op = OPERATIONS[name]
    args, _ = room_call(op, 2, np.random.default_rng(12))
    for first, second in ALIASES[name]:
        args[second] = args[first]
    g = np.random.default_rng(13).standard_normal((6, op.receivers(args)))
    apart = gradients_of(op, args, lambda out: linear_loss(out, g),
                         [p for pair in ALIASES[name] for p in pair])
    traced = list(args)
    for first, second in ALIASES[name]:
        traced[first] = traced[second] = AD.Float(args[first])
        dr.enable_grad(traced[first])
    dr.backward(linear_loss(op.fn(*traced), g))
    for first, second in ALIASES[name]:
        want = apart[first] + apart[second]
        assert np.abs(apart[first]).max() > 0 and np.abs(apart[second]).max() > 0
        np.testing.assert_allclose(np.asarray(dr.grad(traced[first])), want, rtol=0,
                                   atol=1e-5 * np.abs(want).max())


# ---- frozen functions -------------------------------------------------------------------------

@pytest.mark.parametrize("name", GRAPH_CASES)
def test_frozen_reverse_mode_gives_the_plain_calls_gradients(name):
    """dr.freeze around a call and dr.backward of its power, the receivers moved at every call:
    the operation's kernels run outside Dr.Jit, so no recording could replay them; Dr.Jit keeps
    none and traces every call, which gives the gradients of a plain call."""
    op, args = linked(name)
    weights = AD.Float(link_weights().astype(F32))

    def step(receivers, rest, weights):
        args = [*rest[:op.receiver], *receivers, *rest[op.receiver:]]
        traced = with_variables(args, op.tracked)
        dr.backward(power_loss(weights)(op.fn(*traced)))
        return [dr.grad(traced[p]) for p in op.tracked]

    frozen = dr.freeze(step)
    rest = tuple(args[:op.receiver] + args[op.receiver + 3:])
    along = PLACEMENTS["turned, moved 2 km"].direction((1.0, 0.0, 0.0))
    for i in range(CALLS):
        receivers = tuple(AD.Float((np.asarray(args[op.receiver + c], np.float64) +
                                    0.5 * i * along[c]).astype(F32)) for c in range(3))
        dr.eval(receivers)
        assert_same(frozen(receivers, rest, weights), step(receivers, rest, weights), True)
    assert frozen.n_recordings == CALLS and frozen.n_cached_recordings == 0


# ---- empty outputs and no pairs ---------------------------------------------------------------

@pytest.mark.parametrize("name", OPERATIONS)
def test_no_pairs_give_zero_gradients(name):
    """Without pairs (and then with a chain depth beyond the limit, which is not checked) and
    with every pair skipped, reverse mode runs without error and every gradient is zero."""
    op = OPERATIONS[name]
    args, _ = room_call(op, 2, np.random.default_rng(14))
    g = np.random.default_rng(15).standard_normal((6, op.receivers(args)))
    without_pairs = list(args)
    without_pairs[op.n_pairs], without_pairs[op.depth] = 0, ext.REFL_MAX_CHAIN_DEPTH + 1
    skipped = list(args)
    skipped[2] = int_array(np.zeros(len(args[2])))
    for call in (without_pairs, skipped):
        gradients = gradients_of(op, call, lambda out: linear_loss(out, g), op.tracked)
        assert all(len(gradients[p]) == len(args[p]) and not np.any(gradients[p])
                   for p in op.tracked)


@pytest.mark.parametrize("name", OPERATIONS)
def test_a_call_without_receivers_adds_nothing_to_a_loss(name):
    """A call with no receivers (six empty outputs) beside one with receivers, both on the same
    chain variables: the loss over both gives the chain the gradients of the second alone, and
    a loss of the empty call alone (which depends on nothing) propagates with
    dr.ADFlag.AllowNoGrad without error, leaving every gradient zero."""
    op = OPERATIONS[name]
    args, _ = room_call(op, 2, np.random.default_rng(16))
    g = np.random.default_rng(17).standard_normal((6, op.receivers(args)))
    chain = list(range(3, 12))
    alone = gradients_of(op, args, lambda out: linear_loss(out, g), chain)
    traced = with_variables(args, chain)
    empty = list(traced)
    empty[op.receiver:op.receiver + 3] = [AD.Float() for _ in range(3)]
    dr.enable_grad(*empty[op.receiver:op.receiver + 3])
    nothing = op.fn(*empty)
    assert all(len(o) == 0 for o in nothing)
    dr.backward(linear_loss(op.fn(*traced), g) + linear_loss(nothing, np.zeros((6, 0))))
    for p in chain:
        np.testing.assert_allclose(np.asarray(dr.grad(traced[p])), alone[p], rtol=0,
                                   atol=1e-5 * np.abs(alone[p]).max())
    traced = with_variables(args, chain)
    traced[op.receiver:op.receiver + 3] = [AD.Float() for _ in range(3)]
    dr.backward(linear_loss(op.fn(*traced), np.zeros((6, 0))),
                flags=dr.ADFlag.Default | dr.ADFlag.AllowNoGrad)
    assert not any(np.any(dr.grad(traced[p])) for p in chain)
