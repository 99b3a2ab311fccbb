"""The reflected-suffix tile plan against the single-precision walk of suffix_oracle."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT, type_name
from suffix_oracle import F32, Grid, tile_plan

GRID = Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, 8, 8)
RNG = np.random.default_rng(105)
NAN, INF = float("nan"), float("inf")


def plan(grid, tile_w, tile_h, start_u, start_v, dir_u, dir_v, t_max, valid):
    arrays = [AD.Float(np.asarray(a, F32)) for a in (start_u, start_v, dir_u, dir_v, t_max)]
    return ext.build_suffix_segment_tile_plan_raw(*grid.scalars(), tile_w, tile_h, *arrays,
                                                  JIT.Int32(np.asarray(valid, np.int32)))


def check_against_reference(grid, tile_w, tile_h, *segments):
    result = plan(grid, tile_w, tile_h, *segments)
    assert [type(a) for a in result] == [AD.UInt32] * 3 + [AD.Float] * 5
    counts, entries = tile_plan(grid, tile_w, tile_h, *segments)
    got_counts = np.array(result[0], np.uint32)
    np.testing.assert_array_equal(got_counts, counts)
    rows = np.array(entries, np.float64).reshape(-1, 7)
    np.testing.assert_array_equal(np.array(result[1], np.uint32), rows[:, 0])
    np.testing.assert_array_equal(np.array(result[2], np.uint32), rows[:, 1])
    for n in range(5):  # the walk states, bit for bit
        np.testing.assert_array_equal(np.array(result[3 + n], F32), rows[:, 2 + n].astype(F32))
    # Invariants of the format.
    assert int(got_counts.sum()) == len(result[1])
    assert np.all(np.diff(np.array(result[1], np.int64)) >= 0)
    return result, entries


def random_segments(n, grid):
    su = RNG.uniform(grid.u_min, grid.u_max, n).astype(F32)
    sv = RNG.uniform(grid.v_min, grid.v_max, n).astype(F32)
    du = RNG.normal(size=n).astype(F32)
    dv = RNG.normal(size=n).astype(F32)
    t_max = RNG.uniform(0.1, 6.0, n).astype(F32)
    valid = (RNG.random(n) < 0.9).astype(np.int32)
    return su, sv, du, dv, t_max, valid


@pytest.mark.parametrize("tile_w,tile_h", [(2, 2), (3, 2), (1, 1), (8, 8), (5, 3)])
def test_random_plans_match_the_reference(tile_w, tile_h):
    check_against_reference(GRID, tile_w, tile_h, *random_segments(200, GRID))


def test_non_square_grid_whose_extent_exceeds_the_cells():
    # Extent [-2, 2) but only 5 columns of 0.5: the excess maps onto the last column.
    grid = Grid(-2.0, 2.0, -1.0, 1.0, 0.5, 0.25, 5, 8)
    check_against_reference(grid, 2, 3, *random_segments(100, grid))


def test_corner_ties_step_along_v_first():
    # From a cell centre along (1, 1): every boundary pair is crossed at one t.
    _, entries = check_against_reference(GRID, 1, 1, [-1.75], [-0.75], [1.0], [1.0], [2.0], [1])
    tiles = [e[1] for e in entries]
    assert tiles[:3] == [0, 8, 9]  # (0, 0), then (0, 1), then (1, 1)


def test_tile_change_within_a_row():
    # 4 x 4 cells in tiles of 2 x 2: from cell (1, 0) to cell (2, 0) the tile goes 0 -> 1.
    grid = Grid(0.0, 4.0, 0.0, 4.0, 1.0, 1.0, 4, 4)
    result, entries = check_against_reference(grid, 2, 2, [1.5], [0.5], [1.0], [0.0], [1.2], [1])
    assert [e[1] for e in entries] == [0, 1]
    assert entries[0][2:5] == (F32(1.5), F32(0.5), F32(0.0))  # the start point at t = 0
    assert np.array(result[5])[1] == F32(0.5)


@pytest.mark.parametrize("start", [0.0, 1.0, 2.0])
@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_zero_component_from_a_boundary_stays_in_its_column(start, zero):
    grid = Grid(0.0, 4.0, 0.0, 4.0, 1.0, 1.0, 4, 4)
    _, entries = check_against_reference(grid, 1, 1, [start], [0.5], [zero], [1.0], [3.5], [1])
    iu = int(start)
    assert [e[1] for e in entries] == [iu + 4 * r for r in range(4)]
    # Along v likewise.
    _, entries = check_against_reference(grid, 1, 1, [0.5], [start], [1.0], [zero], [3.5], [1])
    assert [e[1] for e in entries] == [c + 4 * int(start) for c in range(4)]


def test_negative_component_from_a_boundary_steps_back_at_once():
    grid = Grid(0.0, 4.0, 0.0, 4.0, 1.0, 1.0, 4, 4)
    _, entries = check_against_reference(grid, 1, 1, [2.0], [0.5], [-1.0], [0.25], [1.5], [1])
    assert [e[1] for e in entries][:2] == [2, 1]
    assert entries[1][4] == F32(0.0)  # the step to column 1 happens at t = 0


def test_nan_direction_counts_as_the_guard():
    check_against_reference(GRID, 2, 2, [0.3, 0.3], [0.7, 0.7], [NAN, 1.0], [1.0, NAN],
                            [3.0, 3.0], [1, 1])


@pytest.mark.parametrize("segment", [
    (0.3, 0.7, 1.0, 1.0, 2.0, 0),        # flagged invalid
    (2.0, 0.7, -1.0, 0.0, 2.0, 1),       # start at u_max
    (0.3, 3.0, 0.0, -1.0, 2.0, 1),       # start at v_max
    (-2.5, 0.7, 1.0, 0.0, 2.0, 1),       # start left of the grid
    (0.3, -1.5, 0.0, 1.0, 2.0, 1),       # start below the grid
    (0.3, 0.7, 1.0, 1.0, 0.0, 1),        # t_max = 0
    (0.3, 0.7, 1.0, 1.0, -1.0, 1),       # negative t_max
    (NAN, 0.7, 1.0, 1.0, 2.0, 1),
    (0.3, INF, 1.0, 1.0, 2.0, 1),
    (0.3, 0.7, INF, 1.0, 2.0, 1),
    (0.3, 0.7, 1.0, NAN, 2.0, 1),
    (0.3, 0.7, 1.0, 1.0, INF, 1),
    (0.3, 0.7, 1.0, 1.0, NAN, 1),
])
def test_each_validity_reason_gives_no_entries(segment):
    su, sv, du, dv, t_max, valid = segment
    # Beside a valid segment, whose entries keep their place.
    result, entries = check_against_reference(GRID, 2, 2, [0.1, su, 0.1], [0.1, sv, 0.1],
                                               [1.0, du, -1.0], [0.5, dv, 0.5],
                                               [1.0, t_max, 1.0], [1, valid, 1])
    assert np.array(result[0])[1] == 0
    assert {e[0] for e in entries} == {0, 2}


@pytest.mark.parametrize("nu,nv,tile_w,tile_h,n", [
    (8, 8, 2, 2, 0), (8, 0, 2, 2, 3), (8, 8, 0, 2, 3), (8, 8, 2, -1, 3), (-1, 8, 2, 2, 3)])
def test_empty_grids_tiles_and_segment_lists(nu, nv, tile_w, tile_h, n):
    grid = Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, nu, nv)
    result = plan(grid, tile_w, tile_h, *[[0.1] * n] * 5, [1] * n)
    np.testing.assert_array_equal(np.array(result[0]), np.zeros(n))
    assert [len(a) for a in result[1:]] == [0] * 7


def test_all_invalid_segments_give_an_empty_plan():
    result = plan(GRID, 2, 2, [0.1] * 4, [0.1] * 4, [1.0] * 4, [1.0] * 4, [1.0] * 4, [0] * 4)
    np.testing.assert_array_equal(np.array(result[0]), np.zeros(4))
    assert [len(a) for a in result[1:]] == [0] * 7


@pytest.mark.parametrize("argument", ["start_u", "start_v", "dir_u", "dir_v", "valid"])
def test_short_segment_arrays_are_refused(argument):
    arrays = {name: [0.1] * 3 for name in ("start_u", "start_v", "dir_u", "dir_v", "t_max")}
    arrays["valid"] = [1] * 3
    arrays[argument] = arrays[argument][:2]
    with pytest.raises(ValueError, match=f"build_suffix_segment_tile_plan_raw: {argument} holds 2"):
        plan(GRID, 2, 2, *arrays.values())


def test_a_step_budget_beyond_32_bits_is_refused():
    grid = Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, 2**30, 2**30)
    with pytest.raises(ValueError, match=r"step budget 2 \* \(nu \+ nv\) = 4294967296"):
        plan(grid, 2**20, 2**20, [0.1], [0.1], [1.0], [1.0], [1.0], [1])


def test_tile_indices_beyond_32_bits_are_refused():
    grid = Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, 65537, 65536)
    with pytest.raises(ValueError, match="the grid has 4295032832 tiles, more than 4294967296"):
        plan(grid, 1, 1, [0.1], [0.1], [1.0], [1.0], [1.0], [1])


def test_signature_and_docstring():
    ((signature, doc, _),) = ext.build_suffix_segment_tile_plan_raw.__nb_signature__
    assert doc == "Build an exact reflected-suffix tile plan on the GPU using native CUDA DDA traversal."
    f, i, a = "float", "int", type_name(AD.Float)
    kinds = [f] * 6 + [i] * 4 + [a] * 5 + [type_name(JIT.Int32)]
    params = ", ".join(f"arg{n}: {k}" for n, k in enumerate(kinds))
    assert signature == f"def build_suffix_segment_tile_plan_raw({params}, /) -> tuple"
