"""Power derivatives through the reflection accumulations, over the distances of a real link:
the tests' scene (3.5 GHz, a transmitter 10 m above lossy ground, receivers 1.5 m up, 10 m to
3 km away, the receiver moving along x), through both accumulations."""

import numpy as np

import drjit as dr
from conftest import JIT
import test_reflection_power_derivatives as scene

from accuracy.table import Table

TITLE = "Reflection tangents in power derivatives"
ABOUT = ("The reflection tangents are analytic and single precision, as the fields are; they "
         "take the fields' own phase (k·L reduced in double precision on the same length), so "
         "the term -j·k·dL·|E|² of d|E|²/dx = 2 Re(E*·dE) cancels. What is left is the rounding "
         "of E and dE times the size of that term, about 5e-8·k·L relative.")
DISTANCES = (10, 30, 100, 300, 1000, 3000)
SMALLEST = (1000, 3000)
EXACT_STEP = 1e-3  # metres: the reference's power is smooth over far more


def exact_power_derivative(case, distance):
    """d|E|²/dx of the float64 reference, at the receiver's single-precision point."""
    def power(x):
        return float(np.sum(np.abs(case.reference((x, 0.0, scene.RX_HEIGHT))) ** 2))
    x = float(np.float32(distance))
    return (power(x + EXACT_STEP) - power(x - EXACT_STEP)) / (2 * EXACT_STEP)


def float32_power_derivative(field, tangent):
    """2 Re(E*·dE) summed in single-precision Dr.Jit arithmetic."""
    total = JIT.Float(0.0)
    for e, de in zip(field, tangent):
        total += JIT.Float(e.real) * JIT.Float(de.real) + JIT.Float(e.imag) * JIT.Float(de.imag)
    return float((2 * total)[0])


def tables(smallest=False):
    table = Table(
        "Power derivatives of reflected paths",
        "d|E|²/dx from forward mode, 2 Re(E*·dE) summed in float64, against the float64 "
        "reference's derivative, relative; per accumulation, and the largest of the four when "
        "the sum is formed in float32 Dr.Jit arithmetic, whose own rounding of the cancelling "
        "terms costs about as much again.",
        ["receiver distance"],
        [("k·L", ".1e"), *((name, ".1e") for name in scene.CASES),
         ("largest, summed in float32", ".1e")])
    for distance in SMALLEST if smallest else DISTANCES:
        deviations, in_float32 = [], []
        for case in scene.CASES.values():
            field, tangent = scene.tangent_along_x(case, scene.receiver_at(distance))
            exact = exact_power_derivative(case, distance)
            deviations.append(abs(2 * np.real(np.vdot(field, tangent)) - exact) / abs(exact))
            in_float32.append(abs(float32_power_derivative(field, tangent) - exact) / abs(exact))
        label = f"{distance / 1000:g} km" if distance >= 1000 else f"{distance} m"
        table.add([label], [scene.K * distance, *deviations, max(in_float32)])
    dr.sync_thread()
    return [table]
