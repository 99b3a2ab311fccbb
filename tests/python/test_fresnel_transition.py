"""Boersma's Fresnel integrals, the UTD transition function, their derivatives and the
F-weight's small-argument convention, against SciPy's integrals in float64."""

import numpy as np
import pytest

from fresnel_oracle import fresnel_ideal, transition_derivative_ideal, transition_ideal
from math_probe import load_probe

probe = load_probe()

FORMS = {"plain": 0, "floored": 1}
F32 = np.float32


def fresnel(x, form):
    return probe("probe_fresnel", x, 2, FORMS[form])


def transition(x, form):
    return probe.complex("probe_transition", x, 2, FORMS[form])[:, 0]


def magnitude_factor(x):
    return np.sqrt(np.pi * np.asarray(x, dtype=np.float64) / 2.0)


# Positive arguments over both ranges of the approximation and far beyond.
POSITIVE = np.concatenate([np.geomspace(1e-6, 4.0, 400, endpoint=False),
                           np.linspace(4.0, 60.0, 800), np.geomspace(60.0, 1e5, 200)]).astype(F32)


@pytest.mark.parametrize("form", FORMS)
def test_fresnel_integrals_match_the_ideal_integrals(form):
    x = np.concatenate([POSITIVE, -POSITIVE[::7]])
    c, s = fresnel_ideal(x)
    err = np.abs(fresnel(x, form) - np.stack([c, s], axis=1)).max(axis=1)
    # Boersma's approximation is good to ~1e-9; float32 Horner over coefficients up to ~7.8
    # loses a few 1e-7 just below 4, the large-argument range much less.
    tolerance = np.where(np.abs(x) < 4.0, 1e-6, 1e-7)
    assert np.all(err <= tolerance), (x[np.argmax(err / tolerance)], err.max())


@pytest.mark.parametrize("form", FORMS)
def test_fresnel_branches_meet_at_four(form):
    # The neighbours of 4 lie one float apart across the switch of range.
    below, at, above = fresnel(np.array([np.nextafter(F32(4), F32(0)), 4.0,
                                         np.nextafter(F32(4), F32(5))], F32), form)
    assert np.abs(below - at).max() < 5e-7
    assert np.abs(at - above).max() < 1e-7
    # The large-argument range tends to 0.5 from the constant added to both integrals.
    assert np.abs(fresnel(np.array([1e7], F32), form)[0] - 0.5).max() < 1e-3


@pytest.mark.parametrize("form", FORMS)
def test_fresnel_integrals_are_odd(form):
    x = np.array([1e-5, 0.3, 2.0, 3.999, 4.0, 17.0, 1e4], F32)
    assert np.array_equal(fresnel(-x, form), -fresnel(x, form))


@pytest.mark.parametrize("form, x, expected, negative", [
    # plain: sqrt(0) = 0, and 0 does not keep its sign (only v > 0 does)
    ("plain", 0.0, (0.0, 0.0), True),
    ("plain", -0.0, (0.0, 0.0), True),
    # floored: sqrt(max(t, 1e-12)) = 1e-6 gives (a_0, -b_0) 1e-6; v >= 0 (also -0) keeps it
    ("floored", 0.0, (1.59576914e-6, 3.3e-14), False),
    ("floored", -0.0, (1.59576914e-6, 3.3e-14), False),
])
def test_fresnel_integrals_at_zero(form, x, expected, negative):
    c, s = fresnel(np.array([x], F32), form)[0]
    assert np.allclose(np.abs([c, s]), expected, rtol=1e-6, atol=0)
    assert np.signbit(c) == negative and np.signbit(s) == negative


def test_fresnel_derivatives_are_the_integrands():
    x = np.concatenate([POSITIVE[POSITIVE > 1e-4][::2], -POSITIVE[POSITIVE > 1e-4][::9]])
    out = probe("probe_fresnel_derivative", x, 4)
    xd = np.abs(x.astype(np.float64))
    scale = 1.0 / np.sqrt(2.0 * np.pi * xd)
    # d/dx of the oddly extended integrals is even: cos|x|, sin|x| over sqrt(2 pi |x|).
    reference = np.stack([np.cos(xd), np.sin(xd)], axis=1) * scale[:, None]
    err = np.abs(out[:, 2:] - reference).max(axis=1)
    assert np.all(err <= 1e-5 * scale), x[np.argmax(err / scale)]
    # The value beside the derivative is the floored form's, bit for bit.
    assert np.array_equal(out[:, :2], fresnel(x, "floored"))


@pytest.mark.parametrize("form", FORMS)
def test_fresnel_integrals_at_infinity_are_their_limits(form):
    # An unbounded edge end: +-(1/2, 1/2) with slope 0, where the series alone gives NaN; NaN
    # stays NaN.
    x = np.array([np.inf, -np.inf, np.nan], F32)
    value = fresnel(x, form)
    assert np.array_equal(value[:2], [[0.5, 0.5], [-0.5, -0.5]])
    assert np.all(np.isnan(value[2]))
    out = probe("probe_fresnel_derivative", x, 4)
    assert np.array_equal(out[:2], [[0.5, 0.5, 0.0, 0.0], [-0.5, -0.5, 0.0, 0.0]])
    assert np.all(np.isnan(out[2]))


def test_transition_function_at_infinity_is_its_limit():
    # F tends to 1 with slope 0 as X grows; the plain form is 0 for every X <= 0.
    assert transition(np.array([np.inf], F32), "plain")[0] == 1.0
    assert transition(np.array([np.inf], F32), "floored")[0] == 1.0
    assert transition(np.array([-np.inf], F32), "plain")[0] == 0.0
    out = probe.complex("probe_transition_derivative", np.array([np.inf, np.nan], F32), 4)
    assert np.array_equal(out[0], [1.0, 0.0])
    assert np.all(np.isnan(out[1]))


@pytest.mark.parametrize("form", FORMS)
def test_transition_function_matches_the_ideal_integral(form):
    x = POSITIVE
    err = np.abs(transition(x, form) - transition_ideal(x))
    # F = g e^(jX) (u + jv) with u, v ~ 1/g: the float32 rounding of C, S grows with g.
    tolerance = 1e-6 * (1.0 + magnitude_factor(x))
    assert np.all(err <= tolerance), x[np.argmax(err / tolerance)]


@pytest.mark.parametrize("form", FORMS)
def test_transition_function_limits(form):
    small = np.array([1e-6, 1e-5, 1e-4], F32)
    f = transition(small, form)
    # F ~ sqrt(pi X / 2) (1 + j), with a relative correction of order sqrt(X).
    assert np.allclose(f / (magnitude_factor(small) * (1 + 1j)), 1.0, rtol=0, atol=3 * np.sqrt(small))
    large = np.array([1e3, 1e4], F32)
    assert np.all(np.abs(transition(large, form) - 1.0) <= 1.0 / large + 1e-6 * magnitude_factor(large))


@pytest.mark.parametrize("x, plain, floored", [
    # the plain form's magnitude factor vanishes at and below 0; the floored one is sqrt(1e-6 pi / 2)
    (0.0, 0.0, 1.2533141e-3 * (1 + 1j)),
    (-1.0, 0.0, None),
    (5e-7, magnitude_factor(5e-7) * (1 + 1j), 1.2533141e-3 * (1 + 1j)),
])
def test_transition_function_guard_forms_below_the_floor(x, plain, floored):
    assert np.allclose(transition(np.array([x], F32), "plain"), plain, rtol=2e-3, atol=0)
    if floored is not None:
        assert np.allclose(transition(np.array([x], F32), "floored"), floored, rtol=2e-3, atol=0)


def test_transition_derivative_matches_the_ideal_derivative():
    x = POSITIVE
    out = probe.complex("probe_transition_derivative", x, 4)
    reference = transition_derivative_ideal(x)
    err = np.abs(out[:, 1] - reference)
    tolerance = 2e-6 * (np.abs(reference) + magnitude_factor(x))
    assert np.all(err <= tolerance), x[np.argmax(err / tolerance)]
    assert np.array_equal(out[:, 0], transition(x, "floored"))


def test_f_weight_ramps_to_the_floor_value():
    x0 = np.array([0.0, -1.0, np.nan, -np.inf, 5e-7, 2.5e-7, 1e-6, 3e-6, 0.4, 25.0], F32)
    weight = probe.complex("probe_f_weight", x0, 2)[:, 0]
    at_floor = transition(np.array([1e-6], F32), "plain")[0]
    assert np.array_equal(weight[:4], np.zeros(4))  # X0 <= 0 and NaN give exactly 0
    assert np.allclose(weight[4:6], x0[4:6] / 1e-6 * at_floor, rtol=1e-6, atol=0)
    assert np.allclose(weight[5], 0.25 * at_floor, rtol=1e-6, atol=0)
    assert np.array_equal(weight[6:], transition(x0[6:], "plain"))


def test_f_weight_tangent_by_regime():
    x0 = np.array([-2.0, 0.0, np.nan, 1e-7, 5e-7, 9.9e-7, 1e-6, 2e-6, 0.01, 1.0, 3.9, 4.0, 50.0],
                  F32)
    dx0 = np.linspace(-3.0, 3.0, x0.size).astype(F32)
    out = probe.complex("probe_f_weight_tangent", np.stack([x0, dx0], axis=1), 4)
    value, tangent = out[:, 0], out[:, 1]
    # The value is the forward weight's, bit for bit (the forward is the plain form, the
    # tangent the floored one: they agree wherever the weight is not zero by the ramp).
    assert np.array_equal(value, probe.complex("probe_f_weight", x0, 2)[:, 0])
    at_floor = transition_ideal(1e-6)
    ramp = (x0 > 0) & (x0 < 1e-6)
    above = x0 >= 1e-6
    expected = np.zeros(x0.size, complex)
    expected[ramp] = dx0[ramp] / 1e-6 * at_floor
    expected[above] = transition_derivative_ideal(x0[above]) * dx0[above]
    # Where the weight is 0 for X0 <= 0 or NaN, so is its tangent (a NaN would reach every
    # pair of the receiver).
    assert np.array_equal(tangent[~(x0 > 0)], np.zeros(np.count_nonzero(~(x0 > 0))))
    # The tolerance of the derivative test above, times |dX0|.
    tolerance = 2e-6 * (np.abs(expected) + np.abs(dx0) * magnitude_factor(np.abs(x0)))
    assert np.all(np.abs(tangent - expected)[x0 == x0] <= tolerance[x0 == x0])
