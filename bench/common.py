"""Timing helpers for the benchmarks: the module's array family and a best-of-N wall clock that
waits for Dr.Jit's queue, so asynchronous CPU kernels are counted."""

import importlib
import re
import time

import drjit as dr
import _morvane_ext as ext

FAMILY = re.search(r"arg: (drjit\.\w+)\.Float", ext.drjit_data_ptr.__nb_signature__[0][0]).group(1)
JIT = importlib.import_module(FAMILY)
AD = importlib.import_module(FAMILY + ".ad")


def best_time(fn, repeat=5):
    """Best wall-clock seconds of `fn()` (which returns the arrays to evaluate) over `repeat` runs."""
    best = float("inf")
    for _ in range(repeat + 1):  # the first run compiles and warms caches
        dr.sync_thread()
        start = time.perf_counter()
        result = fn()
        dr.eval(result)
        dr.sync_thread()
        best = min(best, time.perf_counter() - start)
    return best


def report(title, rows):
    """Prints `rows` of (label, n, module seconds, Dr.Jit seconds)."""
    print(f"\n{title}")
    print(f"{'operation':<28}{'states':>10}{'module ms':>12}{'Dr.Jit ms':>12}{'speed-up':>10}")
    for label, n, ours, theirs in rows:
        print(f"{label:<28}{n:>10}{ours * 1e3:>12.2f}{theirs * 1e3:>12.2f}{theirs / ours:>10.1f}")
