"""Radio-map functions against the same work in plain Dr.Jit: pair accumulation (new outputs
and into the caller's), vector power, and the shadow-boundary statistics (module only), with
one thread and with all threads. Run by hand:

    PYTHONPATH=build/cpu-tests python3 bench/radiomap.py
"""

import argparse

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, evaluated, machine, timed

POL = (0.3, -0.2, 0.9)
RECEIVERS_PER_PAIR = 0.01  # 100 pairs per receiver row


def pair_inputs(rng, n):
    rows = max(1, int(n * RECEIVERS_PER_PAIR))
    index = JIT.Int32(rng.integers(0, rows, n).astype(np.int32))
    fields = [JIT.Float(rng.normal(size=n).astype(np.float32)) for _ in range(6)]
    d = rng.normal(size=(3, n)).astype(np.float32)
    d /= np.linalg.norm(d, axis=0)
    arrivals = [JIT.Float(c) for c in d]
    evaluated(index, *fields, *arrivals)
    return rows, index, fields, arrivals


def pairs_plain(rows, index, fields, arrivals):
    """The pair accumulation in Dr.Jit: the co-polarisation basis with its fallbacks, then ten
    scatter-adds."""
    dx, dy, dz = arrivals
    px, py, pz = POL
    along = dx * px + dy * py + dz * pz
    ux, uy, uz = px - along * dx, py - along * dy, pz - along * dz
    norm_u = dr.sqrt(ux * ux + uy * uy + uz * uz)
    use_z = dr.abs(dz) < 0.9
    bx, by, bz = JIT.Float(0.0), dr.select(use_z, 0.0, 1.0), dr.select(use_z, 1.0, 0.0)
    b_along = dx * bx + dy * by + dz * bz
    vx, vy, vz = bx - b_along * dx, by - b_along * dy, bz - b_along * dz
    norm_v = dr.sqrt(vx * vx + vy * vy + vz * vz)
    pref = norm_u > 1e-6
    scale = dr.select(pref, 1.0 / (norm_u + 1e-10), dr.select(norm_v > 1e-10, 1.0 / (norm_v + 1e-10), 0.0))
    cx, cy, cz = (dr.select(pref, a, b) * scale for a, b in ((ux, vx), (uy, vy), (uz, vz)))
    e = fields
    values = [e[0] * cx + e[2] * cy + e[4] * cz, e[1] * cx + e[3] * cy + e[5] * cz,
              (e[0] * e[0] + e[1] * e[1]) + (e[2] * e[2] + e[3] * e[3]) + (e[4] * e[4] + e[5] * e[5]),
              *e]
    active = index >= 0
    target = JIT.UInt32(dr.maximum(index, 0))
    outputs = []
    for v in values:
        out = dr.zeros(JIT.Float, rows)
        dr.scatter_reduce(dr.ReduceOp.Add, out, v, target, active)
        outputs.append(out)
    count = dr.zeros(JIT.Float, 1)
    dr.scatter_reduce(dr.ReduceOp.Add, count, JIT.Float(1.0), JIT.UInt32(0), active)
    return outputs + [count]


def pairs_module(rows, index, fields, arrivals):
    return ext.radiomap_accumulate_vector_power_pairs(index, *fields, *arrivals, rows,
                                                      len(index), *POL)


def pairs_into(rows, index, fields, arrivals, outputs):
    ext.radiomap_accumulate_vector_power_pairs_into(index, tuple(fields), tuple(arrivals), outputs,
                                                    *POL, len(index))
    return outputs[9]


def power_inputs(rng, n):
    fields = [AD.Float(rng.normal(size=n).astype(np.float32)) for _ in range(6)]
    evaluated(*fields)
    return fields


def power_plain(fields):
    e = fields
    return (e[0] * e[0] + e[1] * e[1]) + (e[2] * e[2] + e[3] * e[3]) + (e[4] * e[4] + e[5] * e[5])


def stats_inputs(rng, n_pairs):
    """A wedge along z and receivers around its incident shadow boundary; edges are that wedge
    moved and turned a little. Receivers x edges = n_pairs with 100 edges."""
    n_edges = 100
    n_rx = n_pairs // n_edges
    source = [AD.Float([2.12]), AD.Float([2.12]), AD.Float([1.0])]
    angle = 1.25 * np.pi + rng.normal(scale=0.3, size=n_rx)
    radius = rng.uniform(2.5, 6, n_rx)
    rx = [AD.Float((radius * np.cos(angle)).astype(np.float32)),
          AD.Float((radius * np.sin(angle)).astype(np.float32)),
          AD.Float(rng.uniform(-1.5, 1.5, n_rx).astype(np.float32))]
    origin = [AD.Float(rng.normal(scale=0.3, size=n_edges).astype(np.float32)) for _ in range(3)]
    const = lambda v: JIT.Float(np.full(n_edges, v, np.float32))  # noqa: E731
    edges = [const(0), const(0), const(1), const(0), const(1), const(0), const(-1), const(0),
             const(0), const(1.5), JIT.Float(rng.uniform(-6, -2, n_edges).astype(np.float32)),
             JIT.Float(rng.uniform(2, 6, n_edges).astype(np.float32))]
    active = JIT.Int32(np.ones(n_edges, np.int32))
    args = source + rx + origin + edges + [active]
    evaluated(*args)
    return args, n_rx, n_edges


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    all_threads = dr.thread_count()

    print(machine())
    print(f"backend {FAMILY}; pair accumulation with 100 pairs per receiver row; statistics "
          f"with 100 edges")
    print(f"{'pairs':>9}  {'threads':>7}  {'step':<24} {'module ms':>10} {'plain ms':>10} "
          f"{'speed-up':>9}")
    for n in args.sizes:
        pairs = pair_inputs(rng, n)
        fields = power_inputs(rng, n)
        stats, n_rx, n_edges = stats_inputs(rng, n)
        # Both formulations do the same work.
        for a, b in zip(pairs_module(*pairs), pairs_plain(*pairs)):
            assert np.allclose(np.array(a), np.array(b), rtol=1e-3, atol=1e-2)
        for threads in (1, all_threads):
            dr.set_thread_count(threads)
            outputs = tuple(dr.zeros(JIT.Float, pairs[0]) for _ in range(9)) + (dr.zeros(JIT.Float, 1),)
            dr.make_opaque(*outputs)
            rows = [
                ("pairs (new outputs)", lambda: pairs_module(*pairs), lambda: pairs_plain(*pairs)),
                ("pairs (_into)", lambda: pairs_into(*pairs, outputs), lambda: pairs_plain(*pairs)),
                ("vector power", lambda: ext.radiomap_vector_power_forward_raw(*fields, n),
                 lambda: power_plain(fields)),
                ("vector power jvp", lambda: ext.radiomap_vector_power_jvp_raw(*fields, *fields, n),
                 lambda: 2 * (fields[0] * fields[0] + fields[1] * fields[1] + fields[2] * fields[2]
                              + fields[3] * fields[3] + fields[4] * fields[4] + fields[5] * fields[5])),
            ]
            for label, module, plain in rows:
                t_mod, _ = timed(module, args.repeats)
                t_plain, _ = timed(plain, args.repeats)
                print(f"{n:>9}  {threads:>7}  {label:<24} {t_mod * 1e3:>10.2f} {t_plain * 1e3:>10.2f} "
                      f"{t_plain / t_mod:>8.1f}x")
            for label, fn in [
                ("stats forward", lambda: ext.radiomap_shadow_boundary_incident_stats_forward_raw(
                    *stats, n_rx, n_edges, 3.0)),
            ]:
                t_mod, out = timed(fn, args.repeats)
                print(f"{n_rx * n_edges:>9}  {threads:>7}  {label:<24} {t_mod * 1e3:>10.2f}")
            argmax = out[4]
            tangents = [AD.Float(np.ones(len(a), np.float32)) for a in stats[:9]]
            grads = [AD.Float(np.ones(n_rx, np.float32)) for _ in range(4)]
            for label, fn in [
                ("stats jvp", lambda: ext.radiomap_shadow_boundary_incident_stats_jvp_raw(
                    *stats, argmax, *tangents, n_rx, n_edges, 3.0)),
                ("stats backward", lambda: ext.radiomap_shadow_boundary_incident_stats_backward_raw(
                    *stats, argmax, *grads, n_rx, n_edges, 3.0)),
            ]:
                t_mod, _ = timed(fn, args.repeats)
                print(f"{n_rx * n_edges:>9}  {threads:>7}  {label:<24} {t_mod * 1e3:>10.2f}")
    dr.set_thread_count(all_threads)


if __name__ == "__main__":
    main()
