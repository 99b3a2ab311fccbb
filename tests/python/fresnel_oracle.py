"""Float64 references for the Fresnel integrals in Boersma's normalisation and for the
Kouyoumjian-Pathak transition function, from SciPy's Fresnel integrals."""

import numpy as np
from scipy.special import fresnel


def fresnel_ideal(x):
    """C(x), S(x) with C(x) - jS(x) = integral from 0 to x of e^(-jt) / sqrt(2 pi t) dt, oddly
    extended. With t = pi u^2 / 2 the integrand becomes SciPy's e^(-j pi u^2 / 2)."""
    x = np.asarray(x, dtype=np.float64)
    s, c = fresnel(np.sqrt(2.0 * np.abs(x) / np.pi))
    return np.sign(x) * c, np.sign(x) * s


def transition_ideal(x, magnitude_floor=0.0):
    """F(X) = 2j sqrt(X) e^(jX) times the integral from sqrt(X) to infinity of e^(-j tau^2),
    that is sqrt(pi X / 2) e^(jX) ((1 - 2S) + j(1 - 2C)), for X >= 0; with magnitude_floor
    1e-6 the floored form's magnitude factor sqrt(max(X, 1e-6) pi / 2)."""
    x = np.asarray(x, dtype=np.float64)
    c, s = fresnel_ideal(x)
    g = np.sqrt(np.maximum(x, magnitude_floor) * np.pi / 2.0)
    return g * np.exp(1j * x) * ((1.0 - 2.0 * s) + 1j * (1.0 - 2.0 * c))


def transition_derivative_ideal(x):
    """F'(X) = F(X) (1 / (2X) + j) - j, from differentiating the integral's lower limit."""
    x = np.asarray(x, dtype=np.float64)
    return transition_ideal(x) * (0.5 / x + 1j) - 1j
