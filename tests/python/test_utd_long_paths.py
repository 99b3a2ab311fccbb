"""Edge-diffracted fields over the distances of a real scene, and their derivatives, through
both diffraction functions: a vertical wall edge at 3.5 GHz (the radio-map example's), the
source 10 m high, receivers 1.5 m high from 10 m to 3 km behind the edge, in its shadow and
on its lit side.

The phases k s' and k s run to 10^5 rad there. A single-precision length is rounded by up to
k ulp(s) in phase (2e-3 rad at 1 km), and the tangents, central differences over +-0.001, would
divide that by 0.002. Both the forward and d/d(source height) are compared with the float64
reference at the same single-precision inputs, the derivative as the reference's own central
difference over the same step, so that only rounding separates them."""

import math

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
import utd_reference as U

from wall_edge_scene import SIDES, concrete, edge_state, receiver_at, source_at, wavenumber

F32 = np.float32
FREQUENCY = 3.5e9
OMEGA = 2 * math.pi * FREQUENCY
K = wavenumber(FREQUENCY)
TX_POL = (0.0, 0.0, 1.0)
CONCRETE = concrete(FREQUENCY)
SOURCE_HEIGHT_SLOT = 17
DISTANCES = (10.0, 30.0, 100.0, 300.0, 1000.0, 3000.0)

CONFIGURATIONS = {
    "point source 32 m before the edge": edge_state(source_at(32.0), True, K, FREQUENCY),
    "incident field at the edge origin, source 1 km before it": edge_state(
        source_at(1000.0), False, K, FREQUENCY),
}


def receivers(side):
    """One receiver per distance from the edge, at the side's angle, as float32 values."""
    return np.array([receiver_at(SIDES[side], d) for d in DISTANCES]).astype(F32)


def pair_call(states, points, material):
    n = len(points[0])
    outputs = ext.utd_pair_vectors(JIT.Int32([0] * n), JIT.Int32(list(range(n))), JIT.Int32([0]),
                                   states, points, material, n, K)
    return outputs[0:2], outputs[4:10]


def tiled_call(states, points, material):
    n = len(points[0])
    outputs = ext.utd_accumulate_tiled_vectors(JIT.Int32([0]), JIT.Int32(list(range(n))),
                                               JIT.Int32(), JIT.Int32([0]), states, points,
                                               material, 1, n, K)
    return None, outputs[0:6]


FUNCTIONS = {"utd_pair_vectors": pair_call, "utd_accumulate_tiled_vectors": tiled_call}


def module_fields(call, state, points):
    """The scalar (pair form only) and field results per receiver, and their derivatives with
    respect to the source height, from forward mode."""
    material = ext.MaterialParams(1, *CONCRETE[:3], 1.0, OMEGA)
    material.tx_pol_x, material.tx_pol_y, material.tx_pol_z = TX_POL
    states = tuple(AD.Float([F32(v)]) for v in state)
    dr.enable_grad(states[SOURCE_HEIGHT_SLOT])
    dr.set_grad(states[SOURCE_HEIGHT_SLOT], AD.Float([1.0]))
    scalar, field = call(states, tuple(AD.Float(points[:, c]) for c in range(3)), material)
    outputs = (scalar or ()) + field
    dr.forward_to(*outputs)

    def columns(arrays):
        return None if arrays is None else np.array([np.asarray(a, np.float64) for a in arrays]).T

    def tangents(arrays):
        return None if arrays is None else columns([dr.grad(a) for a in arrays])

    return columns(scalar), columns(field), tangents(scalar), tangents(field)


def reference_fields(state, point):
    """The float64 evaluation and its central difference over +-0.001 in the source height."""
    args = (point.astype(np.float64), K, float(F32(OMEGA)), TX_POL)
    values, info = U.pair_outputs(state, *args)
    assert info["stop"] is None
    tangent = np.zeros(U.N_SLOTS)
    tangent[SOURCE_HEIGHT_SLOT] = 1.0
    derivative = U.pair_jvp(state, tangent, args[0], np.zeros(3), *args[1:], step=U.STEP)
    return values, derivative, info


def relative(got, want):
    return float(np.linalg.norm(got - want) / np.linalg.norm(want))


def deviations(configuration, function, side):
    """Per distance: the relative deviations of the forward and of the derivative from the
    reference, for the field vector and (pair form) the scalar."""
    state = CONFIGURATIONS[configuration]
    points = receivers(side)
    scalar, field, d_scalar, d_field = module_fields(FUNCTIONS[function], state, points)
    rows = []
    for i, point in enumerate(points):
        values, derivative, info = reference_fields(state, point)
        # well clear of the shadow and reflection boundaries (angles from face 0)
        phi, phi_prime = info["phi"], info["phi_prime"]
        assert min(abs(phi - (math.pi + phi_prime)), abs(phi - (math.pi - phi_prime))) > 0.5
        row = dict(field=relative(field[i], values[2:]),
                   d_field=relative(d_field[i], derivative[2:]))
        if scalar is not None:
            row.update(scalar=relative(scalar[i], values[:2]),
                       d_scalar=relative(d_scalar[i], derivative[:2]))
        rows.append(row)
    return rows


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("configuration", CONFIGURATIONS)
def test_forward_and_source_height_derivative_over_long_paths(configuration, function, side):
    rows = deviations(configuration, function, side)
    table = {d: {key: f"{value:.1e}" for key, value in row.items()}
             for d, row in zip(DISTANCES, rows)}
    for row in rows:
        assert row["field"] <= 5e-5 and row.get("scalar", 0.0) <= 5e-5, table
        assert row["d_field"] <= 5e-3 and row.get("d_scalar", 0.0) <= 5e-3, table
