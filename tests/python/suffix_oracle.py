"""References for the reflected-suffix family: the grid walk transcribed in single precision
(with its fused multiply-adds, exact on dyadic grids), the tile plan built from it, and the grid
accumulation with its tangents and gradients in float64 over the walk's cells."""

from dataclasses import dataclass, field

import numpy as np

F32 = np.float32
GUARD = F32(1e-8)
FOUR_PI = F32(12.566371)
MIN_DISTANCE = F32(0.01)


def fma32(a, b, c):
    """a * b + c rounded once to single precision (exact products; dyadic sums are exact)."""
    return F32(np.float64(F32(a)) * np.float64(F32(b)) + np.float64(F32(c)))


def _ignoring_nan(pick, a, b):
    """pick(a, b), or the other operand when one is NaN, as the device's maximum and minimum."""
    a, b = F32(a), F32(b)
    return b if np.isnan(a) else a if np.isnan(b) else pick(a, b)


def fmax32(a, b):
    return _ignoring_nan(max, a, b)


def fmin32(a, b):
    return _ignoring_nan(min, a, b)


@dataclass
class Grid:
    u_min: float
    u_max: float
    v_min: float
    v_max: float
    cell_u: float
    cell_v: float
    nu: int
    nv: int

    def scalars(self):
        return [self.u_min, self.u_max, self.v_min, self.v_max, self.cell_u, self.cell_v,
                self.nu, self.nv]

    def bounds(self):
        return (F32(self.u_min), F32(self.u_max), F32(self.v_min), F32(self.v_max))


def rate(d):
    return fmax32(abs(F32(d)), GUARD)


def floor_to_int(x):
    if np.isnan(x):
        return 0
    return int(np.clip(np.floor(np.float64(x)), -2**31, 2**31 - 1))


def cell_index(x, x_min, cell, n):
    i = floor_to_int(F32(F32(F32(x) - F32(x_min)) / F32(cell)))
    return 0 if i < 0 else min(i, n - 1)


def first_boundary(s, d, x_min, cell):
    s, d, x_min, cell = F32(s), F32(d), F32(x_min), F32(cell)
    cells = F32(np.floor(F32(F32(s - x_min) / cell)))
    below = fma32(cells, cell, x_min)
    above = fma32(F32(cells + F32(1)), cell, x_min)
    boundary = above if (d > 0 or (d == 0 and below == s)) else below
    return abs(F32(F32(boundary - s) / rate(d)))


def walk_start(grid, s_u, s_v, du, dv):
    return (F32(s_u), F32(s_v), F32(0), first_boundary(s_u, du, grid.u_min, grid.cell_u),
            first_boundary(s_v, dv, grid.v_min, grid.cell_v))


def walk(grid, du, dv, t_max, max_steps, state, bounds=None):
    """The visited cells as (iu, iv, state before the advance)."""
    u_lo, u_hi, v_lo, v_hi = bounds if bounds is not None else grid.bounds()
    du, dv, t_max = F32(du), F32(dv), F32(t_max)
    step_u = F32(grid.cell_u) if du > 0 else -F32(grid.cell_u)
    step_v = F32(grid.cell_v) if dv > 0 else -F32(grid.cell_v)
    delta_u = abs(F32(F32(grid.cell_u) / rate(du)))
    delta_v = abs(F32(F32(grid.cell_v) / rate(dv)))
    u, v, t, nu_, nv_ = (F32(x) for x in state)
    cells = []
    for _ in range(max(max_steps, 0)):
        if not (u < u_hi and u >= u_lo and v >= v_lo and v < v_hi and t < t_max):
            break
        iu = cell_index(u, grid.u_min, grid.cell_u, grid.nu)
        iv = cell_index(v, grid.v_min, grid.cell_v, grid.nv)
        cells.append((iu, iv, (u, v, t, nu_, nv_)))
        if nu_ < nv_:
            u, t, nu_ = F32(u + step_u), nu_, F32(nu_ + delta_u)
        else:
            v, t, nv_ = F32(v + step_v), nv_, F32(nv_ + delta_v)
    return cells


def plan_valid(grid, su, sv, du, dv, t_max, valid):
    values = np.array([su, sv, du, dv, t_max], F32)
    return (valid != 0 and np.all(np.isfinite(values)) and F32(t_max) > 0
            and F32(grid.u_min) <= F32(su) < F32(grid.u_max)
            and F32(grid.v_min) <= F32(sv) < F32(grid.v_max))


def tile_plan(grid, tile_w, tile_h, start_u, start_v, dir_u, dir_v, t_max, valid):
    """(segment_counts, [(segment, tile, u, v, t, t_next_u, t_next_v), ...])."""
    tiles_u = (grid.nu + tile_w - 1) // tile_w
    max_steps = 2 * (grid.nu + grid.nv)
    counts, entries = [], []
    for s in range(len(t_max)):
        n = 0
        if plan_valid(grid, start_u[s], start_v[s], dir_u[s], dir_v[s], t_max[s], valid[s]):
            previous = -1
            state = walk_start(grid, start_u[s], start_v[s], dir_u[s], dir_v[s])
            for iu, iv, st in walk(grid, dir_u[s], dir_v[s], t_max[s], max_steps, state):
                tile = (iv // tile_h) * tiles_u + iu // tile_w
                if tile != previous:
                    entries.append((s, tile) + st)
                    n += 1
                    previous = tile
        counts.append(n)
    return np.array(counts, np.uint32), entries


# ---- the grid family -------------------------------------------------------------------------

def plane_components(axis, x, y, z):
    if axis == 0:
        return y, z
    if axis == 1:
        return x, z
    return x, y


def cell_point(axis, plane, uc, vc):
    if axis == 0:
        return np.array([plane, uc, vc], np.float64)
    if axis == 1:
        return np.array([uc, plane, vc], np.float64)
    return np.array([uc, vc, plane], np.float64)


def window_bounds(grid, u0, v0, w, h):
    u_lo = fma32(F32(u0), grid.cell_u, grid.u_min)
    v_lo = fma32(F32(v0), grid.cell_v, grid.v_min)
    u_hi = fma32(F32(w), grid.cell_u, u_lo)
    v_hi = fma32(F32(h), grid.cell_v, v_lo)
    return (fmax32(grid.u_min, u_lo), fmin32(grid.u_max, u_hi), fmax32(grid.v_min, v_lo),
            fmin32(grid.v_max, v_hi))


@dataclass
class Scene:
    """A grid plane, its cell centres and segments (15 arrays, origin ... field_3_im)."""
    axis: int
    plane: float
    grid: Grid
    max_steps: int
    segments: np.ndarray  # (15, n_segments) float32
    scale: float = 1.5
    k: float = 2.0
    u_centres: np.ndarray = field(default=None)
    v_centres: np.ndarray = field(default=None)

    def __post_init__(self):
        g = self.grid
        if self.u_centres is None:
            self.u_centres = (g.u_min + (np.arange(g.nu) + 0.5) * g.cell_u).astype(F32)
        if self.v_centres is None:
            self.v_centres = (g.v_min + (np.arange(g.nv) + 0.5) * g.cell_v).astype(F32)

    def origin(self, s):
        return self.segments[0:3, s].astype(np.float64)

    def fields(self, s):
        f = self.segments[7:15, s].astype(np.float64)
        return f[0::2] + 1j * f[1::2]

    def plane_direction(self, s):
        return plane_components(self.axis, *self.segments[3:6, s])

    def cells(self, s, state=None, bounds=None):
        """The walk of segment s: from its origin, or from `state` within `bounds`."""
        du, dv = self.plane_direction(s)
        if state is None:
            o_u, o_v = plane_components(self.axis, *self.segments[0:3, s])
            state = walk_start(self.grid, o_u, o_v, du, dv)
        return walk(self.grid, du, dv, self.segments[6, s], self.max_steps, state, bounds)

    def factor(self, s, iu, iv):
        """G, dG/dr and the unit vector from the origin to the cell point, in float64."""
        d = cell_point(self.axis, self.plane, self.u_centres[iu], self.v_centres[iv]) - self.origin(s)
        rho = np.sqrt(np.dot(d, d))
        r = rho + 1e-8
        c = self.scale / (4 * np.pi)
        amplitude = c / max(r, 0.01)
        slope = -c / r**2 if r > 0.01 else 0.0
        phi = self.k * r
        g = amplitude * np.exp(-1j * phi)
        dg = slope * np.exp(-1j * phi) - 1j * self.k * g
        unit = d / rho if rho > 1e-8 else np.zeros(3)
        return g, dg, unit


def accumulate(scene, visits, tangents=None):
    """Grid sums (4, nu * nv) complex over visits [(segment, [cells])]; with tangents (11 per
    segment, indexed like the segments) the grid tangents instead."""
    out = np.zeros((4, scene.grid.nu * scene.grid.nv), np.complex128)
    for s, cells, t in visits:
        f = scene.fields(s)
        for iu, iv, _ in cells:
            g, dg, unit = scene.factor(s, iu, iv)
            c = iv * scene.grid.nu + iu
            if tangents is None:
                out[:, c] += f * g
            else:
                tan = tangents[:, t].astype(np.float64)
                r_dot = -np.dot(tan[0:3], unit)
                f_dot = tan[3::2] + 1j * tan[4::2]
                out[:, c] += f_dot * g + f * dg * r_dot
    return out


def split(out):
    """Complex (4, n) sums as the eight real outputs, out_0_re, out_0_im, ..."""
    return np.stack([part for j in range(4) for part in (out[j].real, out[j].imag)])
