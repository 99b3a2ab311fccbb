"""A radio map of one transmitter beside a wall, built from the module's field operations.

The scene is built in: a transmitter 10 m above a lossy ground plane, a thin concrete wall
(opaque: nothing passes through it) whose vertical free edge diffracts, and a grid of
100 x 100 receivers 1.5 m above the ground. Per receiver the example forms four paths:

- the line of sight, in plain Dr.Jit (none where the wall is in the way);
- the reflections in the ground and in the wall's lit face, through `reflection_accumulate`
  (one chain per plane, chain depth 1);
- the field diffracted by the wall's vertical edge, through `utd_pair_vectors`;

and sums them per receiver with `radiomap_accumulate_vector_power_pairs`: the line of sight and
the diffracted field as one field (the diffracted field completes the direct one where the
wall's edge cuts it off), the two reflections as powers. It writes the path-gain map in dB as a
PNG and prints four checks against closed forms computed here in float64 NumPy; it exits with
status 1 when a check misses its tolerance.

    python3 examples/radio_map.py [--output docs/radio_map.png]
"""

import argparse
import importlib
import pathlib
import re
import sys
import time

import numpy as np

import drjit as dr
import _morvane_ext as ext

# The first drjit_data_ptr overload names the build's Float type: drjit.cuda or drjit.llvm.
FAMILY = re.search(r"arg: (drjit\.\w+)\.Float", ext.drjit_data_ptr.__nb_signature__[0][0]).group(1)
jit = importlib.import_module(FAMILY)  # plain arrays: indices, materials, radio-map inputs
ad = importlib.import_module(FAMILY + ".ad")  # arrays that can carry derivatives

# ---- The scene (metres, hertz, siemens per metre) ------------------------------------------

FREQUENCY = 3.5e9
OMEGA = 2 * np.pi * FREQUENCY  # angular frequency, rad/s
K = OMEGA / 299792458.0  # wavenumber, rad/m
WAVELENGTH = 2 * np.pi / K

TX = (-20.0, -15.0, 10.0)
POLARISATION = (0.0, 0.0, 1.0)  # vertical, at the transmitter and the receivers
RX_HEIGHT = 1.5
GRID_SIZE = 100  # receivers per side
GRID_EXTENT = 50.0  # the grid covers -50 m to 50 m in x and in y

# (relative permittivity, relative permeability, conductivity)
GROUND = (5.0, 1.0, 0.01)
# Concrete at 3.5 GHz after ITU-R P.2040: eps_r = 5.24, sigma = 0.0462 f^0.7822 (f in GHz).
CONCRETE = (5.24, 1.0, 0.0462 * (FREQUENCY / 1e9) ** 0.7822)

# A thin wall in the plane x = WALL_X, from y = WALL_Y_START to its free edge at y = WALL_Y_EDGE,
# WALL_HEIGHT tall. Only its vertical free edge diffracts here: the wall runs on past the bottom
# of the map, and it is three times as tall as the transmitter, so its top edge is left out.
WALL_X, WALL_Y_START, WALL_Y_EDGE, WALL_HEIGHT = 5.0, -60.0, 5.0, 30.0


# Where the checks look: a receiver deep in the wall's shadow at the transmitter's height
# (check 2), a receiver that all four paths reach (check 3) and an arc of receivers around the
# edge, ARC_RADIUS behind it, across the edge's shadow boundary (check 4). Check 1 takes the
# grid row nearest the transmitter, up to the wall.
SHADOW_CHECK_RX = (35.5, -24.5, TX[2])
DERIVATIVE_CHECK_RX = (-30.5, -30.5, RX_HEIGHT)
ARC_RADIUS = 30.0
ARC_HALF_WIDTH = 0.2  # radians about the edge, on each side of the shadow boundary
ARC_SAMPLES = 200  # 2e-3 rad apart, the nearest 1e-3 rad from the boundary
BOUNDARY_OFFSET = 1e-4  # radians: "at the boundary", off the band where the blend takes over


class Path:
    """One kind of path at every receiver: its complex field vector as six arrays (Re x, Im x,
    Re y, Im y, Re z, Im z), the direction in which it arrives and where it exists."""

    def __init__(self, name, field, arrival, exists):
        self.name, self.field, self.arrival, self.exists = name, field, arrival, exists


# ---- Geometry ----------------------------------------------------------------------------


def receiver_grid():
    """The receivers at the cell centres, row by row (x fastest), and the centres per axis."""
    step = 2 * GRID_EXTENT / GRID_SIZE
    axis = -GRID_EXTENT + step * (np.arange(GRID_SIZE) + 0.5)
    gx, gy = np.meshgrid(axis, axis)
    return np.column_stack([gx.ravel(), gy.ravel(), np.full(gx.size, RX_HEIGHT)]), axis


def points(xyz):
    """A (count, 3) NumPy array as a Dr.Jit 3-vector."""
    xyz = np.asarray(xyz, np.float32)
    return ad.Array3f(*(ad.Float(xyz[:, c]) for c in range(3)))


def transmitter(height=None):
    """The transmitter as a Dr.Jit 3-vector; its height may be an array that tracks
    derivatives."""
    return ad.Array3f(TX[0], TX[1], TX[2] if height is None else height)


def crosses_wall(a, b):
    """Whether each segment from a to b (Dr.Jit 3-vectors) passes through the wall."""
    t = (WALL_X - a.x) / (b.x - a.x)
    hit = dr.fma(b - a, t, a)
    return ((t > 0) & (t < 1) & (hit.y >= WALL_Y_START) & (hit.y <= WALL_Y_EDGE)
            & (hit.z >= 0) & (hit.z <= WALL_HEIGHT))


def mirror(p, plane_point, plane_normal):
    """p mirrored through a plane with a unit normal."""
    return p - 2 * dr.dot(p - plane_point, plane_normal) * plane_normal


# ---- The line of sight, in plain Dr.Jit ----------------------------------------------------


def line_of_sight(tx, receivers):
    """The field of the transmitter as a unit point source: its polarisation, made
    perpendicular to the ray, times lambda / (4 pi L) e^(-jkL), the normalisation that the
    module's reflected and diffracted fields have too (|E|^2 is the path gain)."""
    ray = receivers - tx
    length = dr.norm(ray)
    direction = ray / length
    pol = ad.Array3f(*POLARISATION)
    pol = dr.normalize(pol - dr.dot(pol, direction) * direction)
    visible = ~crosses_wall(tx, receivers)
    amplitude = dr.select(visible, WAVELENGTH / (4 * np.pi * length), 0.0)
    # k L runs to thousands of radians: reduce it in double precision, as the module does.
    phase = ad.Float64(length) * K
    phase = ad.Float(phase - 2 * np.pi * dr.floor(phase / (2 * np.pi)))
    re, im = amplitude * dr.cos(phase), -amplitude * dr.sin(phase)
    field = (re * pol.x, im * pol.x, re * pol.y, im * pol.y, re * pol.z, im * pol.z)
    return Path("line of sight", field, direction, visible)


# ---- Reflections, through reflection_accumulate --------------------------------------------

# The reflecting planes: a point on the plane, its unit normal and its material.
GROUND_PLANE = ((0.0, 0.0, 0.0), (0.0, 0.0, 1.0), GROUND)
WALL_PLANE = ((WALL_X, 0.0, 0.0), (-1.0, 0.0, 0.0), CONCRETE)


def reflection_reaches(plane, tx, specular, receivers):
    """Whether a one-bounce path reaches each receiver: its specular point lies on the real
    plane and neither leg crosses the wall."""
    if plane is GROUND_PLANE:
        return ~crosses_wall(tx, specular) & ~crosses_wall(specular, receivers)
    return ((receivers.x < WALL_X) & (specular.y >= WALL_Y_START) & (specular.y <= WALL_Y_EDGE)
            & (specular.z >= 0) & (specular.z <= WALL_HEIGHT))


def reflections(tx, receivers):
    """The ground reflection and the wall reflection at every receiver, from one call.

    reflection_accumulate sums, into each receiver slot, the fields of the (chain, receiver)
    pairs that name it. To keep the two reflections apart (the map adds path powers), the
    receiver points are passed once per chain: pair i = (chain c, receiver r) writes slot
    i = c * n + r."""
    planes = [GROUND_PLANE, WALL_PLANE]
    n, n_chains = dr.width(receivers), len(planes)
    point = [ad.Array3f(*p) for p, _, _ in planes]
    normal = [ad.Array3f(*nrm) for _, nrm, _ in planes]
    image = [mirror(tx, p, nrm) for p, nrm in zip(point, normal)]  # one per chain

    exists, arrival = [], []
    for plane, img, p, nrm in zip(planes, image, point, normal):
        ray = receivers - img
        t = dr.dot(p - img, nrm) / dr.dot(ray, nrm)  # where the ray crosses the plane
        specular = dr.fma(ray, t, img)
        exists.append(reflection_reaches(plane, tx, specular, receivers) & (t > 0) & (t < 1))
        arrival.append(ray / dr.norm(ray))

    def per_chain(values):  # one entry per chain (also: per level and chain, one level)
        return dr.concat([ad.Float(v) for v in values])

    def material(i):
        return jit.Float([m[i] for _, _, m in planes])

    pairs = n_chains * n
    valid = dr.concat([dr.select(e, 1, 0) for e in exists])
    rx = [dr.concat([getattr(receivers, c)] * n_chains) for c in "xyz"]
    outputs = ext.reflection_accumulate(
        # per pair: chain index, receiver slot, validity (0 skips the pair)
        jit.Int32(dr.arange(jit.Int32, pairs) // n), dr.arange(jit.Int32, pairs),
        jit.Int32(valid),
        # per chain: the image point, the transmitter mirrored through its planes in order
        *(per_chain([getattr(v, c) for v in image]) for c in "xyz"),
        # per level and chain, at level * level_stride + chain: a point on the plane, its unit
        # normal, and its material (eps_r, mu_r, sigma in S/m, a gain on both coefficients)
        *(per_chain([getattr(v, c) for v in point]) for c in "xyz"),
        *(per_chain([getattr(v, c) for v in normal]) for c in "xyz"),
        material(0), material(1), material(2), jit.Float([1.0] * n_chains),
        # the receiver points: their count is the length of the six results
        *rx,
        # transmitter polarisation; n_pairs, level_stride, chain_depth; k, omega
        *POLARISATION, pairs, n_chains, 1, K, OMEGA)
    paths = []
    for c, name in enumerate(["ground reflection", "wall reflection"]):
        slots = dr.arange(jit.UInt32, n) + c * n
        field = tuple(dr.gather(ad.Float, o, slots) for o in outputs)
        paths.append(Path(name, field, arrival[c], exists[c]))
    return paths


# ---- Edge diffraction, through utd_pair_vectors --------------------------------------------

# The slots of a diffraction state that the example sets, with their names in
# diffraction/utd_state_slots.h (a 3-vector takes three slots, x first). Every other slot is
# 0: with the point-source flag set, the kernels form the incident field from the source point
# and the transmitter polarisation themselves, so the incident values (slots 18-25 and 38-51)
# and the stored face matrices (55-70) are not read.
SLOT = dict(
    edge_origin=0,  # the point on the edge from which the interval is measured
    edge_direction=3,  # of unit length
    face0_normal=6,  # outward unit normals of the two faces
    facen_normal=9,
    wedge_index=12,  # n: the exterior wedge angle is n pi (2 for a thin wall)
    interval_start=13,  # the edge runs from t0 to t1 along its direction from the origin
    interval_end=14,
    source=15,
    face0_material=71,  # permittivity, permeability, conductivity, gain, Fresnel flag,
    facen_material=77,  # material flag (flags are floats: > 0.5 is true)
    reanchor_flag=83,  # find the diffraction point on the edge for each receiver
    point_source_flag=84,  # the source is a unit point source: the transmitter itself
    path_length_to_origin=85,  # the path length before the source: none here
)

# The wall's free edge as a wedge. The edge runs down from the top (direction -z), so that
# face 0 (the transmitter's side, normal -x) lies at angle 0 and the far side (normal +x) at
# 2 pi, the angles turning from face 0 towards its normal.
EDGE_TOP = (WALL_X, WALL_Y_EDGE, WALL_HEIGHT)
EDGE_DIRECTION = (0.0, 0.0, -1.0)
WEDGE_INDEX = 2.0
FACE0_NORMAL, FACEN_NORMAL = (-1.0, 0.0, 0.0), (1.0, 0.0, 0.0)


def wall_material():
    """The wall's MaterialParams (use_fresnel, eta_r, mu_r, sigma, gain, omega), with the
    transmitter polarisation. The diffraction kernels read omega (for the conductivity term)
    and the polarisation; each face's material travels in the state's own slots."""
    material = ext.MaterialParams(1, CONCRETE[0], CONCRETE[1], CONCRETE[2], 1.0, OMEGA)
    material.tx_pol_x, material.tx_pol_y, material.tx_pol_z = POLARISATION
    return material


def edge_state(tx, material):
    """The 86 slot arrays of one diffraction state, the transmitter seen by the wall's edge.
    `tx` is a Dr.Jit 3-vector (its height may track derivatives)."""
    slots = [ad.Float(0.0) for _ in range(86)]

    def put(name, values):
        for i, v in enumerate(values):
            slots[SLOT[name] + i] = ad.Float(v)

    put("edge_origin", EDGE_TOP)
    put("edge_direction", EDGE_DIRECTION)
    put("face0_normal", FACE0_NORMAL)
    put("facen_normal", FACEN_NORMAL)
    put("wedge_index", [WEDGE_INDEX])
    put("interval_start", [0.0])
    put("interval_end", [WALL_HEIGHT])  # down to the ground
    put("source", [tx.x, tx.y, tx.z])
    # Both faces are concrete: the material flag makes the kernels compute each face's
    # reflection matrix from these values, with the Fresnel coefficients times the gain.
    face = [material.eta_r, material.mu_r, material.sigma, material.gain, 1.0, 1.0]
    put("face0_material", face)
    put("facen_material", face)
    put("reanchor_flag", [1.0])
    put("point_source_flag", [1.0])
    put("path_length_to_origin", [0.0])
    return tuple(slots)


def diffraction_point(tx, receivers):
    """Where each path meets the vertical edge: the straight line of the path unfolded about
    the edge (equal angles with the edge on both sides)."""
    edge = ad.Array2f(WALL_X, WALL_Y_EDGE)
    before = dr.norm(ad.Array2f(tx.x, tx.y) - edge)
    after = dr.norm(ad.Array2f(receivers.x, receivers.y) - edge)
    return ad.Array3f(WALL_X, WALL_Y_EDGE, tx.z + (receivers.z - tx.z) * before / (before + after))


def edge_diffraction(tx, receivers):
    """The field diffracted by the wall's vertical edge at every receiver: one state, paired
    with each receiver."""
    n = dr.width(receivers)
    material = wall_material()
    outputs = ext.utd_pair_vectors(
        # per pair: the state and the receiver; per state: its kind (0 or 1: output group)
        dr.zeros(jit.Int32, n), dr.arange(jit.Int32, n), jit.Int32([0]),
        edge_state(tx, material),  # a tuple of 86 arrays, one element per state
        (receivers.x, receivers.y, receivers.z),  # a tuple of 3 arrays
        material, n, K)
    # 16 outputs per receiver: complex scalars of kinds 0 and 1, then the six field arrays of
    # kind 0 and those of kind 1. The vector field is the one wanted here.
    field = outputs[4:10]
    arrival = receivers - diffraction_point(tx, receivers)
    return Path("edge diffraction", field, arrival / dr.norm(arrival),
                dr.full(ad.Bool, True, n))


def all_paths(tx, receivers):
    return [line_of_sight(tx, receivers), *reflections(tx, receivers),
            edge_diffraction(tx, receivers)]


def direct_and_diffracted(los, diffracted):
    """The line of sight and the edge-diffracted field summed as one field. Each alone steps
    at the edge's shadow boundary, where the direct path ends; their sum is continuous there
    (half the direct field on the boundary itself). It arrives along the line of sight where
    that exists, else from the edge."""
    field = tuple(a + b for a, b in zip(los.field, diffracted.field))
    arrival = dr.select(los.exists, los.arrival, diffracted.arrival)
    return Path("line of sight + edge diffraction", field, arrival, los.exists | diffracted.exists)


def map_paths(paths):
    """What the map sums as powers: the line of sight and the diffracted field as one field,
    and the two reflections."""
    los, ground, wall, diffracted = paths
    return [direct_and_diffracted(los, diffracted), ground, wall]


# ---- Received power, through radiomap_accumulate_vector_power_pairs ------------------------


def path_gain(paths, n_receivers):
    """The path gain at each receiver: the sum of the powers of its paths (NumPy array).

    The paths go in as (path, receiver) pairs; a pair whose receiver index is negative (a path
    that does not exist there) adds nothing. Of the ten outputs, output 2 (`power`) sums
    |E|^2 over the pairs, the incoherent power; outputs 3 to 8 sum the fields themselves, the
    coherent field, whose |sum|^2 would be the power of the continuous wave at that very
    point. A path-gain map wants the former for the reflections: with the grid's 1 m spacing,
    twelve wavelengths, their interference with the direct path is far finer than the grid
    (the coherent power at the grid points would look like noise), and the power summed over
    the paths is the coherent power averaged over that interference. Not so for the direct and
    the diffracted path at the edge's shadow boundary, where they stay in phase over metres:
    there only their field sum is continuous, so `map_paths` makes them one path."""
    index = dr.concat([dr.select(p.exists, dr.arange(jit.Int32, n_receivers), -1) for p in paths])
    field = [jit.Float(dr.detach(dr.concat([p.field[i] for p in paths]))) for i in range(6)]
    arrival = [jit.Float(dr.detach(dr.concat([getattr(p.arrival, c) for p in paths])))
               for c in "xyz"]
    outputs = ext.radiomap_accumulate_vector_power_pairs(
        jit.Int32(index), *field, *arrival,  # per pair: receiver, field, arrival direction
        n_receivers, len(paths) * n_receivers,  # n_receivers, n_pairs
        *POLARISATION)  # the receivers' polarisation (for outputs 0 and 1, the projection)
    return np.asarray(outputs[2], np.float64)


def power_in_drjit(paths):
    """The same sum of path powers, in Dr.Jit arithmetic (so that it carries derivatives)."""
    return sum(sum(f * f for f in p.field) for p in paths)


# ---- The picture -------------------------------------------------------------------------


def plot_map(gain_db, axis, two_ray_line, path):
    """The map with the wall, the transmitter, the wall's shadow boundary and the places of
    the four checks."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    half = (axis[1] - axis[0]) / 2
    extent = (axis[0] - half, axis[-1] + half, axis[0] - half, axis[-1] + half)
    fig, ax = plt.subplots(figsize=(7.4, 6.2), dpi=150)
    grid = gain_db.reshape(GRID_SIZE, GRID_SIZE)
    image = ax.imshow(grid, origin="lower", extent=extent, cmap="viridis", vmin=-140, vmax=-60,
                      interpolation="nearest")
    # contours every 10 dB, on each side of the wall's plane apart (not along the wall)
    for side in (axis < WALL_X, axis > WALL_X):
        contours = ax.contour(axis[side], axis, grid[:, side], levels=np.arange(-130, -60, 10),
                              colors="white", linewidths=0.6, alpha=0.7)
        ax.clabel(contours, fmt="%d dB", fontsize=7, colors="white")

    # the incident shadow boundary: the line from the transmitter past the edge
    edge = np.array([WALL_X, WALL_Y_EDGE])
    away = edge + (edge - np.array(TX[:2])) * 10
    ax.plot(*zip(edge, away), color="white", ls=(0, (4, 3)), lw=1,
            label="shadow boundary of the edge")
    ax.plot([WALL_X, WALL_X], [WALL_Y_START, WALL_Y_EDGE], color="white", lw=4.5,
            solid_capstyle="butt")
    ax.plot([WALL_X, WALL_X], [WALL_Y_START, WALL_Y_EDGE], color="black", lw=2,
            solid_capstyle="butt", label=f"wall, {WALL_HEIGHT:.0f} m high")
    ax.plot(TX[0], TX[1], marker="*", ms=17, color="white", mec="black", ls="none",
            label=f"transmitter, {TX[2]:.0f} m high")
    # where the checks look
    ax.plot(two_ray_line[[0, -1], 0], two_ray_line[[0, -1], 1], color="tab:orange", lw=2,
            label="check 1: two-ray field")
    ax.plot(*SHADOW_CHECK_RX[:2], marker="^", ms=8, color="tab:orange", mec="black",
            ls="none", label=f"check 2: diffraction ({SHADOW_CHECK_RX[2]:.0f} m high)")
    ax.plot(*DERIVATIVE_CHECK_RX[:2], marker="o", ms=7, color="tab:orange", mec="black",
            ls="none", label="check 3: d/d(transmitter height)")
    arc = arc_points(np.linspace(-ARC_HALF_WIDTH, ARC_HALF_WIDTH, 50))
    ax.plot(arc[:, 0], arc[:, 1], color="tab:red", lw=2,
            label="check 4: across the shadow boundary")

    ax.set_xlim(extent[:2])
    ax.set_ylim(extent[2:])
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_title(f"Path gain {RX_HEIGHT} m above lossy ground at {FREQUENCY / 1e9:.1f} GHz\n"
                 "line of sight + edge diffraction (fields summed), ground and wall reflections "
                 "(powers added)", fontsize=10)
    ax.legend(loc="upper left", fontsize=7.5, framealpha=0.9)
    fig.colorbar(image, ax=ax, label="path gain (dB)", extend="both", shrink=0.9)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)


# ---- Closed forms, in float64 NumPy --------------------------------------------------------

EPS0 = 8.8541878128e-12


def unit(v):
    return v / np.linalg.norm(v)


def fresnel_coefficients(cos_incidence, material):
    """(TE, TM) reflection coefficients of a lossy half-space, for e^(+j omega t): TE acts on
    the field perpendicular to the plane of incidence (direction s), TM on the field in it,
    taken along s x k for the incident and for the reflected wave alike."""
    eps_r, mu_r, sigma = material
    eps = eps_r - 1j * sigma / (OMEGA * EPS0)
    c = cos_incidence
    root = np.sqrt(mu_r * eps - (1 - c * c) + 0j)
    return (mu_r * c - root) / (mu_r * c + root), (eps * c - root) / (eps * c + root)


def point_source(source, target):
    """Field of the transmitter (unit point source) at `target`, the direction of travel."""
    ray = target - source
    length = np.linalg.norm(ray)
    direction = ray / length
    pol = np.array(POLARISATION)
    return unit(pol - pol @ direction * direction) * np.exp(-1j * K * length) / (2 * K * length)


def two_ray_field(rx):
    """Line of sight plus ground reflection: the reflected wave leaves the transmitter's
    image below the ground and carries the TE and TM coefficients at the grazing angle."""
    tx = np.array(TX)
    image = tx * [1, 1, -1]
    ray = rx - image
    length = np.linalg.norm(ray)
    k_out = ray / length
    k_in = k_out * [1, 1, -1]  # the incident direction, towards the ground
    te, tm = fresnel_coefficients(k_out[2], GROUND)
    s = unit(np.cross([0.0, 0.0, 1.0], k_in))  # perpendicular to the plane of incidence
    pol = np.array(POLARISATION)
    e0 = unit(pol - pol @ k_in * k_in)
    reflected = te * (e0 @ s) * s + tm * (e0 @ np.cross(s, k_in)) * np.cross(s, k_out)
    return point_source(tx, rx) + reflected * np.exp(-1j * K * length) / (2 * K * length)


def edge_path(rx):
    """The path from the transmitter over the edge to rx, in float64: where it meets the edge
    (equal angles with the edge on both sides), the distances s' before and s after that
    point, and their distance parameter L = s s' sin^2 b0 / (s + s'), b0 the angle between
    the path and the edge."""
    tx = np.array(TX)
    before, after = (np.hypot(*(p - np.array(EDGE_TOP))[:2]) for p in (tx, rx))
    q = np.array([WALL_X, WALL_Y_EDGE, tx[2] + (rx[2] - tx[2]) * before / (before + after)])
    s_in, s_out = np.linalg.norm(q - tx), np.linalg.norm(rx - q)
    sin_b0 = np.linalg.norm(np.cross((q - tx) / s_in, EDGE_DIRECTION))
    return q, s_in, s_out, s_in * s_out * sin_b0 ** 2 / (s_in + s_out)


def wedge_field(rx):
    """The diffracted field of the wall's edge far from its shadow boundaries, where every
    transition function is 1: Keller's coefficient with the faces' reflection coefficients in
    the terms of their reflection boundaries (Luebbers' form for lossy faces),

        E = -(D_s (E_i . beta') beta + D_h (E_i . phi') phi) sqrt(s' / (s (s + s'))) e^(-jks)
        D = -e^(-j pi/4) / (2n sqrt(2 pi k) sin b0) [cot((pi + b-) / 2n) + cot((pi - b-) / 2n)
            + R_n cot((pi + b+) / 2n) + R_0 cot((pi - b+) / 2n)],   b-+ = phi -+ phi'

    with R the TE coefficients for D_s and the TM coefficients for D_h, face 0 at the grazing
    angle phi' and face n at n pi - phi. Returns the field and the smallest argument k L a of
    the four transition functions, L = s s' sin^2 b0 / (s + s'), which says how close to 1
    they are."""
    tx, e, n = np.array(TX), np.array(EDGE_DIRECTION), WEDGE_INDEX
    q, s_in, s_out, distance_parameter = edge_path(rx)
    k_in, k_out = (q - tx) / s_in, (rx - q) / s_out
    n0 = np.array(FACE0_NORMAL)
    along_face0 = np.cross(n0, e)

    def angle_from_face0(p):
        d = p - q
        d = d - d @ e * e
        return np.arctan2(d @ n0, d @ along_face0) % (2 * np.pi)

    phi_in, phi = angle_from_face0(tx), angle_from_face0(rx)
    sin_b0 = np.linalg.norm(np.cross(k_in, e))
    te0, tm0 = fresnel_coefficients(abs(np.sin(phi_in)), CONCRETE)
    ten, tmn = fresnel_coefficients(abs(np.sin(n * np.pi - phi)), CONCRETE)
    b_minus, b_plus = phi - phi_in, phi + phi_in
    cot = [1 / np.tan((np.pi + b_minus) / (2 * n)), 1 / np.tan((np.pi - b_minus) / (2 * n)),
           1 / np.tan((np.pi + b_plus) / (2 * n)), 1 / np.tan((np.pi - b_plus) / (2 * n))]
    prefactor = -np.exp(-1j * np.pi / 4) / (2 * n * np.sqrt(2 * np.pi * K) * sin_b0)
    d_soft = prefactor * (cot[0] + cot[1] + ten * cot[2] + te0 * cot[3])
    d_hard = prefactor * (cot[0] + cot[1] + tmn * cot[2] + tm0 * cot[3])
    # edge-fixed polarisation bases of the incident and the diffracted ray
    phi_in_hat = unit(np.cross(k_in, e))
    beta_in_hat = np.cross(k_in, phi_in_hat)
    phi_hat = unit(np.cross(e, k_out))
    beta_hat = np.cross(k_out, phi_hat)
    incident = point_source(tx, q)
    field = -(d_soft * (incident @ beta_in_hat) * beta_hat
              + d_hard * (incident @ phi_in_hat) * phi_hat)
    field = field * np.sqrt(s_in / (s_out * (s_out + s_in))) * np.exp(-1j * K * s_out)

    kl = K * distance_parameter
    smallest = np.inf
    for beta in (b_minus, b_plus):
        for sign in (1, -1):
            big_n = np.round((beta + sign * np.pi) / (2 * n * np.pi))
            smallest = min(smallest, kl * 2 * np.cos((2 * n * np.pi * big_n - beta) / 2) ** 2)
    return field, smallest


# ---- The four checks -----------------------------------------------------------------------


def as_complex(six):
    """Six field arrays as a (count, 3) complex array."""
    a = np.array([np.asarray(f, np.float64) for f in six])
    return (a[0::2] + 1j * a[1::2]).T


def db(x):
    return 10 * np.log10(x)


def two_ray_line(xyz):
    """The receivers of check 1: the grid row nearest the transmitter, up to the wall."""
    row_y = xyz[np.argmin(np.abs(xyz[:, 1] - TX[1])), 1]
    return np.flatnonzero((xyz[:, 1] == row_y) & (xyz[:, 0] < WALL_X))


def check_two_ray(xyz, line, paths):
    """Line of sight plus ground reflection (their coherent sum) against the two-ray field:
    the largest deviation in dB along the line."""
    los, ground = (as_complex(p.field)[line] for p in paths[:2])
    got = db(np.sum(np.abs(los + ground) ** 2, axis=1))
    want = db(np.array([np.sum(np.abs(two_ray_field(xyz[i])) ** 2) for i in line]))
    return np.abs(got - want).max()


def check_shadow_diffraction():
    """The edge-diffracted field deep in the wall's shadow, at the transmitter's height: there
    the path meets the edge at right angles, and the closed form is the uniform theory's for
    this lossy wedge with only its transition functions replaced by 1. Returns the relative
    deviation and the smallest transition-function argument."""
    got = as_complex(edge_diffraction(transmitter(), points([SHADOW_CHECK_RX])).field)[0]
    want, smallest_x = wedge_field(np.array(SHADOW_CHECK_RX, np.float64))
    return np.linalg.norm(got - want) / np.linalg.norm(want), smallest_x


def arc_points(offsets):
    """Receivers on the arc of check 4, `offsets` radians about the edge from the shadow
    boundary (positive: towards the lit side, away from the wall)."""
    boundary = np.arctan2(WALL_Y_EDGE - TX[1], WALL_X - TX[0])
    angle = boundary + np.asarray(offsets, np.float64)
    return np.column_stack([WALL_X + ARC_RADIUS * np.cos(angle),
                            WALL_Y_EDGE + ARC_RADIUS * np.sin(angle),
                            np.full(angle.size, RX_HEIGHT)])


def knife_edge_factor(nu):
    """(1 + j)/2 times the integral of e^(-j pi t^2 / 2) from nu to infinity: the uniform
    theory's direct plus diffracted field over the direct one, near the incident shadow
    boundary of a thin edge (nu > 0 in the shadow). 1/2 at nu = 0, 1 deep in the lit region."""
    t = np.linspace(0.0, 1.0, 4001)[:, None] * np.asarray(nu, np.float64)
    f = np.exp(-0.5j * np.pi * t ** 2)
    from_zero = (f[1:] + f[:-1]).sum(axis=0) / 2 * (t[1] - t[0])  # trapezoids, 0 to nu
    return (1 + 1j) / 2 * ((1 - 1j) / 2 - from_zero)


def fresnel_parameter(rx, offset):
    """nu of an arc receiver: sqrt(2 k L a / pi) with the distance parameter L of the edge and
    a = 2 sin^2(offset / 2), signed positive in the shadow."""
    distance_parameter = edge_path(rx)[3]
    return -2 * np.sqrt(K * distance_parameter / np.pi) * np.sin(offset / 2)


def check_shadow_boundary():
    """The line of sight plus the diffracted field along an arc around the edge, across its
    shadow boundary, in dB against the direct path alone (the free-space field, where the wall
    does not block it): the largest step between neighbouring samples against the largest
    that the knife-edge factor takes between the same points, and the two values
    BOUNDARY_OFFSET from the boundary, where the factor is 1/2 (-6.02 dB)."""
    offsets = (np.arange(ARC_SAMPLES) + 0.5 - ARC_SAMPLES / 2) * (2 * ARC_HALF_WIDTH / ARC_SAMPLES)
    offsets = np.concatenate([offsets, [-BOUNDARY_OFFSET, BOUNDARY_OFFSET]])
    rx = arc_points(offsets)
    tx, receivers = transmitter(), points(rx)
    summed = as_complex(direct_and_diffracted(line_of_sight(tx, receivers),
                                              edge_diffraction(tx, receivers)).field)
    free = np.array([point_source(np.array(TX), p) for p in rx])
    gain = db(np.sum(np.abs(summed) ** 2, axis=1) / np.sum(np.abs(free) ** 2, axis=1))
    nu = [fresnel_parameter(p, o) for p, o in zip(rx, offsets)]
    theory = db(np.abs(knife_edge_factor(nu)) ** 2)
    steps, allowed = (np.abs(np.diff(g[:ARC_SAMPLES])).max() for g in (gain, theory))
    return steps, allowed, gain[ARC_SAMPLES:]


def check_height_derivative(step):
    """d(path gain)/d(transmitter height) at one receiver: forward mode through the two
    operations' tangents and the line of sight's Dr.Jit arithmetic, against a central
    difference of the path gain that the map uses. Returns both and their relative
    deviation."""
    receiver = points([DERIVATIVE_CHECK_RX])
    height = ad.Float(TX[2])
    dr.enable_grad(height)
    power = power_in_drjit(map_paths(all_paths(transmitter(height), receiver)))
    dr.forward(height)  # d(height) = 1; Dr.Jit calls the operations' tangent kernels
    derivative = dr.grad(power)[0]
    plus, minus = (path_gain(map_paths(all_paths(transmitter(TX[2] + s), receiver)), 1)[0]
                   for s in (step, -step))
    difference = (plus - minus) / (2 * step)
    return derivative, difference, abs(derivative - difference) / abs(difference)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("docs/radio_map.png"),
                        help="the PNG to write (default: docs/radio_map.png)")
    args = parser.parse_args()
    start = time.perf_counter()

    xyz, axis = receiver_grid()
    line = two_ray_line(xyz)
    paths = all_paths(transmitter(), points(xyz))
    gain = path_gain(map_paths(paths), len(xyz))
    plot_map(db(np.maximum(gain, 1e-30)), axis, xyz[line], args.output)
    print(f"{FAMILY}: {len(xyz)} receivers, paths: {', '.join(p.name for p in paths)}")
    print(f"path gain {db(gain.min()):.1f} dB to {db(gain.max()):.1f} dB, map in {args.output}")

    # (what, figure, tolerance, unit)
    checks = []
    # 1. The fields are single precision: the phase k L of a 50 m path is good to about
    # 2e-4 rad, the amplitudes to a few 1e-7. 0.01 dB is a field error of 0.12 %.
    deviation = check_two_ray(xyz, line, paths)
    checks.append((f"two-ray field along {len(line)} receivers: largest deviation",
                   deviation, 0.01, " dB"))
    # 2. F(X) = 1 + j / (2X) + O(1 / X^2): F = 1 neglects about 1 / (2X) of each term, 4e-4
    # at the smallest X here; single precision adds about 1e-5.
    deviation, smallest_x = check_shadow_diffraction()
    checks.append((f"diffracted field deep in the shadow (smallest k L a {smallest_x:.0f}): "
                   "relative deviation", deviation, 2e-3, ""))
    # 3. The direct and the diffracted field interfere in the path gain, and their phase
    # difference moves with the transmitter height by about 23 rad/m here: a central
    # difference over +-1 cm is off by about 1.6e-3 (its h^2 truncation on the 18 % share of
    # their cross term), its float32 rounding adds a few 1e-4. Forward mode carries less: the
    # reflection tangents turn with their fields' phase, and the diffracted field's (their
    # phase exact, the rest a single-precision central difference) enter through the cross
    # term's share.
    derivative, difference, deviation = check_height_derivative(0.01)
    checks.append((f"d(path gain)/d(transmitter height) at {DERIVATIVE_CHECK_RX}: forward "
                   f"mode {derivative:.5e} /m, central difference {difference:.5e} /m, "
                   "relative deviation", deviation, 5e-3, ""))
    # 4. Across the shadow boundary the direct and the diffracted field sum to the knife-edge
    # factor of the uniform theory (its other terms add about 0.3 % here), so neighbouring
    # samples may differ by what that factor's Fresnel ripple gives, with half again as margin;
    # on the boundary the factor is 1/2, -6.02 dB, and 1e-4 rad from it within 0.02 dB of that.
    steps, allowed, at_boundary = check_shadow_boundary()
    checks.append((f"direct + diffracted field along {ARC_SAMPLES} samples of an arc "
                   f"{ARC_RADIUS:.0f} m behind the edge, across its shadow boundary: largest step "
                   f"between neighbours (the knife-edge factor's largest: {allowed:.2f} dB)",
                   steps, 1.5 * allowed, " dB"))
    checks.append((f"{BOUNDARY_OFFSET:g} rad on either side of the boundary: "
                   f"{at_boundary[0]:.2f} dB and {at_boundary[1]:.2f} dB against the direct path "
                   "alone, largest deviation from -6.02 dB", np.abs(at_boundary - db(0.25)).max(),
                   0.1, " dB"))

    failed = 0
    for what, figure, tolerance, unit in checks:
        ok = figure <= tolerance
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what} {figure:.2e}{unit} "
              f"(tolerance {tolerance:.3g}{unit})")
    print(f"ran in {time.perf_counter() - start:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
