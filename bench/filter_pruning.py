"""Inputs and calls of the Cartesian pair filter and of pruning to a budget, and the same work
in plain Dr.Jit, for bench/path_state_steps.py.

The plain Dr.Jit filter is a mask over every candidate followed by dr.compress (its output is
already in canonical order); the plain pruning ranks by one stable argsort per key, from the
last key to the first, gathering each key through the ranking so far, then sorts the budget's
prefix. Both sides get evaluated inputs, and each timing ends with the result evaluated.
"""

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import JIT, evaluated

N_EDGES = 8
FILTER_HISTORY = 4
PRUNE_HISTORY = 4


# ---- filter ----------------------------------------------------------------------------------

def filter_inputs(rng, n_states):
    state_edge = JIT.Int32(rng.integers(0, N_EDGES, n_states).astype(np.int32))
    history = JIT.Int32(rng.integers(-1, N_EDGES, FILTER_HISTORY * n_states).astype(np.int32))
    power = JIT.Float(rng.random(n_states).astype(np.float32))
    return evaluated(state_edge, history, power)


def filter_module(state_edge, history, power, n_states):
    return ext.cartesian_filter_bruteforce_arrays(state_edge, history, FILTER_HISTORY, power,
                                                  n_states, N_EDGES, 0.25)


def filter_plain(state_edge, history, power, n_states):
    c = dr.arange(JIT.Int32, n_states * N_EDGES)
    s = c // N_EDGES
    e = c - s * N_EDGES
    keep = ~(dr.gather(JIT.Float, power, s) <= 0.25) & (e != dr.gather(JIT.Int32, state_edge, s))
    for h in range(FILTER_HISTORY):
        past = dr.gather(JIT.Int32, history, h * n_states + s)
        keep &= ~((past >= 0) & (past == e))
    kept = dr.compress(keep)
    return dr.gather(JIT.Int32, s, kept), dr.gather(JIT.Int32, e, kept)


# ---- pruning ---------------------------------------------------------------------------------

def prune_inputs(rng, n_states):
    # Few distinct values, so ties reach the later keys.
    score = JIT.Float(rng.integers(0, 64, n_states).astype(np.float32))
    keys = [JIT.Int32(rng.integers(0, 4, n_states).astype(np.int32)) for _ in range(5)]
    edge = [JIT.Int32(rng.integers(-1, 4, n_states).astype(np.int32)) for _ in range(PRUNE_HISTORY)]
    reflection = [JIT.Int32(rng.integers(-1, 4, n_states).astype(np.int32))
                  for _ in range(PRUNE_HISTORY)]
    evaluated(score, *keys, *edge, *reflection)
    return score, keys, edge, reflection


def prune_module(score, keys, edge, reflection, n_states, budget):
    return ext.prune_state_arrays_by_budget_arrays(score, *keys, edge, reflection, PRUNE_HISTORY,
                                                   n_states, budget)[1]


def prune_pair_module(score, keys, edge, reflection, n_states, budgets):
    return ext.prune_state_arrays_by_budget_pair_arrays(score, *keys, edge, reflection,
                                                        PRUNE_HISTORY, n_states, *budgets)


def ranking_plain(score, keys, edge, reflection, n_states):
    # Least significant key first; stable sorts keep the order of the keys sorted before.
    order = dr.arange(JIT.UInt32, n_states)
    for key in [keys[4], *reversed(reflection), *reversed(edge), *reversed(keys[:4])]:
        order = dr.gather(JIT.UInt32, order, dr.argsort(dr.gather(JIT.Int32, key, order)))
    return dr.gather(JIT.UInt32, order,
                     dr.argsort(dr.gather(JIT.Float, score, order), descending=True))


def prefix_plain(order, n_states, budget):
    return dr.sort(dr.gather(JIT.UInt32, order, dr.arange(JIT.UInt32, min(budget, n_states))))


def prune_plain(score, keys, edge, reflection, n_states, budget):
    return prefix_plain(ranking_plain(score, keys, edge, reflection, n_states), n_states, budget)


def prune_pair_plain(score, keys, edge, reflection, n_states, budgets):
    order = ranking_plain(score, keys, edge, reflection, n_states)
    return tuple(prefix_plain(order, n_states, b) for b in budgets)
