"""Phase reduction, spreading factors and the perpendicular polarisation basis, against
float64 NumPy."""

import numpy as np
import pytest

from math_probe import load_probe

probe = load_probe()

F32 = np.float32
TWO_PI = 6.283185307179586


def wrap_phase(k, length):
    return probe("probe_wrap_phase", np.stack([k, length], axis=1), 1)[:, 0]


def test_wrap_phase_reduces_the_exact_product():
    # 1e5 rad: a float32 product reduced in float32 would be off by ~4e-3.
    assert wrap_phase(np.array([100.0], F32), np.array([1000.0], F32))[0] == F32(3.1058362)
    rng = np.random.default_rng(3)
    k = (rng.uniform(-1, 1, 4000) * 10.0 ** rng.uniform(-2, 4, 4000)).astype(F32)
    length = (rng.uniform(-1, 1, 4000) * 10.0 ** rng.uniform(-3, 5, 4000)).astype(F32)
    # The float64 product of two floats is exact, and so is fmod: one rounding in the end.
    expected = np.fmod(k.astype(np.float64) * length, TWO_PI).astype(F32)
    got = wrap_phase(k, length)
    assert np.array_equal(got, expected)
    negative = k.astype(np.float64) * length < 0
    assert np.all((got[negative] <= 0) & (got[negative] > -TWO_PI))
    assert np.all((got[~negative] >= 0) & (got[~negative] < TWO_PI))


@pytest.mark.parametrize("k, length", [(np.inf, 1.0), (1.0, -np.inf), (np.nan, 1.0), (1.0, np.nan)])
def test_wrap_phase_of_a_non_finite_product_is_nan(k, length):
    assert np.isnan(wrap_phase(np.array([k], F32), np.array([length], F32))[0])


def test_reflection_chain_factor_is_lambda_over_4_pi_l():
    k = np.array([2.0, 20.9, 209.0, 2000.0], F32)
    distance = np.array([1.0, 13.7, 250.0, 4000.0], F32)
    got = probe.complex("probe_reflection_chain_factor", np.stack([k, distance], axis=1), 2)[:, 0]
    kd, length = k.astype(np.float64), distance + 1e-10
    expected = (2 * np.pi / kd) / (4 * np.pi * length) * np.exp(-1j * np.fmod(kd * length, TWO_PI))
    assert np.allclose(got, expected, rtol=1e-6, atol=0)


@pytest.mark.parametrize("distance, effective", [(0.0, 0.01), (0.005, 0.01), (0.0099999, 0.01),
                                                 (0.5, 0.5), (70.0, 70.0)])
def test_suffix_grid_factor_is_bounded_near_the_segment(distance, effective):
    scale, k = 3.0, 50.0
    got = probe.complex("probe_suffix_grid_factor", np.array([[scale, k, distance]], F32), 2)[0, 0]
    r = np.float64(F32(distance)) + 1e-8
    expected = scale / (4 * np.pi) / effective * np.exp(-1j * k * r)
    assert np.isclose(got, expected, rtol=2e-6, atol=0)


def random_unit(rng, n):
    v = rng.standard_normal((n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def basis(form, direction, reference):
    rows = np.concatenate([np.atleast_2d(direction), np.atleast_2d(reference)], axis=1)
    return probe("probe_polarization_basis", rows, 3, form == "reflection start")


@pytest.mark.parametrize("form", ["radio map", "reflection start"])
def test_basis_is_the_unit_part_of_the_reference_perpendicular_to_the_direction(form):
    rng = np.random.default_rng(11)
    direction = random_unit(rng, 500)
    if form == "reflection start":  # it takes the unnormalised start ray
        direction *= rng.uniform(0.1, 100.0, (500, 1))
    direction, p = direction.astype(F32), rng.standard_normal((500, 3)).astype(F32)
    d = direction / np.linalg.norm(direction.astype(np.float64), axis=1, keepdims=True)
    perpendicular = p - np.sum(p * d, axis=1, keepdims=True) * d
    length = np.linalg.norm(perpendicular, axis=1, keepdims=True)
    # float32 rounding, amplified where p lies close to d
    tolerance = 1e-6 * (1.0 + np.linalg.norm(p, axis=1, keepdims=True) / length)
    assert np.all(np.abs(basis(form, direction, p) - perpendicular / length) <= tolerance)


@pytest.mark.parametrize("form, direction, reference, expected", [
    # p along d: the part of fallback_axis(d) perpendicular to d
    ("radio map", (0, 0, 1), (0, 0, 2), (0, 1, 0)),
    ("radio map", (1, 0, 0), (-3, 0, 0), (0, 0, 1)),
    ("radio map", (0.6, 0, 0.8), (0.6, 0, 0.8), (-0.8 * 0.6, 0, 1 - 0.64)),
    ("radio map", (0, 0, 1), (0, 0, 0), (0, 1, 0)),
    # a NaN direction leaves neither a reference nor a fallback: the zero vector
    ("radio map", (np.nan, 0, 1), (1, 0, 0), (0, 0, 0)),
    # p along d: y-perp(d), or b-perp(d) where y-perp vanishes
    ("reflection start", (5, 0, 0), (1, 0, 0), (0, 1, 0)),
    ("reflection start", (0, -2, 0), (0, 1, 0), (0, 0, 1)),
    ("reflection start", (0, 0.6, 0.8), (0, 6, 8), (0, 1 - 0.36, -0.48)),
    # a vanishing start ray is the z axis
    ("reflection start", (0, 0, 0), (1, 0, 0), (1, 0, 0)),
])
def test_basis_fallbacks(form, direction, reference, expected):
    expected = np.asarray(expected, np.float64)
    norm = np.linalg.norm(expected)
    got = basis(form, np.array(direction, F32), np.array(reference, F32))[0]
    assert np.allclose(got, expected / norm if norm else expected, rtol=0, atol=1e-6)
