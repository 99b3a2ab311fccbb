"""Reverse mode through the two diffraction functions beside their primal and forward mode: at
10^5 explicit pairs (utd_pair_vectors: 100 states, each pair its own receiver) and on a tile of
10^3 states by 10^3 receivers (utd_accumulate_tiled_vectors, 10^6 cells), the time of

    primal                  the call alone
    + forward               the call and dr.forward_to along the source and receiver x
    + backward, 3 inputs    the call and dr.backward of a linear loss, the source tracking
    + backward, 6 inputs    the source and the receivers tracking
    + backward, all inputs  every slot that the difference steps and the receivers (65)

on one thread and on all threads, best of a few runs taken in turn (the machine is shared), with
the cost of one input's gradient over the primal, and, as a floor that leaves out the physics,
the memory work of the reverse call with all inputs in plain Dr.Jit (per cell, every state slot
gathered, and 65 values added into the state and receiver gradients). Run by hand:

    PYTHONPATH=build/cpu-tests python3 bench/utd_reverse_mode.py [--rounds N]
"""

import argparse
import os
import sys
import time

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, evaluated, machine
from utd_accumulate import K, scene

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import utd_reference as U  # noqa: E402

SOURCE = [15, 16, 17]
STEPPED = [j for j in range(86) if j not in U.NO_TANGENT + U.ZERO_TANGENT + U.UNUSED]
MODES = ["primal", "+ forward", "+ backward, 3 inputs", "+ backward, 6 inputs",
         "+ backward, all inputs"]


def pair_form(n_pairs, n_states=100):
    slots, receivers = scene(n_pairs, rows=n_states)
    states = JIT.Int32(np.arange(n_pairs, dtype=np.int32) % n_states)
    targets = JIT.Int32(np.arange(n_pairs, dtype=np.int32))
    kinds = JIT.Int32(np.arange(n_states, dtype=np.int32) % 2)
    evaluated(states, targets, kinds)
    material = ext.MaterialParams(0, 1.0, 1.0, 0.0, 1.0, 0.0)
    return slots, receivers, lambda st, rc: ext.utd_pair_vectors(states, targets, kinds, st, rc,
                                                                 material, n_pairs, K)


def tiled_form(n_rows, n_columns):
    slots, receivers = scene(n_columns, rows=n_rows)
    rows = JIT.Int32(np.arange(n_rows, dtype=np.int32))
    columns = JIT.Int32(np.arange(n_columns, dtype=np.int32))
    kinds = JIT.Int32(np.arange(n_rows, dtype=np.int32) % 2)
    evaluated(rows, columns, kinds)
    material = ext.MaterialParams(0, 1.0, 1.0, 0.0, 1.0, 0.0)
    return slots, receivers, lambda st, rc: ext.utd_accumulate_tiled_vectors(
        rows, columns, JIT.Int32(), kinds, st, rc, material, n_rows, n_columns, K)


def runs(form):
    """One callable per mode, each returning what it computed (evaluated by the timer)."""
    slots, receivers, call = form
    weights = [AD.Float(np.float32(0.1 * (o + 1))) for o in range(16)]

    def tracked(inputs):
        st, rc = list(slots), list(receivers)
        arrays = []
        for j in inputs:
            copy = AD.Float(st[j] if j < 86 else rc[j - 86])
            dr.enable_grad(copy)
            if j < 86:
                st[j] = copy
            else:
                rc[j - 86] = copy
            arrays.append(copy)
        return tuple(st), tuple(rc), arrays

    def primal():
        return list(call(slots, receivers))

    def forward():
        st, rc, arrays = tracked([15, 86])
        for a in arrays:
            dr.set_grad(a, 1.0)
        out = call(st, rc)
        dr.forward_to(*out)
        return [dr.grad(o) for o in out]

    def backward(inputs):
        def run():
            st, rc, arrays = tracked(inputs)
            out = call(st, rc)
            dr.backward(sum((dr.sum(o * w) for o, w in zip(out, weights)), AD.Float(0.0)))
            return [dr.grad(a) for a in arrays]
        return run

    return [primal, forward, backward(SOURCE), backward(SOURCE + [86, 87, 88]),
            backward(STEPPED + [86, 87, 88])]


def drjit_frame(form, n_cells, tiled):
    """The memory work of a reverse call with all inputs in plain Dr.Jit: per cell (pair),
    gather every state slot, then add 62 values into the state gradients and 3 into the
    receivers'."""
    slots, receivers, _ = form
    plain = [JIT.Float(s) for s in slots]
    n_states, n_receivers = len(plain[0]), len(receivers[0])
    cells = dr.arange(JIT.UInt32, n_cells)
    if tiled:
        state, receiver = cells // n_receivers, cells % n_receivers
    else:
        state, receiver = cells % n_states, cells

    def run():
        total = dr.zeros(JIT.Float, n_cells)
        for s in plain:
            total += dr.gather(JIT.Float, s, state)
        grads = []
        for j in range(len(STEPPED) + 3):
            out = dr.zeros(JIT.Float, n_states if j < len(STEPPED) else len(receivers[0]))
            dr.scatter_reduce(dr.ReduceOp.Add, out, total, state if j < len(STEPPED) else receiver)
            grads.append(out)
        return grads
    return run


def once(fn):
    dr.sync_thread()
    start = time.perf_counter()
    result = fn()
    dr.eval(result)
    dr.sync_thread()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2, help="runs of each case, taken in turn")
    parser.add_argument("--scale", type=int, default=0,
                        help="a trial at smaller sizes: -2 takes 10^3 pairs and 10 x 1000 cells")
    args = parser.parse_args()
    all_threads = dr.thread_count()
    print(machine())
    n_pairs, n_rows = 10 ** (5 + args.scale), 10 ** (3 + args.scale)
    forms = {f"utd_pair_vectors, {n_pairs} pairs": (lambda: pair_form(n_pairs), n_pairs, False),
             f"utd_accumulate_tiled_vectors, {n_rows} x 1000 cells":
                 (lambda: tiled_form(n_rows, 1000), n_rows * 1000, True)}
    built = {name: make() for name, (make, _, _) in forms.items()}
    cases = [(name, threads, m) for name in forms for threads in (1, all_threads)
             for m in range(len(MODES) + 1)]
    callables = {name: runs(built[name]) + [drjit_frame(built[name], n, tiled)]
                 for name, (_, n, tiled) in forms.items()}
    # Dr.Jit compiles its kernels (per thread count) on small inputs first.
    small = (pair_form(1000), tiled_form(10, 100))
    warm = [fn for form, tiled in zip(small, (False, True))
            for fn in runs(form) + [drjit_frame(form, 1000, tiled)]]
    for threads in (1, all_threads):
        dr.set_thread_count(threads)
        for fn in warm:
            once(fn)
    best = {case: float("inf") for case in cases}
    for _ in range(args.rounds):
        for name, threads, m in cases:
            dr.set_thread_count(threads)
            best[name, threads, m] = min(best[name, threads, m], once(callables[name][m]))
    dr.set_thread_count(all_threads)

    print(f"\nseconds, best of {args.rounds} runs taken in turn ({FAMILY}); per input: "
          "(backward with all 65 inputs - primal) / 65")
    header = f"{'':50}{'threads':>8}" + "".join(f"{m:>24}" for m in MODES)
    print(header + f"{'per input':>12}{'Dr.Jit frame':>14}")
    for name in forms:
        for threads in (1, all_threads):
            t = [best[name, threads, m] for m in range(len(MODES) + 1)]
            per_input = (t[4] - t[0]) / (len(STEPPED) + 3)
            print(f"{name:50}{threads:>8}" + "".join(f"{v:>24.3f}" for v in t[:5])
                  + f"{per_input:>12.4f}{t[5]:>14.4f}")
    print("\nrelative to the primal (same form and threads): + forward, + backward 3 / 6 / all:")
    for name in forms:
        for threads in (1, all_threads):
            t = [best[name, threads, m] for m in range(len(MODES))]
            print(f"{name:50}{threads:>8}  " + "  ".join(f"{v / t[0]:6.1f}x" for v in t[1:]))


if __name__ == "__main__":
    main()
