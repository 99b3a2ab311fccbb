"""Derivatives of reflected power over the distances of a real link (3.5 GHz, a transmitter
10 m above lossy ground, receivers 1.5 m up, 10 m to 3 km away), through both reflection
accumulations, and the field tangents where k L reaches 10^6 and 10^7.

A path's power does not depend on its phase, but its derivative 2 Re(E* dE) holds the term
-j k dL |E|^2, which cancels only if the tangent dE turns with the very phase of E: a tangent
whose phase is off by the rounding of k L picks up k dL |E|^2 times that angle."""

import math

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT
from reflection_oracle import Chains, accumulate, f_weight_pair
from reflection_scene import fields, int_array

OMEGA = 2 * math.pi * 3.5e9
K = float(np.float32(OMEGA / 299792458.0))  # the wavenumber as the kernels take it
TX = np.array([0.0, 0.0, 10.0])
RX_HEIGHT = 1.5
POL = (0.2, 0.5, 0.8)

# (point, unit normal, material: eta_r, mu_r, sigma, gain)
GROUND = ((0.0, 0.0, 0.0), (0.0, 0.0, 1.0), (5.0, 1.0, 0.01, 1.0))
WET_GROUND = (15.0, 1.0, 0.5, 1.0)
# A concrete wall beside the link, met first: transmitter, wall, ground, receiver.
SIDE_WALL = ((0.0, 5.0, 0.0), (0.0, -1.0, 0.0), (5.24, 1.0, 0.0462 * 3.5 ** 0.7822, 1.0))

# The F-weight's ground ends at an edge along x, 0.5 m beside the reflection points (which lie
# on y = 0): the edge distance does not move with the receiver along x. Across the edge, an
# adjacent face tilted about the edge, or the same plane of another material.
EDGE_Y, EDGE_DISTANCE = -0.5, 0.5
TILTED_FACE = ((0.0, EDGE_Y, 0.0), (0.0, 0.02, 1.0) / np.linalg.norm((0.0, 0.02, 1.0)),
               (7.0, 1.0, 0.05, 0.9))
SAME_PLANE_FACE = ((0.0, EDGE_Y, 0.0), (0.0, 0.0, 1.0), WET_GROUND)


def image_of(planes):
    """The transmitter mirrored through the planes in level order."""
    image = TX.copy()
    for point, normal, _ in planes:
        image = image - 2 * np.dot(image - point, normal) * np.asarray(normal)
    return image


def chain_arrays(planes):
    """Arguments 0 to 15 of both accumulations: one pair, one chain, level stride 1."""
    image = np.float32(image_of(planes))
    per_level = lambda part, c: [plane[part][c] for plane in planes]
    return [int_array([0]), int_array([0]), int_array([1]),
            *[AD.Float([image[c]]) for c in range(3)],
            *[AD.Float(per_level(0, c)) for c in range(3)],
            *[AD.Float(per_level(1, c)) for c in range(3)],
            *[JIT.Float(per_level(2, m)) for m in range(4)]]


def receiver_arrays(receiver):
    return [AD.Float([np.float32(v)]) for v in receiver]


class Accumulate:
    """reflection_accumulate of one chain."""
    fn, receiver_x = ext.reflection_accumulate, 16

    def __init__(self, planes):
        self.planes = planes

    def args(self, receiver):
        return [*chain_arrays(self.planes), *receiver_arrays(receiver), *POL, 1, 1,
                len(self.planes), K, OMEGA]

    def reference(self, receiver):
        return accumulate(self.oracle(), [0], [0], [1], np.array([receiver], float),
                          np.array(POL), K, OMEGA)[0]

    def oracle(self):
        planes = self.planes
        return Chains([np.float32(image_of(planes))], [p for p, _, _ in planes],
                      [n for _, n, _ in planes], [m for _, _, m in planes], 1, len(planes))


class FWeight(Accumulate):
    """reflection_accumulate_f_weight of the ground chain, its level weighted by the
    transition function of its edge distance (or by 1 without `transition`): inside its face,
    or outside it with the residual through `adjacent`."""
    fn, receiver_x = ext.reflection_accumulate_f_weight, 36

    def __init__(self, inside, adjacent=TILTED_FACE, transition=True):
        super().__init__([GROUND])
        self.inside, self.adjacent, self.transition = inside, adjacent, transition

    def args(self, receiver):
        point, normal, material = self.adjacent
        reach = 2 * receiver[0] + 10
        return [*chain_arrays(self.planes), int_array([int(self.transition)]),
                int_array([int(self.inside)]),
                AD.Float([EDGE_DISTANCE]),
                *[AD.Float([v]) for v in (-10.0, EDGE_Y, 0.0)],  # the edge segment
                *[AD.Float([v]) for v in (reach, EDGE_Y, 0.0)],
                int_array([int(not self.inside)]),
                *[AD.Float([v]) for v in point], *[AD.Float([v]) for v in normal],
                *[JIT.Float([v]) for v in material],
                *receiver_arrays(receiver), *TX, *POL, 1, 1, 1, K, OMEGA]

    def reference(self, receiver):
        level = dict(use_transition=int(self.transition), inside_face=int(self.inside),
                     has_adjacent=int(not self.inside), edge_distance=EDGE_DISTANCE,
                     adjacent_point=np.asarray(self.adjacent[0]),
                     adjacent_normal=np.asarray(self.adjacent[1], np.float32),
                     adjacent_material=np.asarray(self.adjacent[2]))
        return f_weight_pair(self.oracle(), 0, np.asarray(receiver, float), [level], TX,
                             np.array(POL), K, OMEGA)


CASES = {
    "one reflection": Accumulate([GROUND]),
    "two reflections": Accumulate([SIDE_WALL, GROUND]),
    "f-weight inside its face": FWeight(inside=True),
    "f-weight adjacent residual": FWeight(inside=False),
}


def receiver_at(distance):
    return (float(distance), 0.0, RX_HEIGHT)


def power(outputs):
    return float(np.sum(np.abs(fields(outputs)) ** 2))


def tangent_along_x(case, receiver):
    """The field and its forward-mode tangent, the receiver moving along x."""
    args = case.args(receiver)
    x = args[case.receiver_x]
    dr.enable_grad(x)
    out = case.fn(*args)
    dr.set_grad(x, 1.0)
    return fields(out)[0], fields(dr.forward_to(*out))[0]


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("distance", [10, 100, 300, 1000, 3000])
def test_power_derivative_matches_the_forward(name, distance):
    # A central difference of the forward's own power: free of the phase, it is good to
    # about 1e-4 here (float32 powers over a step of 0.5 % of the distance).
    case = CASES[name]
    field, tangent = tangent_along_x(case, receiver_at(distance))
    # d|E|^2/dx = 2 Re(E* dE), summed in float64: in float32 the cancellation of its k dL
    # terms alone would cost about 6e-8 k L, 1 % at 3 km.
    derivative = 2 * np.real(np.vdot(field, tangent))
    h = 5e-3 * distance
    plus, minus = (np.float32(distance + s) for s in (h, -h))
    difference = (power(case.fn(*case.args(receiver_at(plus)))) -
                  power(case.fn(*case.args(receiver_at(minus))))) / float(plus - minus)
    assert difference < 0  # the power falls off with distance
    assert abs(derivative - difference) <= 1e-2 * abs(difference)


def single_precision_length(receiver, image):
    """|R - I| + 1e-10 as the kernels form it, for an offset (x, 0, z) whose z^2 is exact."""
    offset = np.float32(receiver) - np.float32(image)
    assert offset[1] == 0 and np.float32(offset[2] * offset[2]) == offset[2] ** 2
    square = np.float32(np.float32(offset[0] * offset[0]) + np.float32(offset[2] * offset[2]))
    return float(np.float32(np.sqrt(square) + np.float32(1e-10)))


@pytest.mark.parametrize("name, case", [
    ("one reflection", Accumulate([GROUND])),
    ("f-weight without transitions", FWeight(inside=True, transition=False)),
    ("f-weight adjacent residual", FWeight(inside=False, adjacent=SAME_PLANE_FACE)),
])
# k L near 10^6 and 10^7, where the single-precision product k L is off by 0.031 and 0.50 rad
@pytest.mark.parametrize("distance", [13652.0, 136305.0])
def test_field_tangent_turns_with_the_field(name, case, distance):
    # Against the float64 derivative of the field taken at the single-precision length that
    # the kernels form: the forward's phase is k times that length, reduced exactly.
    receiver = receiver_at(distance)
    _, tangent = tangent_along_x(case, receiver)
    image = image_of(case.planes)  # every chain here images the transmitter to (0, 0, -10)
    length = single_precision_length(receiver, image)
    exact = math.dist(np.float32(receiver), image)
    h = 1e-4
    derivative = (case.reference((distance + h, 0.0, RX_HEIGHT)) -
                  case.reference((distance - h, 0.0, RX_HEIGHT))) / (2 * h)
    expected = derivative * np.exp(-1j * K * (length - exact))
    assert K * length == pytest.approx(10 ** round(math.log10(K * length)), rel=0.01)
    np.testing.assert_allclose(tangent, expected, rtol=0, atol=1e-4 * np.abs(expected).max())
