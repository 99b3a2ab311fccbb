"""Every path-state step of the module against the same work in plain Dr.Jit, at several
population sizes, on one thread and on all of Dr.Jit's threads, in one table. Run by hand
against a build of the module (never collected by pytest):

    PYTHONPATH=build/cpu-tests python3 bench/path_state_steps.py [--states 10000 100000 1000000]

Every step's result is checked against the plain Dr.Jit one before it is timed; the two sides
run in turn, so that a busy spell of a shared machine falls on both alike. The columns are the
best times in ms, the ratio plain / module (above 1: the module is faster) and, last, how much
faster the module's step runs on all threads than on one.
"""

import argparse
import os

# NumPy's BLAS threads only prepare inputs here; idle, they spin beside both sides' workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import drjit as dr  # noqa: E402
import _morvane_ext as ext  # noqa: E402
import filter_pruning as fp  # noqa: E402
import packed_state as ps  # noqa: E402
from common import (AD, FAMILY, JIT, evaluated, machine, side_by_side, side_by_side_cells,  # noqa: E402
                    side_by_side_head, thread_settings)

R, D = 1, 2
SLOT_HISTORY, SLOT_DEPTH = 2, 8


def same(a, b):
    """Results hold the same 32-bit words (integers and floats by bit pattern, NaN included)."""
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    x, y = np.asarray(a), np.asarray(b)
    if x.dtype.itemsize == 4 and y.dtype.itemsize == 4:
        x, y = x.view(np.uint32), y.view(np.uint32)
    return x.shape == y.shape and np.array_equal(x, y)


# ---- steps that the two bench modules do not hold -------------------------------------------

INSERTED_WORDS = ((1, AD.Float), (2, AD.Float), (3, AD.Float),
                  (70, AD.UInt32), (71, AD.UInt32), (72, AD.UInt32), (73, AD.UInt32))


def gather_inserted_plain(buffer, indices):
    rows = indices * ps.STRIDE
    out = []
    for w, kind in INSERTED_WORDS:
        word = dr.gather(AD.Float, buffer, rows + w)
        out.append(word if kind is AD.Float else dr.reinterpret_array(AD.UInt32, word))
    return out


def path_slots_module(prefix, order, edges, inserted, n, geometry=None):
    """Every slot output the call builds: the types, and with `geometry` (first interaction
    points and the edge arrays) the six vertex and normal components and the object index."""
    if geometry is None:
        return ext.build_diffraction_path_slots_raw(prefix, order, edges, inserted, SLOT_HISTORY,
                                                    n, SLOT_DEPTH, False)[0]
    first, edge_pos, edge_n0, edge_object = geometry
    out = ext.build_diffraction_path_slots_raw(prefix, order, edges, inserted, SLOT_HISTORY, n,
                                               SLOT_DEPTH, True, *first, *edge_pos, *edge_n0,
                                               edge_object, len(edge_object))
    return [slot for depths in out for slot in depths]


def path_slots_plain(prefix, order, edges, inserted, n, geometry=None):
    """The same outputs depth by depth: reflections of the prefix, then per history slot a
    diffraction (with its edge's point, normal and object) and the reflections inserted after
    it; the first interaction's point at depth 0."""
    p, diffractions = dr.maximum(prefix, 0), dr.maximum(order, 0)
    types = [dr.select(p > d, AD.Int32(R), AD.Int32(0)) for d in range(SLOT_DEPTH)]
    if geometry is not None:
        first, edge_pos, edge_n0, edge_object = geometry
        zero = dr.zeros(AD.Float, n)
        values = [[zero] * SLOT_DEPTH for _ in range(6)] + [[dr.full(AD.Int32, -1, n)] * SLOT_DEPTH]
        for c in range(3):
            values[c][0] = dr.select(prefix >= 1, first[c], 0.0)
        edge_arrays = list(edge_pos) + list(edge_n0) + [edge_object]
    offset = dr.zeros(AD.Int32, n)
    for h in range(SLOT_HISTORY):
        depth = p + h + offset
        for d in range(SLOT_DEPTH):
            types[d] = dr.select((diffractions > h) & (depth == d), AD.Int32(D), types[d])
        if geometry is not None:
            edge = edges[h]
            known = (diffractions > h) & (edge >= 0) & (edge < len(edge_object))
            index = AD.UInt32(dr.maximum(edge, 0))
            gathered = [dr.gather(type(a), a, index, known) for a in edge_arrays]
            for d in range(SLOT_DEPTH):
                at = known & (depth == d)
                for g in range(7):
                    values[g][d] = dr.select(at, gathered[g], values[g][d])
        if h < SLOT_HISTORY - 1:
            k, active = inserted[h], diffractions > h + 1
            for d in range(SLOT_DEPTH):
                types[d] = dr.select(active & (d > depth) & (d <= depth + k), AD.Int32(R),
                                     types[d])
            offset += dr.select(active & (k > 0), k, 0)
    return types if geometry is None else types + [v for depths in values for v in depths]


def slot_geometry(rng, n):
    """First interaction points of n states, and points, normals and objects of 8 edges."""
    f = lambda k: AD.Float(rng.normal(size=k).astype(np.float32))  # noqa: E731
    geometry = ([f(n) for _ in range(3)], [f(8) for _ in range(3)], [f(8) for _ in range(3)],
                AD.Int32(rng.integers(0, 100, 8).astype(np.int32)))
    evaluated(*geometry[0], *geometry[1], *geometry[2], geometry[3])
    return geometry


def deduplicate_plain(first, second):
    key = dr.reinterpret_array(JIT.UInt64, JIT.Int64(first)) << 32 | JIT.UInt64(JIT.UInt32(second))
    key = dr.gather(JIT.UInt64, key, dr.argsort(key))
    n = dr.width(key)
    i = dr.arange(JIT.UInt32, n)
    previous = dr.gather(JIT.UInt64, key, dr.maximum(i, 1) - 1)
    kept = dr.compress((i == 0) | (key != previous))
    key = dr.gather(JIT.UInt64, key, kept)
    return JIT.Int32(key >> 32), JIT.Int32(JIT.UInt32(key & 0xFFFFFFFF))


def compact_plain(first, second, mask):
    kept = dr.compress(mask != 0)
    return dr.gather(JIT.Int32, first, kept), dr.gather(JIT.Int32, second, kept)


# ---- the steps at one size ------------------------------------------------------------------

def steps(n, rng):
    """(label, module call, plain Dr.Jit call) of every step at n states."""
    arrays = ps.population(n, seed=n)
    buffer = ext.pack_state_arrays_raw(arrays, n, ps.STRIDE)
    indices = JIT.Int32(rng.integers(0, n, n).astype(np.int32))
    idx_u = JIT.UInt32(indices)
    evaluated(buffer, indices, idx_u)
    soa = ext.unpack_state_arrays_raw(buffer, n, ps.STRIDE)
    evaluated(*soa)

    prefix = AD.Int32(rng.integers(0, 3, n).astype(np.int32))
    order = AD.Int32(rng.integers(0, 3, n).astype(np.int32))
    edges = [AD.Int32(rng.integers(0, 8, n).astype(np.int32)) for _ in range(SLOT_HISTORY)]
    inserted = [AD.Int32(rng.integers(0, 3, n).astype(np.int32))]
    evaluated(prefix, order, *edges, *inserted)
    geometry = slot_geometry(rng, n)

    filter_in = fp.filter_inputs(rng, n)
    first = JIT.Int32(rng.integers(0, max(n // 4, 1), n).astype(np.int32))
    second = JIT.Int32(rng.integers(0, 8, n).astype(np.int32))
    mask = JIT.Int32(rng.integers(-1, 2, n).astype(np.int32))
    evaluated(first, second, mask)
    prune_in = fp.prune_inputs(rng, n)
    budget, budgets = n // 10, (n // 10, n // 4)

    return [
        ("pack", lambda: ext.pack_state_arrays_raw(arrays, n, ps.STRIDE),
         lambda: ps.drjit_pack(arrays, n)),
        ("unpack", lambda: ext.unpack_state_arrays_raw(buffer, n, ps.STRIDE),
         lambda: ps.drjit_unpack(buffer, n)),
        ("gather rows", lambda: ext.gather_packed_states_raw(buffer, indices, n, ps.STRIDE),
         lambda: ps.drjit_gather_rows(soa, idx_u)),
        ("gather inserted fields",
         lambda: list(ext.gather_inserted_reflection_state_fields_raw(buffer, indices, n,
                                                                      ps.STRIDE)),
         lambda: gather_inserted_plain(buffer, idx_u)),
        ("concat (2 buffers)",
         lambda: ext.concat_packed_states_raw([buffer, buffer], [n, n], ps.STRIDE),
         lambda: ps.drjit_concat(soa, 2)),
        ("path slots", lambda: path_slots_module(prefix, order, edges, inserted, n),
         lambda: path_slots_plain(prefix, order, edges, inserted, n)),
        ("path slots (geometry)",
         lambda: path_slots_module(prefix, order, edges, inserted, n, geometry),
         lambda: path_slots_plain(prefix, order, edges, inserted, n, geometry)),
        ("filter (arrays)", lambda: fp.filter_module(*filter_in, n),
         lambda: fp.filter_plain(*filter_in, n)),
        ("deduplicate", lambda: ext.deduplicate_cartesian_pairs_arrays(first, second, 8),
         lambda: deduplicate_plain(first, second)),
        ("compact", lambda: ext.compact_index_pairs_arrays(first, second, mask),
         lambda: compact_plain(first, second, mask)),
        ("prune (one budget)", lambda: fp.prune_module(*prune_in, n, budget),
         lambda: fp.prune_plain(*prune_in, n, budget)),
        ("prune (budget pair)", lambda: fp.prune_pair_module(*prune_in, n, budgets),
         lambda: fp.prune_pair_plain(*prune_in, n, budgets)),
    ]


def checked(label, module, plain):
    ours, theirs = module(), plain()
    if label in ("gather rows", "concat (2 buffers)"):  # rows against 74 arrays: their words
        rows = np.asarray(ours, np.float32).view(np.uint32).reshape(-1, ps.STRIDE)[:, :ps.CORE]
        theirs = [np.asarray(a).view(np.uint32) for a in theirs]
        assert np.array_equal(rows, np.stack(theirs, axis=1)), label
    else:
        assert same(ours, theirs), label


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--states", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(1)

    settings = thread_settings()
    rows = []
    for n in args.states:
        for label, module, plain in steps(n, rng):
            checked(label, module, plain)
            rows.append((label, n, side_by_side(module, plain, settings, args.repeats)))

    print(machine())
    print(f"path-state steps ({FAMILY}); filter: {fp.N_EDGES} edges, {fp.FILTER_HISTORY} "
          f"history slots; pruning: {fp.PRUNE_HISTORY} history slots, budget n/10 (pair: n/10, "
          f"n/4); times in ms, best of {args.repeats} rounds or more (0.25 s a side), module "
          f"and Dr.Jit in turn")
    print(f"{'step':<24}{'states':>9}{side_by_side_head(settings)}{'scaling':>9}")
    for label, n, times in rows:
        print(f"{label:<24}{n:>9}{side_by_side_cells(times)}{times[0][0] / times[-1][0]:>8.1f}x")


if __name__ == "__main__":
    main()
