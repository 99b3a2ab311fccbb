"""Pair accumulation (into the caller's arrays and into new ones), matched-isotropic vector
power and the incident-shadow-boundary completion, against float64 references."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT, assert_positional_with_docstrings
from radiomap_reference import (COMPLETION_DIFFERENTIABLE, accumulate_pairs, completion,
                                copol_basis)

F32 = np.float32


def test_signatures_and_docstrings():
    assert_positional_with_docstrings({
        "radiomap_accumulate_vector_power_pairs_into":
            "Accumulate radiomap diffraction pair vectors into dense receiver outputs.",
        "radiomap_accumulate_vector_power_pairs":
            "Accumulate radiomap diffraction pair vectors and return dense receiver outputs.",
        "radiomap_vector_power_forward_raw": "Compute dense matched-isotropic vector power.",
        "radiomap_vector_power_jvp_raw": "Compute the JVP of dense matched-isotropic vector power.",
        "radiomap_vector_power_backward_raw":
            "Compute the VJP of dense matched-isotropic vector power.",
        "radiomap_matched_isb_completion_forward_raw": "Compute matched ISB completion outputs.",
        "radiomap_matched_isb_completion_jvp_raw":
            "Compute the JVP of matched ISB completion outputs.",
        "radiomap_matched_isb_completion_backward_raw":
            "Compute the VJP of matched ISB completion outputs.",
    })
    (sig, _, _), = ext.radiomap_accumulate_vector_power_pairs_into.__nb_signature__
    assert sig.endswith("(arg0: object, arg1: tuple, arg2: tuple, arg3: tuple, arg4: float, "
                        "arg5: float, arg6: float, arg7: int, /) -> None")


# ---- Pair accumulation -------------------------------------------------------------------

def pair_scene(n_pairs, n_rows, seed, index_range=None):
    rng = np.random.default_rng(seed)
    lo, hi = index_range or (-1, n_rows)
    index = rng.integers(lo, hi, n_pairs).astype(np.int32)
    fields = rng.normal(size=(6, n_pairs)).astype(F32)
    arrivals = rng.normal(size=(3, n_pairs)).astype(F32)
    arrivals /= np.linalg.norm(arrivals, axis=0)
    return index, fields, arrivals


POL = (0.3, -0.2, 0.9)


def as_outputs(result):
    return np.array([np.array(a, dtype=np.float64) for a in result[:9]]), float(result[9][0])


@pytest.mark.parametrize("n_pairs,n_rows", [(1, 1), (7, 3), (300, 5), (2000, 40), (50000, 100)])
def test_pairs_match_reference(n_pairs, n_rows):
    index, fields, arrivals = pair_scene(n_pairs, n_rows, seed=n_pairs)
    got = ext.radiomap_accumulate_vector_power_pairs(
        JIT.Int32(index), *[JIT.Float(f) for f in fields], *[JIT.Float(a) for a in arrivals],
        n_rows, n_pairs, *POL)
    assert len(got) == 10 and all(type(a) is JIT.Float for a in got)
    rows, count = as_outputs(got)
    want_rows, want_count = accumulate_pairs(index, fields, arrivals, n_rows, POL)
    np.testing.assert_allclose(rows, want_rows, rtol=1e-4, atol=1e-4)
    assert count == want_count


@pytest.mark.parametrize("d,p,u", [
    ((0, 0, 1), (0, 0, 1), (0, 1, 0)),       # p along d: the fallback axis y
    ((0, 0, 0), (0, 2, 0), (0, 1, 0)),       # no direction: p itself
    ((0, 0, 0), (0, 0, 0), (0, 0, 1)),       # nothing: the z axis
    ((1, 0, 0), (1, 1, 0), (0, 1, 0)),
])
def test_copolarisation_basis_cases(d, p, u):
    field = np.array([1, 0, 2, 0, 3, 0], F32)  # real E = (1, 2, 3)
    got = ext.radiomap_accumulate_vector_power_pairs(
        JIT.Int32([0]), *[JIT.Float([v]) for v in field], *[JIT.Float([float(c)]) for c in d],
        1, 1, *[float(c) for c in p])
    np.testing.assert_allclose(got[0][0], np.dot([1, 2, 3], u), rtol=1e-6)
    np.testing.assert_allclose(copol_basis(d, p), u, atol=1e-6)
    assert got[2][0] == 14.0 and got[9][0] == 1.0


def test_pairs_out_of_range_indices_are_skipped():
    # Negative indices and indices past the rows add nothing, not even to the count.
    index = np.array([-1, 0, 3, 2, 100, -7, 2], np.int32)
    fields = np.ones((6, 7), F32)
    arrivals = np.tile(np.array([[1], [0], [0]], F32), 7)
    got = ext.radiomap_accumulate_vector_power_pairs(
        JIT.Int32(index), *[JIT.Float(f) for f in fields], *[JIT.Float(a) for a in arrivals],
        3, 7, *POL)
    np.testing.assert_array_equal(np.array(got[2]), [6.0, 0.0, 12.0])
    assert got[9][0] == 3.0


def test_pair_count_is_exact_past_two_to_the_24():
    # 2^24 + 2^22 pairs, every 1031st dropped by a negative index: a float count that each pair
    # bumps by 1.0 stops at 16777216. The same array serves every field and arrival input.
    n = (1 << 24) + (1 << 22)
    index = dr.arange(JIT.Int32, n) % 1031 - 1
    value = dr.opaque(JIT.Float, 0.5, n)
    true_count = n - (n + 1030) // 1031
    got = ext.radiomap_accumulate_vector_power_pairs(index, *[value] * 9, 1030, n, *POL)
    assert got[9][0] == pytest.approx(true_count, rel=2 ** -23)
    # The powers, summed in float64 over the rows, count the pairs too (|E|^2 = 1.5 each).
    assert np.sum(np.array(got[2], np.float64)) == pytest.approx(1.5 * true_count, rel=1e-5)

    outputs = tuple(dr.zeros(JIT.Float, 1030) for _ in range(9)) + (dr.zeros(JIT.Float, 1),)
    for _ in range(2):
        ext.radiomap_accumulate_vector_power_pairs_into(index, (value,) * 6, (value,) * 3,
                                                        outputs, *POL, n)
    assert outputs[9][0] == pytest.approx(2 * true_count, rel=2 ** -22)


@pytest.mark.parametrize("n_pairs", [0, -4])
def test_pairs_without_pairs(n_pairs):
    index, fields, arrivals = pair_scene(3, 2, seed=1)
    got = ext.radiomap_accumulate_vector_power_pairs(
        JIT.Int32(index), *[JIT.Float(f) for f in fields], *[JIT.Float(a) for a in arrivals],
        4, n_pairs, *POL)
    assert [len(a) for a in got] == [4] * 9 + [1]
    assert all(np.all(np.array(a) == 0) for a in got)


def into_arguments(index, fields, arrivals):
    return (JIT.Int32(index), tuple(JIT.Float(f) for f in fields),
            tuple(JIT.Float(a) for a in arrivals))


@pytest.mark.parametrize("make_outputs", [
    pytest.param(lambda n: tuple(dr.zeros(JIT.Float, n) for _ in range(9)) +
                 (dr.zeros(JIT.Float, 1),), id="literals"),
    pytest.param(lambda n: tuple(JIT.Float(np.zeros(n, F32)) for _ in range(9)) +
                 (JIT.Float([0.0]),), id="evaluated"),
])
def test_into_writes_the_callers_arrays_and_accumulates(make_outputs):
    n_rows = 6
    index, fields, arrivals = pair_scene(50, n_rows, seed=5)
    outputs = make_outputs(n_rows)
    indices_before = [a.index for a in outputs]
    receiver, vectors, arrival = into_arguments(index, fields, arrivals)
    # The same outputs in two calls: the second adds on top of the first.
    assert ext.radiomap_accumulate_vector_power_pairs_into(receiver, vectors, arrival, outputs,
                                                           *POL, 50) is None
    ext.radiomap_accumulate_vector_power_pairs_into(receiver, vectors, arrival, outputs, *POL, 50)
    want_rows, want_count = accumulate_pairs(index, fields, arrivals, n_rows, POL)
    rows, count = as_outputs(outputs)
    np.testing.assert_allclose(rows, 2 * want_rows, rtol=1e-4, atol=1e-4)
    assert count == 2 * want_count
    # Literal outputs became arrays of their own (distinct storage for each).
    addresses = {ext.drjit_data_ptr(a) for a in outputs}
    assert len(addresses) == 10
    if outputs[0].index != indices_before[0]:
        assert all(a.index != b for a, b in zip(outputs, indices_before))


def test_into_accepts_tuple_subclasses_and_untyped_arrays():
    class Fields(tuple):
        pass

    index, fields, arrivals = pair_scene(20, 4, seed=9)
    outputs = tuple(dr.zeros(AD.Float, 4) for _ in range(9)) + (dr.zeros(AD.Float, 1),)
    receiver = AD.Int32(index)  # any Dr.Jit array of 32-bit signed integers
    ext.radiomap_accumulate_vector_power_pairs_into(
        receiver, Fields(AD.Float(f) for f in fields), Fields(JIT.Float(a) for a in arrivals),
        Fields(outputs), *POL, 20)
    want_rows, want_count = accumulate_pairs(index, fields, arrivals, 4, POL)
    rows, count = as_outputs(outputs)
    np.testing.assert_allclose(rows, want_rows, rtol=1e-4, atol=1e-4)
    assert count == want_count


def test_into_skips_indices_past_the_shortest_output():
    index = np.array([0, 1, 2, 3], np.int32)
    fields = np.ones((6, 4), F32)
    arrivals = np.tile(np.array([[1], [0], [0]], F32), 4)
    outputs = [JIT.Float(np.zeros(4, F32)) for _ in range(9)] + [JIT.Float([0.0])]
    outputs[4] = JIT.Float(np.zeros(2, F32))  # rows 2 and 3 do not fit here
    ext.radiomap_accumulate_vector_power_pairs_into(*into_arguments(index, fields, arrivals),
                                                    tuple(outputs), *POL, 4)
    np.testing.assert_array_equal(np.array(outputs[2]), [6.0, 6.0, 0.0, 0.0])
    np.testing.assert_array_equal(np.array(outputs[4]), [1.0, 1.0])
    assert outputs[9][0] == 2.0


def test_into_without_pairs_checks_and_leaves_outputs():
    outputs = tuple(JIT.Float([1.0, 2.0]) for _ in range(10))
    vectors = tuple(JIT.Float() for _ in range(6))
    arrivals = tuple(JIT.Float() for _ in range(3))
    ext.radiomap_accumulate_vector_power_pairs_into(JIT.Int32(), vectors, arrivals, outputs,
                                                    *POL, 0)
    assert all(list(a) == [1.0, 2.0] for a in outputs)
    with pytest.raises(RuntimeError, match="^Expected a valid Dr.Jit array handle$"):
        ext.radiomap_accumulate_vector_power_pairs_into(None, vectors, arrivals, outputs, *POL, 0)


def test_into_errors():
    f = ext.radiomap_accumulate_vector_power_pairs_into
    name = "radiomap_accumulate_vector_power_pairs_into"
    a = JIT.Float([1.0, 2.0])
    six, three, ten = (a,) * 6, (a,) * 3, (a,) * 10
    idx = JIT.Int32([0, 0])
    cases = [
        ((idx, (a,) * 5, (a,) * 2, ten), f"{name} expected 6 vector arrays"),
        ((idx, six, (a,) * 2, ten), f"{name} expected 3 arrival arrays"),
        ((idx, six, three, (a,) * 9), f"{name} expected 10 output arrays"),
    ]
    for args, message in cases:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            f(*args, *POL, 2)
    with pytest.raises(RuntimeError, match="^Expected a Dr.Jit array handle$"):
        f(idx, (a,) * 5 + (3.0,), three, ten, *POL, 2)
    with pytest.raises(RuntimeError, match="^Expected a valid Dr.Jit array handle$"):
        f(idx, six, three, (a,) * 9 + (None,), *POL, 2)
    with pytest.raises(TypeError):
        f(idx, list(six), three, ten, *POL, 2)
    # Arrays shorter than the pairs, and outputs without a count element.
    with pytest.raises(ValueError, match=f"^{name}: receiver_index holds 2 elements, fewer than the 3"):
        f(idx, six, three, ten, *POL, 3)
    with pytest.raises(ValueError, match=f"^{name}: vectors item 5 holds 1 elements"):
        f(idx, (a,) * 5 + (JIT.Float([1.0]),), three, ten, *POL, 2)
    with pytest.raises(ValueError, match=f"^{name}: outputs item 9 holds 0 elements"):
        f(idx, six, three, (a,) * 9 + (JIT.Float(),), *POL, 2)
    with pytest.raises(ValueError, match=f"^{name}: arrivals item 1 must hold 4-byte elements"):
        f(idx, six, (a, JIT.Float64([1.0, 2.0]), a), ten, *POL, 2)


def test_pairs_errors():
    name = "radiomap_accumulate_vector_power_pairs"
    a = JIT.Float([1.0, 2.0])
    with pytest.raises(ValueError, match=f"^{name}: n_receivers must be non-negative, got -1$"):
        ext.radiomap_accumulate_vector_power_pairs(JIT.Int32([0, 0]), *(a,) * 9, -1, 2, *POL)
    with pytest.raises(ValueError, match=f"^{name}: arrival_z holds 1 elements, fewer than the 2"):
        ext.radiomap_accumulate_vector_power_pairs(JIT.Int32([0, 0]), *(a,) * 8, JIT.Float([1.0]),
                                                   3, 2, *POL)
    with pytest.raises(TypeError):
        ext.radiomap_accumulate_vector_power_pairs(JIT.Int32([0, 0]), *(a,) * 9, "3", 2, *POL)


# ---- Vector power ------------------------------------------------------------------------

def ad_arrays(rows):
    return [AD.Float(np.asarray(r, F32)) for r in rows]


@pytest.mark.parametrize("n", [1, 5, 1000, 300001])  # the last stores past the caches on the CPU
def test_vector_power_triple(n):
    rng = np.random.default_rng(n)
    e, t = rng.normal(size=(6, n)).astype(F32), rng.normal(size=(6, n)).astype(F32)
    g = rng.normal(size=n).astype(F32)
    e64 = e.astype(np.float64)
    p = ext.radiomap_vector_power_forward_raw(*ad_arrays(e), n)
    assert type(p) is AD.Float and not dr.grad_enabled(p)
    np.testing.assert_allclose(np.array(p), np.sum(e64 ** 2, axis=0), rtol=1e-5)
    dp = ext.radiomap_vector_power_jvp_raw(*ad_arrays(e), *ad_arrays(t), n)
    np.testing.assert_allclose(np.array(dp), 2 * np.sum(e64 * t, axis=0), rtol=1e-4, atol=1e-5)
    grads = ext.radiomap_vector_power_backward_raw(*ad_arrays(e), AD.Float(g), n)
    assert len(grads) == 6
    np.testing.assert_allclose(np.array([np.array(x) for x in grads]), 2 * g * e64, rtol=1e-5)


def central_difference(forward, x, t, h):
    """Central differences of `forward` (float32 inputs to float64 outputs) along t, with the
    tangent that the rounded float32 steps actually take."""
    plus = [(a + h * b).astype(F32) for a, b in zip(x, t)]
    minus = [(a - h * b).astype(F32) for a, b in zip(x, t)]
    taken = [((p.astype(np.float64) - m) / (2 * h)).astype(F32) for p, m in zip(plus, minus)]
    return (forward(plus) - forward(minus)) / (2 * h), taken


def assert_transpose(jvp, t, g, grads):
    """The dot-product test <J t, g> = <t, J^T g>."""
    lhs = np.sum(np.asarray(jvp, np.float64) * np.asarray(g, np.float64))
    rhs = np.sum(np.asarray(grads, np.float64) * np.asarray(t, np.float64))
    assert abs(lhs - rhs) <= 1e-5 * np.sum(np.abs(np.asarray(jvp) * np.asarray(g))), (lhs, rhs)


@pytest.mark.parametrize("n", [3, 400])
def test_vector_power_jvp_and_backward_against_the_forward(n):
    rng = np.random.default_rng(20 + n)
    e, t = list(rng.normal(size=(6, n)).astype(F32)), list(rng.normal(size=(6, n)).astype(F32))
    g = rng.normal(size=n).astype(F32)

    def forward(x):
        return np.array(ext.radiomap_vector_power_forward_raw(*ad_arrays(x), n), np.float64)

    fd, taken = central_difference(forward, e, t, 2.0 ** -8)
    dp = np.array(ext.radiomap_vector_power_jvp_raw(*ad_arrays(e), *ad_arrays(taken), n))
    np.testing.assert_allclose(dp, fd, rtol=1e-3, atol=1e-3)
    grads = ext.radiomap_vector_power_backward_raw(*ad_arrays(e), AD.Float(g), n)
    assert_transpose(dp, taken, g, [np.array(a) for a in grads])


def test_vector_power_example_and_empty():
    e = [[1.0], [2.0], [0.0], [0.0], [0.0], [0.0]]
    assert ext.radiomap_vector_power_forward_raw(*ad_arrays(e), 1)[0] == 5.0
    assert ext.radiomap_vector_power_jvp_raw(*ad_arrays(e), *ad_arrays([[1.0]] + [[0.0]] * 5), 1)[0] == 2.0
    grads = ext.radiomap_vector_power_backward_raw(*ad_arrays(e), AD.Float([1.0]), 1)
    assert [g[0] for g in grads] == [2.0, 4.0, 0.0, 0.0, 0.0, 0.0]
    assert len(ext.radiomap_vector_power_forward_raw(*ad_arrays(e), 0)) == 0
    assert [len(g) for g in ext.radiomap_vector_power_backward_raw(*ad_arrays(e), AD.Float([1.0]), 0)] == [0] * 6


def test_vector_power_errors():
    e = ad_arrays([[1.0, 2.0]] * 6)
    with pytest.raises(ValueError, match="^radiomap_vector_power_forward_raw: n_elements must be non-negative"):
        ext.radiomap_vector_power_forward_raw(*e, -1)
    with pytest.raises(ValueError, match="^radiomap_vector_power_jvp_raw: tangent_field_im_z holds 1 elements"):
        ext.radiomap_vector_power_jvp_raw(*e, *e[:5], AD.Float([1.0]), 2)
    with pytest.raises(ValueError, match="^radiomap_vector_power_backward_raw: grad_power holds 0 elements"):
        ext.radiomap_vector_power_backward_raw(*e, AD.Float(), 2)


# ---- ISB completion ----------------------------------------------------------------------

def completion_inputs(n, seed):
    rng = np.random.default_rng(seed)
    x = [rng.normal(size=n).astype(F32) for _ in range(19)]
    x[8] = np.where(rng.random(n) < 0.5, -1.0, 1.0).astype(F32) * rng.uniform(0.1, 2, n).astype(F32)
    x[8][:3] = [0.0, -0.5, 0.7][:min(3, n)]
    suppress = (rng.random(n) < 0.25).astype(np.int32)
    return x, suppress


def completion_args(x, suppress):
    args = [AD.Float(v) for v in x]
    args[9] = JIT.Int32(suppress)
    return args


@pytest.mark.parametrize("n", [1, 8, 500])
def test_completion_forward(n):
    x, suppress = completion_inputs(n, seed=n)
    got = ext.radiomap_matched_isb_completion_forward_raw(*completion_args(x, suppress), n)
    assert len(got) == 9 and all(type(a) is AD.Float for a in got)
    want = completion([v.astype(np.float64) for v in x], suppress)
    np.testing.assert_allclose(np.array([np.array(a) for a in got]), want, rtol=1e-4, atol=1e-4)


def test_completion_example():
    x = [np.array([v], F32) for v in [1, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0, 1, 0] + [0] * 6]
    got = ext.radiomap_matched_isb_completion_forward_raw(*completion_args(x, np.array([0], np.int32)), 1)
    assert [a[0] for a in got] == [-1.0, 0.0, 1.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0]


def completion_jvp(x, suppress, t):
    return np.array([np.array(a) for a in ext.radiomap_matched_isb_completion_jvp_raw(
        *completion_args(x, suppress), *[AD.Float(v) for v in t], len(suppress))], np.float64)


def completion_backward(x, suppress, g):
    return np.array([np.array(a) for a in ext.radiomap_matched_isb_completion_backward_raw(
        *completion_args(x, suppress), *[AD.Float(v) for v in g], len(suppress))], np.float64)


def test_completion_jvp_against_finite_differences_and_backward():
    n = 300
    x, suppress = completion_inputs(n, seed=3)
    rng = np.random.default_rng(4)
    t = [rng.normal(size=n).astype(F32) for _ in range(17)]
    jvp = completion_jvp(x, suppress, t)
    # Central differences of the float64 reference (go_factor and suppress held fixed).
    h = 1e-5
    x64 = [v.astype(np.float64) for v in x]
    plus, minus = list(x64), list(x64)
    for j, i in enumerate(COMPLETION_DIFFERENTIABLE):
        plus[i] = x64[i] + h * t[j]
        minus[i] = x64[i] - h * t[j]
    fd = (completion(plus, suppress) - completion(minus, suppress)) / (2 * h)
    np.testing.assert_allclose(jvp, fd, rtol=1e-3, atol=1e-3)
    # The dot-product test.
    g = [rng.normal(size=n).astype(F32) for _ in range(9)]
    grads = completion_backward(x, suppress, g)
    lhs = np.sum(jvp * np.array(g, np.float64))
    rhs = np.sum(grads * np.array(t, np.float64))
    assert abs(lhs - rhs) <= 1e-4 * (abs(lhs) + np.sum(np.abs(jvp)))


def test_completion_jvp_matches_central_differences_of_the_forward():
    n = 300
    x, suppress = completion_inputs(n, seed=12)
    rng = np.random.default_rng(13)
    t = [rng.normal(size=n).astype(F32) for _ in range(17)]
    moving = [x[i] for i in COMPLETION_DIFFERENTIABLE]

    def forward(values):
        y = list(x)
        for i, v in zip(COMPLETION_DIFFERENTIABLE, values):
            y[i] = v
        return np.array([np.array(a, np.float64) for a in
                         ext.radiomap_matched_isb_completion_forward_raw(
                             *completion_args(y, suppress), n)])

    fd, taken = central_difference(forward, moving, t, 2.0 ** -8)
    jvp = completion_jvp(x, suppress, taken)
    np.testing.assert_allclose(jvp, fd, rtol=2e-3, atol=2e-3)


def test_suppressed_elements_are_zero_whatever_their_inputs():
    n = 4
    x, _ = completion_inputs(n, seed=8)
    for i in (2, 5, 13):
        x[i][:] = np.nan
    x[0][:] = np.inf
    suppress = np.ones(n, np.int32)
    fwd = ext.radiomap_matched_isb_completion_forward_raw(*completion_args(x, suppress), n)
    t = [np.full(n, np.nan, F32) for _ in range(17)]
    g = [np.full(n, np.nan, F32) for _ in range(9)]
    for result in ([np.array(a) for a in fwd], completion_jvp(x, suppress, t),
                   completion_backward(x, suppress, g)):
        assert np.all(np.array(result) == 0.0)


def test_completion_zero_power_gradient_ignores_non_finite_field():
    x = [np.array([v], F32) for v in [1, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0, 1, 0] + [0] * 6]
    x[13][0] = np.inf  # e . V, and so C, is not finite
    g = [np.zeros(1, F32) for _ in range(9)]
    g[0][0] = 0.0
    grads = completion_backward(x, np.array([0], np.int32), g)
    assert not np.any(np.isnan(grads[:2]))  # A's gradients see only the zero gradients


def test_completion_errors_and_empty():
    x, suppress = completion_inputs(2, seed=1)
    args = completion_args(x, suppress)
    name = "radiomap_matched_isb_completion_forward_raw"
    with pytest.raises(ValueError, match=f"^{name}: n_elements must be non-negative, got -2$"):
        ext.radiomap_matched_isb_completion_forward_raw(*args, -2)
    short = list(args)
    short[9] = JIT.Int32([0])
    with pytest.raises(ValueError, match=f"^{name}: suppress holds 1 elements, fewer than the 2"):
        ext.radiomap_matched_isb_completion_forward_raw(*short, 2)
    with pytest.raises(ValueError, match="^radiomap_matched_isb_completion_jvp_raw: tangent_field_im_z holds 1"):
        ext.radiomap_matched_isb_completion_jvp_raw(*args, *[AD.Float([1.0, 2.0])] * 16,
                                                    AD.Float([1.0]), 2)
    with pytest.raises(TypeError):
        ext.radiomap_matched_isb_completion_forward_raw(*args, 2.5)
    assert [len(a) for a in ext.radiomap_matched_isb_completion_backward_raw(
        *args, *[AD.Float()] * 9, 0)] == [0] * 17
