"""The wall edge's diffracted fields and their tangents, from both diffraction functions and
from the float64 reference, and the tangents users take: the source moved sideways to its
ray, along it and along x, the receiver moved sideways. Shared by the tests and by the
accuracy measurements in bench/accuracy.

A reference tangent is the exact derivative of the float64 evaluation at the same
single-precision inputs: its own central difference at float64 points over EXACT_STEP, whose
truncation and rounding lie far below what is measured."""

import math

import numpy as np

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
import utd_reference as U
from wall_edge_scene import (CONFIGURATIONS, FREQUENCIES, SHADOW_BOUNDARY, SHIFT, SIDES,
                             TOWARD_SOURCE, TURN, concrete, direct_field, edge_state,
                             polarization_of, receiver_at, source_at, wavenumber)

F32 = np.float32
EXACT_STEP = 1e-5
# (angle in plan, distance from the edge); the last two lie 3 degrees into the lit side.
RECEIVERS = [(SIDES["shadow"], 30.0), (SIDES["shadow"], 300.0), (SIDES["lit"], 30.0),
             (SIDES["lit"], 300.0), (SHADOW_BOUNDARY + math.radians(3.0), 30.0),
             (SHADOW_BOUNDARY + math.radians(3.0), 300.0)]
NEAR_BOUNDARY = [4, 5]
SIDEWAYS = np.array([-TOWARD_SOURCE[1], TOWARD_SOURCE[0], 0.0])
ALONG_RAY = np.array([-TOWARD_SOURCE[0], -TOWARD_SOURCE[1], 0.0])
# Each tangent as (source direction, receiver direction at plan angle a), unplaced except x.
TANGENTS = {
    "source sideways": lambda p, a: (p.direction(SIDEWAYS), np.zeros(3)),
    "source along its ray": lambda p, a: (p.direction(ALONG_RAY), np.zeros(3)),
    "source along x": lambda p, a: (np.array([1.0, 0.0, 0.0]), np.zeros(3)),
    "receiver sideways": lambda p, a: (np.zeros(3),
                                       p.direction((-math.sin(a), math.cos(a), 0.0))),
}


def placed_scene(configuration, place, frequency, receivers=RECEIVERS, tangents=TANGENTS):
    """The state of a configuration as placed, its receivers (plan angle, distance), per
    tangent and receiver the source and receiver directions as float32 values, and
    (wavenumber, polarisation)."""
    distance, point_source = CONFIGURATIONS[configuration]
    k = wavenumber(frequency)
    pol = tuple(float(c) for c in polarization_of(place).astype(F32))
    state = edge_state(source_at(distance), point_source, k, frequency, place)
    points = np.array([receiver_at(a, d, place) for a, d in receivers])
    directions = [[tuple(v.astype(F32).astype(float) for v in make(place, a))
                   for a, _ in receivers] for make in tangents.values()]
    return state, points, directions, (k, pol)


def reference_tangents(state, points, directions, k, frequency, pol):
    """The reference's results and exact tangents: one row per tangent and receiver, for
    `directions` as [tangent][receiver] = (source direction, receiver direction)."""
    omega = float(F32(2 * math.pi * frequency))
    values, exact = [], []
    for per_receiver in directions:
        for (source_direction, receiver_direction), point in zip(per_receiver, points):
            tangent = np.zeros(U.N_SLOTS)
            tangent[15:18] = source_direction
            values.append(U.pair_outputs(state, point, k, omega, pol)[0])
            exact.append(U.pair_jvp(state, tangent, point, receiver_direction, k, omega, pol,
                                    step=EXACT_STEP))
    return np.array(values), np.array(exact)


def module_tangents(function, state, points, directions, k, frequency, pol):
    """The pair's (or tile's) results and forward-mode tangents: one copy of the state per
    tangent, each paired with its own copy of the receivers, in one call."""
    n_t, n_r = len(directions), len(points)
    states = tuple(AD.Float(np.full(n_t, F32(v))) for v in state)
    source_tangents = np.array([per_receiver[0][0] for per_receiver in directions])
    for c in range(3):
        dr.enable_grad(states[15 + c])
        dr.set_grad(states[15 + c], AD.Float(source_tangents[:, c].astype(F32)))
    receivers = tuple(AD.Float(np.tile(points[:, c], n_t).astype(F32)) for c in range(3))
    receiver_tangents = np.array([d[1] for per_receiver in directions for d in per_receiver])
    for c in range(3):
        dr.enable_grad(receivers[c])
        dr.set_grad(receivers[c], AD.Float(receiver_tangents[:, c].astype(F32)))
    material = ext.MaterialParams(1, *concrete(frequency)[:3], 1.0, 2 * math.pi * frequency)
    material.tx_pol_x, material.tx_pol_y, material.tx_pol_z = pol
    owner = np.repeat(np.arange(n_t), n_r)
    if function == "utd_pair_vectors":
        outputs = ext.utd_pair_vectors(JIT.Int32(owner), JIT.Int32(np.arange(n_t * n_r)),
                                       JIT.Int32(np.zeros(n_t, np.int32)), states, receivers,
                                       material, n_t * n_r, k)
        outputs = outputs[0:2] + outputs[4:10]
    else:
        mask = (owner[None, :] == np.arange(n_t)[:, None]).astype(np.int32).ravel()
        outputs = ext.utd_accumulate_tiled_vectors(
            JIT.Int32(np.arange(n_t)), JIT.Int32(np.arange(n_t * n_r)), JIT.Int32(mask),
            JIT.Int32(np.zeros(n_t, np.int32)), states, receivers, material, n_t, n_t * n_r, k)
        outputs = outputs[0:6]
    dr.forward_to(*outputs)
    values = np.array([np.asarray(o, np.float64) for o in outputs]).T
    tangents = np.array([np.asarray(dr.grad(o), np.float64) for o in outputs]).T
    if function != "utd_pair_vectors":  # no scalar result: pad to the eight positions
        values, tangents = (np.hstack([np.zeros((len(a), 2)), a]) for a in (values, tangents))
    return values, tangents


def tangent_deviations(got, want, value, k, parts):
    """Per result (scalar re, im / field vector): the deviation of a tangent, its size and
    k |E|."""
    return [(np.linalg.norm(got[p] - want[p]), np.linalg.norm(want[p]),
             k * np.linalg.norm(value[p])) for p in parts]


def coherent_power_derivatives(field, tangent, want_field, want_tangent, source, point,
                               directions, k, pol):
    """d |E_direct + E|^2 = 2 Re(conj(E_direct + E) . (dE_direct + dE)) with the module's field
    and tangent (six values each) and with the reference's, and the reference's
    2 |E_direct + E| |dE_direct + dE|; the direct field and its derivative in float64."""
    source_direction, receiver_direction = directions
    h = EXACT_STEP
    direct = direct_field(source, point, k, pol)
    d_direct = (direct_field(source + h * source_direction, point + h * receiver_direction, k, pol)
                - direct_field(source - h * source_direction, point - h * receiver_direction, k,
                               pol)) / (2 * h)

    def power_derivative(e, de):
        total = direct + e[0::2] + 1j * e[1::2]
        d_total = d_direct + de[0::2] + 1j * de[1::2]
        return (2 * np.real(np.vdot(total, d_total)),
                2 * np.linalg.norm(total) * np.linalg.norm(d_total))

    got, _ = power_derivative(field, tangent)
    want, scale = power_derivative(want_field, want_tangent)
    return got, want, scale
