"""Diffraction tangents wherever the scene lies: the radio-map example's wall edge with a point
source 32 m before it or an incident field re-anchored from a source 1 km away, receivers 30 m
and 300 m behind it on either side and 3° into its lit side, the whole scene at the origin or
moved up to 3 km from it, upright or turned, at 3.5 and 28 GHz, through both diffraction
functions (the tests' placed scene, moved farther)."""

import math

import numpy as np

import utd_reference as U
from wall_edge_fields import (CONFIGURATIONS, EXACT_STEP, FREQUENCIES, NEAR_BOUNDARY, SHIFT,
                              TANGENTS, TURN, coherent_power_derivatives, module_tangents,
                              placed_scene, reference_tangents)
from wall_edge_scene import Placement

from accuracy.table import Table

TITLE = "Diffraction tangents"
ABOUT = ("A tangent is one central difference per input over ±0.001 between two "
         "single-precision evaluations. The stepped edge origin, source and receiver are exact "
         "(double precision, relative to the edge origin), and the phase's own derivative is "
         "taken exactly, k times the change of its lengths over the step; the rest of the field "
         "varies slowly and is differenced. The slots other than the points (edge direction, "
         "normals, wedge index, incident values, face matrices and materials) are stepped in "
         "single precision, so their step is off by up to ulp(x)/(0.002·|t|): 6e-5 for a value "
         "near 1 and a unit tangent. Tangents measured: the source moved sideways to its ray, "
         "along it, along x and in height, the receiver moved sideways.")
FUNCTIONS = ("utd_pair_vectors", "utd_accumulate_tiled_vectors")
PLACEMENTS = {f"{name}, moved {d:g} m": Placement(rotation, d * SHIFT)
              for d in (0.0, 500.0, 2000.0, 3000.0)
              for name, rotation in (("upright", np.eye(3)), ("turned", TURN))}
# the tests' tangents and the source's height, as placed
MEASURED_TANGENTS = {**TANGENTS,
                     "source in height": lambda p, a: (p.direction((0.0, 0.0, 1.0)), np.zeros(3))}
SMALLEST = [("point source 32 m before the edge", "turned, moved 3000 m", "28 GHz"),
            ("incident field re-anchored from a source 1 km before the edge", "upright, moved 0 m",
             "3.5 GHz")]
FIELD = slice(2, 8)


def complex_vector(six):
    return six[0::2] + 1j * six[1::2]


def power_derivative(value, tangent):
    """d|E|² = 2 Re(E*·dE) of the diffracted field alone, from its eight results."""
    return 2 * np.real(np.vdot(complex_vector(value[FIELD]), complex_vector(tangent[FIELD])))


def phase_length_rate(state, directions, point, k, frequency, pol):
    """d/dt of the length whose phase the reference's results carry (s + s' for a point
    source, s plus the re-anchoring's extra path otherwise)."""
    source_direction, receiver_direction = (np.asarray(d, float) for d in directions)
    omega = float(np.float32(2 * math.pi * frequency))
    tangent = np.zeros(U.N_SLOTS)
    tangent[15:18] = source_direction
    lengths = [U.pair_outputs(state + s * EXACT_STEP * tangent,
                              point + s * EXACT_STEP * receiver_direction, k, omega,
                              pol)[1]["phase_length"] for s in (1, -1)]
    return (lengths[0] - lengths[1]) / (2 * EXACT_STEP)


def placed_row(configuration, placement, frequency):
    """The figures of one placed case, each the largest over both functions."""
    f = FREQUENCIES[frequency]
    state, points, directions, (k, pol) = placed_scene(configuration, PLACEMENTS[placement], f,
                                                       tangents=MEASURED_TANGENTS)
    values, exact = reference_tangents(state, points, directions, k, f, pol)
    n_r = len(points)
    sideways = list(MEASURED_TANGENTS).index("source sideways")
    # the part of the reference's tangent besides its phase, -j k dL E taken off
    rest = {r: np.linalg.norm(complex_vector(exact[sideways * n_r + r, FIELD]) + 1j * k
                              * phase_length_rate(state, directions[sideways][r], points[r], k, f,
                                                  pol)
                              * complex_vector(values[sideways * n_r + r, FIELD]))
            for r in NEAR_BOUNDARY}
    per_k_e = of_value = of_rest = coherent = power_error = 0.0
    for function in FUNCTIONS:
        got_values, got = module_tangents(function, state, points, directions, k, f, pol)
        for i in range(len(got)):
            t, r = divmod(i, n_r)
            error = np.linalg.norm(got[i, FIELD] - exact[i, FIELD])
            size = np.linalg.norm(exact[i, FIELD])
            scale = k * np.linalg.norm(values[i, FIELD])
            per_k_e = max(per_k_e, error / scale)
            if size >= 1e-3 * scale:
                of_value = max(of_value, error / size)
            power_error = max(power_error, abs(power_derivative(got_values[i], got[i])
                                               - power_derivative(values[i], exact[i]))
                              / np.linalg.norm(values[i, FIELD]) ** 2)
            if r in NEAR_BOUNDARY:
                if t == sideways:
                    of_rest = max(of_rest, error / rest[r])
                power, want, power_scale = coherent_power_derivatives(
                    got_values[i, FIELD], got[i, FIELD], values[i, FIELD], exact[i, FIELD],
                    state[15:18], points[r], directions[t][r], k, pol)
                coherent = max(coherent, abs(power - want) / power_scale)
    return [per_k_e, of_value, of_rest, coherent, power_error]


def plain_difference_row(frequency):
    """The reference's plain central difference over ±0.001 for the source moved along its
    ray (the point source, the scene as it is), against its exact derivative: the shortfall
    of sin(k h L') / h on k L'."""
    f = FREQUENCIES[frequency]
    state, points, directions, (k, pol) = placed_scene(
        "point source 32 m before the edge", Placement(), f,
        tangents={"source along its ray": TANGENTS["source along its ray"]})
    omega = float(np.float32(2 * math.pi * f))
    shortfall = 0.0
    for (source_direction, receiver_direction), point in zip(directions[0], points):
        tangent = np.zeros(U.N_SLOTS)
        tangent[15:18] = source_direction
        args = (state, tangent, point, receiver_direction, k, omega, pol)
        plain, exact = U.pair_jvp(*args, step=U.STEP), U.pair_jvp(*args, step=EXACT_STEP)
        shortfall = max(shortfall, np.linalg.norm(plain[FIELD] - exact[FIELD])
                        / np.linalg.norm(exact[FIELD]))
    return [shortfall, (k * U.STEP) ** 2 / 6]


def tables(smallest=False):
    placed = Table(
        "Field tangents of the placed wall edge",
        "Per case the largest deviation of a field-vector tangent from the reference's exact "
        "derivative over both functions, the five tangents and the six receivers: as a fraction "
        "of k|E| (everywhere), and of the tangent's own size where that is at least "
        "1e-3·k|E|. The single-precision evaluation's rounding, divided by the 0.002 between "
        "the two points, gives the first. Near the shadow boundary (the receivers 3° into the "
        "lit side), where the field turns fast with the angle, the part of the tangent besides "
        "its phase is large and off by about ulp(d)/0.002 of itself, d the source's distance "
        "from the edge origin: its angles, amplitudes and finite-edge geometry take the "
        "stepped points rounded to single precision relative to the edge origin; shown for the "
        "source moved sideways. Last, the derivative of the coherent power of the direct field "
        "(exact) and the diffracted one there, against the reference's, as a fraction of "
        "2 |E| |dE|, whichever point moves. And the error of the diffracted power's own "
        "derivative 2 Re(E*·dE), as d ln|E|²: it has no phase part to cancel, so the noise of "
        "the tangent is all there is to its error.",
        ["configuration", "placement", "frequency"],
        [("error / k|E|", ".1e"), ("error / tangent", ".1e"),
         ("3° lit, source sideways: error / part besides the phase", ".1e"),
         ("3° lit: coherent power derivative error / 2 |E| |dE|", ".1e"),
         ("diffracted power derivative error / |E|² (1/m)", ".1e")])
    cases = SMALLEST if smallest else [(c, p, f) for c in CONFIGURATIONS for p in PLACEMENTS
                                       for f in FREQUENCIES]
    for case in cases:
        placed.add(case, placed_row(*case))
    if not smallest:
        placed.add(["all", "all", "all"], np.max([v for _, v in placed.rows], axis=0))
    plain = Table(
        "Why the phase is differentiated apart",
        "A plain central difference of e^(-j k L) over ±0.001 gives sin(k·0.001·L')/0.001 for "
        "k·L', short by (k·0.001)²/6: the reference's plain difference against its exact "
        "derivative, for the point source moved along its ray (largest over the receivers).",
        ["frequency"], [("plain difference shortfall", ".2e"), ("(k·0.001)²/6", ".2e")])
    for frequency in FREQUENCIES:
        plain.add([frequency], plain_difference_row(frequency))
    return [placed, plain]
