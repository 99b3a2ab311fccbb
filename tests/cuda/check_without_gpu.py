"""What can be checked of the CUDA build on a machine without a GPU: it imports beside Dr.Jit,
names drjit.cuda types, registers in order, reports a CUDA 12+ runtime, and a launch fails
with the module's error text."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))

import drjit  # noqa: E402
import _morvane_ext as ext  # noqa: E402
from expected_registration import EXPECTED_ORDER  # noqa: E402

names = [n for n in vars(ext) if not n.startswith("__")]
assert names == EXPECTED_ORDER, names

kinds = ["drjit.cuda.Float", "drjit.cuda.ad.Float", "drjit.cuda.Int", "drjit.cuda.ad.Int",
         "drjit.cuda.UInt", "drjit.cuda.ad.UInt"]
overloads = [s for s, _, _ in ext.drjit_data_ptr.__nb_signature__]
assert overloads == [f"def drjit_data_ptr(arg: {k}, /) -> int" for k in kinds], overloads
assert [s for s, _, _ in ext.sample_add_one.__nb_signature__] == [
    "def sample_add_one(value: drjit.cuda.Float) -> drjit.cuda.Float",
    "def sample_add_one(value: drjit.cuda.ad.Float) -> drjit.cuda.ad.Float",
]

(pairs, _, _), = ext.radiomap_accumulate_vector_power_pairs.__nb_signature__
assert pairs.startswith("def radiomap_accumulate_vector_power_pairs(arg0: drjit.cuda.Int, "
                        "arg1: drjit.cuda.Float, "), pairs
assert pairs.endswith(", /) -> tuple"), pairs
(stats, _, _), = ext.radiomap_shadow_boundary_incident_stats_forward_raw.__nb_signature__
assert stats.count("drjit.cuda.ad.Float") == 9 and stats.count("drjit.cuda.Float") == 12, stats
# The edge-diffraction functions with nothing to evaluate need no device: empty outputs.
import drjit.cuda  # noqa: E402
import drjit.cuda.ad  # noqa: E402
empty_states = tuple(drjit.cuda.ad.Float() for _ in range(86))
empty_receivers = tuple(drjit.cuda.ad.Float() for _ in range(3))
material = ext.MaterialParams(1, 2.0, 1.0, 0.5, 1.0, 6.0)
assert (material.use_fresnel, material.omega, material.tx_pol_x) == (1, 6.0, 0.0)
tiled = ext.utd_accumulate_tiled_vectors(
    drjit.cuda.Int32(), drjit.cuda.Int32(), drjit.cuda.Int32(), drjit.cuda.Int32(), empty_states,
    empty_receivers, material, 0, 0, 1.0)
pairs = ext.utd_pair_vectors(drjit.cuda.Int32(), drjit.cuda.Int32(), drjit.cuda.Int32(),
                             empty_states, empty_receivers, material, 0, 1.0)
assert [len(o) for o in tiled] == [0] * 12 and [len(o) for o in pairs] == [0] * 16
assert all(type(o) is drjit.cuda.ad.Float for o in tiled + pairs)

version = ext.cuda_runtime_version()
assert version >= 12000, version

try:
    ext.run_cuda_noop()
except RuntimeError as e:
    assert str(e).startswith("noop_kernel launch failed: "), e
else:
    if not drjit.has_backend(drjit.JitBackend.CUDA):
        raise AssertionError("run_cuda_noop() succeeded without a CUDA device")

print(f"CUDA build checked: runtime {version}, {len(names)} attributes in order")
