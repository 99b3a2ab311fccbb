"""Packed path states against the same work in plain Dr.Jit: pack (74 scatters), gather by
index (74 gathers), concatenation (74 concatenations). Run by hand:

    PYTHONPATH=<build dir> python bench/bench_packed_state.py
"""

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, JIT, best_time, report

CORE, STRIDE = 74, 80


def population(n, seed):
    rng = np.random.default_rng(seed)
    arrays = []
    for w in range(CORE):
        if w in (64, 69):
            arrays.append(JIT.Bool(rng.integers(0, 2, n).astype(bool)))
        else:
            arrays.append(JIT.Float(rng.normal(size=n).astype(np.float32)))
    dr.eval(arrays)
    return arrays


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
        dr.eval(buffer, indices, idx_u)
        soa = ext.unpack_state_arrays_raw(buffer, n, STRIDE)

        rows.append(("pack", n, best_time(lambda: ext.pack_state_arrays_raw(arrays, n, STRIDE)),
                     best_time(lambda: drjit_pack(arrays, n))))
        rows.append(("gather rows", n, best_time(lambda: ext.gather_packed_states_raw(buffer, indices, n, STRIDE)),
                     best_time(lambda: [dr.gather(type(a), a, idx_u) for a in soa])))
        rows.append(("concat (2 buffers)", n,
                     best_time(lambda: ext.concat_packed_states_raw([buffer, buffer], [n, n], STRIDE)),
                     best_time(lambda: [dr.concat([a, a]) for a in soa])))
        rows.append(("unpack", n, best_time(lambda: ext.unpack_state_arrays_raw(buffer, n, STRIDE)),
                     best_time(lambda: [dr.gather(AD.Float, buffer, dr.arange(JIT.UInt32, n) * STRIDE + w)
                                        for w in range(CORE)])))
    report(f"packed states, stride {STRIDE} ({ext.__name__}, {JIT.__name__})", rows)


if __name__ == "__main__":
    main()
