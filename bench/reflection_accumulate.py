"""reflection_accumulate against the same field for one-level chains written in plain Dr.Jit:
the primal, and the primal plus one forward-mode propagation from the receivers, at 10^4 to
10^6 pairs, chain depths 1 and 3, with one thread and with all threads. Run by hand:

    PYTHONPATH=build/cpu-tests python3 bench/reflection_accumulate.py
"""

import argparse
import math
import os

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, evaluated, machine, timed

K, OMEGA, POL = 20.0, 3.8e7, (0.3, 0.2, 0.9)
EPS0 = 8.854188e-12
N_CHAINS, N_RECEIVERS = 4096, 10_000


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


def plain_field(args):
    """The one-level field of every pair in plain Dr.Jit, summed per receiver."""
    ci, ri, valid = (AD.UInt32(a) for a in args[:3])
    V, C = AD.Array3f, AD.Complex2f
    g = lambda a, i: dr.gather(AD.Float, a, i)
    image = V(*(g(a, ci) for a in args[3:6]))
    p = V(*(g(a, ci) for a in args[6:9]))
    n_raw = V(*(g(a, ci) for a in args[9:12]))
    eta, mu, sigma, gain = (dr.gather(AD.Float, AD.Float(a), ci) for a in args[12:16])
    receiver = V(*(g(a, ri) for a in args[16:19]))
    pol = V(*POL)

    d = receiver - image
    den = dr.dot(d, n_raw)
    den = dr.select(dr.abs(den) < 1e-10, dr.select(den >= 0, 1e-10, -1e-10), den)
    t = dr.dot(p - image, n_raw) / den
    t = dr.select(dr.isnan(t), 0.0, dr.clip(t, 0.0, 1.0))
    hit = image + t * d
    source = image - 2.0 * dr.dot(image - p, n_raw) * n_raw

    z = V(0, 0, 1)
    u = normalize(normalize(hit - source, z), z)
    e_raw = perp(u, pol)
    yp = perp(u, V(0, 1, 0))
    fb = unit_perpendicular(V(0, 0, 0), yp, u)
    e0 = dr.select(dr.norm(e_raw) > 1e-6, e_raw / (dr.norm(e_raw) + 1e-10), fb)

    dd = normalize(hit - source, z)
    nn = normalize(n_raw, V(0, 1, 0))
    cos = dr.dot(dd, nn)
    s = unit_perpendicular(dr.cross(nn, dd), perp(dd, V(0, 1, 0)), dd)
    r = dd - 2.0 * cos * nn
    p_in = unit_perpendicular(dr.cross(s, dd), perp(dd, V(1, 0, 0)), dd)
    p_out = unit_perpendicular(dr.cross(s, r), perp(r, V(1, 0, 0)), r)
    c = dr.clip(dr.abs(cos), 1e-6, 1.0)
    eps_c = C(eta, -sigma / (dr.maximum(OMEGA, 1e-6) * EPS0))
    root = dr.sqrt(mu * eps_c - (1.0 - c * c))
    te = (mu * c - root) / (mu * c + root) * gain
    tm = (eps_c * c - root) / (eps_c * c + root) * gain
    a_s = dr.dot(e0, s) * te
    a_p = dr.dot(e0, p_in) * tm

    length = dr.norm(receiver - image) + 1e-10
    kl = AD.Float64(K) * AD.Float64(length)
    phase = AD.Float(kl - 2 * math.pi * dr.trunc(kl / (2 * math.pi)))  # fmod in double
    factor = C(dr.cos(-phase), dr.sin(-phase)) * ((2 * math.pi / K) / (4 * math.pi * length))
    active = valid != 0
    out = []
    for axis in range(3):
        component = (a_s * s[axis] + a_p * p_out[axis]) * factor
        for part in (dr.real(component), dr.imag(component)):
            acc = dr.zeros(AD.Float, N_RECEIVERS)
            dr.scatter_reduce(dr.ReduceOp.Add, acc, part, ri, active)
            out.append(acc)
    return out


def with_forward(fn, args):
    """fn's outputs and their tangents from a unit tangent on receiver_x."""
    args = list(args)
    args[16] = AD.Float(args[16])
    dr.enable_grad(args[16])
    out = fn(args)
    dr.set_grad(args[16], 1.0)
    return dr.forward_to(*out)


def module(args):
    return ext.reflection_accumulate(*args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(2)
    all_threads = os.cpu_count()
    print(machine())
    print(f"backend {FAMILY}; {N_CHAINS} chains, {N_RECEIVERS} receivers")
    print(f"{'threads':>7} {'pairs':>9} {'depth':>5}  {'step':<14}{'module ms':>10}"
          f"{'Dr.Jit ms':>11}{'speed-up':>9}")
    for threads in (1, all_threads):
        dr.set_thread_count(threads)
        for n in args.pairs:
            for depth in (1, 3):
                call = scene(rng, n, depth)
                if depth == 1:
                    ours = np.array([np.asarray(o) for o in module(call)])
                    plain = np.array([np.asarray(o) for o in plain_field(call)])
                    assert np.allclose(ours, plain, rtol=0, atol=1e-3 * np.abs(plain).max())
                for step, fn in (("primal", lambda: module(call)),
                                 ("primal+forward", lambda: with_forward(module, call))):
                    t_mod, _ = timed(fn, args.repeats)
                    t_plain = float("nan")
                    if depth == 1:
                        plain_fn = (lambda: plain_field(call)) if step == "primal" else \
                            (lambda: with_forward(plain_field, call))
                        t_plain, _ = timed(plain_fn, args.repeats)
                    print(f"{threads:>7} {n:>9} {depth:>5}  {step:<14}{t_mod * 1e3:>10.2f}"
                          f"{t_plain * 1e3:>11.2f}{t_plain / t_mod:>8.1f}x")


if __name__ == "__main__":
    main()
