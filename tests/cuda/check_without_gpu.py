"""What can be checked of the CUDA build on a machine without a GPU: it imports beside Dr.Jit,
names drjit.cuda types, registers in order, refuses drjit.llvm arrays where it takes untyped
objects, list items and addresses, reports a CUDA 12+ runtime, and a launch fails with the
module's error text."""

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

# drjit.llvm arrays where untyped objects, list items and addresses are taken: refused with the
# module's backend message before anything reaches the device, not with Dr.Jit's CUDA start-up
# error, and never handed on.
import drjit.llvm  # noqa: E402


class IndexOnly:
    def __init__(self, array):
        self.index = array.index


host = drjit.llvm.Float([1.0, 2.0])
drjit.eval(host)
reason = "is a drjit.llvm array; this build of _morvane_ext takes drjit.cuda arrays"
empty_i32, empty_f32 = drjit.cuda.Int32(), drjit.cuda.Float()
outputs = tuple(drjit.cuda.Float() for _ in range(10))
into = "radiomap_accumulate_vector_power_pairs_into"
slots = "build_diffraction_path_slots_raw"
prune = "prune_state_arrays_by_budget_arrays"
calls = [
    (lambda: ext.drjit_data_ptr_inplace(host), TypeError, f"drjit_data_ptr_inplace: arg {reason}"),
    (lambda: ext.drjit_data_ptr_inplace(IndexOnly(host)), TypeError,
     f"drjit_data_ptr_inplace: arg {reason}"),
    (lambda: ext.drjit_index_data_ptr(host.index), TypeError,
     f"drjit_index_data_ptr: the variable of index {host.index} {reason}"),
    (lambda: ext.radiomap_accumulate_vector_power_pairs_into(
        host, (empty_f32,) * 6, (empty_f32,) * 3, outputs, 0.0, 0.0, 1.0, 0), RuntimeError,
     f"{into}: receiver_index {reason}"),
    (lambda: ext.radiomap_accumulate_vector_power_pairs_into(
        empty_i32, (empty_f32,) * 2 + (host,) + (empty_f32,) * 3, (empty_f32,) * 3, outputs, 0.0,
        0.0, 1.0, 0), RuntimeError, f"{into}: vectors item 2 {reason}"),
    (lambda: ext.radiomap_accumulate_vector_power_pairs_into(
        empty_i32, (empty_f32,) * 6, (empty_f32, host, empty_f32), outputs, 0.0, 0.0, 1.0, 0),
     RuntimeError, f"{into}: arrivals item 1 {reason}"),
    (lambda: ext.radiomap_accumulate_vector_power_pairs_into(
        empty_i32, (empty_f32,) * 6, (empty_f32,) * 3, outputs[:9] + (host,), 0.0, 0.0, 1.0, 0),
     RuntimeError, f"{into}: outputs item 9 {reason}"),
    (lambda: ext.pack_state_arrays_raw([host] * 74, 0, 80), RuntimeError,
     "pack_state_arrays_raw(core_arrays): item 0 expected a Dr.Jit array handle, got "
     f"<class 'drjit.llvm.Float'> (a drjit.llvm array; this build of _morvane_ext takes "
     "drjit.cuda arrays)"),
    (lambda: ext.concat_packed_states_raw([IndexOnly(host)], [0], 80), RuntimeError,
     "concat_packed_states_raw(src_arrays): item 0 expected a Dr.Jit array handle, got "
     f"<class '__main__.IndexOnly'> (a drjit.llvm array; this build of _morvane_ext takes "
     "drjit.cuda arrays)"),
    (lambda: ext.build_diffraction_path_slots_raw(
        drjit.cuda.ad.Int32(), drjit.cuda.ad.Int32(), [host], [], 1, 0, 4, False), RuntimeError,
     f"{slots}(path_edge_slots): item 0 expected a Dr.Jit array handle, got "
     "<class 'drjit.llvm.Float'> (a drjit.llvm array; this build of _morvane_ext takes "
     "drjit.cuda arrays)"),
    (lambda: ext.build_diffraction_path_slots_raw(
        drjit.cuda.ad.Int32(), drjit.cuda.ad.Int32(), [], [], 0, 0, 4, True, edge_pos_y=host),
     RuntimeError, f"{slots}: edge_pos_y {reason}"),
    (lambda: ext.prune_state_arrays_by_budget_arrays(
        empty_f32, *(empty_i32,) * 5, [empty_i32], [host], 1, 0, 1), RuntimeError,
     f"{prune}(path_reflection_history): item 0 expected a Dr.Jit array handle, got "
     "<class 'drjit.llvm.Float'> (a drjit.llvm array; this build of _morvane_ext takes "
     "drjit.cuda arrays)"),
    (lambda: ext.prune_state_arrays_by_budget_pair_arrays(
        empty_f32, *(empty_i32,) * 5, [host], [empty_i32], 1, 0, 1, 1), RuntimeError,
     "prune_state_arrays_by_budget_pair_arrays(path_edge_history): item 0 expected a Dr.Jit "
     "array handle, got <class 'drjit.llvm.Float'> (a drjit.llvm array; this build of "
     "_morvane_ext takes drjit.cuda arrays)"),
]
for call, error, message in calls:
    try:
        call()
    except error as e:
        assert str(e) == message, (str(e), message)
    else:
        raise AssertionError(f"returned instead of raising {message!r}")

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
