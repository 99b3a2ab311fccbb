"""Reflection chains in a room for the reflection tests: the walls of a box, slightly tilted,
as planes; chains as sequences of distinct consecutive walls with the source mirrored through
them; receivers inside the box. Gives the module's arguments and the oracle's view."""

import numpy as np

from conftest import AD, JIT
from reflection_oracle import Chains, mirror

ROOM = np.array([6.0, 5.0, 3.0])
K, OMEGA = 20.0, 6.0e9 * 2 * np.pi / 1e3  # omega scaled so conductivity matters
POL = (0.3, 0.2, 0.9)


def walls(rng, tilt):
    """Six planes of the box (point, inward unit normal), normals tilted by up to `tilt`."""
    out = []
    for axis in range(3):
        for side in (0.0, 1.0):
            p = ROOM / 2
            p = p.copy()
            p[axis] = side * ROOM[axis]
            n = np.zeros(3)
            n[axis] = 1.0 if side == 0.0 else -1.0
            n = n + rng.uniform(-tilt, tilt, 3)
            out.append((p, n / np.linalg.norm(n)))
    return out


def alternating_walls(chain, level):
    """Wall of a chain that bounces between two opposite walls, along x, y or z by chain: the
    walls nearly parallel, its exact path to a receiver inside the box exists however deep the
    chain."""
    axis = chain % 3
    return 2 * axis + (level + chain // 3) % 2


class Scene:
    """`n_chains` chains of `depth` levels from one source, level stride `stride` (at least
    n_chains), plane materials drawn per plane entry. Each level's wall is drawn at random (a
    wall other than the previous level's), or given by `walls_of(chain, level)`."""

    def __init__(self, rng, n_chains, depth, stride=None, tilt=0.05, source=(1.5, 2.0, 1.2),
                 walls_of=None):
        self.depth, self.n_chains = depth, n_chains
        self.stride = stride if stride is not None else n_chains
        self.source = np.asarray(source, float)
        planes = walls(rng, tilt)
        size = max(depth * self.stride, 1)
        self.points = rng.uniform(0, 1, (size, 3))  # padding entries: never read
        self.normals = rng.normal(size=(size, 3))
        self.materials = np.column_stack([rng.uniform(1.5, 7.0, size), rng.uniform(1.0, 1.2, size),
                                          rng.uniform(0.0, 0.05, size), rng.uniform(0.5, 1.0, size)])
        self.images = np.zeros((n_chains, 3))
        for c in range(n_chains):
            image, last = self.source, -1
            for level in range(depth):
                wall = (rng.choice([w for w in range(6) if w != last]) if walls_of is None
                        else walls_of(c, level))
                last = wall
                j = level * self.stride + c
                self.points[j], self.normals[j] = planes[wall]
                image = mirror(image, *planes[wall])
            self.images[c] = image
        self.points = self.points.astype(np.float32)
        self.normals = self.normals.astype(np.float32)
        self.materials = self.materials.astype(np.float32)
        self.images = self.images.astype(np.float32)

    def oracle(self):
        return Chains(self.images, self.points, self.normals, self.materials, self.stride,
                      self.depth)

    def chain_arrays(self):
        """Image, plane point and plane normal arrays (derivative-capable), then materials."""
        tracked = [AD.Float(a) for a in (*self.images.T, *self.points.T, *self.normals.T)]
        return tracked, [JIT.Float(m) for m in self.materials.T]


def receivers_in_room(rng, n):
    return rng.uniform([0.3, 0.3, 0.3], ROOM - 0.3, (n, 3)).astype(np.float32)


def int_array(values):
    return JIT.Int32(np.asarray(values, dtype=np.int32))


def accumulate_args(scene, chain_index, receiver_index, valid, receivers, pol=POL, k=K,
                    omega=OMEGA, n_pairs=None, depth=None):
    """The 27 arguments of reflection_accumulate."""
    tracked, materials = scene.chain_arrays()
    n = len(chain_index) if n_pairs is None else n_pairs
    return [int_array(chain_index), int_array(receiver_index), int_array(valid), *tracked,
            *materials, *[AD.Float(r) for r in np.asarray(receivers, np.float32).T], *pol, n,
            scene.stride, scene.depth if depth is None else depth, k, omega]


def fields(outputs):
    """The six outputs as [receivers, 3] complex128."""
    a = np.array([np.asarray(o, dtype=np.float64) for o in outputs])
    return (a[0::2] + 1j * a[1::2]).T


def assert_fields_close(got, expected, rel=2e-4, floor=1e-30):
    """Close within `rel` of the largest expected magnitude (or of `floor`, if larger)."""
    scale = max(np.abs(expected).max(), floor)
    np.testing.assert_allclose(got, expected, rtol=0, atol=rel * scale)
