"""Packed path states and the same work in plain Dr.Jit, for bench/path_state_steps.py: pack
(74 scatters), unpack (74 gathers from the buffer), gather by index (74 gathers), concatenation
(74 concatenations)."""

import numpy as np

import drjit as dr
from common import AD, JIT, evaluated

CORE, STRIDE = 74, 80


def population(n, seed):
    rng = np.random.default_rng(seed)
    arrays = []
    for w in range(CORE):
        if w in (64, 69):
            arrays.append(JIT.Bool(rng.integers(0, 2, n).astype(bool)))
        else:
            arrays.append(JIT.Float(rng.normal(size=n).astype(np.float32)))
    return list(evaluated(*arrays))


def as_float(a):
    return JIT.Float(dr.select(a, 1.0, 0.0)) if type(a) is JIT.Bool else a


def drjit_pack(arrays, n):
    out = dr.zeros(JIT.Float, n * STRIDE)
    rows = dr.arange(JIT.UInt32, n) * STRIDE
    for w, a in enumerate(arrays):
        dr.scatter(out, as_float(a), rows + w)
    return out


def drjit_unpack(buffer, n):
    return [dr.gather(AD.Float, buffer, dr.arange(JIT.UInt32, n) * STRIDE + w) for w in range(CORE)]


def drjit_gather_rows(soa, indices):
    return [dr.gather(type(a), a, indices) for a in soa]


def drjit_concat(soa, copies):
    return [dr.concat([a] * copies) for a in soa]
