"""The cost of one call of radiomap_accumulate_vector_power_pairs_into: into unshared outputs
(written in place, the common case of batch after batch into one tuple), and into outputs that
each have an alias (each copied first, as Dr.Jit copies for a scatter), beside the same
accumulation in plain Dr.Jit (ten dr.scatter_reduce calls into new outputs). With one thread and
with all.
Run by hand, best of --repeats calls; interleave runs of two builds to compare them:

    PYTHONPATH=build/cpu-tests python3 bench/radiomap_into.py
"""

import argparse

import numpy as np

import drjit as dr
from common import FAMILY, JIT, machine, thread_settings, timed
from radiomap import pair_inputs, pairs_into, pairs_plain


def unshared_outputs(rows):
    outputs = tuple(dr.zeros(JIT.Float, rows) for _ in range(9)) + (dr.zeros(JIT.Float, 1),)
    dr.make_opaque(*outputs)
    return outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    rows, index, fields, arrivals = pair_inputs(np.random.default_rng(1), args.pairs)
    pairs = (rows, index, fields, arrivals)

    print(machine())
    print(f"backend {FAMILY}; {args.pairs} pairs into {rows} receiver rows, best of "
          f"{args.repeats} calls")
    print(f"{'threads':>7}  {'outputs':<34} {'ms per call':>11}")
    settings = thread_settings()
    for threads in settings:
        dr.set_thread_count(threads)
        outputs = unshared_outputs(rows)
        aliases = []

        def into_shared():
            # Every output has an alias that keeps the values it had before the call.
            aliases[:] = [JIT.Float(o) for o in outputs]
            return pairs_into(*pairs, outputs)

        def plain():
            values = pairs_plain(*pairs)
            dr.eval(values)
            return values

        cases = [("unshared (in place)", lambda: pairs_into(*pairs, outputs)),
                 ("every output shared (one copy each)", into_shared),
                 ("plain Dr.Jit, new outputs", plain)]
        for label, fn in cases:
            seconds, _ = timed(fn, args.repeats)
            print(f"{threads:>7}  {label:<34} {seconds * 1e3:>11.3f}")
    dr.set_thread_count(settings[-1])


if __name__ == "__main__":
    main()
