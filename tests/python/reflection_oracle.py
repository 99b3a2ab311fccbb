"""Float64 references of the reflection-chain functions: the back-trace of a chain (saturated
and exact), the Jones chain through the planes' Fresnel coefficients, the path factor, the
F-weight with its adjacent residuals, and exact paths to targets. Written per pair from the
formulas, with the same guards and fallbacks as the kernels."""

import math

import numpy as np

from fresnel_oracle import transition_ideal

EPS0 = 8.854188e-12
GUARD = 1e-10
DEGENERATE = 1e-6
X, Y, Z = np.eye(3)


def norm(v):
    return math.sqrt(max(float(np.dot(v, v)), 0.0))


def guarded(v):
    return v / (norm(v) + GUARD)


def normalize(v, fallback):
    return guarded(v) if norm(v) > DEGENERATE else fallback


def perp(d, a):
    """a - (d . a) d."""
    return a - np.dot(d, a) * d


def b_perp(d):
    return perp(d, Z if abs(d[2]) < 0.9 else Y)


def unit_perpendicular(raw, preferred, d):
    v = raw
    if not norm(raw) > DEGENERATE:
        v = guarded(preferred if norm(preferred) > DEGENERATE else b_perp(d))
    return guarded(v)


def mirror(point, p, n):
    return point - 2.0 * np.dot(point - p, n) * n


def trace(image, end, planes, exact):
    """Back-trace from `end` to `image` over planes [(P, N)] in level order: reflection points
    in level order, the source, and the exact-path validity."""
    image = np.asarray(image, float)
    q = np.asarray(end, float)
    hits = [None] * len(planes)
    valid = True
    for level in range(len(planes) - 1, -1, -1):
        p, n = planes[level]
        d = q - image
        den = raw = float(np.dot(d, n))
        if abs(den) < GUARD:
            den = GUARD if den >= 0 else -GUARD
        t = float(np.dot(p - image, n)) / den
        valid = valid and abs(raw) > GUARD and GUARD < t < 1.0
        if not exact:
            t = 0.0 if math.isnan(t) else min(max(t, 0.0), 1.0)
        hits[level] = image + t * d
        image = mirror(image, p, n)
        q = hits[level]
    return hits, image, valid


def fresnel(cos, eta_r, mu_r, sigma, gain, omega):
    c = min(max(abs(cos), 1e-6), 1.0)
    eps_c = eta_r - 1j * sigma / (max(omega, 1e-6) * EPS0)
    root = np.sqrt(complex(mu_r * eps_c - (1.0 - c * c)))  # principal root
    te = (mu_r * c - root) / (mu_r * c + root)
    tm = (eps_c * c - root) / (eps_c * c + root)
    return gain * te, gain * tm


def start_vector(source, hit0, pol):
    u = normalize(normalize(hit0 - source, Z), Z)
    e = perp(u, pol)
    if norm(e) > DEGENERATE:
        return guarded(e)
    yp = perp(u, Y)
    return guarded(guarded(yp if norm(yp) > DEGENERATE else b_perp(u)))


def jones(source, hits, normals, materials, pol, omega):
    """The complex polarisation vector after the chain; zero without levels."""
    if not hits:
        return np.zeros(3, complex)
    e = start_vector(source, hits[0], np.asarray(pol, float)).astype(complex)
    prev = source
    for hit, raw_n, material in zip(hits, normals, materials):
        d = normalize(hit - prev, Z)
        n = normalize(raw_n, Y)
        cos = float(np.dot(d, n))
        s = unit_perpendicular(np.cross(n, d), perp(d, Y), d)
        r = d - 2.0 * cos * n
        p_in = unit_perpendicular(np.cross(s, d), perp(d, X), d)
        p_out = unit_perpendicular(np.cross(s, r), perp(r, X), r)
        te, tm = fresnel(cos, *material, omega)
        e = (e @ s) * te * s + (e @ p_in) * tm * p_out
        prev = hit
    return e


def path_factor(k, receiver, image):
    """lambda / (4 pi L) e^(-j k L) with L = |R - I| + 1e-10."""
    length = norm(np.asarray(receiver, float) - image) + GUARD
    return (2.0 * math.pi / k) / (4.0 * math.pi * length) * np.exp(-1j * k * length)


class Chains:
    """The chain arrays of a call: images [chains, 3], plane points and normals
    [depth * stride, 3], materials [depth * stride, 4] (eta_r, mu_r, sigma, gain)."""

    def __init__(self, images, points, normals, materials, stride, depth):
        self.images = np.asarray(images, float)
        self.points = np.asarray(points, float)
        self.normals = np.asarray(normals, float)
        self.materials = np.asarray(materials, float)
        self.stride, self.depth = stride, depth

    def planes(self, c):
        js = [level * self.stride + c for level in range(self.depth)]
        return [(self.points[j], self.normals[j]) for j in js], [self.materials[j] for j in js]


def chain_field(chains, c, receiver, pol, k, omega, exact):
    planes, materials = chains.planes(c)
    image = chains.images[c]
    hits, source, valid = trace(image, receiver, planes, exact)
    e = jones(source, hits, [n for _, n in planes], materials, pol, omega)
    return e * path_factor(k, receiver, image), valid, hits, source


def accumulate(chains, chain_index, receiver_index, valid, receivers, pol, k, omega):
    """reflection_accumulate: [receivers, 3] complex fields."""
    out = np.zeros((len(receivers), 3), complex)
    for c, r, v in zip(chain_index, receiver_index, valid):
        if v:
            out[r] += chain_field(chains, c, receivers[r], pol, k, omega, exact=False)[0]
    return out


def transition_weight(prev, hit, nxt, d, k):
    s1 = norm(hit - prev) + GUARD
    s2 = norm(nxt - hit) + GUARD
    rho = s1 * s2 / (s1 + s2 + GUARD)
    x0 = k * d * d / (rho + GUARD)
    if not x0 > 0:
        return 0.0
    if x0 < 1e-6:
        return x0 / 1e-6 * complex(transition_ideal(1e-6))
    return complex(transition_ideal(x0))


def f_weight_pair(chains, c, receiver, levels, tx, pol, k, omega):
    """The F-weight field of one pair. `levels` holds per level the dict of use_transition,
    inside_face, has_adjacent, edge_distance, adjacent_point, adjacent_normal and
    adjacent_material."""
    receiver = np.asarray(receiver, float)
    field, valid, hits, source = chain_field(chains, c, receiver, pol, k, omega, exact=True)
    if not valid:
        return np.zeros(3, complex)
    depth = chains.depth
    if not any(lv["use_transition"] for lv in levels):
        return field if all(lv["inside_face"] for lv in levels) else np.zeros(3, complex)
    main, residual = [], []
    for level, lv in enumerate(levels):
        prev = source if level == 0 else hits[level - 1]
        nxt = receiver if level == depth - 1 else hits[level + 1]
        t = transition_weight(prev, hits[level], nxt, lv["edge_distance"], k)
        if lv["use_transition"]:
            main.append(t if lv["inside_face"] else 0.0)
            residual.append(t if not lv["inside_face"] and lv["has_adjacent"] else 0.0)
        else:
            main.append(1.0 if lv["inside_face"] else 0.0)
            residual.append(0.0)
    acc = np.prod(main) * field
    planes, materials = chains.planes(c)
    for m in range(depth):
        weight = residual[m] * np.prod([w for level, w in enumerate(main) if level != m])
        if weight == 0:
            continue
        swapped = list(planes)
        swapped_materials = list(materials)
        swapped[m] = (np.asarray(levels[m]["adjacent_point"], float),
                      np.asarray(levels[m]["adjacent_normal"], float))
        swapped_materials[m] = np.asarray(levels[m]["adjacent_material"], float)
        image = np.asarray(tx, float)
        for p, n in swapped:
            image = mirror(image, p, n)
        hits2, source2, valid2 = trace(image, receiver, swapped, exact=True)
        if not valid2:
            continue
        e = jones(source2, hits2, [n for _, n in swapped], swapped_materials, pol, omega)
        acc = acc + weight * e * path_factor(k, receiver, image)
    return acc


def epc_targets(chains, chain_index, targets, pol, omega):
    """Per pair: validity, source, Jones vector, reflection points [depth, 3]."""
    results = []
    for c, target in zip(chain_index, targets):
        planes, materials = chains.planes(c)
        hits, source, valid = trace(chains.images[c], target, planes, exact=True)
        e = jones(source, hits, [n for _, n in planes], materials, pol, omega)
        results.append((valid, source, e, np.array(hits).reshape(-1, 3)))
    return results
