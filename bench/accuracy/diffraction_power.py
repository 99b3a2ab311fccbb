"""Power derivatives through the diffraction tangents, where users take them: the diffracted
power alone as the source rises beside the vertical edge (where its true value is small),
and across the shadow boundary as the source moves sideways (where the power moves fast),
alone on the shadow side and summed with the direct field on the lit side. The radio-map
example's wall edge at 3.5 GHz, at the origin, receivers 10 m to 3 km behind it."""

import math

import numpy as np

from wall_edge_fields import (CONFIGURATIONS, SIDEWAYS, coherent_power_derivatives,
                              module_tangents, placed_scene, reference_tangents)
from wall_edge_scene import EDGE_TOP, RX_HEIGHT, SHADOW_BOUNDARY, Placement, source_at, wavenumber

from accuracy.diffraction_tangents import FIELD, power_derivative
from accuracy.table import Table

TITLE = "Power derivatives through the diffraction tangents"
ABOUT = ("A power derivative through the diffracted field alone, 2 Re(E*·dE), has no phase "
         "part: the term -j·k·dL·|E|² of each tangent cancels exactly, so the tangents' noise "
         "(the single-precision evaluation's rounding over the 0.002 step) is all there is to "
         "its error. It matters where the true derivative is small. Summed with the direct field, "
         "the cross term keeps a phase part, and the error follows the field tangents'.")
FREQUENCY = 3.5e9
DISTANCES = (10.0, 30.0, 100.0, 300.0, 1000.0, 3000.0)
ANGLES = np.linspace(-80.0, 80.0, 8)  # degrees about the shadow boundary, + toward the lit side
ZONES = (0.5, 1.0, 2.0)  # Fresnel zones from the shadow boundary: path excess zones·λ/2
UP = np.array([0.0, 0.0, 1.0])
AT_ORIGIN = Placement()


def distance_label(d):
    return f"{d / 1000:g} km" if d >= 1000 else f"{d:g} m"


def fields(configuration, receivers, source_direction):
    """Module and reference fields and tangents for the source moved along a direction, one
    row per receiver (plan angle, distance)."""
    tangents = {"source": lambda p, a: (p.direction(source_direction), np.zeros(3))}
    state, points, directions, (k, pol) = placed_scene(configuration, AT_ORIGIN, FREQUENCY,
                                                       receivers, tangents)
    values, exact = reference_tangents(state, points, directions, k, FREQUENCY, pol)
    got_values, got = module_tangents("utd_pair_vectors", state, points, directions, k,
                                      FREQUENCY, pol)
    return state, points, directions[0], (k, pol), (values, exact), (got_values, got)


def power_and_derivative(value, tangent):
    """|E|² and d|E|² = 2 Re(E*·dE) of the diffracted field alone, from its eight results."""
    return np.linalg.norm(value[FIELD]) ** 2, power_derivative(value, tangent)


def path_excess(source, angle, distance):
    """The diffracted path over the vertical edge less the direct one, float64."""
    receiver = np.array([EDGE_TOP[0] + distance * math.cos(angle),
                         EDGE_TOP[1] + distance * math.sin(angle), RX_HEIGHT])
    unfolded = math.hypot(math.dist(source[:2], EDGE_TOP[:2]) + distance, source[2] - RX_HEIGHT)
    return unfolded - np.linalg.norm(receiver - source)


def zone_angle(source, distance, zones, side):
    """The plan angle `zones` Fresnel zones from the shadow boundary (side +1 lit, -1 shadow)."""
    wavelength = 2 * math.pi / wavenumber(FREQUENCY)
    low, high = 0.0, 0.5
    for _ in range(60):
        middle = (low + high) / 2
        if path_excess(source, SHADOW_BOUNDARY + side * middle, distance) < zones * wavelength / 2:
            low = middle
        else:
            high = middle
    return SHADOW_BOUNDARY + side * low


def source_height_tables():
    """d ln|E|²/dh of the diffracted field, and the relative error of its derivative."""
    configuration = "point source 32 m before the edge"
    receivers = [(SHADOW_BOUNDARY + math.radians(a), d) for a in ANGLES for d in DISTANCES]
    *_, (values, exact), (got_values, got) = fields(configuration, receivers, UP)
    true = np.zeros((len(ANGLES), len(DISTANCES)))
    error = np.zeros_like(true)
    for i in range(len(receivers)):
        power, want = power_and_derivative(values[i], exact[i])
        _, derivative = power_and_derivative(got_values[i], got[i])
        true.flat[i], error.flat[i] = want / power, abs(derivative - want) / abs(want)
    columns = [(distance_label(d), ".1e") for d in DISTANCES]
    about = ("The point source, receivers at 8 angles about the shadow boundary (negative: into "
             "the shadow) and 10 m to 3 km behind the edge, the source rising: beside a "
             "vertical edge the diffracted power hardly depends on its height. ")
    value = Table("Diffracted power as the source rises: d ln|E|²/dh",
                  about + "The reference's derivative, per metre.", ["angle"], columns)
    deviation = Table("Diffracted power as the source rises: relative error",
                      about + "The error of 2 Re(E*·dE) from forward mode, relative to the "
                      "reference's: small where the derivative is large, and up to thousands "
                      "of times the derivative where it is tiny.", ["angle"], columns)
    for a, row_true, row_error in zip(ANGLES, true, error):
        value.add([f"{a:+.0f}°"], row_true)
        deviation.add([f"{a:+.0f}°"], row_error)
    return [value, deviation]


def boundary_table(smallest):
    table = Table(
        "Across the shadow boundary, the source moving sideways",
        "Receivers half a Fresnel zone, one and two zones from the shadow boundary (path "
        "excess λ/4, λ/2 and λ), the source moving sideways to its ray, so that the boundary "
        "sweeps across them. On the shadow side the diffracted power alone (its "
        "d ln|E|²/dx per metre at one zone, and the relative error of its derivative); on the "
        "lit side the coherent power of the direct field (exact) and the diffracted one "
        "(relative error of its derivative). For the incident field re-anchored from 1 km, "
        "the source's stepped points are rounded relative to the edge origin 1 km away, "
        "about ulp(1000)/0.002 of the part besides the phase.",
        ["configuration", "receiver distance"],
        [("shadow: d ln|E|²/dx at 1 zone", ".2f"),
         *((f"shadow, {z:g} zone{'s' if z > 1 else ''}", ".1e") for z in ZONES),
         *((f"lit, coherent, {z:g} zone{'s' if z > 1 else ''}", ".1e") for z in ZONES)])
    for configuration, (source_distance, _) in CONFIGURATIONS.items():
        source = source_at(source_distance)
        for distance in DISTANCES[-1:] if smallest else DISTANCES:
            receivers = [(zone_angle(source, distance, z, side), distance)
                         for side in (-1, 1) for z in ZONES]
            state, points, directions, (k, pol), (values, exact), (got_values, got) = fields(
                configuration, receivers, SIDEWAYS)
            shadow, lit, one_zone = [], [], 0.0
            for i, z in enumerate(ZONES):
                power, want = power_and_derivative(values[i], exact[i])
                _, derivative = power_and_derivative(got_values[i], got[i])
                shadow.append(abs(derivative - want) / abs(want))
                if z == 1.0:
                    one_zone = want / power
            for i in range(len(ZONES), 2 * len(ZONES)):
                derivative, want, _ = coherent_power_derivatives(
                    got_values[i, 2:], got[i, 2:], values[i, 2:], exact[i, 2:], state[15:18],
                    points[i], directions[i], k, pol)
                lit.append(abs(derivative - want) / abs(want))
            table.add([configuration, distance_label(distance)], [one_zone, *shadow, *lit])
    return table


def tables(smallest=False):
    return [*source_height_tables(), boundary_table(smallest)]
