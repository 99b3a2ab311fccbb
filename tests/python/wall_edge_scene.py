"""The radio-map example's wall edge as an edge-diffraction state: a vertical free edge from
30 m down to the ground, concrete faces, a source 10 m high before it, receivers 1.5 m high
behind it. The whole scene can be placed anywhere: turned rigidly about the edge's top and
moved, with every point, direction and the polarisation turned with it."""

import math

import numpy as np

import utd_reference as U

F32 = np.float32
LIGHT_SPEED = 299792458.0
SOURCE_HEIGHT = 10.0
RX_HEIGHT = 1.5

# The wall's free edge: from its top at 30 m down to the ground, face 0 toward the source.
EDGE_TOP = np.array([5.0, 5.0, 30.0])
EDGE_DIRECTION = np.array([0.0, 0.0, -1.0])
TOWARD_SOURCE = np.array([-25.0, -20.0]) / math.hypot(25.0, 20.0)
# The incident shadow boundary leaves the edge away from the source; the wall lies along -y,
# face 0's reflection boundary at 180 degrees minus the shadow boundary's angle.
SHADOW_BOUNDARY = math.atan2(-TOWARD_SOURCE[1], -TOWARD_SOURCE[0])
SIDES = {"shadow": SHADOW_BOUNDARY - math.radians(40), "lit": SHADOW_BOUNDARY + math.radians(40)}


def wavenumber(frequency):
    """The wavenumber as the kernels take it (float32)."""
    return float(F32(2 * math.pi * frequency / LIGHT_SPEED))


def concrete(frequency):
    """ITU concrete (permittivity, permeability, conductivity), gain 1, Fresnel and material
    flags set: slots 71-76 (and 77-82)."""
    return (5.24, 1.0, 0.0462 * (frequency / 1e9) ** 0.7822, 1.0, 1.0, 1.0)


def rotation_z(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def rotation_x(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


class Placement:
    """A rigid motion of the scene: x -> R (x - EDGE_TOP) + EDGE_TOP + shift."""

    def __init__(self, rotation=np.eye(3), shift=(0.0, 0.0, 0.0)):
        self.rotation = np.asarray(rotation, float)
        self.shift = np.asarray(shift, float)

    def point(self, x):
        return self.rotation @ (np.asarray(x, float) - EDGE_TOP) + EDGE_TOP + self.shift

    def direction(self, d):
        return self.rotation @ np.asarray(d, float)


AS_IT_IS = Placement()
# The scene turned (edge tilted 12 degrees off vertical, then 35 degrees about z) and the
# direction it is moved along.
TURN = rotation_z(math.radians(35.0)) @ rotation_x(math.radians(12.0))
SHIFT = np.array([0.6, -0.7, 0.2]) / np.linalg.norm([0.6, -0.7, 0.2])


def source_at(distance):
    """The source `distance` before the edge (in plan), at its height, unplaced."""
    return np.array([*(EDGE_TOP[:2] + distance * TOWARD_SOURCE), SOURCE_HEIGHT])


def receiver_at(angle, distance, placement=AS_IT_IS):
    """A receiver `distance` from the edge at `angle` in plan, as float32 values in float64."""
    point = [EDGE_TOP[0] + distance * math.cos(angle), EDGE_TOP[1] + distance * math.sin(angle),
             RX_HEIGHT]
    return placement.point(point).astype(F32).astype(np.float64)


def edge_state(source, point_source, k, frequency, placement=AS_IT_IS):
    """The edge as a re-anchored state of concrete faces. A point source is the transmitter
    itself; otherwise the state carries the incident field at the edge origin, that of a unit
    point source at `source`, vertically polarised (as placed). Returns the single-precision
    values the module sees, as float64."""
    top, edge = placement.point(EDGE_TOP), placement.direction(EDGE_DIRECTION)
    source = placement.point(source)
    S = np.zeros(U.N_SLOTS)
    S[0:3], S[3:6] = top, edge
    S[6:9] = placement.direction((-1.0, 0.0, 0.0))
    S[9:12] = placement.direction((1.0, 0.0, 0.0))
    S[12] = 2.0
    S[13], S[14] = 0.0, EDGE_TOP[2]
    S[15:18] = source
    S[71:77] = S[77:83] = concrete(frequency)
    S[22:26] = -1.0, 0.0, -1.0, 0.0  # scalar face coefficients
    S[83], S[84] = 1.0, float(point_source)
    if not point_source:
        r = np.linalg.norm(top - source)
        incident = np.exp(-1j * k * r) / (2 * k * r)
        ray = (top - source) / r
        u, v = U.edge_basis(ray, edge, np.cross(ray, edge))
        polarization = polarization_of(placement)
        S[18:20] = incident.real, incident.imag
        for j, w in ((38, incident * np.dot(u, polarization)),
                     (40, incident * np.dot(v, polarization))):
            S[j:j + 2] = w.real, w.imag
        S[46:49], S[49:52] = u, v
    return S.astype(F32).astype(np.float64)


# The two kinds of state the tests differentiate, at two frequencies: (distance of the source
# before the edge, whether the state is that point source itself or its incident field
# re-anchored).
CONFIGURATIONS = {"point source 32 m before the edge": (32.0, True),
                  "incident field re-anchored from a source 1 km before the edge": (1000.0, False)}
FREQUENCIES = {"3.5 GHz": 3.5e9, "28 GHz": 28e9}


def placed_state(configuration, frequency, placement):
    """The state of a configuration at a frequency (names of the tables above), placed, and
    the wavenumber, angular frequency and polarisation that go with it, as the module takes
    them."""
    distance, point_source = CONFIGURATIONS[configuration]
    f = FREQUENCIES[frequency]
    k = wavenumber(f)
    omega = float(F32(2 * math.pi * f))
    pol = tuple(float(c) for c in polarization_of(placement).astype(F32))
    return edge_state(source_at(distance), point_source, k, f, placement), k, omega, pol


def polarization_of(placement=AS_IT_IS):
    """The transmitter's polarisation, vertical as unplaced."""
    return placement.direction((0.0, 0.0, 1.0))


def direct_field(source, point, k, pol):
    """The unit point source's field at `point` in the module's normalisation, polarised by the
    part of `pol` across the ray."""
    ray = point - source
    r = np.linalg.norm(ray)
    p = U.perp(np.asarray(pol, float), ray / r)
    return p / np.linalg.norm(p) * np.exp(-1j * k * r) / (2 * k * r)
