"""Diffraction tangents do not depend on where the scene lies, nor on the frequency: the wall
edge of the radio-map example, as it is and moved 500 m and 2 km away from the origin, upright
and turned (edge tilted off vertical, scene rotated about z), at 3.5 and 28 GHz, through both
diffraction functions.

The tangents (the source moved sideways to its ray, along it and along the x axis, and the
receiver moved sideways) are compared with the exact derivative of the float64 reference at
the same single-precision inputs: its own central difference at float64 points over 1e-5,
whose truncation and rounding lie far below the tolerances. A field tangent is dominated by
k E dL, so each is held to 3e-4 k |E| everywhere, and to 3e-2 of its value where that is at
least 1e-3 k |E|. On the lit side near the shadow boundary the coherent power of the direct and
the diffracted field is differentiated too, as users do."""

import functools

import numpy as np
import pytest

from wall_edge_fields import (CONFIGURATIONS, FREQUENCIES, NEAR_BOUNDARY, SHIFT, TANGENTS, TURN,
                              coherent_power_derivatives, module_tangents, placed_scene,
                              reference_tangents, tangent_deviations)
from wall_edge_scene import Placement

PLACEMENTS = {f"{name}, moved {d:g} m": Placement(rotation, d * SHIFT)
              for d in (0.0, 500.0, 2000.0)
              for name, rotation in (("upright", np.eye(3)), ("turned", TURN))}


@functools.lru_cache(maxsize=None)
def case(configuration, placement, frequency):
    """The state, the receivers, per tangent and receiver the source and receiver directions,
    (wavenumber, frequency, polarisation), and the reference's fields and exact tangents (one
    row per tangent and receiver)."""
    f = FREQUENCIES[frequency]
    state, points, directions, (k, pol) = placed_scene(configuration, PLACEMENTS[placement], f)
    values, exact = reference_tangents(state, points, directions, k, f, pol)
    return state, points, directions, (k, f, pol), values, exact


@pytest.mark.parametrize("frequency", FREQUENCIES)
@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("configuration", CONFIGURATIONS)
@pytest.mark.parametrize("function", ["utd_pair_vectors", "utd_accumulate_tiled_vectors"])
def test_tangents_wherever_the_scene_lies(function, configuration, placement, frequency):
    state, points, directions, (k, f, pol), values, exact = case(configuration, placement,
                                                                  frequency)
    got_values, got = module_tangents(function, state, points, directions, k, f, pol)
    parts = {"field": slice(2, 8)}
    if function == "utd_pair_vectors":
        parts = {"scalar": slice(0, 2), **parts}
    for p in parts.values():
        np.testing.assert_allclose(got_values[:, p], values[:, p], rtol=0,
                                   atol=2e-5 * np.abs(values[:, p]).max())
    failures = []
    for i, (name, r) in enumerate((t, r) for t in TANGENTS for r in range(len(points))):
        deviations = tangent_deviations(got[i], exact[i], values[i], k, parts.values())
        for label, (error, size, scale) in zip(parts, deviations):
            if error > 3e-4 * scale or (size >= 1e-3 * scale and error > 3e-2 * size):
                failures.append(f"{name}, receiver {r}, {label}: "
                                f"{error / max(size, 1e-30):.1e} of its value, "
                                f"{error / scale:.1e} k|E|")
        if r in NEAR_BOUNDARY:
            power, want, scale = coherent_power_derivatives(
                got_values[i, 2:], got[i, 2:], values[i, 2:], exact[i, 2:], state[15:18],
                points[r], directions[i // len(points)][r], k, pol)
            deviation = abs(power - want) / scale
            if deviation > 1e-2:
                failures.append(f"{name}, receiver {r}, coherent power: {deviation:.1e} of "
                                "2 |E| |dE|")
    assert not failures, failures
