"""Where the diffracted field departs from the uniform theory's, in the radio-map example's
scene (its transmitter as a point source before the wall edge, 3.5 GHz): the near-singular
blend at the incident shadow boundary, and the face reflection matrices that the kernels
compute from the face materials."""

import math

import numpy as np

import utd_reference as U
from wall_edge_fields import direct_field, module_tangents
from wall_edge_scene import (EDGE_DIRECTION, EDGE_TOP, RX_HEIGHT, SHADOW_BOUNDARY, SOURCE_HEIGHT,
                             TOWARD_SOURCE, edge_state, polarization_of, receiver_at, source_at,
                             wavenumber)

from accuracy.table import Table

TITLE = "Diffracted field against the uniform theory"
ABOUT = ("Two departures of the kernels' diffracted field from the uniform theory of "
         "diffraction that no precision mends, measured on the radio-map example's edge with "
         "its transmitter as the source, 3.5 GHz.")
FREQUENCY = 3.5e9
K = wavenumber(FREQUENCY)
POL = tuple(polarization_of())
SOURCE = source_at(math.hypot(25.0, 20.0))  # the example's transmitter
BLEND_OFFSETS = (4e-7, 1e-6, 3e-6, 1e-5, 3e-5, 1e-4)  # radians from the shadow boundary
ARC_RADIUS = 30.0
FACES = {"concrete": None, "perfectly conducting": (1.0, 1.0, 1e7, 1.0, 1.0, 1.0)}
ANGLE_TO_EDGE = 83.0  # degrees: the example's receivers about 37 m behind the edge
PLAN_ANGLES = (-80.0, -40.0, -10.0, 10.0, 40.0, 80.0)  # degrees about the shadow boundary
JUMP_LINES = (8.0, 10.0, 15.0, 20.0, 30.0, 40.0, 50.0)  # x of the lines scanned across the jump
JUMP_STEP = 0.01


def diffracted(points, faces=None):
    """The module's diffracted field vectors at the points, (count, 3) complex."""
    state = edge_state(SOURCE, True, K, FREQUENCY)
    if faces is not None:
        state[71:77] = state[77:83] = faces
        state = state.astype(np.float32).astype(np.float64)
    points = np.asarray(points, np.float32).astype(np.float64)
    zero = (np.zeros(3), np.zeros(3))
    values, _ = module_tangents("utd_pair_vectors", state, points, [[zero] * len(points)], K,
                                FREQUENCY, POL)
    return values[:, 2::2] + 1j * values[:, 3::2], state


def blend_table():
    table = Table(
        "Near the incident shadow boundary",
        "The diffracted field's magnitude over the incident field's at receivers 30 m behind "
        "the edge, the given angle from its shadow boundary: half the incident field down to "
        "about 1e-5 rad; closer, the near-singular blend takes over, and the field departs "
        "from half the incident one.",
        ["offset (rad)"], [("lit side", ".3f"), ("shadow side", ".3f")])
    for offset in BLEND_OFFSETS:
        points = [receiver_at(SHADOW_BOUNDARY + side * offset, ARC_RADIUS) for side in (1, -1)]
        fields, _ = diffracted(points)
        table.add([f"{offset:.0e}"], [np.linalg.norm(e) / np.linalg.norm(direct_field(
            SOURCE, p, K, POL)) for e, p in zip(fields, points)])
    return table


def oblique_receivers():
    """Receivers 1.5 m up whose paths meet the vertical edge at ANGLE_TO_EDGE: at the plan
    distance D where the height the path falls, SOURCE_HEIGHT - RX_HEIGHT over the unfolded
    plan length rho' + D, is cot(ANGLE_TO_EDGE); at the plan angles about the shadow
    boundary."""
    rho_source = math.dist(SOURCE[:2], EDGE_TOP[:2])
    distance = (SOURCE_HEIGHT - RX_HEIGHT) * math.tan(math.radians(ANGLE_TO_EDGE)) - rho_source
    return [receiver_at(SHADOW_BOUNDARY + math.radians(a), distance) for a in PLAN_ANGLES]


def cross_polarised_part(state, point, field):
    """|E·φ̂| / |E|: the vertically polarised source lights the vertical edge along β̂' alone,
    so the uniform theory's diffracted field lies along β̂; φ̂ from the diffraction point
    (the reference's re-anchoring) toward the receiver."""
    info = U.pair_outputs(state, point, K, 2 * math.pi * FREQUENCY, POL)[1]
    edge = np.asarray(EDGE_DIRECTION, float)
    q = state[0:3] + (state[13] + info["t_star"]) * edge
    ray = (point - q) / np.linalg.norm(point - q)
    phi = np.cross(edge, ray)
    return abs(np.dot(field, phi / np.linalg.norm(phi))) / np.linalg.norm(field)


def cross_polarisation_table(smallest):
    table = Table(
        "Cross-polarised part of the diffracted field",
        "The face matrices are built from each face's own TE and TM directions carried onto "
        "the diffracted ray; where the path meets the edge obliquely they couple the "
        "edge-fixed components, which the uniform theory keeps apart, also for a perfectly "
        "conducting face (σ = 1e7 S/m). The part of the diffracted field across the theory's "
        f"polarisation, for paths {ANGLE_TO_EDGE:g}° to the edge, at angles about the shadow "
        "boundary (negative: into the shadow). At right angles to the edge the matrices are "
        "diagonal.",
        ["faces"], [(f"{a:+.0f}°", ".1e") for a in PLAN_ANGLES])
    points = oblique_receivers()
    for faces in list(FACES)[:1] if smallest else FACES:
        fields, state = diffracted(points, FACES[faces])
        table.add([faces], [cross_polarised_part(state, p, e) for p, e in zip(points, fields)])
    return table


def jump_table(smallest):
    table = Table(
        "Jump of the diffracted field where the face matrices flip sign",
        "The sign of the face matrices follows a direction test between the incident and the "
        "diffracted face directions, and the diffracted power steps where that test changes "
        "sign: the largest step between receivers 0.01 m apart along lines x = constant, 1.5 m "
        "up, from y = -50 m to 1 m short of the shadow boundary (concrete faces, as in the "
        "radio-map example, whose -110 dB contour kinks there).",
        ["line"], [("y of the step (m)", ".2f"), ("step (dB)", ".2f")])
    for x in (20.0,) if smallest else JUMP_LINES:
        boundary_y = EDGE_TOP[1] + (x - EDGE_TOP[0]) * TOWARD_SOURCE[1] / TOWARD_SOURCE[0]
        ys = np.arange(-50.0, boundary_y - 1.0, JUMP_STEP)
        fields, _ = diffracted([(x, y, RX_HEIGHT) for y in ys])
        level = 10 * np.log10(np.sum(np.abs(fields) ** 2, axis=1))
        i = int(np.argmax(np.abs(np.diff(level))))
        table.add([f"x = {x:g} m"], [(ys[i] + ys[i + 1]) / 2, abs(level[i + 1] - level[i])])
    return table


def tables(smallest=False):
    return [blend_table(), cross_polarisation_table(smallest), jump_table(smallest)]
