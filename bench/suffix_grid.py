"""The reflected-suffix tile plan and the plain and batched grid forward against the same work
in plain Dr.Jit, on a 512 x 512 grid crossed by 10^3, 10^4 and 10^5 segments, with one thread
and with all threads. Run by hand against a build of the module (never collected by pytest):

    PYTHONPATH=build/cpu-tests python3 bench/suffix_grid.py [--segments 1000 10000 100000]

The plain Dr.Jit formulation walks every segment in one symbolic loop (one lane per segment or
plan entry), the same single-precision steps as the module; the plan counts tile changes in a
first loop, takes an exclusive prefix sum and scatters the entries in a second; the forward
adds the eight field parts of each visited cell with scatter-adds. Both sides get evaluated
inputs, and each timing ends with the result evaluated.
"""

import argparse

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import AD, FAMILY, JIT, evaluated, machine, timed

Float, Float64, Int, UInt = JIT.Float, JIT.Float64, JIT.Int32, JIT.UInt32
N, CELL, TILE = 512, 0.1, 64
EXTENT = N * CELL
PLANE, SCALE, K = 0.0, 1.0, 20.0


class Segments:
    """Segments entering a grid of `cells` x `cells` near u = 0 and leaving it through the far
    side."""

    def __init__(self, n, seed, cells=N):
        rng = np.random.default_rng(seed)
        f32 = np.float32
        extent = cells * CELL
        self.n = n
        self.origin = [rng.uniform(0.0, 1.0, n).astype(f32), rng.uniform(0.0, extent, n).astype(f32),
                       rng.uniform(1.0, 3.0, n).astype(f32)]
        self.dir = [np.ones(n, f32), rng.uniform(-0.5, 0.5, n).astype(f32),
                    rng.uniform(-0.2, 0.2, n).astype(f32)]
        self.t_max = np.full(n, 1.2 * extent, f32)
        self.fields = [rng.normal(size=n).astype(f32) for _ in range(8)]

    def arrays(self):
        return [AD.Float(a) for a in self.origin + self.dir + [self.t_max] + self.fields]


def head(cells=N):
    """The grid arguments of the module's functions for a grid of `cells` x `cells`."""
    centres = AD.Float(((np.arange(cells) + 0.5) * CELL).astype(np.float32))
    extent = cells * CELL
    return [2, PLANE, 0.0, extent, 0.0, extent, CELL, CELL, cells, cells, 4 * cells, centres,
            centres]


# ---- plain Dr.Jit ----------------------------------------------------------------------------

def cell_size():
    # Opaque, so that Dr.Jit divides by it instead of multiplying by a rounded reciprocal.
    return dr.opaque(Float, CELL)


def first_boundary(s, d, cell):
    cells = dr.floor(s / cell_size())
    below = dr.fma(cells, cell, 0.0)
    above = dr.fma(cells + 1, cell, 0.0)
    b = dr.select((d > 0) | ((d == 0) & (below == s)), above, below)
    return dr.abs((b - s) / dr.maximum(dr.abs(d), 1e-8))


@dr.syntax
def drjit_walk(state, du, dv, t_max, bounds, active, visit, carry, cells=N):
    """Walks every lane from `state` over a grid of `cells` x `cells`; carry = visit(iu, iv,
    state, carry) per visited cell."""
    u, v, t, tnu, tnv = state
    u_lo, u_hi, v_lo, v_hi = bounds
    step_u = dr.select(du > 0, CELL, -CELL)
    step_v = dr.select(dv > 0, CELL, -CELL)
    cell = cell_size()
    delta_u = dr.abs(cell / dr.maximum(dr.abs(du), 1e-8))
    delta_v = dr.abs(cell / dr.maximum(dr.abs(dv), 1e-8))
    step = Int(0)
    max_steps = 4 * cells
    while active & (step < max_steps) & (u < u_hi) & (u >= u_lo) & (v >= v_lo) & (v < v_hi) & (t < t_max):
        iu = dr.clip(Int(dr.floor(u / cell)), 0, cells - 1)
        iv = dr.clip(Int(dr.floor(v / cell)), 0, cells - 1)
        carry = visit(iu, iv, (u, v, t, tnu, tnv), carry)
        go_u = tnu < tnv
        u = dr.select(go_u, u + step_u, u)
        v = dr.select(go_u, v, v + step_v)
        t = dr.select(go_u, tnu, tnv)
        tnu = dr.select(go_u, tnu + delta_u, tnu)
        tnv = dr.select(go_u, tnv, tnv + delta_v)
        step += 1
    return carry


def start_state(su, sv, du, dv):
    return (Float(su), Float(sv), Float(0.0), first_boundary(su, du, CELL), first_boundary(sv, dv, CELL))


def drjit_plan(su, sv, du, dv, t_max):
    n = dr.width(su)
    tiles_u = (N + TILE - 1) // TILE
    grid = (0.0, EXTENT, 0.0, EXTENT)
    active = dr.isfinite(su) & dr.isfinite(sv) & (t_max > 0) & (su >= 0) & (su < EXTENT) & (sv >= 0) & (sv < EXTENT)

    segment = dr.arange(UInt, n)

    def pass_(targets, offsets):
        def visit(iu, iv, state, carry):
            count, previous = carry
            tile = (iv // TILE) * tiles_u + iu // TILE
            new = tile != previous
            for target, value in zip(targets, [segment, UInt(tile)] + list(state)):
                dr.scatter(target, value, offsets + count, active=new)
            return count + dr.select(new, 1, 0), tile

        carry = (dr.zeros(UInt, n), dr.full(Int, -1, n))
        return drjit_walk(start_state(su, sv, du, dv), du, dv, t_max, grid, active, visit, carry)[0]

    counts = pass_([], UInt(0))
    offsets = dr.prefix_sum(counts)
    total = int((offsets + counts)[n - 1])
    plan = [dr.zeros(UInt, total), dr.zeros(UInt, total)] + [dr.zeros(Float, total) for _ in range(5)]
    pass_(plan, offsets)
    return [counts] + plan


def drjit_forward(seg, state, bounds, cells=N):
    """Eight grid sums of the items' walks (seg: the 15 segment arrays gathered per item) on a
    grid of `cells` x `cells`."""
    ox, oy, oz = seg[0:3]
    fields = seg[7:15]
    centres = Float(((np.arange(cells) + 0.5) * CELL).astype(np.float32))
    out = [dr.zeros(Float, cells * cells) for _ in range(8)]

    def visit(iu, iv, st, carry):
        c = iv * cells + iu
        dx = dr.gather(Float, centres, iu) - ox
        dy = dr.gather(Float, centres, iv) - oy
        dz = PLANE - oz
        rho = dr.sqrt(dr.maximum(dr.fma(dz, dz, dr.fma(dx, dx, dy * dy)), 0.0))
        r = rho + 1e-8
        a = (SCALE / 12.566371) / dr.maximum(r, 0.01)
        kr = Float64(K) * Float64(r)
        phi = Float(kr - dr.trunc(kr / 6.283185307179586) * 6.283185307179586)
        s, co = dr.sincos(-phi)
        g_re, g_im = a * co, a * s
        for j in range(4):
            f_re, f_im = fields[2 * j], fields[2 * j + 1]
            dr.scatter_add(out[2 * j], f_re * g_re - f_im * g_im, c)
            dr.scatter_add(out[2 * j + 1], f_re * g_im + f_im * g_re, c)
        return carry

    drjit_walk(state, seg[3], seg[4], seg[6], bounds, dr.full(JIT.Bool, True, dr.width(ox)), visit, (),
               cells)
    return out


# ---- the cases -------------------------------------------------------------------------------

def cases(n):
    segs = Segments(n, seed=n)
    seg = evaluated(*segs.arrays())
    su, sv, du, dv, t_max = seg[0], seg[1], seg[3], seg[4], seg[6]
    plan_args = [0.0, EXTENT, 0.0, EXTENT, CELL, CELL, N, N, TILE, TILE, su, sv, du, dv, t_max,
                 dr.full(Int, 1, n)]
    plan = evaluated(*ext.build_suffix_segment_tile_plan_raw(*plan_args))
    entries = len(plan[1])
    tiles_u = (N + TILE - 1) // TILE
    tile = Int(plan[2])
    windows = evaluated((tile % tiles_u) * TILE, (tile // tiles_u) * TILE, dr.full(Int, TILE, entries),
                        dr.full(Int, TILE, entries))
    plain_args = head() + [dr.full(Int, 1, n), dr.arange(Int, n)] + list(seg) + [SCALE, K, n]
    batched_args = (head() + [dr.full(Int, 1, entries), Int(plan[1])] + list(seg) + list(plan[3:])
                    + list(windows) + [SCALE, K, entries])

    plain_seg = [Float(a) for a in seg]
    entry_seg = evaluated(*[dr.gather(Float, a, UInt(plan[1])) for a in plain_seg])
    lo_u, lo_v = Float(windows[0]) * CELL, Float(windows[1]) * CELL
    window_bounds = (lo_u, dr.minimum(EXTENT, lo_u + TILE * CELL), lo_v, dr.minimum(EXTENT, lo_v + TILE * CELL))
    entry_state = tuple(Float(a) for a in plan[3:])
    plain_state = start_state(Float(su), Float(sv), Float(du), Float(dv))
    grid = (0.0, EXTENT, 0.0, EXTENT)
    return entries, [
        ("tile plan", lambda: ext.build_suffix_segment_tile_plan_raw(*plan_args),
         lambda: drjit_plan(Float(su), Float(sv), Float(du), Float(dv), Float(t_max))),
        ("plain forward", lambda: ext.suffix_grid_forward_raw(*plain_args),
         lambda: drjit_forward(plain_seg, plain_state, grid)),
        ("batched forward", lambda: ext.suffix_grid_forward_resume_batched_raw(*batched_args),
         lambda: drjit_forward(entry_seg, entry_state, window_bounds)),
    ]


def check_same_work(work):
    """Both sides of each case compute the same plan and grids (atomic sums up to rounding)."""
    for label, module, plain in work:
        ours, theirs = module(), plain()
        for a, b in zip(ours, theirs):
            a, b = np.array(a, np.float64), np.array(b, np.float64)
            assert a.shape == b.shape, label
            np.testing.assert_allclose(a, b, rtol=0, atol=1e-4 * max(np.abs(b).max(), 1e-30),
                                       err_msg=label)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--segments", type=int, nargs="+", default=[10**3, 10**4, 10**5])
    args = parser.parse_args()
    all_threads = dr.thread_count()
    print(machine())
    print(f"reflected-suffix grid {N} x {N}, tiles {TILE} x {TILE} ({FAMILY})")
    print(f"{'operation':<18}{'segments':>10}{'entries':>9}{'threads':>8}{'module ms':>12}"
          f"{'Dr.Jit ms':>12}{'speed-up':>10}")
    for n in args.segments:
        entries, work = cases(n)
        check_same_work(work)
        for threads in (1, all_threads):
            dr.set_thread_count(threads)
            for label, module, plain in work:
                repeats = 3 if n <= 10**4 else 1
                ours, theirs = timed(module, repeats)[0], timed(plain, repeats)[0]
                print(f"{label:<18}{n:>10}{entries:>9}{threads:>8}{ours * 1e3:>12.2f}"
                      f"{theirs * 1e3:>12.2f}{theirs / ours:>9.1f}x", flush=True)
        dr.set_thread_count(all_threads)


if __name__ == "__main__":
    main()
