"""Diffraction path slots against a reference written from the slot rules: R x P, then D,
R x k0, D, R x k1, ... with min(order, history) diffractions, cut at max_depth."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT

R, D = 1, 2


def reference_types(prefix, order, inserted, history, max_depth, r=R, d=D):
    """Type sequence of one state; `inserted[h]` is the count after diffraction h (None: no array)."""
    types = [0] * max_depth
    for depth in range(min(max(prefix, 0), max_depth)):
        types[depth] = r
    diffractions = max(order, 0)
    offset, slots = 0, []
    for h in range(history):
        depth = max(prefix, 0) + h + offset
        if h < diffractions and depth < max_depth:
            types[depth] = d
            slots.append((h, depth))
        if h < history - 1 and inserted[h] is not None and h + 1 < diffractions:
            k = inserted[h]
            for pos in range(depth + 1, min(depth + k, max_depth - 1) + 1):
                types[pos] = r
            offset += max(k, 0)
    return types, slots


def call(prefix, order, edges, inserted, history, max_depth, geometry=False, **kw):
    n = len(prefix)
    return ext.build_diffraction_path_slots_raw(
        AD.Int32(prefix), AD.Int32(order), [AD.Int32(e) for e in edges],
        [AD.Int32(k) for k in inserted], history, n, max_depth, geometry, **kw)


def types_of(result):
    return np.array([list(a) for a in result[0]]).T  # state x depth


@pytest.mark.parametrize("prefix,order,inserted,history,max_depth,expected", [
    (2, 2, [1], 2, 8, [1, 1, 2, 1, 2, 0, 0, 0]),
    (0, 1, [], 1, 4, [2, 0, 0, 0]),
    (70, 1, [], 1, 64, [1] * 64),                     # diffractions beyond max_depth
    (1, 3, [0], 2, 5, [1, 2, 2, 0, 0]),               # order above history: two diffractions
    (0, 1, [3], 2, 6, [2, 0, 0, 0, 0, 0]),            # count after the last diffraction ignored
    (0, 0, [], 0, 3, [0, 0, 0]),
    (-4, -1, [2], 2, 4, [0, 0, 0, 0]),                # negative prefix and order act as 0
    (0, 3, [-2, 1], 3, 6, [2, 2, 1, 2, 0, 0]),        # a negative count inserts nothing
    (1, 2, [2**31 - 1], 2, 64, [1, 2] + [1] * 62),    # huge count: bounded by max_depth
])
def test_type_sequences(prefix, order, inserted, history, max_depth, expected):
    edges = [[5]] * history
    result = call([prefix], [order], edges, [[k] for k in inserted], history, max_depth)
    assert len(result) == 8 and result[1:] == (None,) * 7
    assert [type(a) for a in result[0]] == [AD.Int32] * max_depth
    assert list(types_of(result)[0]) == expected
    assert expected == reference_types(prefix, order, inserted, history, max_depth)[0]


def test_population_against_reference():
    rng = np.random.default_rng(11)
    n, history, max_depth = 300, 4, 12
    prefix = rng.integers(-1, 6, n)
    order = rng.integers(-1, 6, n)
    inserted = rng.integers(-1, 4, (history - 1, n))
    edges = rng.integers(-1, 9, (history, n))
    result = call(prefix, order, edges, inserted, history, max_depth, reflection_code=7, diffraction_code=9)
    got = types_of(result)
    for i in range(n):
        want, _ = reference_types(prefix[i], order[i], list(inserted[:, i]), history, max_depth, 7, 9)
        assert list(got[i]) == want, i


def geometry_fixture(n_edges=6, seed=2):
    rng = np.random.default_rng(seed)
    edge = {k: rng.normal(size=n_edges).astype(np.float32) for k in
            ("edge_pos_x", "edge_pos_y", "edge_pos_z", "edge_n0_x", "edge_n0_y", "edge_n0_z")}
    objects = rng.integers(0, 100, n_edges).astype(np.int32)
    return edge, objects


def test_geometry_at_first_interaction_and_diffractions():
    n, history, max_depth, n_edges = 40, 3, 10, 6
    rng = np.random.default_rng(5)
    prefix = rng.integers(0, 3, n)
    order = rng.integers(0, 4, n)
    inserted = rng.integers(0, 3, (history - 1, n))
    edges = rng.integers(-1, n_edges + 2, (history, n))  # includes -1 and indices >= n_edges
    first = rng.normal(size=(3, n)).astype(np.float32)
    edge, objects = geometry_fixture(n_edges)
    result = call(prefix, order, edges, inserted, history, max_depth, True,
                  first_interaction_pos_x=JIT.Float(first[0]), first_interaction_pos_y=JIT.Float(first[1]),
                  first_interaction_pos_z=JIT.Float(first[2]), n_edges=n_edges,
                  edge_object_idx=JIT.Int32(objects), **{k: JIT.Float(v) for k, v in edge.items()})
    assert [type(lst[0]) for lst in result] == [AD.Int32] + [AD.Float] * 6 + [AD.Int32]
    vertex = np.stack([np.array([list(a) for a in result[c]]).T for c in (1, 2, 3)], -1)
    normal = np.stack([np.array([list(a) for a in result[c]]).T for c in (4, 5, 6)], -1)
    obj = np.array([list(a) for a in result[7]]).T

    want_vertex = np.zeros((n, max_depth, 3), np.float32)
    want_normal = np.zeros((n, max_depth, 3), np.float32)
    want_obj = np.full((n, max_depth), -1)
    for i in range(n):
        if prefix[i] >= 1:
            want_vertex[i, 0] = first[:, i]
        _, slots = reference_types(prefix[i], order[i], list(inserted[:, i]), history, max_depth)
        for h, depth in slots:
            e = edges[h, i]
            if 0 <= e < n_edges:
                want_vertex[i, depth] = [edge["edge_pos_x"][e], edge["edge_pos_y"][e], edge["edge_pos_z"][e]]
                want_normal[i, depth] = [edge["edge_n0_x"][e], edge["edge_n0_y"][e], edge["edge_n0_z"][e]]
                want_obj[i, depth] = objects[e]
    np.testing.assert_array_equal(vertex, want_vertex)
    np.testing.assert_array_equal(normal, want_normal)
    np.testing.assert_array_equal(obj, want_obj)


def test_edge_geometry_needs_all_seven_edge_arrays():
    edge, _ = geometry_fixture()
    result = call([0], [1], [[2]], [], 1, 3, True, n_edges=6, **{k: JIT.Float(v) for k, v in edge.items()})
    assert [a[0] for a in result[0]] == [D, 0, 0]
    for c in range(1, 7):
        assert [a[0] for a in result[c]] == [0.0, 0.0, 0.0]
    assert [a[0] for a in result[7]] == [-1, -1, -1]


@pytest.mark.parametrize("kwargs,kind,message", [
    (dict(history=9, edges=[1] * 9), RuntimeError, "build_diffraction_path_slots_raw: invalid history_size"),
    (dict(history=-1, edges=[]), RuntimeError, "build_diffraction_path_slots_raw: invalid history_size"),
    (dict(max_depth=0), RuntimeError, "build_diffraction_path_slots_raw: invalid max_depth"),
    (dict(max_depth=65), RuntimeError, "build_diffraction_path_slots_raw: invalid max_depth"),
    (dict(history=2, edges=[[0], [1]], inserted=[]), RuntimeError,
     "build_diffraction_path_slots_raw: slot pointer length mismatch"),
    (dict(history=1, edges=[[0]], inserted=[[1]]), RuntimeError,
     "build_diffraction_path_slots_raw: slot pointer length mismatch"),
    (dict(edges=[[0], "x"], history=2, inserted=[[0]]), RuntimeError,
     "build_diffraction_path_slots_raw(path_edge_slots): item 1 expected a Dr.Jit array handle, "
     "got <class 'str'> (Expected a Dr.Jit array handle)"),
    (dict(extra={"edge_pos_x": 3.0}), RuntimeError, "Expected a Dr.Jit array handle"),
])
def test_errors(kwargs, kind, message):
    history = kwargs.get("history", 1)
    edges = kwargs.get("edges", [[0]])
    edges = [AD.Int32(e) if isinstance(e, list) else e for e in edges]  # non-lists stay bad items
    inserted = [AD.Int32(k) for k in kwargs.get("inserted", [[0]] * max(history - 1, 0))]
    with pytest.raises(kind) as info:
        ext.build_diffraction_path_slots_raw(AD.Int32([0]), AD.Int32([1]), edges, inserted, history, 1,
                                             kwargs.get("max_depth", 4), False, **kwargs.get("extra", {}))
    assert str(info.value) == message


def slot_arguments(n=3, history=2, **changes):
    """A valid call on n states with geometry and two edges; `changes` replace arguments."""
    edge, objects = geometry_fixture(2)
    args = dict(prefix_depth=AD.Int32([1] * n), order=AD.Int32([2] * n),
                path_edge_slots=[AD.Int32([0] * n)] * history,
                inserted_depth_slots=[AD.Int32([1] * n)] * (history - 1), history_size=history,
                n_states=n, max_depth=6, return_geometry=True, n_edges=2,
                edge_object_idx=JIT.Int32(objects),
                **{f"first_interaction_pos_{c}": JIT.Float([0.5] * n) for c in "xyz"},
                **{k: JIT.Float(v) for k, v in edge.items()})
    args.update(changes)
    return args


@pytest.mark.parametrize("changes,message", [
    (dict(n_states=-1), "n_states must be non-negative, got -1"),
    (dict(prefix_depth=AD.Int32()), "prefix_depth holds 0 elements, fewer than the 3 its counts require"),
    (dict(order=AD.Int32([1, 1])), "order holds 2 elements, fewer than the 3 its counts require"),
    (dict(path_edge_slots=[AD.Int32([0] * 3), AD.Int32([0])]),
     "path_edge_slots item 1 holds 1 elements, fewer than the 3 its counts require"),
    (dict(path_edge_slots=[AD.Int32([0] * 3), JIT.Bool([True] * 3)]),
     "path_edge_slots item 1 must hold 4-byte elements, got bool"),
    (dict(inserted_depth_slots=[AD.Int32()]),
     "inserted_depth_slots item 0 must hold 4-byte elements, got no JIT array"),
    (dict(first_interaction_pos_y=JIT.Float([0.5, 0.5])),
     "first_interaction_pos_y holds 2 elements, fewer than the 3 its counts require"),
    (dict(edge_n0_z=JIT.Float([0.5])), "edge_n0_z holds 1 elements, fewer than the 2 its counts require"),
    (dict(edge_object_idx=JIT.Float64([1, 2])), "edge_object_idx must hold 4-byte elements, got float64"),
    (dict(n_edges=3), "edge_pos_x holds 2 elements, fewer than the 3 its counts require"),
])
def test_arrays_must_hold_what_the_counts_require(changes, message):
    with pytest.raises(ValueError) as info:
        ext.build_diffraction_path_slots_raw(**slot_arguments(**changes))
    assert str(info.value) == "build_diffraction_path_slots_raw: " + message


def test_geometry_arrays_are_measured_only_when_geometry_is_read():
    short = slot_arguments(return_geometry=False, n_edges=50, edge_pos_x=JIT.Float([1.0]),
                           first_interaction_pos_x=JIT.Float())
    types = ext.build_diffraction_path_slots_raw(**short)[0]
    assert [list(a) for a in types][:4] == [[R] * 3, [D] * 3, [R] * 3, [D] * 3]


def test_return_geometry_must_be_a_bool_and_empty_population():
    with pytest.raises(TypeError):
        ext.build_diffraction_path_slots_raw(AD.Int32([0]), AD.Int32([1]), [AD.Int32([0])], [], 1, 1, 4, 1)
    result = ext.build_diffraction_path_slots_raw(AD.Int32(), AD.Int32(), [], [], 0, 0, 3, True)
    assert all(len(lst) == 3 and all(len(a) == 0 for a in lst) for lst in result)
    ((_, doc, _),) = ext.build_diffraction_path_slots_raw.__nb_signature__
    assert doc == "Build diffraction path type/depth slots on the GPU from replay history."
