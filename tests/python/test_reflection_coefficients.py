"""Fresnel reflection coefficients of a lossy dielectric, their tangent and the principal
complex square root, against complex128 NumPy."""

import itertools

import numpy as np
import pytest

from math_probe import load_probe

probe = load_probe()

F32 = np.float32
EPS0 = 8.854188e-12


def reference(cos, eta_r, mu_r, sigma, gain, omega):
    """TE, TM and the root in float64, the ideal formulas without guards."""
    c = np.clip(np.abs(cos), 1e-6, 1.0)
    eps_c = eta_r - 1j * sigma / (np.maximum(omega, 1e-6) * EPS0)
    root = np.sqrt(mu_r * eps_c - (1.0 - c * c) + 0j)
    te = (mu_r * c - root) / (mu_r * c + root)
    tm = (eps_c * c - root) / (eps_c * c + root)
    return gain * te, gain * tm, root


def coefficients(rows):
    """TE, TM of each (cos, eta_r, mu_r, sigma, gain, omega) row."""
    out = probe.complex("probe_reflection", rows, 4)
    return out[:, 0], out[:, 1]


def material_grid(cosines):
    materials = itertools.product([1.0, 1.5, 4.0, 15.0, 81.0], [1.0, 2.0], [0.0, 1e-3, 0.1, 10.0],
                                  [0.5, 1.0], [2 * np.pi * 1e9, 2 * np.pi * 1e6, 0.0])
    return np.array([[c, *m] for m in materials for c in cosines], F32)


@pytest.mark.parametrize("z, root", [
    ((-4.0, 0.0), (0.0, 2.0)),
    ((-4.0, -0.0), (0.0, 2.0)),     # a negative zero imaginary part counts as non-negative
    ((0.0, 0.0), (0.0, 0.0)),
    ((3.0, 4.0), (2.0, 1.0)),
    ((3.0, -4.0), (2.0, -1.0)),
    ((-3.0, -4.0), (1.0, -2.0)),
    ((9.0, 0.0), (3.0, 0.0)),
    ((np.nan, 1.0), (0.0, 0.0)),    # a NaN modulus gives 0
    ((1.0, -4e30), (np.sqrt(2e30), -np.sqrt(2e30))),   # squares beyond the float range
    ((-1e38, 1e38), (np.sqrt(1e38 * (np.sqrt(2) - 1) / 2), np.sqrt(1e38 * (np.sqrt(2) + 1) / 2))),
])
def test_complex_sqrt_principal_cases(z, root):
    got = probe("probe_complex_sqrt", np.array([z], F32), 2)[0]
    assert np.allclose(got, root, rtol=2e-7, atol=0)
    assert not np.signbit(got[0])


def test_complex_sqrt_principal_matches_numpy():
    rng = np.random.default_rng(7)
    z = (rng.standard_normal((2000, 2)) * 10.0 ** rng.uniform(-3, 3, (2000, 1))).astype(F32)
    got = probe.complex("probe_complex_sqrt", z, 2)[:, 0]
    expected = np.sqrt(z[:, 0].astype(np.float64) + 1j * z[:, 1])
    assert np.all(np.abs(got - expected) <= 3e-7 * np.abs(expected))


@pytest.mark.parametrize("gain", [1.0, 0.5])
def test_normal_incidence_on_a_lossless_dielectric(gain):
    te, tm = coefficients(np.array([[1.0, 4.0, 1.0, 0.0, gain, 1e9], [-1.0, 4.0, 1.0, 0.0, gain, 1e9]], F32))
    assert np.allclose(te, -gain / 3, rtol=1e-6, atol=0)
    assert np.allclose(tm, gain / 3, rtol=1e-6, atol=0)


def test_vacuum_to_vacuum_reflects_nothing():
    cosines = np.linspace(0.05, 1.0, 40)
    te, tm = coefficients(np.array([[c, 1.0, 1.0, 0.0, 1.0, 1e9] for c in cosines], F32))
    # z = 1 - (1 - c^2) loses bits of c^2 in float32: the root is c to ~1e-7 / c^2.
    assert np.all(np.abs(te) <= 1e-7 / cosines ** 2) and np.all(np.abs(tm) <= 1e-7 / cosines ** 2)


def test_grazing_incidence_reflects_with_minus_one():
    rows = np.array([[cos, eta, 1.0, 0.0, 1.0, 1e9] for cos in (0.0, -0.0, 1e-8) for eta in (2.0, 4.0, 81.0)], F32)
    te, tm = coefficients(rows)
    assert np.allclose(te, -1.0, atol=1e-5) and np.allclose(tm, -1.0, atol=1e-4)


def test_coefficients_match_the_float64_reference():
    rows = material_grid([0.0, 1e-7, 1e-3, 0.01, 0.1, 0.3, 0.5, 0.7071, 0.9, 0.999, 1.0, -0.5, -1.0])
    te, tm = coefficients(rows)
    ref_te, ref_tm, root = reference(*rows.astype(np.float64).T)
    # The rounding of z (near 1 in magnitude) reaches the coefficients through 1 / |root|^2.
    tolerance = 1e-6 + 1e-7 / np.abs(root) ** 2
    err = np.maximum(np.abs(te - ref_te), np.abs(tm - ref_tm))
    assert np.all(err <= tolerance), rows[np.argmax(err / tolerance)]


def central_difference(rows, h=1e-6):
    up, down = rows.astype(np.float64), rows.astype(np.float64)
    up[:, 0] += h
    down[:, 0] -= h
    upper, lower = reference(*up.T)[:2], reference(*down.T)[:2]
    return [(u - d) / (2 * h) for u, d in zip(upper, lower)]


@pytest.mark.parametrize("sigma", [200.0, 1e4, 5.8e7])
def test_a_strong_conductor_at_zero_frequency_reflects_as_a_perfect_conductor(sigma):
    # omega = 0 is floored to 1e-6: |eps_c| ~ 2e19 sigma, whose square overflows float32.
    rows = np.array([[c, 4.0, 1.0, sigma, 1.0, 0.0] for c in (1.0, 0.7, 0.1, 1e-3)], F32)
    te, tm = coefficients(rows)
    ref_te, ref_tm, _ = reference(*rows.astype(np.float64).T)
    assert np.allclose(te, ref_te, rtol=0, atol=1e-6) and np.allclose(tm, ref_tm, rtol=0, atol=1e-6)
    assert np.allclose(te, -1.0, atol=1e-6) and np.allclose(tm, 1.0, atol=1e-6)
    out = probe.complex("probe_reflection_tangent", np.insert(rows, 1, 1.0, axis=1), 8)
    assert np.array_equal(out[:, 0], te) and np.array_equal(out[:, 1], tm)
    # Nearly a perfect conductor's: the tangent is finite and nearly 0 (D dN - N dD cancels
    # for large |eps_c|, to an absolute 1e-4 near grazing).
    d_te, d_tm = central_difference(rows)
    assert np.allclose(out[:, 2], d_te, rtol=0, atol=1e-4) and np.allclose(out[:, 3], d_tm, rtol=0, atol=1e-4)


def test_tangent_matches_central_differences():
    rows = material_grid([0.05, 0.3, 0.5, 0.7071, 0.95, -0.3, -0.9])
    dcos = np.linspace(-2.0, 2.0, rows.shape[0]).astype(F32)
    out = probe.complex("probe_reflection_tangent", np.insert(rows, 1, dcos, axis=1), 8)
    te, tm = coefficients(rows)
    assert np.array_equal(out[:, 0], te) and np.array_equal(out[:, 1], tm)
    d_te, d_tm = central_difference(rows)
    _, _, root = reference(*rows.astype(np.float64).T)
    for got, expected in ((out[:, 2], d_te * dcos), (out[:, 3], d_tm * dcos)):
        # finite also where D^2 of a lossy TM coefficient at omega = 0 exceeds the float range
        assert np.all(np.isfinite(got))
        # the float32 rounding of z again, through a further factor 1 / |root|; D dN - N dD
        # cancels for large |eps_c|, leaving an error of order 1e-5 dcos
        tolerance = (2e-5 + 1e-6 / np.abs(root) ** 3) * np.maximum(np.abs(expected), np.abs(dcos))
        err = np.abs(got - expected)
        assert np.all(err <= tolerance), rows[np.argmax(err / tolerance)]


@pytest.mark.parametrize("cos", [1.0, -1.0, 1e-6, -1e-6, 0.0, 1e-7, 1.5])
def test_tangent_is_zero_where_the_cosine_clamp_is_flat(cos):
    out = probe("probe_reflection_tangent", np.array([[cos, 1.0, 4.0, 1.0, 0.1, 1.0, 1e9]], F32), 8)[0]
    assert np.array_equal(out[4:], np.zeros(4))
