"""Arrays of another backend than the build's where a function takes untyped objects, list items
or addresses: refused before anything is evaluated or launched, with the function, the argument
and both backends named (a GPU kernel cannot read host storage, host code cannot read device
storage). Host-only arrays (Dr.Jit's scalar arrays) are refused on both builds."""

import importlib
import re

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, FAMILY, JIT

OTHER_FAMILY = "drjit.cuda" if FAMILY == "drjit.llvm" else "drjit.llvm"
STRIDE = 80


def other_backend_array():
    """An array of the other backend: empty, the only kind drjit.cuda makes without a GPU."""
    try:
        return importlib.import_module(OTHER_FAMILY).Float()
    except Exception as e:  # noqa: BLE001 - whatever keeps Dr.Jit from making one
        pytest.skip(f"{OTHER_FAMILY} arrays cannot be created here: {e}")


def host_only_array():
    return importlib.import_module("drjit.scalar").ArrayXf([1.0, 2.0, 3.0])


KINDS = {
    OTHER_FAMILY: (other_backend_array, f"a {OTHER_FAMILY} array"),
    "host-only": (host_only_array, "a host-only Dr.Jit array"),
}
REASON = f"; this build of _morvane_ext takes {FAMILY} arrays"


def floats(n=2):
    return JIT.Float(np.arange(n, dtype=np.float32))


def into(bad, position):
    """The pair accumulation with `bad` at one of its twenty places."""
    args = [JIT.Int32([0, 1]), [floats() for _ in range(6)], [floats() for _ in range(3)],
            [floats() for _ in range(9)] + [JIT.Float([0.0, 0.0])]]
    where, item = position
    if item is None:
        args[where] = bad
    else:
        args[where][item] = bad
    ext.radiomap_accumulate_vector_power_pairs_into(args[0], *map(tuple, args[1:]), 0.0, 0.0, 1.0,
                                                    2)


def pack(bad):
    core = [floats() for _ in range(74)]
    core[64] = core[69] = JIT.Bool([True, False])
    core[5] = bad
    ext.pack_state_arrays_raw(core, 2, STRIDE)


def concat(bad):
    ext.concat_packed_states_raw([AD.Float(np.zeros(STRIDE, np.float32)), bad], [1, 0], STRIDE)


def path_slots(bad, place):
    lists = {"path_edge_slots": [JIT.Int32([0, 1]), JIT.Int32([1, 0])],
             "inserted_depth_slots": [JIT.Int32([0, 0])]}
    optional = {}
    if place in lists:
        lists[place][-1] = bad
    else:
        optional[place] = bad
    ext.build_diffraction_path_slots_raw(AD.Int32([0, 1]), AD.Int32([1, 2]), *lists.values(), 2, 2,
                                         4, True, **optional)


def prune(bad, pair, which):
    history = {"edge": [JIT.Int32([0, 1])], "reflection": [JIT.Int32([1, 0])]}
    history[which][0] = bad
    keys = [JIT.Int32([0, 0]) for _ in range(5)]
    function = (ext.prune_state_arrays_by_budget_pair_arrays if pair
                else ext.prune_state_arrays_by_budget_arrays)
    budgets = (1, 2) if pair else (1,)
    function(JIT.Float([1.0, 2.0]), *keys, history["edge"], history["reflection"], 1, 2, *budgets)


def collected(context, item, kind):
    """The collection message of a list item, with the backend's reason inside."""
    return (f"{context}: item {item} expected a Dr.Jit array handle, got {{type}} "
            f"({kind}{REASON})")


def named(function, argument, kind):
    return f"{function}: {argument} is {kind}{REASON}"


INTO = "radiomap_accumulate_vector_power_pairs_into"
PRUNE = "prune_state_arrays_by_budget_arrays"
PRUNE_PAIR = "prune_state_arrays_by_budget_pair_arrays"
SLOTS = "build_diffraction_path_slots_raw"
CASES = [
    ("drjit_data_ptr_inplace", ext.drjit_data_ptr_inplace, TypeError,
     lambda k: named("drjit_data_ptr_inplace", "arg", k)),
    ("into receiver_index", lambda b: into(b, (0, None)), RuntimeError,
     lambda k: named(INTO, "receiver_index", k)),
    ("into vectors", lambda b: into(b, (1, 2)), RuntimeError,
     lambda k: named(INTO, "vectors item 2", k)),
    ("into arrivals", lambda b: into(b, (2, 1)), RuntimeError,
     lambda k: named(INTO, "arrivals item 1", k)),
    ("into outputs", lambda b: into(b, (3, 9)), RuntimeError,
     lambda k: named(INTO, "outputs item 9", k)),
    ("pack_state_arrays_raw", pack, RuntimeError,
     lambda k: collected("pack_state_arrays_raw(core_arrays)", 5, k)),
    ("concat_packed_states_raw", concat, RuntimeError,
     lambda k: collected("concat_packed_states_raw(src_arrays)", 1, k)),
    ("path slots edges", lambda b: path_slots(b, "path_edge_slots"), RuntimeError,
     lambda k: collected(f"{SLOTS}(path_edge_slots)", 1, k)),
    ("path slots inserted", lambda b: path_slots(b, "inserted_depth_slots"), RuntimeError,
     lambda k: collected(f"{SLOTS}(inserted_depth_slots)", 0, k)),
    ("path slots optional", lambda b: path_slots(b, "edge_n0_y"), RuntimeError,
     lambda k: named(SLOTS, "edge_n0_y", k)),
    ("pruning edge history", lambda b: prune(b, False, "edge"), RuntimeError,
     lambda k: collected(f"{PRUNE}(path_edge_history)", 0, k)),
    ("pruning pair reflection history", lambda b: prune(b, True, "reflection"), RuntimeError,
     lambda k: collected(f"{PRUNE_PAIR}(path_reflection_history)", 0, k)),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_arrays_of_another_backend_are_refused(case, kind):
    _, call, error, message = case
    make, text = KINDS[kind]
    bad = make()
    expected = message(text).replace("{type}", str(type(bad)))
    with pytest.raises(error, match="^" + re.escape(expected) + "$"):
        call(bad)
    # Nothing is left pending: the next call runs.
    assert ext.drjit_data_ptr_inplace(JIT.Float([1.0])) != 0


def test_index_only_objects_of_the_build_backend_still_pass():
    class IndexOnly:
        def __init__(self, array):
            self.index = array.index

    a = JIT.Float([1.0, 2.0])
    dr.eval(a)
    assert ext.drjit_data_ptr_inplace(IndexOnly(a)) == ext.drjit_data_ptr(a)
    row = AD.Float(np.ones(STRIDE, np.float32))
    out = ext.concat_packed_states_raw([IndexOnly(row)], [1], STRIDE)
    assert np.array(out).tolist() == [1.0] * STRIDE
