"""Float64 reference of the shadow-boundary statistics: per (receiver, edge) pair the
stationary point by unfolding, the finite-edge factor T, the transition term F of the smaller
a-factor, the weight w = min(|T|, 1) max(0, 1 - min(|F|, 1)) and the value v = T F, reduced per
receiver."""

import numpy as np

from fresnel_oracle import fresnel_ideal, transition_ideal


def _normalize(v, fallback):
    n = np.linalg.norm(v)
    return v / (n + 1e-10) if n > 1e-6 else np.asarray(fallback, np.float64)


def _perp(t, x):
    return x - t * np.dot(t, x)


def _face_angle(t, n0, d):
    b0 = _normalize(np.cross(n0, t), (0.0, 1.0, 0.0))
    a = np.arccos(np.clip(np.dot(d, b0), -1.0, 1.0))
    return a if np.dot(n0, d) >= 0 else 2 * np.pi - a


def _outside(perp, n0, n1):
    return (np.dot(n0, perp) >= -1e-6 or np.dot(n1, perp) >= -1e-6) and np.linalg.norm(perp) > 1e-6


def pair(source, receiver, edge, k, details=None):
    """(w, v) of one pair; `edge` is a dict of origin, dir, n0, n1, n, t0, t1, active. A dict
    passed as `details` receives the transition argument X, |T| and |F| of a valid pair."""
    s_pt, r_pt = np.asarray(source, np.float64), np.asarray(receiver, np.float64)
    o = np.asarray(edge["origin"], np.float64)
    t = _normalize(np.asarray(edge["dir"], np.float64), (0, 0, 1))
    n0, n1 = np.asarray(edge["n0"], np.float64), np.asarray(edge["n1"], np.float64)
    t0, t1, n = edge["t0"], edge["t1"], edge["n"]
    e0 = o + t0 * t
    length = t1 - t0
    # Stationary point: tau = (rho_r z_s + rho_s z_r) / (rho_s + rho_r) along the edge from E0.
    rho_s = np.linalg.norm(_perp(t, s_pt - e0))
    rho_r = np.linalg.norm(_perp(t, r_pt - e0))
    z_s, z_r = np.dot(t, s_pt - e0), np.dot(t, r_pt - e0)
    tau = (rho_r * z_s + rho_s * z_r) / (rho_s + rho_r) if rho_s + rho_r > 0 else np.nan
    if not np.isfinite(tau):
        return 0.0, 0j
    q = e0 + tau * t
    i, out = q - s_pt, r_pt - q
    i_perp, o_perp = _perp(t, i), _perp(t, out)
    rs, rr = np.linalg.norm(i_perp), np.linalg.norm(o_perp)
    if not (edge["active"] and length > 1e-6 and n > 1.01 and _outside(-i_perp, n0, n1)
            and _outside(o_perp, n0, n1)):
        return 0.0, 0j
    s_prime, s = np.linalg.norm(i), np.linalg.norm(out)
    if not (s_prime > 0.05 and s > 0.05):
        return 0.0, 0j
    zs, zr = np.dot(t, i), np.dot(t, out)
    sfp, sf = np.sqrt(zs ** 2 + rs ** 2), np.sqrt(zr ** 2 + rr ** 2)
    h = rs ** 2 / sfp ** 3 + rr ** 2 / sf ** 3
    g = np.sqrt(max(k * h, 1e-10) / np.pi)
    c1, s1 = fresnel_ideal(-tau * g)
    c2, s2 = fresnel_ideal((length - tau) * g)
    dc, ds = c2 - c1, s2 - s1
    big_t = 0.5 * (dc + ds) + 0.5j * (dc - ds)
    phi_p = _face_angle(t, n0, -i_perp / rs)
    phi = _face_angle(t, n0, o_perp / rr)
    kl = k * s * s_prime / (s + s_prime)
    beta = phi - phi_p
    period = 2 * np.pi * n
    a = min(2 * np.cos((period * np.round((beta + sign * np.pi) / period) - beta) / 2) ** 2
            for sign in (1.0, -1.0))
    f = complex(transition_ideal(kl * a, magnitude_floor=1e-6))
    w = min(abs(big_t), 1.0) * max(0.0, 1.0 - min(abs(f), 1.0))
    if details is not None:
        details.update(x=kl * a, abs_t=abs(big_t), abs_f=abs(f))
    return w, big_t * f


def statistics(source, receivers, edges, k):
    """Per receiver: sum_w, max_w, sum_w v (complex), argmax (-1 if none), second max,
    positive count; and the per-pair weights."""
    weights = np.zeros((len(receivers), len(edges)))
    values = np.zeros((len(receivers), len(edges)), complex)
    for r, rx in enumerate(receivers):
        for c, edge in enumerate(edges):
            weights[r, c], values[r, c] = pair(source, rx, edge, k)
    return weights, values


def smooth_rows(source, receivers, edges, k, margin=1e-3):
    """Rows whose valid pairs all lie clear of the floors and clamps of the weight: the
    transition argument X above `margin` (F grows like sqrt(X), and its magnitude factor has a
    floor at 1e-6) and |T|, |F| away from the clamp at 1."""
    rows = []
    for r, rx in enumerate(receivers):
        clear = True
        for e in edges:
            d = {}
            pair(source, rx, e, k, d)
            if d and (d["x"] < margin or abs(d["abs_t"] - 1) < margin or abs(d["abs_f"] - 1) < margin):
                clear = False
        rows.append(clear)
    return np.array(rows)
