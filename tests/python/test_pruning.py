"""Pruning to a budget: the best states by the pruning order, for one budget and for two
budgets cut from one ranking, against a NumPy lexicographic sort."""

import numpy as np
import pytest

import _morvane_ext as ext
from conftest import AD, JIT, assert_positional_with_docstrings

RNG = np.random.default_rng(7)
NAN = float("nan")


# ---- reference -------------------------------------------------------------------------------

def ranking(score, keys, edge_history, reflection_history, n_states):
    """State indices in pruning order: score descending with NaN after every number, then
    sort_key_1..4, edge history slots, reflection history slots, sort_key_5, the index."""
    score = np.asarray(score, np.float64)[:n_states]
    nan = np.isnan(score)
    descending = np.where(nan, 0.0, -score)
    cut = [np.asarray(a, np.int64)[:n_states] for a in keys]
    edge = [np.asarray(a, np.int64)[:n_states] for a in edge_history]
    reflection = [np.asarray(a, np.int64)[:n_states] for a in reflection_history]
    # np.lexsort sorts by its last column first.
    columns = [np.arange(n_states), cut[4], *reflection[::-1], *edge[::-1],
               cut[3], cut[2], cut[1], cut[0], descending, nan]
    return np.lexsort(columns)


def selected(order, budget, n_states):
    """The indices a budget selects, ascending, padded with zeros to the output's length."""
    m = min(n_states, budget) if budget > 0 else 0
    out = np.zeros(max(budget, 0), np.int64)
    out[:m] = np.sort(order[:m])
    return out.tolist()


# ---- inputs ----------------------------------------------------------------------------------

def population(n, history_size, spread=2, scores=(0.0, 1.0, 2.0, NAN)):
    """States with few distinct values per key, so that ties reach every key."""
    score = RNG.choice(np.float32(scores), n)
    keys = [RNG.integers(-1, spread, n).astype(np.int32) for _ in range(5)]
    edge = [RNG.integers(-1, spread, n).astype(np.int32) for _ in range(history_size)]
    reflection = [RNG.integers(-1, spread, n).astype(np.int32) for _ in range(history_size)]
    return score, keys, edge, reflection


def arrays(score, keys, edge, reflection):
    return ([JIT.Float(score)] + [JIT.Int32(k) for k in keys],
            [JIT.Int32(h) for h in edge], [JIT.Int32(h) for h in reflection])


def prune(score, keys, edge, reflection, history_size, n_states, budget):
    first, e, r = arrays(score, keys, edge, reflection)
    count, indices = ext.prune_state_arrays_by_budget_arrays(*first, e, r, history_size,
                                                             n_states, budget)
    assert type(indices) is AD.Int32
    return count, np.array(indices, np.int64).tolist()


def prune_pair(score, keys, edge, reflection, history_size, n_states, b_higher, b_inserted):
    first, e, r = arrays(score, keys, edge, reflection)
    higher, inserted = ext.prune_state_arrays_by_budget_pair_arrays(
        *first, e, r, history_size, n_states, b_higher, b_inserted)
    assert type(higher) is AD.Int32 and type(inserted) is AD.Int32
    return np.array(higher, np.int64).tolist(), np.array(inserted, np.int64).tolist()


def equal_keys(n):
    return [np.zeros(n, np.int32)] * 5


# ---- the order -------------------------------------------------------------------------------

def test_scores_decide_first():
    assert prune([0.5, 2.0, 1.0], equal_keys(3), [], [], 0, 3, 2) == (2, [1, 2])


# Two states that tie on everything before the key named; state 1 wins through that key.
TIE_BREAKS = {
    "sort_key_1": 0, "sort_key_2": 1, "sort_key_3": 2, "sort_key_4": 3,
    "edge slot 0": 4, "edge slot 1": 5, "reflection slot 0": 6, "reflection slot 1": 7,
    "sort_key_5": 8,
}


@pytest.mark.parametrize("deciding", list(TIE_BREAKS))
def test_each_key_breaks_ties_in_its_turn(deciding):
    # Columns in order of precedence: k1..k4, edge 0, edge 1, refl 0, refl 1, k5.
    columns = np.zeros((9, 2), np.int32)
    position = TIE_BREAKS[deciding]
    columns[position] = [1, 0]      # state 1 ranks first by this key
    columns[position + 1:] = [0, 1]  # and last by every later one
    keys = [columns[0], columns[1], columns[2], columns[3], columns[8]]
    edge, reflection = [columns[4], columns[5]], [columns[6], columns[7]]
    assert prune([1.0, 1.0], keys, edge, reflection, 2, 2, 1) == (1, [1])


def test_full_ties_go_to_the_lowest_index():
    assert prune([3.0] * 5, equal_keys(5), [], [], 0, 5, 2) == (2, [0, 1])


@pytest.mark.parametrize("score", [
    [NAN, 1.0, NAN, -5.0, 0.0],
    [NAN, NAN, NAN],
    [float("-inf"), NAN, float("inf"), -0.0, 0.0],
])
def test_nan_scores_rank_after_every_number(score):
    n = len(score)
    keys = [np.arange(n, 0, -1).astype(np.int32)] + equal_keys(n)[1:]
    order = ranking(score, keys, [], [], n)
    for budget in range(1, n + 1):
        assert prune(score, keys, [], [], 0, n, budget) == (budget, selected(order, budget, n))


@pytest.mark.parametrize("n_states,history_size", [
    (1, 0), (40, 0), (300, 2), (2000, 8),
    (60000, 2),  # enough states to select around sampled pivots in several runs
])
def test_population_matches_the_lexicographic_reference(n_states, history_size):
    score, keys, edge, reflection = population(n_states, history_size)
    order = ranking(score, keys, edge, reflection, n_states)
    for budget in (1, n_states // 3, n_states):
        if budget < 1:
            continue
        assert prune(score, keys, edge, reflection, history_size, n_states, budget) == (
            min(budget, n_states), selected(order, budget, n_states))


def test_only_the_first_n_states_take_part():
    score = np.float32([0.0, 1.0, 2.0, 9.0, 8.0])
    assert prune(score, equal_keys(5), [], [], 0, 3, 2) == (2, [1, 2])


@pytest.mark.parametrize("budget,expected", [
    (0, (0, [])),
    (-3, (0, [])),
    (4, (4, [0, 1, 2, 3])),
    (6, (4, [0, 1, 2, 3, 0, 0])),
])
def test_budgets(budget, expected):
    assert prune([1.0, 4.0, 3.0, 2.0], equal_keys(4), [], [], 0, 4, budget) == expected


def test_no_states_leave_the_output_zero():
    assert prune([], [np.int32([])] * 5, [], [], 0, 0, 3) == (0, [0, 0, 0])


# ---- two budgets from one ranking ------------------------------------------------------------

def ranked_3_0_2_1():
    return [3.0, 1.0, 2.0, 4.0], equal_keys(4)


@pytest.mark.parametrize("b_higher,b_inserted,expected", [
    (2, 3, ([0, 3], [0, 2, 3])),
    (3, 2, ([0, 2, 3], [0, 3])),
    (0, 3, ([], [0, 2, 3])),
    (3, 0, ([0, 2, 3], [])),
    (-1, -2, ([], [])),
    (6, 1, ([0, 1, 2, 3, 0, 0], [3])),
])
def test_pair_budgets_are_prefixes_of_one_ranking(b_higher, b_inserted, expected):
    score, keys = ranked_3_0_2_1()
    assert prune_pair(score, keys, [], [], 0, 4, b_higher, b_inserted) == expected


def test_pair_matches_the_reference_on_a_population():
    n, history_size = 500, 3
    score, keys, edge, reflection = population(n, history_size)
    order = ranking(score, keys, edge, reflection, n)
    for b_higher, b_inserted in ((50, 120), (400, 7), (n + 3, 0)):
        assert prune_pair(score, keys, edge, reflection, history_size, n, b_higher,
                          b_inserted) == (selected(order, b_higher, n),
                                          selected(order, b_inserted, n))


def test_pair_without_states_returns_zeros():
    assert prune_pair([], [np.int32([])] * 5, [], [], 0, 0, 2, 1) == ([0, 0], [0])


# ---- errors ----------------------------------------------------------------------------------

FUNCTIONS = {
    "prune_state_arrays_by_budget_arrays": (3,),
    "prune_state_arrays_by_budget_pair_arrays": (3, 2),
}


def call(name, score, keys, edge, reflection, history_size, n_states):
    first, e, r = arrays(score, keys, edge, reflection)
    return getattr(ext, name)(*first, e, r, history_size, n_states, *FUNCTIONS[name])


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("history_size,n_lists,n_states,message", [
    (9, 9, 4, "history_size exceeds PS_MAX_HISTORY_SLOTS"),
    (9, 8, 4, "{name}: history pointer length mismatch"),
    (2, 3, 4, "{name}: history pointer length mismatch"),
    (-1, 0, 4, "{name}: history pointer length mismatch"),
    (9, 9, 0, None),
])
def test_history_sizes(name, history_size, n_lists, n_states, message):
    hist = [np.zeros(4, np.int32)] * n_lists
    args = ([1.0] * 4, equal_keys(4), hist, hist, history_size, n_states)
    if message is None:
        call(name, *args)
        return
    with pytest.raises(RuntimeError) as info:
        call(name, *args)
    assert str(info.value) == message.format(name=name)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("short", [
    "score", "sort_key_1", "sort_key_5", "path_edge_history item 1", "path_reflection_history item 0",
])
def test_arrays_shorter_than_n_states_are_refused(name, short):
    n = 6
    score, keys = [1.0] * n, equal_keys(n)
    edge, reflection = [np.zeros(n, np.int32)] * 2, [np.zeros(n, np.int32)] * 2
    if short == "score":
        score = score[:4]
    elif short.startswith("sort_key_"):
        keys = list(keys)
        keys[int(short[-1]) - 1] = keys[0][:4]
    elif short.startswith("path_edge"):
        edge = [edge[0], edge[1][:4]]
    else:
        reflection = [reflection[0][:4], reflection[1]]
    with pytest.raises(ValueError) as info:
        call(name, score, keys, edge, reflection, 2, n)
    assert str(info.value) == f"{name}: {short} holds 4 elements, fewer than the 6 its counts require"


@pytest.mark.parametrize("item,element", [
    (JIT.Bool([True] * 6), "bool"),      # six bytes, not six 32-bit entries
    (JIT.Float64([0.0] * 6), "float64"),
    (JIT.Int32(), "no JIT array"),
])
def test_history_items_must_hold_32_bit_entries(item, element):
    first, _, _ = arrays([1.0] * 6, equal_keys(6), [], [])
    with pytest.raises(ValueError) as info:
        ext.prune_state_arrays_by_budget_arrays(*first, [JIT.Int32([0] * 6)], [item], 1, 6, 2)
    assert str(info.value) == ("prune_state_arrays_by_budget_arrays: path_reflection_history item 0 "
                               f"must hold 4-byte elements, got {element}")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_list_arguments(name):
    first, _, _ = arrays([1.0], equal_keys(1), [], [])
    budgets = FUNCTIONS[name]
    with pytest.raises(TypeError):
        getattr(ext, name)(*first, (), [], 0, 1, *budgets)  # a tuple is not a list

    class History(list):
        pass

    getattr(ext, name)(*first, History(), History(), 0, 1, *budgets)
    with pytest.raises(RuntimeError) as info:
        getattr(ext, name)(*first, [JIT.Int32([0])], [None], 1, 1, *budgets)
    assert str(info.value) == (f"{name}(path_reflection_history): item 0 expected a Dr.Jit array "
                               "handle, got <class 'NoneType'> (Expected a valid Dr.Jit array handle)")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_ints_outside_32_bits_do_not_match(name):
    first, _, _ = arrays([1.0], equal_keys(1), [], [])
    with pytest.raises(TypeError):
        getattr(ext, name)(*first, [], [], 0, 2**31, *FUNCTIONS[name])


def test_signatures_are_positional_with_their_docstrings():
    docs = {
        "prune_state_arrays_by_budget_arrays":
            "Sort states by the exact pruning tuple and return top-budget indices.",
        "prune_state_arrays_by_budget_pair_arrays":
            "Sort states once and return paired higher-order/inserted top-budget indices.",
    }
    assert_positional_with_docstrings(docs)
