"""The reflection-prefix filter (geometric support and field power of prefix-edge pairs) and
the compaction of prefixes to representatives, against the NumPy references beside them."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import AD, JIT, assert_positional_with_docstrings, jit_refcount
from prefix_oracle import compact_reference, filter_reference

NAN = float("nan")
FILTER = "reflection_prefix_filter_arrays"
COMPACT = "reflection_prefix_compact_representatives"

FILTER_NAMES = [
    "active", "source_x", "source_y", "source_z", "edge_origin_x", "edge_origin_y",
    "edge_origin_z", "edge_dir_x", "edge_dir_y", "edge_dir_z", "edge_n0_x", "edge_n0_y",
    "edge_n0_z", "edge_n1_x", "edge_n1_y", "edge_n1_z", "field_re_x", "field_im_x",
    "field_re_y", "field_im_y", "field_re_z", "field_im_z",
]


def test_docstrings_and_positional_signatures():
    assert_positional_with_docstrings({
        FILTER: "Fused support and field-power filtering for reflection-prefix first-order "
                "diffraction pairs.",
        COMPACT: "Exact native prefix compaction for Vexar reflection chain representatives.",
    })
    for fn in (ext.reflection_prefix_filter_arrays, ext.reflection_prefix_compact_representatives):
        (signature, _, _), = fn.__nb_signature__
        assert signature.endswith("-> tuple"), signature


# ---- the filter ------------------------------------------------------------------------------

def pair(source, origin=(0, 0, 0), direction=(0, 0, 1), n0=(0, 1, 0), n1=(1, 0, 0),
         field=(1, 0, 0, 0, 0, 0), active=1):
    """One pair's 22 per-pair values in argument order. By default a z-axis edge at the origin
    whose faces look along +y and +x."""
    return [active, *source, *origin, *direction, *n0, *n1, *field]


def filter_args(pairs, amplitude=1.0, threshold=0.0):
    columns = list(zip(*pairs)) if pairs else [()] * 22
    return [np.array(columns[0], np.int32)] + \
        [np.array(c, np.float32) for c in columns[1:]] + [amplitude, threshold]


def run_filter(args, lazy=False):
    arrays = [JIT.Int32(args[0])] + [JIT.Float(a) for a in args[1:16]] + \
        [AD.Float(a) for a in args[16:22]]
    if lazy:  # unevaluated expressions: the call must evaluate them itself
        arrays = [a + 0 for a in arrays]
    support, power_ok = ext.reflection_prefix_filter_arrays(*arrays, *args[22:])
    assert type(support) is JIT.Int32 and type(power_ok) is JIT.Int32
    return np.array(support, np.int32).tolist(), np.array(power_ok, np.int32).tolist()


# Each case: one pair (source and optional geometry), the flags it must get.
FILTER_CASES = {
    "in front of face 0": (pair((0, 2, 5)), (1, 1)),
    "inactive": (pair((0, 2, 5), active=0), (0, 0)),
    "on the edge line": (pair((0, 0, 3)), (0, 0)),
    "at the edge origin": (pair((0, 0, 0)), (0, 0)),
    "within 1e-6 of the line": (pair((5e-7, 0, 1)), (0, 0)),
    "just beyond 1e-6 of the line": (pair((0, 2e-6, 1)), (1, 1)),
    "behind both faces": (pair((-1, -1, 0)), (0, 0)),
    "behind face 0, in front of face 1": (pair((1, -1, 0)), (1, 1)),
    "on the plane of face 0": (pair((-1, 0, 0)), (1, 1)),
    "within -1e-6 behind face 0": (pair((-1, -5e-7, 0)), (1, 1)),
    "beyond -1e-6 behind face 0": (pair((-1, -2e-6, 0)), (0, 0)),
    # with direction (0, 0, 2), p = d - 4 d_z z: (1, 0, 1) projects to (1, 0, -3), behind both
    # faces (0, 0, 1); a unit direction would give (1, 0, 0), on both face planes
    "edge direction used unchanged": (
        pair((1, 0, 1), direction=(0, 0, 2), n0=(0, 0, 1), n1=(0, 0, 1)), (0, 0)),
    "NaN source": (pair((NAN, 1, 0)), (0, 0)),
    "NaN face-0 normal, face 1 decides": (pair((1, -1, 0), n0=(NAN, 0, 0)), (1, 1)),
    "NaN face normals": (pair((1, 1, 0), n0=(NAN, 0, 0), n1=(0, NAN, 0)), (0, 0)),
    "NaN field": (pair((0, 2, 0), field=(NAN, 0, 0, 0, 0, 0)), (1, 0)),
    "zero field": (pair((0, 2, 0), field=(0,) * 6), (1, 0)),
}


@pytest.mark.parametrize("case", FILTER_CASES.values(), ids=FILTER_CASES.keys())
def test_filter_scenes(case):
    one, (support, power_ok) = case
    args = filter_args([one])
    assert run_filter(args) == ([support], [power_ok])
    expected = filter_reference(args, np.float32)
    assert (expected[0].tolist(), expected[1].tolist()) == ([support], [power_ok])


def test_all_cases_in_one_call():
    # the same scenes side by side, mixed with inactive pairs, in one launch
    pairs = [p for p, _ in FILTER_CASES.values()] * 20
    args = filter_args(pairs)
    expected = [f for _, f in FILTER_CASES.values()] * 20
    support, power_ok = run_filter(args, lazy=True)
    assert list(zip(support, power_ok)) == expected


def test_power_is_strictly_above_the_threshold():
    # exact field values: the float32 reference gives the kernel's power to the bit
    args = filter_args([pair((0, 4, 0), field=(0.5, 1.0, 0.25, 2.0, 0.75, 1.5))], amplitude=3.0)
    power = float(filter_reference(args, np.float32)[2][0])
    below = float(np.nextafter(np.float32(power), np.float32(-np.inf)))
    for threshold, power_ok in ((power, 0), (below, 1)):
        args[23] = threshold
        assert run_filter(args) == ([1], [power_ok])
        args[22] = -3.0  # the amplitude enters squared
        assert run_filter(args) == ([1], [power_ok])
        args[22] = 3.0


def test_spreading_distance_is_measured_from_the_edge_origin():
    # 1 from the edge line but sqrt(101) from the origin: the threshold lies between the powers
    args = filter_args([pair((0, 1, 0), origin=(0, 0, 10))])
    from_origin = filter_reference(args, np.float64)[2][0]
    args[23] = float(from_origin * 10.0)  # below the power at distance 1, above that at sqrt(101)
    assert run_filter(args) == ([1], [0])
    args[23] = float(from_origin * 0.5)
    assert run_filter(args) == ([1], [1])


def random_pairs(n, rng):
    """Pairs spread around edges of random direction and length, with fields and activity
    that reach both outcomes of every test."""
    def vectors(scale):
        return rng.normal(0, scale, (n, 3)).astype(np.float32)

    direction = vectors(1.0) * rng.choice(np.float32([1.0, 0.5, 2.0]), (n, 1))
    args = [rng.choice(np.int32([0, 1, 1, 1]), n)]
    for block in (vectors(3.0), vectors(1.0), direction, vectors(1.0), vectors(1.0)):
        args += list(block.T)
    args += list(rng.normal(0, 1, (6, n)).astype(np.float32))
    return args + [1.0, 1e-3]


@pytest.mark.parametrize("n", [1, 255, 257, 4000])
def test_filter_matches_the_references(n):
    rng = np.random.default_rng(n)
    args = random_pairs(n, rng)
    support, power_ok = run_filter(args)
    exact = filter_reference(args, np.float32)
    np.testing.assert_array_equal(support, exact[0])
    np.testing.assert_array_equal(power_ok, exact[1])
    # The float64 truth agrees wherever the power is not within rounding of the threshold.
    truth = filter_reference(args, np.float64)
    np.testing.assert_array_equal(support, truth[0])
    clear = np.abs(truth[2] - args[23]) > 1e-4 * args[23]
    np.testing.assert_array_equal(np.array(power_ok)[clear], truth[1][clear])
    assert 0 < sum(power_ok) < sum(support) < n or n < 100


def test_empty_filter_and_derivative_tracking_fields():
    support, power_ok = ext.reflection_prefix_filter_arrays(
        JIT.Int32(), *[JIT.Float()] * 15, *[AD.Float()] * 6, 1.0, 0.0)
    assert type(support) is JIT.Int32 and len(support) == 0 and len(power_ok) == 0
    # fields that track derivatives are read by their primal values
    args = filter_args([pair((0, 2, 5))])
    fields = [AD.Float(a) for a in args[16:22]]
    dr.enable_grad(fields)
    result = ext.reflection_prefix_filter_arrays(
        JIT.Int32(args[0]), *[JIT.Float(a) for a in args[1:16]], *fields, 1.0, 0.0)
    assert [list(r) for r in result] == [[1], [1]]


@pytest.mark.parametrize("position,length", [(0, 2), (2, 2), (9, 1), (16, 0), (21, 2)])
def test_filter_rejects_short_arrays(position, length):
    # source_x gives the count: every other array must hold as many pairs
    args = filter_args([pair((0, 2, 5))] * 3)
    args[position] = args[position][:length]
    with pytest.raises(ValueError) as info:
        run_filter(args)
    assert str(info.value) == (f"{FILTER}: {FILTER_NAMES[position]} holds {length} elements, "
                               "fewer than the 3 its counts require")


def test_filter_count_comes_from_source_x():
    args = filter_args([pair((0, 2, 5))] * 3)
    args[1] = args[1][:2]
    assert run_filter(args) == ([1, 1], [1, 1])


# ---- the compaction --------------------------------------------------------------------------

def prefixes(rows, stride=None):
    """Arrays of prefix rows, each (valid_depth, discovery_count, first_seen_key, ids, points),
    with `ids` a list of levels and `points` a list of (x, y, z), padded to the stride."""
    stride = stride or max((len(r[3]) for r in rows), default=1)
    ids = np.full((len(rows), stride), -7, np.int32)
    points = np.full((len(rows), stride, 3), 99.0, np.float32)
    for i, (_, _, _, row_ids, row_points) in enumerate(rows):
        ids[i, :len(row_ids)] = row_ids
        points[i, :len(row_points)] = row_points
    column = lambda k: np.array([r[k] for r in rows], np.int32)  # noqa: E731
    return [column(0), column(1), column(2), ids.ravel(), *points.reshape(-1, 3).T.copy()]


def run_compact(arrays, id_remap, n, stride, depth, tolerance, lazy=False):
    ints = [JIT.Int32(a) for a in arrays[:4]]
    floats = [JIT.Float(a) for a in arrays[4:7]]
    if lazy:  # unevaluated expressions: the call must evaluate them itself
        ints, floats = [a + 0 for a in ints], [a + 0 for a in floats]
    count, representatives, discovery = ext.reflection_prefix_compact_representatives(
        *ints, *floats, JIT.Int32(id_remap), n, stride, depth, tolerance)
    for result in (count, representatives, discovery):
        assert type(result) is JIT.Int32
    return (np.array(count, np.int64).tolist(), np.array(representatives, np.int64).tolist(),
            np.array(discovery, np.int64).tolist())


def compact_both(rows, id_remap=(), depth=2, tolerance=0.1, stride=None, n=None):
    arrays = prefixes(rows, stride)
    stride = stride or len(arrays[3]) // max(len(rows), 1)
    n = len(rows) if n is None else n
    got = run_compact(arrays, list(id_remap), n, stride, depth, tolerance)
    count, representatives, discovery = compact_reference(
        *arrays, list(id_remap), n, stride, depth, tolerance)
    assert got == ([count], representatives, discovery)
    return representatives[:count], discovery[:count]


P = (0.5, 0.25, -1.0)  # a point that lies on the grids of the tests' tolerances


def test_first_seen_elects_and_counts_sum():
    # equal ids and last points, first-seen keys 7 and 3: the second represents both
    reps, disc = compact_both([(2, 4, 7, [1, 2], [(0, 0, 0), P]),
                               (2, 5, 3, [1, 2], [(0, 0, 0), P])])
    assert (reps, disc) == ([1], [9])


# Each case: rows, options, and the expected (representatives, discovery) in first-seen order.
COMPACT_CASES = {
    "equal first-seen keys: the smaller index": (
        [(2, 1, 4, [1, 2], [P, P]), (2, 1, 4, [1, 2], [P, P]), (2, 1, 9, [1, 3], [P, P])],
        {}, ([0, 2], [2, 1])),
    "order by first-seen key across groups": (
        [(2, 1, 9, [1, 2], [P, P]), (2, 2, 5, [2, 2], [P, P]), (2, 3, 7, [3, 2], [P, P])],
        {}, ([1, 2, 0], [2, 3, 1])),
    "ids differ at level 0 only": (
        [(2, 1, 0, [1, 2], [P, P]), (2, 1, 1, [4, 2], [P, P])], {}, ([0, 1], [1, 1])),
    "only the last compared point counts": (
        [(2, 1, 0, [1, 2], [(5, 5, 5), P]), (2, 1, 1, [1, 2], [(-3, 0, 0), P])],
        {}, ([0], [2])),
    "levels beyond the depth are not compared": (
        [(3, 1, 0, [1, 2, 3], [P, P, (1, 1, 1)]), (3, 1, 1, [1, 2, 8], [P, P, (7, 7, 7)])],
        {"depth": 2}, ([0], [2])),
    "ineligible: too shallow or never discovered": (
        [(1, 3, 0, [1, 2], [P, P]), (2, 0, 1, [1, 2], [P, P]), (2, -2, 2, [1, 2], [P, P]),
         (2, 1, 3, [1, 2], [P, P])],
        {}, ([3], [1])),
    "all ineligible": ([(1, 3, 0, [1, 2], [P, P]), (2, 0, 1, [1, 2], [P, P])], {}, ([], [])),
    "points on either side of a grid step": (
        [(1, 1, 0, [1], [(0.04, 0, 0)]), (1, 1, 1, [1], [(0.06, 0, 0)])],
        {"depth": 1}, ([0, 1], [1, 1])),
    "halfway rounds to even": (  # 0.5 and -0.5 give 0, 1.5 and 2.5 give 2, 3.5 gives 4
        [(1, 1, k, [1], [(x, 0, 0)]) for k, x in enumerate([0.5, -0.5, 1.5, 2.5, 3.5])],
        {"depth": 1, "tolerance": 1.0}, ([0, 2, 4], [2, 2, 1])),
    "NaN coordinate has key 0": (
        [(1, 1, 0, [1], [(NAN, 0, 0)]), (1, 1, 1, [1], [(0.01, 0, 0)])],
        {"depth": 1}, ([0], [2])),
    "coordinates beyond the 64-bit range saturate": (
        [(1, 1, 0, [1], [(3e38, -3e38, 0)]), (1, 1, 1, [1], [(1e30, -1e30, 0)])],
        {"depth": 1, "tolerance": 1e-12}, ([0], [2])),
    "tolerance 0 grids at 1e-12": (
        [(1, 1, 0, [1], [(0, 0, 0)]), (1, 1, 1, [1], [(1e-13, 0, 0)]),
         (1, 1, 2, [1], [(6e-13, 0, 0)])],
        {"depth": 1, "tolerance": 0.0}, ([0, 2], [2, 1])),
    "negative tolerance grids at 1e-12": (
        [(1, 1, 0, [1], [(0, 0, 0)]), (1, 1, 1, [1], [(6e-13, 0, 0)])],
        {"depth": 1, "tolerance": -1.0}, ([0, 1], [1, 1])),
    "NaN tolerance grids at 1e-12": (
        [(1, 1, 0, [1], [(0, 0, 0)]), (1, 1, 1, [1], [(1e-13, 0, 0)])],
        {"depth": 1, "tolerance": NAN}, ([0], [2])),
    "remapped ids meet": (
        [(2, 1, 0, [0, 2], [P, P]), (2, 1, 1, [1, 2], [P, P])],
        {"id_remap": [5, 5, -1]}, ([0], [2])),
    "a -1 entry and ids outside the table keep the id": (
        [(2, 1, 0, [2, 2], [P, P]), (2, 1, 1, [3, 2], [P, P]), (2, 1, 2, [-1, 2], [P, P]),
         (2, 1, 3, [7, 2], [P, P])],
        {"id_remap": [3, 3, -1]}, ([0, 1, 2, 3], [1, 1, 1, 1])),
    "an id mapped onto an unmapped one": (
        [(2, 1, 0, [0, 2], [P, P]), (2, 1, 1, [9, 2], [P, P])],
        {"id_remap": [9]}, ([0], [2])),
}


@pytest.mark.parametrize("case", COMPACT_CASES.values(), ids=COMPACT_CASES.keys())
def test_compaction_scenes(case):
    rows, options, expected = case
    assert compact_both(rows, **options) == expected


@pytest.mark.parametrize("n,stride,depth", [(0, 2, 2), (3, 0, 2), (3, 2, 0), (3, -4, 2),
                                            (3, 2, -1), (0, 1, 5)])
def test_no_compaction_leaves_zeros(n, stride, depth):
    # nothing is read then: the arrays may be empty, and depth may exceed stride
    empty = [np.zeros(0, np.int32)] * 4 + [np.zeros(0, np.float32)] * 3
    assert run_compact(empty, [], n, stride, depth, 0.1) == ([0], [0] * n, [0] * n)


@pytest.mark.parametrize("n", [1, 300, 1500])
def test_compaction_matches_the_reference(n):
    rng = np.random.default_rng(n)
    stride, depth = 4, 3
    ids = rng.integers(-1, 3, (n, stride)).astype(np.int32)
    # few distinct points, some a grid step apart, some off by less than half a step
    base = rng.integers(-2, 3, (n, stride, 3)).astype(np.float32) * np.float32(0.1)
    jitter = rng.choice(np.float32([0.0, 0.01, -0.02]), (n, stride, 3))
    points = (base + jitter).reshape(-1, 3)
    arrays = [rng.integers(2, 5, n).astype(np.int32), rng.integers(-1, 4, n).astype(np.int32),
              rng.integers(0, n // 4 + 2, n).astype(np.int32), ids.ravel(), *points.T.copy()]
    remap = [1, -1, 0]
    got = run_compact(arrays, remap, n, stride, depth, 0.1, lazy=True)
    count, representatives, discovery = compact_reference(*arrays, remap, n, stride, depth, 0.1)
    assert got == ([count], representatives, discovery)
    assert 0 < count < n or n == 1


def test_compaction_errors():
    arrays = prefixes([(2, 1, 0, [1, 2], [P, P])] * 3)
    cases = [
        ((arrays, [], -1, 2, 2), "n_prefixes must be non-negative, got -1"),
        ((arrays, [], 3, 2, 3), "prefix_depth (3) exceeds prefix_stride (2)"),
        (([arrays[0][:2], *arrays[1:]], [], 3, 2, 2),
         "valid_depth holds 2 elements, fewer than the 3 its counts require"),
        (([*arrays[:2], arrays[2][:1], *arrays[3:]], [], 3, 2, 2),
         "first_seen_key holds 1 elements, fewer than the 3 its counts require"),
        (([*arrays[:3], arrays[3][:5], *arrays[4:]], [], 3, 2, 2),
         "prefix_ids holds 5 elements, fewer than the 6 its counts require"),
        (([*arrays[:6], arrays[6][:4]], [], 3, 2, 2),
         "prefix_z holds 4 elements, fewer than the 6 its counts require"),
        # n x stride formed in 64 bits
        ((arrays, [], 3, 2**31 - 1, 2), "prefix_ids holds 6 elements, fewer than the "
                                         "6442450941 its counts require"),
    ]
    for (a, remap, n, stride, depth), message in cases:
        with pytest.raises(ValueError) as info:
            run_compact(a, remap, n, stride, depth, 0.1)
        assert str(info.value) == f"{COMPACT}: {message}"
    with pytest.raises(TypeError):
        ext.reflection_prefix_compact_representatives(
            *[JIT.Int32(a) for a in arrays[:4]], *[JIT.Float(a) for a in arrays[4:7]],
            JIT.Int32(), 3, 2, 2, "0.1")


def test_calls_keep_no_references_to_their_inputs():
    filter_arrays = [JIT.Int32([1, 1])] + [JIT.Float([0.0, 1.0]) for _ in range(15)] + \
        [AD.Float([1.0, 2.0]) for _ in range(6)]
    compact_arrays = [JIT.Int32(a) for a in prefixes([(2, 1, 0, [1, 2], [P, P])] * 2)[:4]] + \
        [JIT.Float(a) for a in prefixes([(2, 1, 0, [1, 2], [P, P])] * 2)[4:]] + [JIT.Int32([0])]
    dr.eval(filter_arrays, compact_arrays)
    before = [jit_refcount(a.index) for a in filter_arrays + compact_arrays]
    for _ in range(3):
        ext.reflection_prefix_filter_arrays(*filter_arrays, 1.0, 0.0)
        ext.reflection_prefix_compact_representatives(*compact_arrays, 2, 2, 2, 0.1)
    assert [jit_refcount(a.index) for a in filter_arrays + compact_arrays] == before
