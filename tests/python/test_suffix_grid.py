"""The suffix grid family (forward, Jacobian-vector and vector-Jacobian products in the plain,
resume and batched forms) against the float64 references of suffix_oracle, central finite
differences of the module's own forward, and the dot-product test between the two products."""

import drjit as dr
import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT, type_name
from suffix_oracle import (F32, Grid, Scene, accumulate, split, tile_plan, walk_start,
                           window_bounds)

RNG = np.random.default_rng(106)
GRID = Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, 8, 8)
FORMS = ("plain", "resume", "batched")
NAMES = {
    ("plain", "forward"): "suffix_grid_forward_raw",
    ("resume", "forward"): "suffix_grid_forward_resume_raw",
    ("batched", "forward"): "suffix_grid_forward_resume_batched_raw",
    ("plain", "jvp"): "suffix_grid_jvp_raw",
    ("resume", "jvp"): "suffix_grid_jvp_resume_raw",
    ("batched", "jvp"): "suffix_grid_jvp_resume_batched_raw",
    ("plain", "backward"): "suffix_grid_backward_raw",
    ("resume", "backward"): "suffix_grid_backward_resume_raw",
    ("batched", "backward"): "suffix_grid_backward_resume_batched_raw",
}


def make_scene(n_segments, axis=2, plane=0.25, max_steps=None, grid=GRID, **kw):
    g = grid
    segments = np.zeros((15, n_segments), F32)
    o_u = RNG.uniform(g.u_min, g.u_max, n_segments)
    o_v = RNG.uniform(g.v_min, g.v_max, n_segments)
    o_n = plane + RNG.uniform(0.3, 2.0, n_segments) * RNG.choice([-1, 1], n_segments)
    normal = 2 if axis not in (0, 1) else axis
    uv = [c for c in range(3) if c != normal]
    segments[uv[0]], segments[uv[1]], segments[normal] = o_u, o_v, o_n
    segments[3:6] = RNG.normal(size=(3, n_segments))
    segments[6] = RNG.uniform(0.5, 5.0, n_segments)
    segments[7:15] = RNG.normal(size=(8, n_segments))
    steps = 2 * (g.nu + g.nv) if max_steps is None else max_steps
    return Scene(axis, plane, g, steps, segments, **kw)


class Items:
    """Work items of one call: active flags, segment indices, walk states and windows."""

    def __init__(self, scene, segment_index, states=None, windows=None, active=None):
        self.segment_index = np.asarray(segment_index, np.int32)
        n = len(self.segment_index)
        self.active = np.ones(n, np.int32) if active is None else np.asarray(active, np.int32)
        self.states = np.zeros((5, n), F32) if states is None else np.asarray(states, F32)
        self.windows = np.zeros((4, n), np.int32) if windows is None else np.asarray(windows, np.int32)

    def __len__(self):
        return len(self.segment_index)


def fl(values):
    return AD.Float(np.asarray(values, F32))


def arguments(form, direction, scene, items, tangents=None, grad_out=None, n_items=None,
              segments=None):
    """The positional arguments of one family member; segment data per item in the resume
    form (gathered by segment_index), tangents indexed like the segment arrays."""
    g = scene.grid
    segments = scene.segments if segments is None else segments
    args = [scene.axis, scene.plane, g.u_min, g.u_max, g.v_min, g.v_max, g.cell_u, g.cell_v,
            g.nu, g.nv, scene.max_steps, fl(scene.u_centres), fl(scene.v_centres),
            JIT.Int32(items.active)]
    if form != "resume":
        args.append(JIT.Int32(items.segment_index))
        args += [fl(a) for a in segments]
    else:
        args += [fl(a[items.segment_index]) for a in segments]
    if form != "plain":
        args += [fl(a) for a in items.states]
    if form == "batched":
        args += [JIT.Int32(a) for a in items.windows]
    if direction == "jvp":
        args += [fl(a) for a in tangents]
    args += [scene.scale, scene.k, len(items) if n_items is None else n_items]
    if direction == "backward":
        args += [fl(a) for a in grad_out]
    return args


def call(form, direction, scene, items, **kw):
    result = getattr(ext, NAMES[form, direction])(*arguments(form, direction, scene, items, **kw))
    assert all(type(a) is AD.Float for a in result)
    return np.array([np.array(a, np.float64) for a in result])


def start_states(scene, segment_index):
    """The walk state at the first cell of each item's segment (its origin's projection)."""
    states = []
    for s in segment_index:
        du, dv = scene.plane_direction(s)
        o_u, o_v = scene.segments[[c for c in range(3) if c != (scene.axis if scene.axis in (0, 1) else 2)], s]
        states.append(walk_start(scene.grid, o_u, o_v, du, dv))
    return np.array(states, F32).T


def close(got, want, rel=2e-5):
    scale = max(np.abs(want).max(), 1e-30)
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * scale)


# ---- forward ---------------------------------------------------------------------------------

@pytest.mark.parametrize("axis", [0, 1, 2, 5])
def test_plain_forward_matches_the_reference(axis):
    scene = make_scene(40, axis=axis)
    segment_index = RNG.integers(0, 40, 60)
    active = (RNG.random(60) < 0.8).astype(np.int32)
    got = call("plain", "forward", scene, Items(scene, segment_index, active=active))
    want = accumulate(scene, [(s, scene.cells(s), s) for s, a in zip(segment_index, active) if a])
    assert got.shape == (8, 64)
    close(got, split(want))


def test_many_walks_over_a_small_grid_match_the_reference():
    # Enough walks for the CPU build to sum them in private copies of the grid, one per pool
    # task, each cell visited by hundreds of walks.
    scene = make_scene(50)
    segment_index = RNG.integers(0, 50, 3000)
    got = call("plain", "forward", scene, Items(scene, segment_index))
    want = accumulate(scene, [(s, scene.cells(s), s) for s in segment_index])
    close(got, split(want))


def test_axes_project_differently():
    scene = make_scene(10)
    outputs = []
    for axis in (0, 1, 2, 5):
        scene.axis = axis
        outputs.append(call("plain", "forward", scene, Items(scene, np.arange(10))))
    assert not np.allclose(outputs[0], outputs[1]) and not np.allclose(outputs[1], outputs[2])
    np.testing.assert_array_equal(outputs[2], outputs[3])


def test_an_origin_on_a_cell_point_gets_the_capped_amplitude():
    scene = make_scene(1)
    # Origin at the centre of cell (3, 5) on the plane, walking along +u for half a cell.
    scene.segments[:, 0] = [scene.u_centres[3], scene.v_centres[5], scene.plane, 1, 0, 0, 0.1,
                            1, 0, 0, 1, 0, 0, 0, 0]
    got = call("plain", "forward", scene, Items(scene, [0]))
    cap = scene.scale / 12.566371 / 0.01
    phase = scene.k * 1e-8
    c = 5 * 8 + 3
    np.testing.assert_allclose(got[:, c], [cap * np.cos(phase), -cap * np.sin(phase), 0, cap, 0,
                                           0, 0, 0], rtol=1e-6, atol=1e-6)
    assert not np.any(np.delete(got, c, axis=1))  # the walk stays in that cell


@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_plain_walks_along_a_column_from_its_lower_boundary(direction, zero):
    # Origin on u_min (and on a row boundary) with no u component: the whole column, nothing else.
    scene = make_scene(1)
    scene.segments[0:7, 0] = [GRID.u_min, 0.0, 1.0, zero, 1.0, 0.5, 10.0]
    items = Items(scene, [0])
    visits = [(0, scene.cells(0), 0)]
    assert [(iu, iv) for iu, iv, _ in visits[0][1]] == [(0, iv) for iv in range(2, 8)]
    if direction == "forward":
        got = call("plain", "forward", scene, items)
        close(got, split(accumulate(scene, visits)))
        assert np.all(got[:, 16::8] != 0) and not np.any(np.delete(got, np.s_[16::8], axis=1))
    else:
        # Output gradients only outside column 0: nothing reaches the segment.
        grad_out = np.ones((8, 64), F32)
        grad_out[:, 0::8] = 0
        assert not np.any(call("plain", "backward", scene, items, grad_out=grad_out))


def test_plain_form_drops_an_origin_outside_the_grid():
    scene = make_scene(1)
    scene.segments[0:6, 0] = [-3.0, 0.5, 1.0, 1.0, 0.0, 0.0]  # would cross the grid from the left
    scene.segments[6, 0] = 10.0
    assert not np.any(call("plain", "forward", scene, Items(scene, [0])))


def test_resume_from_any_state_visits_the_same_cells():
    scene = make_scene(12)
    segment_index, states, visits = [], [], []
    for s in range(12):
        cells = scene.cells(s)
        for k, (_, _, state) in enumerate(cells):
            segment_index.append(s)
            states.append(state)
            visits.append((s, cells[k:], s))
    items = Items(scene, segment_index, states=np.array(states, F32).T)
    close(call("resume", "forward", scene, items), split(accumulate(scene, visits)))
    # Resumed from the first cell, the resume form is the plain form.
    first = Items(scene, np.arange(12), states=start_states(scene, range(12)))
    close(call("resume", "forward", scene, first),
          call("plain", "forward", scene, Items(scene, np.arange(12))), rel=1e-6)


def plan_items(scene, tile_w, tile_h):
    """The module's tile plan of the scene's segments as batched items, windows from tiles."""
    normal = scene.axis if scene.axis in (0, 1) else 2
    uv = [c for c in range(3) if c != normal]
    seg = scene.segments
    g = scene.grid
    plan = ext.build_suffix_segment_tile_plan_raw(
        *g.scalars(), tile_w, tile_h, fl(seg[uv[0]]), fl(seg[uv[1]]), fl(seg[3 + uv[0]]),
        fl(seg[3 + uv[1]]), fl(seg[6]), JIT.Int32(np.ones(seg.shape[1], np.int32)))
    tiles_u = (g.nu + tile_w - 1) // tile_w
    tile = np.array(plan[2], np.int64)
    windows = np.array([tile % tiles_u * tile_w, tile // tiles_u * tile_h,
                        np.full_like(tile, tile_w), np.full_like(tile, tile_h)])
    states = np.array([np.array(a, F32) for a in plan[3:]])
    return Items(scene, np.array(plan[1], np.int32), states=states, windows=windows)


@pytest.mark.parametrize("tile_w,tile_h", [(2, 2), (3, 2), (8, 1)])
def test_plan_windows_in_the_batched_form_give_the_plain_grid(tile_w, tile_h):
    scene = make_scene(50)
    items = plan_items(scene, tile_w, tile_h)
    assert len(items) > 50
    close(call("batched", "forward", scene, items),
          call("plain", "forward", scene, Items(scene, np.arange(50))), rel=1e-5)


@pytest.mark.parametrize("window", [(2, 1, 3, 4), (-3, 0, 5, 8), (0, -2, 8, 4), (6, 5, 9, 9)])
def test_batched_walks_stop_at_the_window_cut_to_the_grid(window):
    scene = make_scene(30)
    states = start_states(scene, range(30))
    windows = np.tile(np.array(window, np.int32)[:, None], (1, 30))
    got = call("batched", "forward", scene, Items(scene, np.arange(30), states=states, windows=windows))
    bounds = window_bounds(scene.grid, *window)
    visits = [(s, scene.cells(s, tuple(states[:, s]), bounds), s) for s in range(30)]
    close(got, split(accumulate(scene, visits)))
    # Only cells of the window (within the grid) receive anything.
    u0, v0, w, h = window
    cols = np.arange(8)
    inside = ((cols[None, :] >= u0) & (cols[None, :] < u0 + w)
              & (cols[:, None] >= v0) & (cols[:, None] < v0 + h)).ravel()
    assert not np.any(got[:, ~inside])


def test_a_resume_state_past_t_max_or_outside_adds_nothing():
    scene = make_scene(3)
    states = np.array([[0.1, 0.1, 9.0, 1.0, 1.0], [5.0, 0.1, 0.0, 1.0, 1.0],
                       [0.1, np.nan, 0.0, 1.0, 1.0]], F32).T
    assert not np.any(call("resume", "forward", scene, Items(scene, [0, 1, 2], states=states)))


def test_out_of_range_segment_indices_are_skipped():
    scene = make_scene(4)
    tangents = RNG.normal(size=(11, 4)).astype(F32)
    grad_out = RNG.normal(size=(8, 64)).astype(F32)
    for form in ("plain", "batched"):
        states = start_states(scene, [0, 0, 2])
        windows = np.tile(np.array([0, 0, 8, 8], np.int32)[:, None], (1, 3))
        bad = Items(scene, [-1, 4, 2], states=states, windows=windows)
        good = Items(scene, [2], states=states[:, 2:], windows=windows[:, 2:])
        for direction, kw in (("forward", {}), ("jvp", {"tangents": tangents}),
                              ("backward", {"grad_out": grad_out})):
            np.testing.assert_array_equal(call(form, direction, scene, bad, **kw),
                                          call(form, direction, scene, good, **kw))


# ---- derivatives -----------------------------------------------------------------------------

def inputs(scene, items, form):
    """The eleven differentiable inputs, indexed like the segment arrays of the form."""
    seg = scene.segments[[0, 1, 2] + list(range(7, 15))]
    return seg[:, items.segment_index] if form == "resume" else seg


def with_inputs(scene, items, form, values):
    """The segment arrays with the eleven inputs replaced (per item in the resume form)."""
    seg = scene.segments[:, items.segment_index] if form == "resume" else scene.segments.copy()
    seg = seg.copy()
    seg[[0, 1, 2] + list(range(7, 15))] = values
    return seg


def form_items(scene, form, n_items):
    segment_index = RNG.integers(0, scene.segments.shape[1], n_items)
    states = start_states(scene, segment_index)
    windows = np.tile(np.array([1, 0, 6, 7], np.int32)[:, None], (1, n_items))
    return Items(scene, segment_index, states=states, windows=windows,
                 active=(RNG.random(n_items) < 0.9).astype(np.int32))


@pytest.mark.parametrize("form", ["resume", "batched", "plain"])
def test_tangents_match_central_differences_of_the_forward(form):
    scene = make_scene(8, k=1.5)
    items = form_items(scene, form, 12)
    x = inputs(scene, items, form).astype(np.float64)
    tangents = RNG.normal(size=x.shape)
    if form == "plain":
        tangents[0:2] = 0  # along the plane normal only, so the walk keeps its cells
    tangents = tangents.astype(F32)
    jvp = call(form, "jvp", scene, items, tangents=tangents)
    h = 2e-3

    def forward(sign):
        seg = with_inputs(scene, items, form, (x + sign * h * tangents).astype(F32))
        if form == "resume":
            resume_items = Items(scene, np.arange(len(items)), items.states, items.windows, items.active)
            return call(form, "forward", scene, resume_items, segments=seg)
        return call(form, "forward", scene, items, segments=seg)

    fd = (forward(1) - forward(-1)) / (2 * h)
    assert np.abs(fd).max() > 0.01
    close(jvp, fd, rel=2e-3)


def test_plain_tangents_match_the_reference():
    scene = make_scene(20)
    segment_index = RNG.integers(0, 20, 30)
    tangents = RNG.normal(size=(11, 20)).astype(F32)
    got = call("plain", "jvp", scene, Items(scene, segment_index), tangents=tangents)
    want = accumulate(scene, [(s, scene.cells(s), s) for s in segment_index], tangents)
    close(got, split(want), rel=5e-5)


def test_field_tangents_alone_give_the_forward_of_the_tangents():
    scene = make_scene(10)
    items = Items(scene, np.arange(10))
    tangents = np.zeros((11, 10), F32)
    tangents[3:] = RNG.normal(size=(8, 10))
    seg = scene.segments.copy()
    seg[7:15] = tangents[3:]
    close(call("plain", "jvp", scene, items, tangents=tangents),
          call("plain", "forward", scene, items, segments=seg), rel=1e-6)
    assert not np.any(call("plain", "jvp", scene, items, tangents=np.zeros((11, 10), F32)))


@pytest.mark.parametrize("form", FORMS)
def test_gradients_are_the_adjoint_of_the_tangents(form):
    scene = make_scene(6)
    items = form_items(scene, form, 20)  # several items per segment
    n = len(items) if form == "resume" else 6
    tangents = RNG.normal(size=(11, n)).astype(F32)
    grad_out = RNG.normal(size=(8, 64)).astype(F32)
    jvp = call(form, "jvp", scene, items, tangents=tangents)
    grads = call(form, "backward", scene, items, grad_out=grad_out)
    assert grads.shape == (11, n)
    lhs = np.sum(jvp * grad_out)
    rhs = np.sum(grads * tangents)
    assert abs(lhs) > 1e-3
    np.testing.assert_allclose(lhs, rhs, rtol=1e-4)


def test_resume_gradients_keep_one_row_per_item_and_plain_ones_sum_per_segment():
    scene = make_scene(3)
    grad_out = RNG.normal(size=(8, 64)).astype(F32)
    states = start_states(scene, [1, 1, 2])
    resume = call("resume", "backward", scene, Items(scene, [1, 1, 2], states=states, active=[1, 1, 0]),
                  grad_out=grad_out)
    np.testing.assert_array_equal(resume[:, 0], resume[:, 1])
    assert not np.any(resume[:, 2])  # inactive: the zero fill
    plain = call("plain", "backward", scene, Items(scene, [1, 1, 2], active=[1, 1, 0]), grad_out=grad_out)
    np.testing.assert_allclose(plain[:, 1], 2 * resume[:, 0], rtol=1e-6)
    assert not np.any(plain[:, [0, 2]])


# ---- sizes, errors, registration --------------------------------------------------------------

@pytest.mark.parametrize("form,direction", list(NAMES))
def test_empty_item_lists_grids_and_budgets(form, direction):
    scene = make_scene(4)
    items = form_items(scene, form, 5)
    kw = {"tangents": RNG.normal(size=(11, 5)).astype(F32)} if direction == "jvp" else {}
    if direction == "backward":
        kw["grad_out"] = RNG.normal(size=(8, 64)).astype(F32)
    n_out = (5 if form == "resume" else 4) if direction == "backward" else 64
    assert not np.any(call(form, direction, scene, items, n_items=0, **kw))
    scene.max_steps = 0
    got = call(form, direction, scene, items, **kw)
    assert got.shape == (11 if direction == "backward" else 8, n_out) and not np.any(got)
    # An empty grid: no launch, whatever the items.
    scene.max_steps, scene.grid = 32, Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, 0, 8)
    if direction == "backward":
        kw["grad_out"] = np.zeros((8, 0), F32)
    got = call(form, direction, scene, items, **kw)
    assert got.shape[1] == (n_out if direction == "backward" else 0) and not np.any(got)


@pytest.mark.parametrize("form,direction", list(NAMES))
def test_arrays_are_made_resident_even_when_nothing_is_launched(form, direction):
    scene = make_scene(3)
    items = form_items(scene, form, 3)
    args = arguments(form, direction, scene, items, tangents=np.zeros((11, 3), F32),
                     grad_out=np.zeros((8, 64), F32), n_items=0)
    lazy = [(a + a) - a if isinstance(a, (AD.Float, JIT.Int32)) else a for a in args]
    arrays = [a for a in lazy if not isinstance(a, (int, float))]
    assert all(a.state == dr.VarState.Unevaluated for a in arrays)
    getattr(ext, NAMES[form, direction])(*lazy)
    assert all(a.state == dr.VarState.Evaluated for a in arrays)


@pytest.mark.parametrize("nu,nv,message", [
    (-1, 8, "nu must be non-negative, got -1"), (8, -2, "nv must be non-negative, got -2"),
    (-2, -2, "nu must be non-negative"), (65536, 32768, r"nu \* nv = 2147483648 cells exceeds")])
def test_grid_sizes_are_checked(nu, nv, message):
    scene = make_scene(2)
    scene.grid = Grid(-2.0, 2.0, -1.0, 3.0, 0.5, 0.5, nu, nv)
    for name, (form, direction) in [(NAMES[f, "forward"], (f, "forward")) for f in FORMS]:
        with pytest.raises(ValueError, match=f"{name}: {message}"):
            call(form, direction, scene, Items(scene, [0]))


def test_negative_item_count_of_the_resume_backward_is_refused():
    scene = make_scene(2)
    with pytest.raises(ValueError, match="suffix_grid_backward_resume_raw: n_items must be non-negative"):
        call("resume", "backward", scene, Items(scene, []), grad_out=np.zeros((8, 64), F32), n_items=-1)
    assert not np.any(call("plain", "forward", scene, Items(scene, [0]), n_items=-1))


@pytest.mark.parametrize("form,direction,position,name", [
    ("plain", "forward", 11, "u_centres"), ("plain", "forward", 13, "active"),
    ("plain", "forward", 14, "segment_index"), ("plain", "forward", 29, "field_3_im"),
    ("resume", "forward", 17, "dir_x"), ("resume", "forward", 31, "dda_t"),
    ("batched", "forward", 35, "window_u0"), ("batched", "jvp", 44, "tangent_field_1_re"),
    ("plain", "backward", 40, "grad_out_3_im")])
def test_short_arrays_are_refused(form, direction, position, name):
    scene = make_scene(3)
    items = form_items(scene, form, 3)
    args = arguments(form, direction, scene, items, tangents=np.zeros((11, 3), F32),
                     grad_out=np.zeros((8, 64), F32))
    args[position] = type(args[position])(np.array(args[position])[:-1])
    with pytest.raises(ValueError, match=f"{NAMES[form, direction]}: {name} holds"):
        getattr(ext, NAMES[form, direction])(*args)


def test_signatures_and_docstrings():
    docs = {
        "suffix_grid_forward_raw": "Launch reflected suffix grid forward accumulation kernel.",
        "suffix_grid_forward_resume_raw":
            "Launch reflected suffix grid forward accumulation kernel from precomputed DDA state.",
        "suffix_grid_forward_resume_batched_raw": "Launch reflected suffix grid batched resume forward kernel.",
        "suffix_grid_jvp_raw": "Launch reflected suffix grid JVP kernel.",
        "suffix_grid_jvp_resume_raw": "Launch reflected suffix grid resume JVP kernel.",
        "suffix_grid_jvp_resume_batched_raw": "Launch reflected suffix grid batched resume JVP kernel.",
        "suffix_grid_backward_raw": "Launch reflected suffix grid backward kernel.",
        "suffix_grid_backward_resume_raw": "Launch reflected suffix grid resume backward kernel.",
        "suffix_grid_backward_resume_batched_raw":
            "Launch reflected suffix grid batched resume backward kernel.",
    }
    counts = {"forward": (33, 37, 42), "jvp": (44, 48, 53), "backward": (41, 45, 50)}
    a, i = type_name(AD.Float), type_name(JIT.Int32)
    scene = make_scene(1)
    for (form, direction), name in NAMES.items():
        ((signature, doc, _),) = getattr(ext, name).__nb_signature__
        assert doc == docs[name]
        args = arguments(form, direction, scene, Items(scene, [0]), tangents=np.zeros((11, 1), F32),
                         grad_out=np.zeros((8, 64), F32))
        assert len(args) == counts[direction][FORMS.index(form)]
        kinds = [a if type(x) is AD.Float else i if type(x) is JIT.Int32 else type(x).__name__
                 for x in args]
        params = ", ".join(f"arg{n}: {k}" for n, k in enumerate(kinds))
        assert signature == f"def {name}({params}, /) -> tuple"
