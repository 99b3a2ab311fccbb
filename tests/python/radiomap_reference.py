"""Float64 references of the radio-map element functions: pair accumulation with its
co-polarisation basis, vector power, and the incident-shadow-boundary completion."""

import numpy as np


def copol_basis(d, p):
    """The radio-map polarisation basis: p without its part along d (d as given), normalised;
    else the fallback axis (z, or y within about 26 degrees of z) without its part along d."""
    d = np.asarray(d, np.float64)
    p = np.asarray(p, np.float64)
    u1 = p - np.dot(d, p) * d
    n1 = np.linalg.norm(u1)
    if n1 > 1e-6:
        return u1 / (n1 + 1e-10)
    b = np.array([0.0, 0.0, 1.0]) if abs(d[2]) < 0.9 else np.array([0.0, 1.0, 0.0])
    u3 = b - np.dot(d, b) * d
    n3 = np.linalg.norm(u3)
    if n3 > 1e-10:
        return u3 / (n3 + 1e-10)
    return np.zeros(3)


def accumulate_pairs(receiver_index, fields, arrivals, n_rows, pol):
    """Ten outputs: projection re, im, power, six field sums (rows), and the count."""
    out = np.zeros((9, n_rows))
    count = 0.0
    fields = np.asarray(fields, np.float64)
    arrivals = np.asarray(arrivals, np.float64)
    for i, r in enumerate(receiver_index):
        if r < 0 or r >= n_rows:
            continue
        e = fields[:, i]
        u = copol_basis(arrivals[:, i], pol)
        out[0, r] += e[0] * u[0] + e[2] * u[1] + e[4] * u[2]
        out[1, r] += e[1] * u[0] + e[3] * u[1] + e[5] * u[2]
        out[2, r] += np.sum(e * e)
        out[3:, r] += e
        count += 1.0
    return out, count


def completion(x, suppress):
    """Nine outputs of the ISB completion for inputs x[0..18] (x[9], suppress, unused) as
    float64 arrays; suppressed elements give zeros."""
    a = x[0] + 1j * x[1]
    e = np.stack(x[2:5])
    u = np.stack(x[5:8])
    s = x[8]
    w = x[10]
    c, d = x[11], x[12]
    v = np.stack([x[13] + 1j * x[14], x[15] + 1j * x[16], x[17] + 1j * x[18]])
    sigma = np.where(s > 0, 1.0, -1.0)
    k = 0.5 * (1 + sigma * c) + 0.5j * sigma * d
    ev = np.sum(e * v, axis=0)
    big_c = a * k - a * s - w * (ev - a * s)
    big_c = np.where(suppress != 0, 0.0, big_c)
    q = np.sum(e * u, axis=0)
    comp = e * big_c
    power = np.sum(np.abs(comp) ** 2, axis=0)
    proj = q * big_c
    return np.stack([proj.real, proj.imag, power, comp[0].real, comp[0].imag, comp[1].real,
                     comp[1].imag, comp[2].real, comp[2].imag])


# Inputs of the completion that have tangents and gradients, by index into x.
COMPLETION_DIFFERENTIABLE = [0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18]
