"""Packed path states against the same work in plain Dr.Jit: pack (74 scatters), gather by
index (74 gathers), concatenation (74 concatenations). Run by hand:

    PYTHONPATH=build/cpu-tests python3 bench/packed_state.py
"""

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, evaluated, report, timed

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


def main():
    rows = []
    for n in (10**4, 10**5, 10**6):
        arrays = population(n, seed=n)
        buffer = ext.pack_state_arrays_raw(arrays, n, STRIDE)
        indices = JIT.Int32(np.random.default_rng(1).integers(0, n, n).astype(np.int32))
        idx_u = JIT.UInt32(indices)
        evaluated(buffer, indices, idx_u)
        soa = ext.unpack_state_arrays_raw(buffer, n, STRIDE)
        words = [dr.arange(JIT.UInt32, n) * STRIDE + w for w in range(CORE)]

        cases = [
            ("pack", lambda: ext.pack_state_arrays_raw(arrays, n, STRIDE),
             lambda: drjit_pack(arrays, n)),
            ("gather rows", lambda: ext.gather_packed_states_raw(buffer, indices, n, STRIDE),
             lambda: [dr.gather(type(a), a, idx_u) for a in soa]),
            ("concat (2 buffers)", lambda: ext.concat_packed_states_raw([buffer, buffer], [n, n], STRIDE),
             lambda: [dr.concat([a, a]) for a in soa]),
            ("unpack", lambda: ext.unpack_state_arrays_raw(buffer, n, STRIDE),
             lambda: [dr.gather(AD.Float, buffer, w) for w in words]),
        ]
        for label, module, plain in cases:
            rows.append((label, n, timed(module)[0], timed(plain)[0]))
    report(f"packed states, stride {STRIDE} ({FAMILY})", rows)


if __name__ == "__main__":
    main()
