"""The reflection-prefix filter and compaction against the same work in plain Dr.Jit.

Run by hand against a build of the module (never collected by pytest):

    PYTHONPATH=build/cpu-tests python3 bench/reflection_prefix.py [--pairs 100000 1000000]

The plain filter is the same per-pair arithmetic as Dr.Jit array expressions (Dr.Jit may fuse
multiply-adds where the module rounds each product, so flags may differ on a threshold; the
benchmark compares their counts only). The plain compaction ranks the prefixes by their group
keys with one stable argsort per key, marks where a group starts, and reduces each group's
first-seen key and discovery count with scatter-reductions. Every timing starts from
evaluated inputs and ends with its result evaluated, with one thread and with all threads.
"""

import argparse
import os

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, evaluated, machine, timed


# ---- filter ----------------------------------------------------------------------------------

def filter_inputs(rng, n):
    active = JIT.Int32(rng.choice(np.int32([0, 1, 1, 1]), n))
    floats = [JIT.Float(rng.normal(0, 1, n).astype(np.float32)) for _ in range(15)]
    fields = [AD.Float(rng.normal(0, 1, n).astype(np.float32)) for _ in range(6)]
    return evaluated(active, *floats, *fields)


def filter_module(arrays):
    return ext.reflection_prefix_filter_arrays(*arrays, 1.0, 1e-3)


def filter_plain(arrays):
    active = arrays[0]
    v = [arrays[k:k + 3] for k in (1, 4, 7, 10, 13)]
    source, origin, e, n0, n1 = ([JIT.Float(c) for c in vec] for vec in v)
    field = [JIT.Float(dr.detach(f)) for f in arrays[16:22]]

    def dot(a, b):
        return a[1] * b[1] + a[0] * b[0] + a[2] * b[2]

    d = [source[c] - origin[c] for c in range(3)]
    s = dot(d, e)
    p = [d[c] - s * e[c] for c in range(3)]
    r = dr.sqrt(dr.maximum(dot(p, p), 0.0))
    supported = (active != 0) & (r > 1e-6) & ((dot(p, n0) >= -1e-6) | (dot(p, n1) >= -1e-6))
    back = [origin[c] - source[c] for c in range(3)]
    a = 1.0 / ((dr.sqrt(dot(back, back)) + 1e-10) * 12.566371)
    total = sum(f * f for f in field)
    power_ok = supported & (a * (a * total) > 1e-3)
    return (dr.select(supported, JIT.Int32(1), JIT.Int32(0)),
            dr.select(power_ok, JIT.Int32(1), JIT.Int32(0)))


# ---- compaction ------------------------------------------------------------------------------

STRIDE, DEPTH, TOLERANCE = 4, 3, 0.1


def compact_inputs(rng, n, distinct):
    valid = JIT.Int32(rng.integers(DEPTH - 1, DEPTH + 1, n).astype(np.int32))
    discovery = JIT.Int32(rng.integers(0, 4, n).astype(np.int32))
    first_seen = JIT.Int32(rng.integers(0, n, n).astype(np.int32))
    ids = JIT.Int32(rng.integers(0, distinct, n * STRIDE).astype(np.int32))
    points = [JIT.Float(rng.integers(0, distinct, n * STRIDE).astype(np.float32) * 0.1)
              for _ in range(3)]
    return evaluated(valid, discovery, first_seen, ids, *points)


def compact_module(arrays, n):
    return ext.reflection_prefix_compact_representatives(*arrays, JIT.Int32(), n, STRIDE, DEPTH,
                                                         TOLERANCE)


def compact_plain(arrays, n):
    valid, discovery, first_seen, ids, *points = arrays
    index = dr.arange(JIT.UInt32, n)
    eligible = (valid >= DEPTH) & (discovery >= 1)
    last = index * STRIDE + (DEPTH - 1)
    keys = [dr.gather(JIT.Int32, ids, index * STRIDE + level) for level in range(DEPTH)]
    # grid keys of the last level (the benchmark's coordinates stay within 32 bits)
    keys += [JIT.Int32(dr.round(dr.gather(JIT.Float, c, last) * (1.0 / TOLERANCE)))
             for c in points]
    order = dr.compress(eligible)
    for key in reversed(keys):
        order = dr.gather(JIT.UInt32, order, dr.argsort(dr.gather(JIT.Int32, key, order)))
    m = dr.width(order)
    if m == 0:
        return JIT.Int32(0), dr.full(JIT.Int32, -1, n), dr.zeros(JIT.Int32, n)
    position = dr.arange(JIT.UInt32, m)
    previous = dr.gather(JIT.UInt32, order, dr.maximum(position, 1) - 1)
    starts = position == 0
    for key in keys:
        starts |= dr.gather(JIT.Int32, key, order) != dr.gather(JIT.Int32, key, previous)
    group = dr.cumsum(dr.select(starts, JIT.UInt32(1), JIT.UInt32(0))) - 1
    groups = int(group[m - 1]) + 1
    # each group's smallest (first-seen key, index), as one 64-bit key
    member = JIT.Int64(dr.gather(JIT.Int32, first_seen, order)) * 2**32 + JIT.Int64(order)
    best = dr.full(JIT.Int64, 2**62, groups)
    dr.scatter_reduce(dr.ReduceOp.Min, best, member, group)
    total = dr.zeros(JIT.Int32, groups)
    dr.scatter_reduce(dr.ReduceOp.Add, total, dr.gather(JIT.Int32, discovery, order), group)
    # groups in first-seen order
    rank = dr.argsort(best)
    slots = dr.arange(JIT.UInt32, groups)
    representatives = dr.full(JIT.Int32, -1, n)
    sums = dr.zeros(JIT.Int32, n)
    dr.scatter(representatives, JIT.Int32(dr.gather(JIT.Int64, best, rank) & (2**32 - 1)), slots)
    dr.scatter(sums, dr.gather(JIT.Int32, total, rank), slots)
    return JIT.Int32([groups]), representatives, sums


def row(label, n, module, plain, threads):
    print(f"{label:<10}{n:>9}{threads:>9}{module * 1e3:>12.2f}{plain * 1e3:>12.2f}"
          f"{plain / module:>9.1f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--prefixes", type=int, nargs="+", default=[1_000, 10_000])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    all_threads = os.cpu_count()

    print(machine())
    print(f"backend {FAMILY}; compaction: stride {STRIDE}, depth {DEPTH}")
    print(f"{'step':<10}{'items':>9}{'threads':>9}{'module ms':>12}{'plain ms':>12}{'speed-up':>10}")
    for threads in (1, all_threads):
        dr.set_thread_count(threads)
        for n in args.pairs:
            inputs = filter_inputs(rng, n)
            t_mod, (support, power_ok) = timed(lambda: filter_module(inputs), args.repeats)
            t_plain, (support_p, power_p) = timed(lambda: filter_plain(inputs), args.repeats)
            # the plain form may fuse multiply-adds: its counts agree up to threshold cases
            assert abs(dr.sum(support)[0] - dr.sum(support_p)[0]) <= n // 10000 + 1
            row("filter", n, t_mod, t_plain, threads)
        for n in args.prefixes:
            inputs = compact_inputs(rng, n, distinct=3)
            t_mod, ours = timed(lambda: compact_module(inputs, n), args.repeats)
            t_plain, theirs = timed(lambda: compact_plain(inputs, n), args.repeats)
            for a, b in zip(ours, theirs):
                assert np.array_equal(np.array(a), np.array(b))
            row("compact", n, t_mod, t_plain, threads)


if __name__ == "__main__":
    main()
