"""reflection_accumulate and reflection_accumulate_f_weight against the same fields written in
plain Dr.Jit, for chains of depth 1, 2 and 3: the primal, the primal plus one forward-mode
propagation from a unit tangent on receiver_x, and the primal plus the reverse-mode gradient of
the received power sum(|E|^2) over all receivers, at 10^4 to 10^6 pairs, with one thread and
with all threads. Run by hand against a build of the module (never collected by pytest):

    PYTHONPATH=build/cpu-tests python3 bench/reflection_accumulate.py [--pairs 10000 100000
        1000000] [--ops plain f-weight] [--depths 1 2 3]
        [--steps primal primal+forward primal+backward] [--threads 1 8] [--repeats 5]

Pairs draw one of 4096 chains and one of 10^4 receivers at random. The plain op's chains are
random planes (back-traced in saturated mode, so every pair adds); the F-weight op's chains are
reflections off the tilted walls of a box room from one transmitter, to receivers inside and
outside the room (so that some pairs have no exact path), each level of each pair with an edge
beside its reflection point, random flags and an adjacent face across the edge (so that some
residual chains are traced). The plain F-weight takes its derivatives as the module does: the
edge distance moves with the reflection point against the edge segment (its own tangent is
not used), each residual chain's image with the main chain's source.

Before anything is timed, the primal and the forward tangent of each plain formulation are
checked against the module's, for every case, on the pairs whose fields single precision
settles: chains with no segment shorter than 0.2 and no reflection within 1e-2 of the normal
(elsewhere any two float formulations differ by rounding noise, which such chains magnify).
Module and plain Dr.Jit run in turn, best of --repeats rounds and more until each side has run
a quarter of a second. A step the module does not offer yet (reverse mode raises "...
operation is unimplemented") shows n/a and times plain Dr.Jit alone. Speed-up = Dr.Jit ms /
module ms (above 1: the module is faster).
"""

import argparse
import math
from collections import namedtuple

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, close, evaluated, machine, side_by_side, thread_settings

K, OMEGA, POL = 20.0, 3.8e7, (0.3, 0.2, 0.9)
EPS0 = 8.854188e-12
N_CHAINS, N_RECEIVERS = 4096, 10_000
ROOM, TX = np.array([6.0, 5.0, 3.0]), (1.5, 2.0, 1.2)

# Boersma's Fresnel-integral coefficients, n = 0 to 11: (a_n, b_n) below x = 4, (c_n, d_n) above.
BOERSMA_A = (1.595769140, -0.000001702, -6.808568854, -0.000576361, 6.920691902, -0.016898657,
             -3.050485660, -0.075752419, 0.850663781, -0.025639041, -0.150230960, 0.034404779)
BOERSMA_B = (-0.000000033, 4.255387524, -0.000092810, -7.780020400, -0.009520895, 5.075161298,
             -0.138341947, -1.363729124, -0.403349276, 0.702222016, -0.216195929, 0.019547031)
BOERSMA_C = (0.000000000, -0.024933975, 0.000003936, 0.005770956, 0.000689892, -0.009497136,
             0.011948809, -0.006748873, 0.000246420, 0.002102967, -0.001217930, 0.000233939)
BOERSMA_D = (0.199471140, 0.000000023, -0.009351341, 0.000023006, 0.004851466, 0.001903218,
             -0.017122914, 0.029064067, -0.027928955, 0.016497308, -0.005598515, 0.000838386)


def scene(rng, n_pairs, depth):
    """Random chains over room-like planes and receivers; pairs draw both at random."""
    stride = N_CHAINS
    size = depth * stride
    normal = rng.normal(size=(size, 3))
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    point = rng.uniform(0, 5, (size, 3))
    image = rng.uniform(-10, 15, (N_CHAINS, 3))
    receivers = rng.uniform(0, 5, (N_RECEIVERS, 3))
    f = lambda a: AD.Float(np.ascontiguousarray(a, np.float32))
    tracked = [f(a) for a in (*image.T, *point.T, *normal.T)]
    materials = [JIT.Float(np.full(size, v, np.float32)) for v in (5.0, 1.0, 0.01, 0.9)]
    rx = [f(a) for a in receivers.T]
    ci = JIT.Int32(rng.integers(0, N_CHAINS, n_pairs).astype(np.int32))
    ri = JIT.Int32(rng.integers(0, N_RECEIVERS, n_pairs).astype(np.int32))
    valid = JIT.Int32(np.ones(n_pairs, np.int32))
    evaluated(*tracked, *materials, *rx, ci, ri, valid)
    return [ci, ri, valid, *tracked, *materials, *rx, *POL, n_pairs, stride, depth, K, OMEGA]


def unit_rows(a):
    return a / np.linalg.norm(a, axis=-1, keepdims=True)


def room_chains(rng, depth):
    """Chains of `depth` reflections of TX off the walls of the room, each chain with walls of
    its own (inward normals tilted by up to 0.03): the next level on the opposite wall or, as
    often, on one of the four others (of which only one order of the two has a path to a given
    receiver). Plane points and normals [depth * N_CHAINS, 3] and images [N_CHAINS, 3], in
    float64."""
    wall = rng.integers(0, 6, N_CHAINS)
    points, normals = [], []
    image = np.tile(np.asarray(TX, float), (N_CHAINS, 1))
    for _ in range(depth):
        axis, far = wall % 3, wall // 3
        p = np.tile(ROOM / 2, (N_CHAINS, 1))
        p[np.arange(N_CHAINS), axis] = far * ROOM[axis]
        n = np.zeros((N_CHAINS, 3))
        n[np.arange(N_CHAINS), axis] = 1.0 - 2.0 * far
        n = unit_rows(n + rng.uniform(-0.03, 0.03, n.shape))
        image = image - 2.0 * np.sum((image - p) * n, axis=1, keepdims=True) * n
        points.append(p)
        normals.append(n)
        adjacent = (axis + rng.integers(1, 3, N_CHAINS)) % 3 + 3 * rng.integers(0, 2, N_CHAINS)
        wall = np.where(rng.uniform(size=N_CHAINS) < 0.5, (wall + 3) % 6, adjacent)
    return np.concatenate(points), np.concatenate(normals), image


def room_receivers(rng):
    """Receivers inside the room and up to 0.5 outside it (about a quarter), none nearer than
    0.3 to a wall's mean position (farther than a tilted wall strays), where an exact-path
    test would turn on rounding."""
    out = np.zeros((0, 3))
    while len(out) < N_RECEIVERS:
        r = rng.uniform(-0.5, ROOM + 0.5, (N_RECEIVERS, 3))
        clear = np.all((np.abs(r) > 0.3) & (np.abs(r - ROOM) > 0.3), axis=1)
        out = np.concatenate([out, r[clear]])
    return out[:N_RECEIVERS]


def f_weight_scene(rng, n_pairs, depth):
    """The 50 arguments of reflection_accumulate_f_weight: room chains, receivers in and around
    the room, and per level and pair (level-major) an edge segment 4 long through a corner
    0.02 to 0.8 beside the main chain's exact reflection point in the plane (its distance), the
    adjacent face through the corner (the wall tilted by up to 0.15) with a material of its own,
    and random flags."""
    stride, size, levels = N_CHAINS, depth * N_CHAINS, depth * n_pairs
    points, normals, images = room_chains(rng, depth)
    receivers = room_receivers(rng)
    materials = np.column_stack([rng.uniform(2, 7, size), rng.uniform(1, 1.2, size),
                                 rng.uniform(0, 0.05, size), rng.uniform(0.5, 1, size)])
    ci = rng.integers(0, N_CHAINS, n_pairs)
    ri = rng.integers(0, N_RECEIVERS, n_pairs)
    f32 = lambda a: np.ascontiguousarray(a, np.float32)
    chain = [AD.Float(f32(a)) for a in (*images.T, *points.T, *normals.T)]
    rx = [AD.Float(f32(a)) for a in receivers.T]
    index = AD.UInt32(ci)
    planes = chain_planes(chain[3:], [JIT.Float(f32(a)) for a in materials.T], index, depth,
                          stride)
    hits, _, _ = back_trace(gather3(chain[:3], index), gather3(rx, AD.UInt32(ri)), planes, True)
    hit = np.concatenate([np.array([np.asarray(c) for c in h], np.float64).T for h in hits])
    normal = normals[np.tile(ci, depth) + np.repeat(np.arange(depth), n_pairs) * stride]
    side = rng.normal(size=(levels, 3))
    side = unit_rows(side - np.sum(side * normal, axis=1, keepdims=True) * normal)
    along = np.cross(normal, side)
    distance = rng.uniform(0.02, 0.8, levels)
    corner = hit + distance[:, None] * side
    adjacent_normal = unit_rows(normal + rng.uniform(-0.15, 0.15, normal.shape))
    adjacent_material = np.column_stack([rng.uniform(2, 6, levels), np.ones(levels),
                                         rng.uniform(0, 0.02, levels), np.ones(levels)])
    flag = lambda p: JIT.Int32((rng.uniform(size=levels) < p).astype(np.int32))
    use_transition, inside_face, has_adjacent = flag(0.8), flag(0.8), flag(0.6)
    per_level = [AD.Float(f32(a)) for a in (distance, *(corner - 2 * along).T,
                                            *(corner + 2 * along).T)]
    adjacent = [AD.Float(f32(a)) for a in (*corner.T, *adjacent_normal.T)]
    args = [JIT.Int32(ci.astype(np.int32)), JIT.Int32(ri.astype(np.int32)),
            JIT.Int32(np.ones(n_pairs, np.int32)), *chain,
            *[JIT.Float(f32(a)) for a in materials.T], use_transition, inside_face, *per_level,
            has_adjacent, *adjacent, *[JIT.Float(f32(a)) for a in adjacent_material.T], *rx,
            *TX, *POL, n_pairs, stride, depth, K, OMEGA]
    evaluated(*(a for a in args if isinstance(a, (AD.Float, JIT.Float, JIT.Int32))))
    return args


# Plain Dr.Jit formulations: one lane per pair.

Plane = namedtuple("Plane", "point normal material")


def gather(array, index):
    return dr.gather(AD.Float, AD.Float(array), index)


def gather3(arrays, index):
    return AD.Array3f(*(gather(a, index) for a in arrays))


def chain_planes(geometry, materials, chain, depth, stride):
    """Point, normal and material (eta_r, mu_r, sigma, gain) of every level of the pairs'
    chains, in level order; `geometry` the six point and normal arrays."""
    planes = []
    for level in range(depth):
        j = chain + level * stride
        planes.append(Plane(gather3(geometry[:3], j), gather3(geometry[3:], j),
                            tuple(gather(a, j) for a in materials)))
    return planes


def mirror(point, plane):
    return point - 2.0 * dr.dot(point - plane.point, plane.normal) * plane.normal


def back_trace(image, end, planes, exact):
    """The chain traced back from `end` to `image`, last level first: the reflection points in
    level order, the source and, in exact mode, whether the path exists (saturated mode clamps
    the line parameter to [0, 1] instead, a NaN becoming 0)."""
    hits = [None] * len(planes)
    valid = AD.Bool(True)
    q = end
    for level in reversed(range(len(planes))):
        plane = planes[level]
        d = q - image
        raw = dr.dot(d, plane.normal)
        den = dr.select(dr.abs(raw) < 1e-10, dr.select(raw >= 0, 1e-10, -1e-10), raw)
        t = dr.dot(plane.point - image, plane.normal) / den
        if exact:
            valid = valid & (dr.abs(raw) > 1e-10) & (t > 1e-10) & (t < 1.0)
        else:
            t = dr.select(dr.isnan(t), 0.0, dr.clip(t, 0.0, 1.0))
        hits[level] = image + t * d
        image = mirror(image, plane)
        q = hits[level]
    return hits, image, valid


def normalize(v, fallback):
    n = dr.norm(v)
    return dr.select(n > 1e-6, v / (n + 1e-10), fallback)


def perp(d, a):
    return a - dr.dot(d, a) * d


def unit_perpendicular(raw, preferred, d):
    V = AD.Array3f
    b = perp(d, dr.select(dr.abs(d.z) < 0.9, V(0, 0, 1), V(0, 1, 0)))
    fallback = dr.select(dr.norm(preferred) > 1e-6, preferred, b)
    v = dr.select(dr.norm(raw) > 1e-6, raw, fallback / (dr.norm(fallback) + 1e-10))
    return v / (dr.norm(v) + 1e-10)


def finite_parts(z):
    return AD.Complex2f(*(dr.select(dr.isfinite(p), p, 0.0) for p in (dr.real(z), dr.imag(z))))


def ratio(a, b):
    """a / b = a conj(b) / (|b|^2 + 1e-10)."""
    return a * dr.conj(b) / (dr.squared_norm(b) + 1e-10)


def fresnel_coefficients(cos, material, omega):
    """Gamma_TE, Gamma_TM of a lossy dielectric, each non-finite part replaced by 0."""
    eta, mu, sigma, gain = material
    c = dr.clip(dr.abs(cos), 1e-6, 1.0)
    eps_c = AD.Complex2f(eta, -sigma / (max(omega, 1e-6) * EPS0))
    root = dr.sqrt(mu * eps_c - (1.0 - c * c))
    te = ratio(mu * c - root, mu * c + root) * gain
    tm = ratio(eps_c * c - root, eps_c * c + root) * gain
    return finite_parts(te), finite_parts(tm)


def project(e, v):
    """E . v without conjugation, for the real start vector or a complex [x, y, z]."""
    if isinstance(e, AD.Array3f):
        return dr.dot(e, v)
    return e[0] * v.x + e[1] * v.y + e[2] * v.z


def jones_chain(source, hits, planes, pol, omega):
    """The polarisation vector after the chain, as its complex x, y, z components."""
    V = AD.Array3f
    z = V(0, 0, 1)
    u = normalize(normalize(hits[0] - source, z), z)
    e_raw = perp(u, pol)
    fb = unit_perpendicular(V(0, 0, 0), perp(u, V(0, 1, 0)), u)
    e = dr.select(dr.norm(e_raw) > 1e-6, e_raw / (dr.norm(e_raw) + 1e-10), fb)
    prev = source
    for hit, plane in zip(hits, planes):
        d = normalize(hit - prev, z)
        n = normalize(plane.normal, V(0, 1, 0))
        cos = dr.dot(d, n)
        s = unit_perpendicular(dr.cross(n, d), perp(d, V(0, 1, 0)), d)
        r = d - 2.0 * cos * n
        p_in = unit_perpendicular(dr.cross(s, d), perp(d, V(1, 0, 0)), d)
        p_out = unit_perpendicular(dr.cross(s, r), perp(r, V(1, 0, 0)), r)
        te, tm = fresnel_coefficients(cos, plane.material, omega)
        a_s = project(e, s) * te
        a_p = project(e, p_in) * tm
        e = [a_s * s[axis] + a_p * p_out[axis] for axis in range(3)]
        prev = hit
    return e


def path_factor(receiver, image, k):
    """lambda / (4 pi L) e^(-j k L), L = |R - I| + 1e-10, the phase reduced in double."""
    length = dr.norm(receiver - image) + 1e-10
    kl = AD.Float64(k) * AD.Float64(length)
    phase = AD.Float(kl - 2 * math.pi * dr.trunc(kl / (2 * math.pi)))  # fmod in double
    amplitude = (2 * math.pi / k) / (4 * math.pi * length)
    return AD.Complex2f(dr.cos(-phase), dr.sin(-phase)) * amplitude


def chain_field(image, receiver, planes, pol, omega, k, exact):
    """The field E F(L) of every pair's chain and, in exact mode, whether its path exists;
    with the reflection points and the source."""
    hits, source, valid = back_trace(image, receiver, planes, exact)
    e = jones_chain(source, hits, planes, pol, omega)
    factor = path_factor(receiver, image, k)
    return [c * factor for c in e], valid, hits, source


def receiver_sums(field, receiver_index, active, n_receivers):
    """The six per-receiver sums (re x, im x, ..., im z) of the pairs' complex fields."""
    out = []
    for component in field:
        for part in (dr.real(component), dr.imag(component)):
            acc = dr.zeros(AD.Float, n_receivers)
            dr.scatter_reduce(dr.ReduceOp.Add, acc, part, receiver_index, active)
            out.append(acc)
    return out


def pair_chains(args, receiver_x, counts):
    """The pairs' receiver indices, their chains' planes, their images and their receivers,
    for arguments whose receivers start at `receiver_x` and whose n_pairs, level_stride and
    chain_depth start at `counts`."""
    chain, receiver = AD.UInt32(args[0]), AD.UInt32(args[1])
    planes = chain_planes(args[6:12], args[12:16], chain, args[counts + 2], args[counts + 1])
    return (receiver, planes, gather3(args[3:6], chain),
            gather3(args[receiver_x:receiver_x + 3], receiver))


def plain_field(args):
    """reflection_accumulate in plain Dr.Jit: every pair's chain back-traced in saturated
    mode, summed per receiver."""
    ri, planes, image, receiver = pair_chains(args, 16, 22)
    field, _, _, _ = chain_field(image, receiver, planes, AD.Array3f(*args[19:22]), args[26],
                                 args[25], exact=False)
    return receiver_sums(field, ri, AD.UInt32(args[2]) != 0, dr.width(args[16]))


def fresnel_integrals(v):
    """Boersma's C(v), S(v), oddly extended unless v > 0."""
    x = dr.abs(v)
    small = x < 4.0
    t = dr.select(small, 0.25 * x, 4.0 / x)
    p = dr.select(small, BOERSMA_A[11], BOERSMA_C[11])
    q = dr.select(small, BOERSMA_B[11], BOERSMA_D[11])
    for n in reversed(range(11)):
        p = dr.fma(p, t, dr.select(small, BOERSMA_A[n], BOERSMA_C[n]))
        q = dr.fma(q, t, dr.select(small, BOERSMA_B[n], BOERSMA_D[n]))
    a, b = dr.sqrt(t) * p, dr.sqrt(t) * q
    sin_x, cos_x = dr.sincos(x)
    half = dr.select(small, 0.0, 0.5)
    sign = dr.select(v > 0, 1.0, -1.0)
    return sign * (a * cos_x + b * sin_x + half), sign * (a * sin_x - b * cos_x + half)


def transition_function(x):
    """F(X) = sqrt(max(X, 0) pi / 2) e^(jX) ((1 - 2S) + j(1 - 2C))."""
    c, s = fresnel_integrals(x)
    u, v = 1.0 - 2.0 * s, 1.0 - 2.0 * c
    g = dr.sqrt(dr.maximum(x, 0.0) * math.pi * 0.5)
    sin_x, cos_x = dr.sincos(x)
    return AD.Complex2f(g * (u * cos_x - v * sin_x), g * (v * cos_x + u * sin_x))


def transition_weight(prev, hit, nxt, d, k):
    """T(X0), X0 = k d^2 / rho: 0 for X0 <= 0 or NaN, (X0 / 1e-6) F(1e-6) below 1e-6, F(X0)."""
    s1 = dr.norm(hit - prev) + 1e-10
    s2 = dr.norm(nxt - hit) + 1e-10
    rho = s1 * s2 / (s1 + s2 + 1e-10)
    x0 = d * (d * k) / (rho + 1e-10)
    weight = dr.minimum(1.0, x0 / 1e-6) * transition_function(dr.maximum(x0, 1e-6))
    return dr.select(x0 > 0, weight, AD.Complex2f(0, 0))


def edge_distance(d, hit, start, end):
    """The given edge distance d of a reflection point; its derivative is that of the distance
    from the point to the edge segment, which moves with the point (the module's convention)."""
    e = end - start
    length = dr.norm(e)
    u = e / (length + 1e-10)
    sigma = dr.dot(hit - start, u)
    beyond = dr.select(sigma >= length, end, start + sigma * u)
    nearest = dr.select(~(length <= 1e-6) & ~(sigma <= 0), beyond, start)
    return dr.replace_grad(d, dr.norm(hit - nearest))


def nonzero(z):
    """Neither part zero nor NaN."""
    return (dr.real(z) > 0) | (dr.real(z) < 0) | (dr.imag(z) > 0) | (dr.imag(z) < 0)


def product(weights, start, skip=-1):
    """start times every weight but the one at `skip`, in level order."""
    for level, w in enumerate(weights):
        if level != skip:
            start = start * w
    return start


def residual_chains(args, planes, source):
    """For each level m: m, the pairs' chains with level m reflected by the adjacent face, and
    their images, mirrored from the transmitter with the derivative of the main chain's
    source (the two agree when the image is the transmitter mirrored by the chain)."""
    n = args[45]
    pair = dr.arange(AD.UInt32, n)
    tx = dr.replace_grad(AD.Array3f(*args[39:42]), source)
    for m in range(len(planes)):
        q = pair + m * n
        swapped = list(planes)
        swapped[m] = Plane(gather3(args[26:29], q), gather3(args[29:32], q),
                           tuple(gather(a, q) for a in args[32:36]))
        image = tx
        for plane in swapped:
            image = mirror(image, plane)
        yield m, swapped, image


def plain_f_weight(args):
    """reflection_accumulate_f_weight in plain Dr.Jit: the main chain traced exactly and
    weighted per level, plus the adjacent residual chains, summed per receiver."""
    n, _, depth, k, omega = args[45:50]
    pol = AD.Array3f(*args[42:45])
    ri, planes, image, receiver = pair_chains(args, 36, 45)
    field, exact, hits, source = chain_field(image, receiver, planes, pol, omega, k, exact=True)
    pair = dr.arange(AD.UInt32, n)
    flag = lambda a, q: dr.gather(AD.Int32, AD.Int32(a), q) != 0
    main, residual = [], []
    for level in range(depth):
        q = pair + level * n
        prev = source if level == 0 else hits[level - 1]
        nxt = receiver if level == depth - 1 else hits[level + 1]
        d = edge_distance(gather(args[18], q), hits[level], gather3(args[19:22], q),
                          gather3(args[22:25], q))
        t = transition_weight(prev, hits[level], nxt, d, k)
        use, inside, adjacent = flag(args[16], q), flag(args[17], q), flag(args[25], q)
        zero, one = AD.Complex2f(0, 0), AD.Complex2f(1, 0)
        main.append(dr.select(use, dr.select(inside, t, zero), dr.select(inside, one, zero)))
        residual.append(dr.select(use & ~inside & adjacent, t, zero))
    weight = product(main, AD.Complex2f(1, 0))
    acc = [weight * c for c in field]
    for m, swapped, image in residual_chains(args, planes, source):
        weight = product(main, residual[m], skip=m)
        swapped_field, swapped_exact, _, _ = chain_field(image, receiver, swapped, pol, omega, k,
                                                         exact=True)
        takes = nonzero(residual[m]) & nonzero(weight) & swapped_exact
        acc = [dr.select(takes, a + weight * c, a) for a, c in zip(acc, swapped_field)]
    return receiver_sums(acc, ri, (AD.UInt32(args[2]) != 0) & exact, dr.width(args[36]))


# Steps: the primal, with one forward-mode propagation, with the gradient of the power.

def with_forward(fn, args, position=16):
    """fn's outputs and their tangents from a unit tangent on receiver_x (at `position`)."""
    args = list(args)
    args[position] = AD.Float(args[position])
    dr.enable_grad(args[position])
    out = fn(args)
    dr.set_grad(args[position], 1.0)
    return dr.forward_to(*out)


def with_backward(fn, args, tracked):
    """The received power sum(|E|^2) over all receivers and its gradients on the arguments at
    the positions `tracked`."""
    args = list(args)
    for position in tracked:
        args[position] = AD.Float(args[position])
        dr.enable_grad(args[position])
    power = sum(dr.sum(dr.square(o)) for o in fn(args))
    dr.backward(power)
    return [dr.detach(power)] + [dr.grad(args[position]) for position in tracked]


def module(args):
    return ext.reflection_accumulate(*args)


def module_f_weight(args):
    return ext.reflection_accumulate_f_weight(*args)


# An op: its scene, the module's function and the plain one, the argument positions of
# receiver_x and of n_pairs (level_stride and chain_depth follow it), whether it is the
# F-weight (exact chains, adjacent residuals), and the positions of every derivative-tracking
# argument.
Op = namedtuple("Op", "scene module plain receiver_x counts f_weight tracked")
OPS = {
    "plain": Op(scene, module, plain_field, 16, 22, False, list(range(3, 12)) + [16, 17, 18]),
    # image, plane point and normal, edge distance and segment, adjacent face, receiver
    "f-weight": Op(f_weight_scene, module_f_weight, plain_f_weight, 36, 45, True,
                   list(range(3, 12)) + list(range(18, 25)) + list(range(26, 32)) + [36, 37, 38]),
}
STEPS = ("primal", "primal+forward", "primal+backward")


def step_functions(op, call, step):
    """(module, plain) callables of one step of an op on the arguments `call`."""
    if step == "primal":
        return (lambda: op.module(call)), (lambda: op.plain(call))
    if step == "primal+forward":
        return (lambda: with_forward(op.module, call, op.receiver_x),
                lambda: with_forward(op.plain, call, op.receiver_x))
    return (lambda: with_backward(op.module, call, op.tracked),
            lambda: with_backward(op.plain, call, op.tracked))


def offered(fn):
    """`fn`, or None where the module raises that the operation is unimplemented."""
    try:
        dr.eval(fn())
    except RuntimeError as error:
        if "unimplemented" not in str(error):
            raise
        return None
    return fn


SHORTEST_SEGMENT, SMALLEST_SINE = 0.2, 1e-2


def conditioned(planes, image, receiver, f_weight):
    """Pairs whose chain single precision settles: no segment shorter than SHORTEST_SEGMENT
    (its direction, and more so its tangent, are rounding noise; a saturated back-trace that
    clamps a level to 1 makes two points coincide) and no reflection within SMALLEST_SINE of
    the plane's normal (there the float cross product that picks the polarisation basis falls
    about its 1e-6 test; a clamp to 0 gives exactly the normal). The segment to the receiver
    counts only where the op weighs its length (the F-weight), which also skips the chains
    without an exact path (so they count as settled). Returns the mask and the chain's
    source."""
    hits, source, exact = back_trace(image, receiver, planes, exact=f_weight)
    keep = AD.Bool(True)
    points = [source, *hits] + ([receiver] if f_weight else [])
    for prev, hit, plane in zip(points, points[1:], planes + [None]):
        segment = hit - prev
        keep = keep & (dr.norm(segment) > SHORTEST_SEGMENT)
        if plane is not None:
            sine = dr.norm(dr.cross(normalize(segment, 0), normalize(plane.normal, 0)))
            keep = keep & (sine > SMALLEST_SINE)
    return (keep | ~exact if f_weight else keep), source


def well_conditioned(op, call):
    """The call with `valid` cleared for the pairs whose main chain or, for the F-weight, one
    of whose adjacent residual chains single precision cannot settle (`conditioned`)."""
    _, planes, image, receiver = pair_chains(call, op.receiver_x, op.counts)
    keep, source = conditioned(planes, image, receiver, op.f_weight)
    if op.f_weight:
        for _, swapped, swapped_image in residual_chains(call, planes, source):
            keep = keep & conditioned(swapped, swapped_image, receiver, True)[0]
    out = list(call)
    out[2] = JIT.Int32(dr.select((AD.UInt32(call[2]) != 0) & keep, 1, 0))
    return out


def check(op, call, label):
    """The plain primal and forward tangent against the module's on the well-conditioned
    pairs (float sums differ in their order only; tangents carry more rounding, and the
    module's phase k L is formed in single precision there); the largest differences over the
    largest plain values, and the share of pairs checked."""
    call = well_conditioned(op, call)
    primal = close(op.module(call), op.plain(call), label + " primal", rtol=0, atol_scale=2e-4)
    tangent = close(with_forward(op.module, call, op.receiver_x),
                    with_forward(op.plain, call, op.receiver_x), label + " forward", rtol=0,
                    atol_scale=5e-4)
    return primal, tangent, np.count_nonzero(np.asarray(call[2])) / len(call[2])


def case_scene(n, name, depth):
    """The arguments of one case, the same in the check and in the timing."""
    return OPS[name].scene(np.random.default_rng([2, n, depth, list(OPS).index(name)]), n, depth)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--ops", nargs="+", choices=list(OPS), default=list(OPS))
    parser.add_argument("--depths", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--steps", nargs="+", choices=STEPS, default=list(STEPS))
    parser.add_argument("--threads", type=int, nargs="+", default=thread_settings())
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    cases = [(n, name, depth) for n in args.pairs for name in args.ops for depth in args.depths]

    print("checked before timing, on the well-conditioned pairs: largest |module - Dr.Jit| "
          "over the largest |Dr.Jit|")
    for n, name, depth in cases:
        primal, tangent, share = check(OPS[name], case_scene(n, name, depth),
                                       f"{name} depth {depth} at {n} pairs")
        print(f"{n:>9} {name:<9} depth {depth}: primal {primal:.1e}, forward tangent "
              f"{tangent:.1e} ({share:.0%} of the pairs)", flush=True)

    print()
    print(machine())
    print(f"backend {FAMILY}; {N_CHAINS} chains, {N_RECEIVERS} receivers; times in ms, best of "
          f"{args.repeats} rounds or more (0.25 s a side), module and Dr.Jit in turn")
    print(f"{'threads':>7} {'pairs':>9} {'op':<9}{'depth':>5}  {'step':<16}{'module ms':>10}"
          f"{'Dr.Jit ms':>11}{'speed-up':>9}")
    for n, name, depth in cases:
        call = case_scene(n, name, depth)
        for step in args.steps:
            ours, plain = step_functions(OPS[name], call, step)
            times = side_by_side(offered(ours), plain, args.threads, args.repeats)
            for threads, (t_mod, t_plain) in zip(args.threads, times):
                cells = (f"{'n/a':>10}{t_plain * 1e3:>11.2f}{'n/a':>9}" if t_mod is None else
                         f"{t_mod * 1e3:>10.2f}{t_plain * 1e3:>11.2f}{t_plain / t_mod:>8.1f}x")
                print(f"{threads:>7} {n:>9} {name:<9}{depth:>5}  {step:<16}{cells}", flush=True)


if __name__ == "__main__":
    main()
