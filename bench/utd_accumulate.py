"""Finite-wedge UTD tiled accumulation: the primal call and one forward-mode propagation through
it, at 10^4, 10^5 and 10^6 cells, on one thread and on all threads (nanoseconds per cell and
the speed-up), the fixed cost of a call with no cells, and a plain Dr.Jit formulation of the
call's memory work alone (gathering the 86 state values of every cell and adding 12 values per
cell into the receivers), as a floor that leaves out the physics. Run by hand:

    PYTHONPATH=build/cpu-tests python3 bench/utd_accumulate.py
"""

import os
import sys

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, evaluated, machine, timed

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from utd_reference import receiver_at, wedge_state  # noqa: E402

ROWS = 100  # states; the cell count sets the receiver columns
K = 2.0


def scene(n_columns, seed=0, rows=ROWS):
    """`rows` wedge states (sources and wedge angles varied) and n_columns receivers outside the
    wedges, as Dr.Jit arrays."""
    rng = np.random.default_rng(seed)
    states = np.stack([
        wedge_state(n=rng.uniform(1.3, 1.8),
                    source=(rng.uniform(3, 6), rng.uniform(0.3, 1.0), rng.uniform(-1, 1)),
                    slope=0.2 + 0.1j, slope_field=(0.1 + 0j, 0.05j))
        for _ in range(rows)])
    template = states[0]
    points = np.stack([receiver_at(template, rng.uniform(2, 8), rng.uniform(2.6, 3.6),
                                   rng.uniform(-2, 2)) for _ in range(n_columns)])
    slot_arrays = tuple(AD.Float(states[:, j].astype(np.float32)) for j in range(86))
    receivers = tuple(AD.Float(points[:, c].astype(np.float32)) for c in range(3))
    return evaluated(*slot_arrays), evaluated(*receivers)


def tiled_call(slots, receivers, n_columns, material):
    rows = JIT.Int32(np.arange(ROWS, dtype=np.int32))
    columns = JIT.Int32(np.arange(n_columns, dtype=np.int32))
    kinds = JIT.Int32(np.arange(ROWS, dtype=np.int32) % 2)
    evaluated(rows, columns, kinds)
    return lambda: ext.utd_accumulate_tiled_vectors(rows, columns, JIT.Int32(), kinds, slots,
                                                    receivers, material, ROWS, n_columns, K)


def forward_call(call, slots, receivers):
    def run():
        dr.enable_grad(receivers[0], slots[15])
        dr.set_grad(receivers[0], 1.0)
        dr.set_grad(slots[15], 0.5)
        outputs = call()
        dr.forward_to(*outputs)
        grads = [dr.grad(o) for o in outputs]
        dr.disable_grad(receivers[0], slots[15])
        return grads
    return run


def drjit_frame(slots, n_columns):
    """The memory work of the call in plain Dr.Jit: per cell, gather every slot at the state,
    then add 12 values at the receiver."""
    plain = [JIT.Float(s) for s in slots]
    cells = dr.arange(JIT.UInt32, ROWS * n_columns)
    row, column = cells // n_columns, cells % n_columns

    def run():
        total = dr.zeros(JIT.Float, ROWS * n_columns)
        for s in plain:
            total += dr.gather(JIT.Float, s, row)
        outputs = []
        for _ in range(12):
            out = dr.zeros(JIT.Float, n_columns)
            dr.scatter_reduce(dr.ReduceOp.Add, out, total, column)
            outputs.append(out)
        return outputs
    return run


def measure(n_cells, threads):
    dr.set_thread_count(threads)
    n_columns = n_cells // ROWS
    slots, receivers = scene(n_columns)
    material = ext.MaterialParams(0, 1.0, 1.0, 0.0, 1.0, 0.0)
    call = tiled_call(slots, receivers, n_columns, material)
    primal = timed(call, repeats=3)[0]
    forward = timed(forward_call(call, slots, receivers), repeats=3)[0]
    frame = timed(drjit_frame(slots, n_columns), repeats=3)[0]
    return primal, forward, frame


def fixed_cost():
    slots = tuple(AD.Float() for _ in range(86))
    receivers = tuple(AD.Float() for _ in range(3))
    empty = JIT.Int32()
    material = ext.MaterialParams()
    call = lambda: ext.utd_accumulate_tiled_vectors(empty, empty, empty, empty, slots, receivers,
                                                    material, 0, 0, K)
    call()
    best = float("inf")
    import time
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(1000):
            call()
        best = min(best, (time.perf_counter() - start) / 1000)
    return best


def main():
    all_threads = os.cpu_count()
    print(machine())
    print(f"\nutd_accumulate_tiled_vectors ({FAMILY}), {ROWS} state rows, "
          f"1 thread vs {all_threads} threads")
    print(f"{'cells':>9}{'threads':>9}{'primal ns/cell':>16}{'+forward ns/cell':>18}"
          f"{'Dr.Jit frame ns/cell':>22}")
    results = {}
    for n in (10**4, 10**5, 10**6):
        for threads in (1, all_threads):
            primal, forward, frame = measure(n, threads)
            results[n, threads] = primal, forward
            print(f"{n:>9}{threads:>9}{primal / n * 1e9:>16.1f}{forward / n * 1e9:>18.1f}"
                  f"{frame / n * 1e9:>22.1f}")
    print("\nspeed-up of all threads over one thread (primal, primal + forward):")
    for n in (10**4, 10**5, 10**6):
        (p1, f1), (pa, fa) = results[n, 1], results[n, all_threads]
        print(f"{n:>9}: {p1 / pa:5.1f}x  {f1 / fa:5.1f}x")
    dr.set_thread_count(all_threads)
    print(f"\nfixed cost of a call with no cells: {fixed_cost() * 1e6:.1f} us")


if __name__ == "__main__":
    main()
