"""Scenes of the shadow-boundary statistics tests and the calls that pass them to the module.

The base wedge: an edge along z through the origin, face 0 along +x with outward normal +y,
face 1 along -y with outward normal -x (n = 1.5, the wedge body in x > 0, y < 0). The
source sits at 45 degrees from face 0, so the incident shadow boundary lies at 225 degrees."""

import numpy as np

import _morvane_ext as ext
from conftest import AD, JIT

F32 = np.float32

SOURCE = (3.0 * np.cos(np.pi / 4), 3.0 * np.sin(np.pi / 4), 1.0)


def edge(origin=(0.0, 0.0, 0.0), direction=(0.0, 0.0, 1.0), n0=(0.0, 1.0, 0.0),
         n1=(-1.0, 0.0, 0.0), n=1.5, t0=-20.0, t1=20.0, active=1):
    return dict(origin=origin, dir=direction, n0=n0, n1=n1, n=n, t0=t0, t1=t1, active=active)


def receiver_at(angle, radius=4.0, z=-0.5):
    return (radius * np.cos(angle), radius * np.sin(angle), z)


def isb_receivers(offsets, radius=4.0):
    """Receivers at 225 degrees plus the given angular offsets (radians)."""
    return [receiver_at(1.25 * np.pi + d, radius) for d in offsets]


def random_scene(seed, n_receivers, n_edges):
    """Edges of random orientation near the origin, each with the base wedge turned with it,
    and receivers around the incident shadow boundary of the base edge."""
    rng = np.random.default_rng(seed)
    edges = []
    for _ in range(n_edges):
        tilt = rng.normal(scale=0.15, size=3)
        direction = np.array([0.0, 0.0, 1.0]) + tilt
        direction /= np.linalg.norm(direction)
        n0 = np.array([0.0, 1.0, 0.0]) - direction * direction[1]
        n0 /= np.linalg.norm(n0)
        n1 = -np.cross(n0, direction)
        edges.append(edge(origin=tuple(rng.normal(scale=0.3, size=3)), direction=tuple(direction),
                          n0=tuple(n0), n1=tuple(n1), n=float(rng.uniform(1.3, 1.9)),
                          t0=float(rng.uniform(-6, -2)), t1=float(rng.uniform(2, 6))))
    receivers = [receiver_at(1.25 * np.pi + rng.normal(scale=0.3), rng.uniform(2.5, 6),
                             rng.uniform(-1.5, 1.5)) for _ in range(n_receivers)]
    return receivers, edges


def scene_arrays(source, receivers, edges):
    """The 22 scene arguments: nine AD point arrays, twelve plain edge arrays, activity."""
    rx = np.asarray(receivers, F32).reshape(-1, 3)
    points = [AD.Float([F32(v)]) for v in source] + [AD.Float(rx[:, i]) for i in range(3)]
    points += [AD.Float(np.array([e["origin"][i] for e in edges], F32)) for i in range(3)]
    plain = []
    for key in ("dir", "n0", "n1"):
        plain += [JIT.Float(np.array([e[key][i] for e in edges], F32)) for i in range(3)]
    plain += [JIT.Float(np.array([e[key] for e in edges], F32)) for key in ("n", "t0", "t1")]
    active = JIT.Int32(np.array([e["active"] for e in edges], np.int32))
    return points + plain + [active]


def forward(source, receivers, edges, k):
    out = ext.radiomap_shadow_boundary_incident_stats_forward_raw(
        *scene_arrays(source, receivers, edges), len(receivers), len(edges), k)
    return [np.array(a) for a in out]


def as_ad(values):
    return [AD.Float(np.asarray(v, F32).reshape(-1)) for v in values]


def moved(source, receivers, edges, t, h):
    """The scene with source, receivers and edge origins moved by h times the tangents."""
    s = tuple(np.asarray(source) + h * np.array([t[0][0], t[1][0], t[2][0]]))
    r = [tuple(np.asarray(x) + h * np.array([t[3][i], t[4][i], t[5][i]]))
         for i, x in enumerate(receivers)]
    e = [dict(ed, origin=tuple(np.asarray(ed["origin"]) + h * np.array([t[6][i], t[7][i], t[8][i]])))
         for i, ed in enumerate(edges)]
    return s, r, e
