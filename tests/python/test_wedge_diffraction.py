"""Wedge angles, the integers N+- and factors a+-, the incident-shadow-boundary weight and the
base UTD wedge coefficient, against float64 NumPy and SciPy's Fresnel integrals."""

import numpy as np
import pytest

from fresnel_oracle import transition_ideal
from math_probe import load_probe

probe = load_probe()

F32 = np.float32
PI = np.pi


def rows_of(*columns):
    return np.stack(np.broadcast_arrays(*[np.asarray(c, np.float64) for c in columns]), axis=1).astype(F32)


def n_index_reference(beta, n, sign):
    q = (np.asarray(beta, np.float64) + sign * PI) / (2 * n * PI)
    return np.sign(q) * np.floor(np.abs(q) + 0.5), q


def a_factor_reference(beta, n, big_n):
    return 2 * np.cos((2 * PI * n * big_n - beta) / 2) ** 2


def random_rotation(rng):
    q, r = np.linalg.qr(rng.standard_normal((3, 3)))
    return q * np.sign(np.diag(r))


def test_face_angle_is_measured_from_face_zero_toward_its_normal():
    rng = np.random.default_rng(5)
    rows, expected = [], []
    for _ in range(200):
        # columns of the frame: b0 (into face 0), n0, t with b0 = n0 x t
        b0, n0, t = random_rotation(rng).T
        n0 = n0 if np.dot(np.cross(n0, t), b0) > 0 else -n0
        psi = rng.uniform(0, 2 * PI, 5)
        for angle in psi:
            d = np.cos(angle) * b0 + np.sin(angle) * n0
            rows.append(np.concatenate([t, 3.0 * n0, d]))  # n0 need not be of unit length
            expected.append(angle)
    rows, expected = np.array(rows, F32), np.array(expected)
    got = probe("probe_wedge_face_angle", rows, 1)[:, 0]
    # 1 - c^2 cancels near face 0 and its extension: an error of ~1e-7 / |sin psi| there.
    tolerance = np.minimum(2e-6 + 2e-7 / np.abs(np.sin(expected)), 1e-3)
    err = np.abs(np.angle(np.exp(1j * (got - expected))))
    assert np.all(err <= tolerance), expected[np.argmax(err / tolerance)]


@pytest.mark.parametrize("t, n0, d, angle", [
    # n0 . d = 0 exactly: the angle is a itself (0 along face 0, pi opposite)
    ((0, 0, 1), (0, 1, 0), (1, 0, 0), 0.0),
    ((0, 0, 1), (0, 1, 0), (-1, 0, 0), PI),
    ((0, 0, 1), (0, 1, 0), (0, 1, 0), PI / 2),
    ((0, 0, 1), (0, 1, 0), (0, -1, 0), 3 * PI / 2),
    # n0 along t: b0 falls back to (0, 1, 0)
    ((0, 0, 1), (0, 0, 2), (0, 1, 0), 0.0),
    ((0, 0, 1), (0, 0, 2), (0, -1, 0), PI),
])
def test_face_angle_cases(t, n0, d, angle):
    got = probe("probe_wedge_face_angle", np.array([[*t, *n0, *d]], F32), 1)[0, 0]
    assert np.isclose(got, angle, rtol=0, atol=1e-6)


@pytest.mark.parametrize("beta, n, sign, expected", [
    (F32(PI), 2.0, 1.0, 1.0),       # (2 pi) / (4 pi) = 0.5 exactly: away from zero
    (-F32(PI), 2.0, -1.0, -1.0),    # -0.5 exactly: -1, not 0 (rintf would give -0)
    (0.0, 2.0, 1.0, 0.0),
    (0.0, 1.5, -1.0, -0.0),
    (5.0, 1.5, 1.0, 1.0),
    (-5.0, 1.5, -1.0, -1.0),
])
def test_n_index_rounds_halves_away_from_zero(beta, n, sign, expected):
    got = probe("probe_wedge_n_index", np.array([[beta, n, sign]], F32), 1)[0, 0]
    assert got == expected and np.signbit(got) == np.signbit(expected)


def test_n_index_and_a_factor_match_the_float64_reference():
    rng = np.random.default_rng(9)
    beta = rng.uniform(-4 * PI, 4 * PI, 3000).astype(F32)
    n = rng.uniform(1.05, 2.0, 3000).astype(F32)
    sign = rng.choice([-1.0, 1.0], 3000).astype(F32)
    big_n, q = n_index_reference(beta.astype(np.float64), n.astype(np.float64), sign)
    clear = np.abs(np.abs(q) % 1.0 - 0.5) > 1e-5  # ties decided by float32 rounding aside
    got_n = probe("probe_wedge_n_index", rows_of(beta, n, sign), 1)[:, 0]
    assert np.array_equal(got_n[clear], big_n[clear])
    got_a = probe("probe_wedge_a_factor", rows_of(beta, n, got_n), 1)[:, 0]
    assert np.allclose(got_a, a_factor_reference(beta.astype(np.float64), n.astype(np.float64), got_n),
                       rtol=0, atol=1e-5)


def isb(kl, beta, n):
    out = probe("probe_isb_transition_weight", rows_of(kl, beta, n), 3).astype(np.float64)
    return out[:, 0], out[:, 1] + 1j * out[:, 2]


def isb_reference(kl, beta, n):
    a = np.minimum(*(a_factor_reference(beta, n, n_index_reference(beta, n, s)[0]) for s in (1, -1)))
    f = transition_ideal(kl * a, magnitude_floor=1e-6)
    return 1.0 - np.minimum(np.abs(f), 1.0), f


def test_isb_weight_on_the_shadow_boundary():
    # beta- = pi with n = 2: a+ = 2 cos^2(3 pi / 2) ~ 0, so X ~ 0 and F ~ sqrt(1e-6 pi / 2)(1 + j)
    weight, f = isb([1.0, 100.0, 1e4], F32(PI), 2.0)
    assert np.allclose(np.abs(f), np.sqrt(1e-6 * PI / 2) * np.sqrt(2), rtol=1e-4, atol=0)
    assert np.allclose(weight, 1.0 - np.sqrt(1e-6 * PI), rtol=0, atol=1e-6)  # 0.99823
    assert np.all((weight > 0.998) & (weight < 1.0))


def test_isb_weight_matches_the_reference():
    rng = np.random.default_rng(13)
    k = rng.uniform(1.0, 300.0, 2000).astype(F32)
    s, s_prime = (rng.uniform(0.06, 200.0, (2, 2000))).astype(F32)
    kl = probe("probe_radio_map_distance_parameter", rows_of(k, s, s_prime), 1)[:, 0]
    kd, sd, spd = (x.astype(np.float64) for x in (k, s, s_prime))
    assert np.allclose(kl, kd * sd * spd / (sd + spd), rtol=1e-6, atol=0)
    beta = rng.uniform(-2 * PI, 2 * PI, 2000).astype(F32)
    n = rng.uniform(1.1, 2.0, 2000).astype(F32)
    weight, f = isb(kl, beta, n)
    ref_weight, ref_f = isb_reference(kl.astype(np.float64), beta.astype(np.float64), n.astype(np.float64))
    # the rounding of a near the boundary (~1e-5 in the weight), and of |F| near 1 far from
    # it, which grows with the magnitude factor sqrt(pi X / 2) <= sqrt(pi kL) (a <= 2) as in
    # the transition function's own test
    tolerance = 1e-5 + 1e-6 * np.sqrt(PI * kl.astype(np.float64))
    err = np.abs(weight - ref_weight)
    assert np.all(err <= tolerance), (beta[np.argmax(err / tolerance)], kl[np.argmax(err / tolerance)])


def test_isb_weight_far_from_the_boundary_falls_to_zero():
    weight, f = isb([1e3, 1e5, 1e6], 0.0, 2.0)  # a+ = a- = 2: X up to 2e6
    assert np.all(weight >= 0.0) and np.all(weight < 1e-3)
    assert np.allclose(np.abs(f), 1.0, atol=1e-3)


def cot(x):
    return np.cos(x) / np.sin(x)


@pytest.mark.parametrize("form, floor", [(0, 0.0), (1, 1e-6)])
def test_wedge_coefficient_matches_the_reference(form, floor):
    rng = np.random.default_rng(17)
    n = rng.uniform(1.2, 2.0, 1500)
    phi_prime = rng.uniform(0.1, 1.0, 1500) * n * PI
    phi = rng.uniform(0.1, 1.0, 1500) * n * PI
    k, kl = rng.uniform(1.0, 200.0, 1500), rng.uniform(0.5, 500.0, 1500)
    sin_beta0 = rng.choice([1.0, 0.5, 1e-8], 1500)
    rows = rows_of(phi, phi_prime, n, k, kl, sin_beta0)
    phi, phi_prime, n, k, kl, sin_beta0 = rows.astype(np.float64).T
    out = probe.complex("probe_utd_wedge_coefficient", rows, 10, form)
    prefactor = -np.exp(-1j * PI / 4) / (2 * n * np.sqrt(2 * PI * k) * np.maximum(sin_beta0, 1e-6))
    assert np.allclose(out[:, 0], prefactor, rtol=1e-6, atol=0)
    for i, (beta, sign) in enumerate([(phi - phi_prime, 1), (phi - phi_prime, -1),
                                      (phi + phi_prime, 1), (phi + phi_prime, -1)]):
        u = (PI + sign * beta) / (2 * n)
        x = kl * a_factor_reference(beta, n, n_index_reference(beta, n, sign)[0])
        expected = cot(u) * transition_ideal(x, magnitude_floor=floor)
        # float32 rounding of the cotangent's argument and of X, relative to the term
        tolerance = 2e-6 * (1.0 + np.abs(expected)) * (1.0 + 1.0 / np.abs(np.sin(u)))
        err = np.abs(out[:, 1 + i] - expected)
        assert np.all(err <= tolerance), (i, np.max(err / tolerance))
