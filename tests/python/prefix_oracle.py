"""NumPy references for the reflection-prefix filter and compaction.

The filter reference runs in a chosen precision: float64 gives the geometric truth, float32
repeats the kernel's order of operations (each dot product as the y product, then the x and
the z product added by fused multiply-adds, the rest rounded step by step), which the tests
need where a case sits exactly on a threshold."""

import numpy as np

FOUR_PI = np.float32(12.566371)
NORM_GUARD = 1e-10
DEGENERATE = np.float32(1e-6)


def _fma(a, b, c, dtype):
    # float32 products are exact in float64, so this rounds the sum once before narrowing.
    return (np.float64(a) * np.float64(b) + np.float64(c)).astype(dtype)


def _dot(a, b, dtype):
    s = (a[1] * b[1]).astype(dtype)
    s = _fma(a[0], b[0], s, dtype)
    return _fma(a[2], b[2], s, dtype)


def filter_reference(args, dtype=np.float64):
    """(support, power_ok) of reflection_prefix_filter_arrays for its 24 arguments, given as
    NumPy arrays and two floats."""
    active = np.asarray(args[0])
    f = [np.asarray(a, dtype) for a in args[1:22]]
    amplitude, threshold = dtype(args[22]), dtype(args[23])
    source, origin, e, n0, n1 = (f[k:k + 3] for k in (0, 3, 6, 9, 12))
    field = f[15:21]  # re_x, im_x, re_y, im_y, re_z, im_z
    with np.errstate(invalid="ignore", over="ignore"):
        d = [source[c] - origin[c] for c in range(3)]
        s = _dot(d, e, dtype)
        p = [d[c] - (s * e[c]).astype(dtype) for c in range(3)]
        a0, a1 = _dot(p, n0, dtype), _dot(p, n1, dtype)
        r = np.sqrt(np.fmax(_dot(p, p, dtype), dtype(0)))
        support = (r > DEGENERATE) & ((a0 >= -DEGENERATE) | (a1 >= -DEGENERATE))
        support &= active != 0
        back = [origin[c] - source[c] for c in range(3)]
        length = np.sqrt(_dot(back, back, dtype))
        a = amplitude / ((length + dtype(NORM_GUARD)) * dtype(FOUR_PI))
        total = (field[1] * field[1]).astype(dtype)
        for k in (0, 2, 3, 4, 5):
            total = _fma(field[k], field[k], total, dtype)
        power = a * (a * total)
        power_ok = support & (power > threshold)
    return support.astype(np.int32), power_ok.astype(np.int32), power


def _grid_key(c, inv_tol):
    v = float(np.float64(np.float32(c)) * inv_tol)
    if np.isnan(v):
        return 0
    if v >= 2.0**63:
        return 2**63 - 1
    if v < -(2.0**63):
        return -(2**63)
    return int(np.rint(v))  # ties to even


def compact_reference(valid_depth, discovery_count, first_seen_key, prefix_ids, prefix_x,
                      prefix_y, prefix_z, id_remap, n, stride, depth, tolerance):
    """(count, representatives, discovery) of reflection_prefix_compact_representatives."""
    if n < 1 or stride < 1 or depth < 1:
        return 0, [0] * max(n, 0), [0] * max(n, 0)
    inv_tol = 1.0 / np.fmax(tolerance, 1e-12)  # fmax ignores a NaN tolerance
    table = list(id_remap)

    def mapped(a):
        return table[a] if 0 <= a < len(table) and table[a] >= 0 else a

    groups = {}
    for i in range(n):
        if valid_depth[i] < depth or discovery_count[i] < 1:
            continue
        row = i * stride
        last = row + depth - 1
        identity = (tuple(mapped(int(prefix_ids[row + l])) for l in range(depth)),
                    _grid_key(prefix_x[last], inv_tol), _grid_key(prefix_y[last], inv_tol),
                    _grid_key(prefix_z[last], inv_tol))
        groups.setdefault(identity, []).append(i)
    elected = sorted((min((int(first_seen_key[j]), j) for j in members),
                      sum(int(discovery_count[j]) for j in members))
                     for members in groups.values())
    representatives = [index for (_, index), _ in elected]
    discovery = [total for _, total in elected]
    pad = n - len(elected)
    return len(elected), representatives + [-1] * pad, discovery + [0] * pad
