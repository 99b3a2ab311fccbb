"""Shared pieces of the benchmarks: the module's array family, a best-of-N wall clock that waits
for Dr.Jit's queue (so asynchronous CPU kernels are counted), and the thread counts to compare."""

import importlib
import os
import platform
import re
import time

import drjit as dr
import _morvane_ext as ext

FAMILY = re.search(r"\(arg: (drjit\.\w+)\.Float, /\)",
                   ext.drjit_data_ptr.__nb_signature__[0][0]).group(1)
JIT = importlib.import_module(FAMILY)
AD = importlib.import_module(FAMILY + ".ad")


def timed(fn, repeats=5):
    """Best wall time of `fn()` over `repeats` runs after one warm-up (kernel compilation), with
    its result evaluated; returns (seconds, result)."""
    result = fn()
    dr.eval(result)
    best = float("inf")
    for _ in range(repeats):
        dr.sync_thread()
        start = time.perf_counter()
        result = fn()
        dr.eval(result)
        dr.sync_thread()
        best = min(best, time.perf_counter() - start)
    return best, result


def machine():
    """The machine a table was measured on: figures differ between machines by large factors
    (vector width, cache size), so every table carries this line."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    line = f"machine: {model}, {os.cpu_count()} cores, Dr.Jit {dr.__version__}"
    if FAMILY == "drjit.llvm":
        JIT.Float(0.0)  # Dr.Jit loads libLLVM with its CPU backend
        line += ", libLLVM " + ".".join(map(str, dr.detail.llvm_version()))
    return line + f", {dr.thread_count()} Dr.Jit threads"


def thread_settings():
    """Thread counts to compare: one, and all of Dr.Jit's threads (as it started)."""
    return [1, dr.thread_count()]


def evaluated(*arrays):
    dr.eval(*arrays)
    dr.sync_thread()
    return arrays
