"""The Cartesian (state, edge) pair filter, canonical pair order, duplicate removal and
compaction by a mask, on raw addresses and on Dr.Jit arrays, against NumPy references."""

import numpy as np
import pytest

import drjit as dr
import _morvane_ext as ext
from conftest import JIT, ON_CPU, assert_positional_with_docstrings, host_view

host_only = pytest.mark.skipif(not ON_CPU, reason="reads storage through host addresses")

RNG = np.random.default_rng(20240611)


# ---- references ------------------------------------------------------------------------------

def filter_reference(state_edge, history, history_size, power, n_states, n_edges, threshold):
    """Kept (state, edge) candidates in row-major, that is canonical, order."""
    s, e = np.meshgrid(np.arange(n_states), np.arange(n_edges), indexing="ij")
    keep = ~(power[s].astype(np.float64) <= threshold)  # a NaN keeps the candidate
    keep &= e != state_edge[s]
    for h in range(max(history_size, 0)):
        past = history[h * n_states + s]
        keep &= ~((past >= 0) & (past == e))
    return s[keep], e[keep]


def canonical(first, second):
    """Pairs sorted by (first, second), both compared as unsigned 32-bit values."""
    first, second = np.asarray(first, np.int32), np.asarray(second, np.int32)
    order = np.lexsort((second.view(np.uint32), first.view(np.uint32)))
    return first[order], second[order]


def pairs_of(result):
    first, second = result
    assert type(first) is JIT.Int32 and type(second) is JIT.Int32
    return np.array(first, np.int32), np.array(second, np.int32)


def filter_inputs(n_states, n_edges, history_size, threshold=0.5):
    state_edge = RNG.integers(-1, n_edges + 1, n_states).astype(np.int32)
    history = RNG.integers(-2, n_edges, max(history_size, 0) * n_states).astype(np.int32)
    power = RNG.choice(np.float32([0.1, threshold, 0.9, 2.0, np.nan]), n_states)
    return state_edge, history, power


# ---- device buffers for the raw functions ----------------------------------------------------

def buffer(values, kind=JIT.Int32):
    """An evaluated array with storage of its own, and its address."""
    array = kind(values)
    dr.make_opaque(array)
    return array, ext.drjit_data_ptr(array)


def zeros(n, kind=JIT.Int32):
    array = dr.zeros(kind, n)
    dr.make_opaque(array)
    return array, ext.drjit_data_ptr(array)


def read(address, n):
    return host_view(address, n, np.int32).copy()


# ---- the filter ------------------------------------------------------------------------------

def test_two_states_three_edges():
    states, edges = pairs_of(ext.cartesian_filter_bruteforce_arrays(
        JIT.Int32([0, 2]), JIT.Int32(), 0, JIT.Float([1.0, 1.0]), 2, 3, 0.5))
    assert states.tolist() == [0, 0, 1, 1] and edges.tolist() == [1, 2, 0, 1]


@pytest.mark.parametrize("n_states,n_edges,history_size", [
    (1, 1, 0), (7, 5, 1), (37, 23, 3),
    (300, 41, 8),     # a grid large enough to run its blocks in parallel
    (40000, 9, 4),    # enough states for several runs of them
    (50, 20, -2),     # a negative history size reads no slot
])
def test_filter_matches_the_brute_force_mask(n_states, n_edges, history_size):
    state_edge, history, power = filter_inputs(n_states, n_edges, history_size)
    expected = filter_reference(state_edge, history, history_size, power, n_states, n_edges, 0.5)
    got = pairs_of(ext.cartesian_filter_bruteforce_arrays(
        JIT.Int32(state_edge), JIT.Int32(history), history_size, JIT.Float(power),
        n_states, n_edges, 0.5))
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


def test_filter_power_and_history_rules():
    # power equal to the threshold drops, NaN passes; history -1 removes nothing, 2 removes edge 2
    states, edges = pairs_of(ext.cartesian_filter_bruteforce_arrays(
        JIT.Int32([-1, -1, -1]), JIT.Int32([-1, 2, -1, -1, -1, -1]), 2,
        JIT.Float([0.5, np.nan, 0.7]), 3, 3, 0.5))
    assert list(zip(states.tolist(), edges.tolist())) == [(1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]


def test_nan_threshold_keeps_every_candidate():
    states, _ = pairs_of(ext.cartesian_filter_bruteforce_arrays(
        JIT.Int32([5, 5]), JIT.Int32(), 0, JIT.Float([0.0, -1.0]), 2, 2, float("nan")))
    assert states.tolist() == [0, 0, 1, 1]


@host_only
def test_raw_filter_appends_across_calls():
    n_states, n_edges = 60, 90
    state_edge, history, power = filter_inputs(n_states, n_edges, 2)
    se, se_ptr = buffer(state_edge)
    hist, hist_ptr = buffer(history)
    pw, pw_ptr = buffer(power, JIT.Float)
    out_s, out_s_ptr = zeros(2 * n_states * n_edges)
    out_e, out_e_ptr = zeros(2 * n_states * n_edges)
    counter, count_ptr = zeros(1)
    for threshold in (0.5, 1.0):
        ext.cartesian_filter_bruteforce_raw(se_ptr, hist_ptr, 2, pw_ptr, n_states, n_edges,
                                            threshold, out_s_ptr, out_e_ptr, count_ptr)
    first = filter_reference(state_edge, history, 2, power, n_states, n_edges, 0.5)
    second = filter_reference(state_edge, history, 2, power, n_states, n_edges, 1.0)
    n1, n2 = len(first[0]), len(second[0])
    assert ext.read_compacted_count(count_ptr) == n1 + n2
    s, e = read(out_s_ptr, n1 + n2), read(out_e_ptr, n1 + n2)
    # Each call's pairs, in scheduling order, follow those of the call before.
    for (ref_s, ref_e), part in ((first, slice(0, n1)), (second, slice(n1, n1 + n2))):
        got = canonical(s[part], e[part])
        np.testing.assert_array_equal(got[0], ref_s)
        np.testing.assert_array_equal(got[1], ref_e)
    # The canonical order is restored by the pair sort with key_base = n_edges.
    ext.sort_cartesian_pairs_raw(out_s_ptr, out_e_ptr, n1, n_edges)
    np.testing.assert_array_equal(read(out_s_ptr, n1), first[0])
    np.testing.assert_array_equal(read(out_e_ptr, n1), first[1])
    del se, hist, pw, out_s, out_e, counter


@host_only
@pytest.mark.parametrize("n_states,n_edges", [(0, 1), (1, 0), (0, 0), (-2, -3), (-1, 5)])
def test_empty_candidate_sets_check_and_write_nothing(n_states, n_edges):
    counter, count_ptr = buffer([7])
    # history_size 9 would be refused if anything were checked; addresses 0 are not read.
    ext.cartesian_filter_bruteforce_raw(0, 0, 9, 0, n_states, n_edges, 0.0, 0, 0, count_ptr)
    assert ext.read_compacted_count(count_ptr) == 7
    states, edges = pairs_of(ext.cartesian_filter_bruteforce_arrays(
        JIT.Int32(), JIT.Int32(), 9, JIT.Float(), n_states, n_edges, 0.0))
    assert states.size == 0 and edges.size == 0
    del counter


@host_only
def test_history_limit():
    with pytest.raises(RuntimeError) as info:
        ext.cartesian_filter_bruteforce_arrays(
            JIT.Int32([0]), JIT.Int32([-1] * 9), 9, JIT.Float([1.0]), 1, 1, 0.0)
    assert str(info.value) == "history_size exceeds CF_MAX_HISTORY_SLOTS"
    se, se_ptr = buffer([0])
    hist, hist_ptr = buffer([-1] * 9)
    pw, pw_ptr = buffer([1.0], JIT.Float)
    with pytest.raises(RuntimeError, match="^history_size exceeds CF_MAX_HISTORY_SLOTS$"):
        ext.cartesian_filter_bruteforce_raw(se_ptr, hist_ptr, 9, pw_ptr, 1, 1, 0.0,
                                            se_ptr, se_ptr, se_ptr)
    assert ext.CF_MAX_HISTORY_SLOTS == 8


@pytest.mark.parametrize("name,call", [
    ("cartesian_filter_bruteforce_raw",
     lambda: ext.cartesian_filter_bruteforce_raw(8, 8, 0, 8, 65536, 32768, 0.0, 8, 8, 8)),
    ("cartesian_filter_bruteforce_arrays",
     lambda: ext.cartesian_filter_bruteforce_arrays(
         JIT.Int32(), JIT.Int32(), 0, JIT.Float(), 65536, 32768, 0.0)),
], ids=["raw", "arrays"])
def test_candidate_count_beyond_32_bits_is_refused(name, call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == (f"{name}: n_states * n_edges = "
                               "2147483648 exceeds 2147483647 threads")


@host_only
# ---- sort, duplicate removal, compaction -----------------------------------------------------

@pytest.mark.parametrize("key_base", [1000, 7, 0, -5])
def test_sort_gives_the_canonical_order_whatever_key_base(key_base):
    n = 5000
    first = RNG.integers(0, 40, n).astype(np.int32)
    second = RNG.integers(0, 300, n).astype(np.int32)
    first[:10], second[:10] = -3, -1  # negative values sort after the others, as unsigned
    a, a_ptr = buffer(first)
    b, b_ptr = buffer(second)
    ext.sort_cartesian_pairs_raw(a_ptr, b_ptr, n, key_base)
    expected = canonical(first, second)
    np.testing.assert_array_equal(read(a_ptr, n), expected[0])
    np.testing.assert_array_equal(read(b_ptr, n), expected[1])
    del a, b


@host_only
def test_sort_of_one_pair_and_of_none_touches_nothing():
    a, a_ptr = buffer([5, 1])
    b, b_ptr = buffer([9, 0])
    ext.sort_cartesian_pairs_raw(a_ptr, b_ptr, 1, 10)
    ext.sort_cartesian_pairs_raw(0, 0, 0, 10)
    assert read(a_ptr, 2).tolist() == [5, 1] and read(b_ptr, 2).tolist() == [9, 0]
    del a, b


@host_only
def test_unique_removes_consecutive_duplicates_only():
    a, a_ptr = buffer([0, 0, 0, 0])
    b, b_ptr = buffer([1, 1, 2, 1])
    out_a, out_a_ptr = zeros(4)
    out_b, out_b_ptr = zeros(4)
    counter, count_ptr = buffer([-9])
    ext.unique_sorted_cartesian_pairs_raw(a_ptr, b_ptr, 4, out_a_ptr, out_b_ptr, count_ptr)
    assert ext.read_compacted_count(count_ptr) == 3
    assert read(out_a_ptr, 3).tolist() == [0, 0, 0] and read(out_b_ptr, 3).tolist() == [1, 2, 1]
    # No pairs: the counter is still written, the pair addresses are not touched.
    for n_pairs in (0, -4):
        ext.unique_sorted_cartesian_pairs_raw(0, 0, n_pairs, 0, 0, count_ptr)
        assert ext.read_compacted_count(count_ptr) == 0
    del a, b, out_a, out_b, counter


@pytest.mark.parametrize("first,second,key_base,expected", [
    ([1, 0, 1], [2, 5, 2], 10, [(0, 5), (1, 2)]),
    # key_base does not exceed the second values: first * 10 + second collides for (0, 10)
    # and (1, 0), which a key of that form would leave interleaved and undeduplicated.
    ([0, 1, 0], [10, 0, 10], 10, [(0, 10), (1, 0)]),
    ([2, 2, 2, 2], [3, 3, 3, 3], 0, [(2, 3)]),
])
def test_deduplicate_examples(first, second, key_base, expected):
    got = pairs_of(ext.deduplicate_cartesian_pairs_arrays(
        JIT.Int32(first), JIT.Int32(second), key_base))
    assert list(zip(*(v.tolist() for v in got))) == expected


@pytest.mark.parametrize("key_base,n", [(50, 4000), (3, 4000), (1, 4000),
                                        (50, 200000)])  # enough pairs to sort them in buckets
def test_deduplicate_matches_numpy_unique_and_leaves_inputs(key_base, n):
    first = RNG.integers(0, 30, n).astype(np.int32)
    second = RNG.integers(0, 50, n).astype(np.int32)
    a, b = JIT.Int32(first), JIT.Int32(second)
    got = pairs_of(ext.deduplicate_cartesian_pairs_arrays(a, b, key_base))
    unique = np.unique(np.stack([first, second], axis=1), axis=0)
    np.testing.assert_array_equal(got[0], unique[:, 0])
    np.testing.assert_array_equal(got[1], unique[:, 1])
    assert np.array(a).tolist() == first.tolist() and np.array(b).tolist() == second.tolist()


def test_deduplicate_of_nothing_and_short_second():
    assert [v.size for v in pairs_of(ext.deduplicate_cartesian_pairs_arrays(
        JIT.Int32(), JIT.Int32(), 10))] == [0, 0]
    with pytest.raises(ValueError) as info:
        ext.deduplicate_cartesian_pairs_arrays(JIT.Int32([1, 2, 3]), JIT.Int32([1, 2]), 10)
    assert str(info.value) == ("deduplicate_cartesian_pairs_arrays: second holds 2 elements, "
                               "fewer than the 3 its counts require")


@pytest.mark.parametrize("call,message", [
    (lambda: ext.cartesian_filter_bruteforce_arrays(JIT.Int32([0]), JIT.Int32(), 0, JIT.Float([1.0] * 2), 2, 3, 0.0),
     "cartesian_filter_bruteforce_arrays: state_edge holds 1 elements, fewer than the 2 its counts require"),
    (lambda: ext.cartesian_filter_bruteforce_arrays(JIT.Int32([0] * 2), JIT.Int32([-1] * 3), 2, JIT.Float([1.0] * 2), 2, 3, 0.0),
     "cartesian_filter_bruteforce_arrays: edge_history holds 3 elements, fewer than the 4 its counts require"),
    (lambda: ext.cartesian_filter_bruteforce_arrays(JIT.Int32([0] * 2), JIT.Int32(), 1, JIT.Float([1.0] * 2), 2, 3, 0.0),
     "cartesian_filter_bruteforce_arrays: edge_history holds 0 elements, fewer than the 2 its counts require"),
    (lambda: ext.cartesian_filter_bruteforce_arrays(JIT.Int32([0] * 2), JIT.Int32(), 0, JIT.Float(), 2, 3, 0.0),
     "cartesian_filter_bruteforce_arrays: state_power holds 0 elements, fewer than the 2 its counts require"),
    (lambda: ext.compact_index_pairs_arrays(JIT.Int32([1, 2, 3]), JIT.Int32([1]), JIT.Int32([1] * 3)),
     "compact_index_pairs_arrays: second holds 1 elements, fewer than the 3 its counts require"),
    (lambda: ext.compact_index_pairs_arrays(JIT.Int32([1, 2, 3]), JIT.Int32([1] * 3), JIT.Int32()),
     "compact_index_pairs_arrays: pair_mask holds 0 elements, fewer than the 3 its counts require"),
], ids=["state_edge", "edge_history", "empty_history", "state_power", "second", "pair_mask"])
def test_arrays_shorter_than_their_counts_are_refused(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("mask,kept", [
    ([1, 0, -1, 0], [0, 2]),
    ([0, 0, 0, 0], []),
    ([5, 5, 5, 5], [0, 1, 2, 3]),
])
def test_compact_arrays_keeps_nonzero_mask_in_order(mask, kept):
    first, second = np.int32([10, 11, 12, 13]), np.int32([20, 21, 22, 23])
    got = pairs_of(ext.compact_index_pairs_arrays(
        JIT.Int32(first), JIT.Int32(second), JIT.Int32(mask)))
    assert got[0].tolist() == first[kept].tolist() and got[1].tolist() == second[kept].tolist()


@host_only
def test_compact_raw_matches_a_boolean_mask():
    n = 20000
    first = RNG.integers(-5, 1000, n).astype(np.int32)
    second = RNG.integers(-5, 1000, n).astype(np.int32)
    mask = RNG.integers(-2, 3, n).astype(np.int32)
    a, a_ptr = buffer(first)
    b, b_ptr = buffer(second)
    m, m_ptr = buffer(mask)
    out_a, out_a_ptr = zeros(n)
    out_b, out_b_ptr = zeros(n)
    counter, count_ptr = buffer([-1])
    ext.compact_index_pairs_raw(a_ptr, b_ptr, m_ptr, n, out_a_ptr, out_b_ptr, count_ptr)
    keep = mask != 0
    count = ext.read_compacted_count(count_ptr)
    assert count == keep.sum()
    np.testing.assert_array_equal(read(out_a_ptr, count), first[keep])
    np.testing.assert_array_equal(read(out_b_ptr, count), second[keep])
    # No pairs: nothing is read and the counter keeps its value.
    ext.compact_index_pairs_raw(0, 0, 0, 0, 0, 0, count_ptr)
    assert ext.read_compacted_count(count_ptr) == count
    del a, b, m, out_a, out_b, counter


# ---- argument errors -------------------------------------------------------------------------

RAW_CALLS = {
    "cartesian_filter_bruteforce_raw": (
        ["state_edge_ptr", "edge_history_ptr", None, "state_power_ptr", None, None, None,
         "out_states_ptr", "out_edges_ptr", "count_ptr"],
        lambda p: [p, p, 1, p, 1, 1, 0.0, p, p, p]),
    "read_compacted_count": (["count_ptr"], lambda p: [p]),
    "sort_cartesian_pairs_raw": (["first_ptr", "second_ptr", None, None], lambda p: [p, p, 2, 10]),
    "unique_sorted_cartesian_pairs_raw": (
        ["first_ptr", "second_ptr", None, "out_first_ptr", "out_second_ptr", "count_ptr"],
        lambda p: [p, p, 2, p, p, p]),
    "compact_index_pairs_raw": (
        ["first_ptr", "second_ptr", "mask_ptr", None, "out_first_ptr", "out_second_ptr",
         "count_ptr"],
        lambda p: [p, p, p, 2, p, p, p]),
}
ADDRESS_CASES = [(fn, position, name) for fn, (names, _) in RAW_CALLS.items()
                 for position, name in enumerate(names) if name]


@host_only
@pytest.mark.parametrize("fn,position,name", ADDRESS_CASES,
                         ids=[f"{fn}-{name}" for fn, _, name in ADDRESS_CASES])
def test_a_zero_address_that_would_be_used_is_refused(fn, position, name):
    scratch, ptr = zeros(16)
    args = RAW_CALLS[fn][1](ptr)
    args[position] = 0
    with pytest.raises(ValueError) as info:
        getattr(ext, fn)(*args)
    assert str(info.value) == f"{fn}: {name} is 0, not a device address"
    del scratch


@host_only
def test_filter_without_history_slots_accepts_a_zero_history_address():
    se, se_ptr = buffer([0])
    pw, pw_ptr = buffer([1.0], JIT.Float)
    out, out_ptr = zeros(2)
    counter, count_ptr = zeros(1)
    ext.cartesian_filter_bruteforce_raw(se_ptr, 0, 0, pw_ptr, 1, 2, 0.0, out_ptr, out_ptr, count_ptr)
    assert ext.read_compacted_count(count_ptr) == 1
    del se, pw, out, counter


@pytest.mark.parametrize("args", [
    [-1],            # an address is unsigned
    [2**64],         # and 64 bits wide
    [1.5],
])
def test_addresses_outside_64_bits_do_not_match(args):
    with pytest.raises(TypeError):
        ext.read_compacted_count(*args)


@pytest.mark.parametrize("n_pairs", [2**31, -2**31 - 1])
def test_counts_outside_32_bits_do_not_match(n_pairs):
    with pytest.raises(TypeError):
        ext.sort_cartesian_pairs_raw(8, 8, n_pairs, 10)
    with pytest.raises(TypeError):
        ext.cartesian_filter_bruteforce_arrays(
            JIT.Int32(), JIT.Int32(), 0, JIT.Float(), n_pairs, 1, 0.0)


def test_signatures_are_positional_with_their_docstrings():
    docs = {
        "cartesian_filter_bruteforce_raw":
            "Fused Cartesian filter: distinct-edge + power threshold + atomic compaction.",
        "read_compacted_count": "Read compacted pair count from device to host.",
        "sort_cartesian_pairs_raw": "Restore canonical pair order after atomic Cartesian compaction.",
        "cartesian_filter_bruteforce_arrays":
            "Fused Cartesian filter with zero-copy Dr.Jit array bindings.",
        "unique_sorted_cartesian_pairs_raw": "Remove duplicate sorted Cartesian pairs on the GPU.",
        "deduplicate_cartesian_pairs_arrays":
            "Sort and deduplicate Cartesian pairs with zero-copy Dr.Jit array bindings.",
        "compact_index_pairs_raw": "Compact explicit pair-index arrays with an active mask.",
        "compact_index_pairs_arrays":
            "Compact explicit pair-index arrays with zero-copy Dr.Jit bindings.",
    }
    assert_positional_with_docstrings(docs)
