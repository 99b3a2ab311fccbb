"""Shared pieces of the benchmarks: the module's array family, a best-of-N wall clock that waits
for Dr.Jit's queue (so asynchronous CPU kernels are counted), and the thread counts to compare."""

import importlib
import os
import platform
import re
import time

import numpy as np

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


def timed_interleaved(fns, repeats=5, min_seconds=0.0, max_repeats=200):
    """Best wall times of several functions, run in turn after one warm-up each, so that a busy
    spell of a shared machine falls on all of them alike: `repeats` rounds, and more (up to
    `max_repeats`) until each has run `min_seconds` in all, which gives short calls as many
    chances as long ones. Returns the list of (seconds, last result)."""
    results = []
    for fn in fns:
        result = fn()
        dr.eval(result)
        results.append(result)
    best = [float("inf")] * len(fns)
    spent = [0.0] * len(fns)
    rounds = 0
    while rounds < repeats or (rounds < max_repeats and min(spent) < min_seconds):
        for k, fn in enumerate(fns):
            dr.sync_thread()
            start = time.perf_counter()
            result = fn()
            dr.eval(result)
            dr.sync_thread()
            elapsed = time.perf_counter() - start
            best[k] = min(best[k], elapsed)
            spent[k] += elapsed
            results[k] = result
        rounds += 1
    return list(zip(best, results))


# Vector extensions worth naming, as /proc/cpuinfo spells them and as the table prints them.
VECTOR_FLAGS = [("sse4_2", "SSE4.2"), ("avx", "AVX"), ("avx2", "AVX2"), ("fma", "FMA"),
                ("avx512f", "AVX-512F"), ("avx512vl", "AVX-512VL"), ("asimd", "NEON"),
                ("sve", "SVE")]


def vector_extensions():
    """The CPU's vector extensions among VECTOR_FLAGS ("none" where it names none of them)."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith(("flags", "Features")):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    found = [name for flag, name in VECTOR_FLAGS if flag in flags]
    return " ".join(found) if found else "none"


def machine():
    """The machine a table was measured on: figures differ between machines by large factors
    (vector width, cache size), so every table carries this line."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    line = (f"machine: {model}, {os.cpu_count()} cores, vector extensions {vector_extensions()}, "
            f"Dr.Jit {dr.__version__}")
    if FAMILY == "drjit.llvm":
        JIT.Float(0.0)  # Dr.Jit loads libLLVM with its CPU backend
        line += ", libLLVM " + ".".join(map(str, dr.detail.llvm_version()))
    line += f", {dr.thread_count()} Dr.Jit threads"
    level = module_cpu_level()
    return line + (f", module built for {level}" if level else "")


def module_cpu_level():
    """MORVANE_CPU_LEVEL of the build the module was loaded from, when its CMakeCache.txt lies
    beside it (a build directory on PYTHONPATH); None otherwise (an installed module)."""
    try:
        with open(os.path.join(os.path.dirname(ext.__file__), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("MORVANE_CPU_LEVEL:"):
                    return line.split("=", 1)[1].strip() or "the compiler's default target"
    except OSError:
        pass
    return None


def thread_settings():
    """Thread counts to compare: one, and all of Dr.Jit's threads (as it started)."""
    return [1, dr.thread_count()]


def side_by_side(module, plain, settings, repeats, min_seconds=0.25):
    """[(module seconds, plain seconds)] for each thread count of `settings`, the two run in
    turn (timed_interleaved); with `module` None (a step the module does not offer) plain
    Dr.Jit runs alone and the module's seconds are None. Dr.Jit is left on the last thread
    count."""
    fns = [plain] if module is None else [module, plain]
    times = []
    for threads in settings:
        dr.set_thread_count(threads)
        best = [seconds for seconds, _ in timed_interleaved(fns, repeats, min_seconds)]
        times.append((None if module is None else best[0], best[-1]))
    dr.set_thread_count(settings[-1])
    return times


def side_by_side_head(settings):
    """Column heads of side_by_side's times: module and Dr.Jit ms and their ratio per setting."""
    return "".join(f"{f'module {t}t':>11}{f'Dr.Jit {t}t':>11}{'ratio':>7}" for t in settings)


def side_by_side_cells(times):
    """The columns of side_by_side_head: ms, and plain / module (above 1: the module is faster)."""
    return "".join(f"{ours * 1e3:>11.3f}{theirs * 1e3:>11.3f}{theirs / ours:>7.2f}"
                   for ours, theirs in times)


def close(ours, theirs, label, rtol=1e-3, atol_scale=1e-4):
    """Every output of the module against the plain one, within rtol and atol_scale times the
    largest plain value of all outputs (float sums differ in their order only). Returns the
    largest difference over that largest value."""
    assert len(ours) == len(theirs), label
    ours = [np.asarray(a, np.float64) for a in ours]
    theirs = [np.asarray(b, np.float64) for b in theirs]
    scale = max(max(np.abs(b).max() for b in theirs), 1e-30)
    for a, b in zip(ours, theirs):
        assert a.shape == b.shape, label
        np.testing.assert_allclose(a, b, rtol=rtol, atol=atol_scale * scale, err_msg=label)
    return max(np.abs(a - b).max() for a, b in zip(ours, theirs)) / scale


def evaluated(*arrays):
    dr.eval(*arrays)
    dr.sync_thread()
    return arrays
