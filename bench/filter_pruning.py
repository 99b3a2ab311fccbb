"""The Cartesian pair filter and pruning to a budget against the same work in plain Dr.Jit.

Run by hand against a build of the module (never collected by pytest):

    PYTHONPATH=build/cpu-tests python3 bench/filter_pruning.py [--states 10000 100000 1000000]

The plain Dr.Jit filter is a mask over every candidate followed by dr.compress (its output is
already in canonical order); the plain pruning ranks by one stable argsort per key, from the
last key to the first, gathering each key through the ranking so far, then sorts the budget's
prefix. Both sides get evaluated inputs, and each timing ends with the result evaluated.
"""

import argparse

import numpy as np

import drjit as dr
import _morvane_ext as ext
from common import FAMILY, JIT, evaluated, timed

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


def prune_plain(score, keys, edge, reflection, n_states, budget):
    # Least significant key first; stable sorts keep the order of the keys sorted before.
    order = dr.arange(JIT.UInt32, n_states)
    for key in [keys[4], *reversed(reflection), *reversed(edge), *reversed(keys[:4])]:
        order = dr.gather(JIT.UInt32, order, dr.argsort(dr.gather(JIT.Int32, key, order)))
    order = dr.gather(JIT.UInt32, order,
                      dr.argsort(dr.gather(JIT.Float, score, order), descending=True))
    top = dr.gather(JIT.UInt32, order, dr.arange(JIT.UInt32, min(budget, n_states)))
    return dr.sort(top)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--states", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(1)

    print(f"backend {FAMILY}; filter: {N_EDGES} edges, {FILTER_HISTORY} history slots; "
          f"pruning: {PRUNE_HISTORY} history slots, budget n/10")
    print(f"{'states':>9}  {'step':<8} {'module ms':>10} {'plain ms':>10} {'speed-up':>9}")
    for n in args.states:
        inputs = filter_inputs(rng, n)
        t_mod, (s_mod, e_mod) = timed(lambda: filter_module(*inputs, n), args.repeats)
        t_plain, (s_plain, e_plain) = timed(lambda: filter_plain(*inputs, n), args.repeats)
        assert np.array_equal(np.array(s_mod), np.array(s_plain))
        assert np.array_equal(np.array(e_mod), np.array(e_plain))
        print(f"{n:>9}  {'filter':<8} {t_mod * 1e3:>10.2f} {t_plain * 1e3:>10.2f} "
              f"{t_plain / t_mod:>8.1f}x")

        inputs = prune_inputs(rng, n)
        budget = n // 10
        t_mod, top_mod = timed(lambda: prune_module(*inputs, n, budget), args.repeats)
        t_plain, top_plain = timed(lambda: prune_plain(*inputs, n, budget), args.repeats)
        assert np.array_equal(np.array(top_mod), np.array(top_plain))
        print(f"{n:>9}  {'pruning':<8} {t_mod * 1e3:>10.2f} {t_plain * 1e3:>10.2f} "
              f"{t_plain / t_mod:>8.1f}x")


if __name__ == "__main__":
    main()
