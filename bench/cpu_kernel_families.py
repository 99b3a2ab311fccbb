"""The CPU build against plain Dr.Jit on its CPU backend, four kernel families side by side:
radio-map pairs, vector power, reflection chains of depth 1 and the suffix grid forward, at
10^4, 10^5 and 10^6 items, on one thread and on all of Dr.Jit's threads. Run by hand against a
build of the module (never collected by pytest):

    PYTHONPATH=build/cpu-tests python3 bench/cpu_kernel_families.py [--items 10000 100000 1000000]

Items: pairs into items / 100 receiver rows (radio-map pairs), elements (vector power), pairs
of 4096 chains and 10^4 receivers (reflection), and items / 1000 segments crossing a grid of
256 x 256 cells (suffix grid: 10^3 segments at 10^6, each walking some 260 to 380 cells).
Each plain Dr.Jit formulation is the one of the family's own benchmark; its result is checked
against the module's before anything is timed. Module and plain Dr.Jit run in turn, best of
--repeats rounds and more until each side has run a quarter of a second, so that a busy spell
of a shared machine falls on both alike. The columns are
the best times in ms and the ratio plain / module (above 1: the module is faster); the closing
note says which of the goals below hold:

- radio-map pairs, vector power and the suffix grid at or above 1.0 at 10^6 items, on one
  thread and on all;
- the suffix grid faster on all threads than on one.
"""

import argparse
import os

# NumPy's BLAS threads only prepare inputs here; idle, they spin beside both sides' workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import drjit as dr  # noqa: E402
import _morvane_ext as ext  # noqa: E402
import radiomap  # noqa: E402
import reflection_accumulate as refl  # noqa: E402
import suffix_grid as sg  # noqa: E402
from common import (FAMILY, close, machine, side_by_side, side_by_side_cells,  # noqa: E402
                    side_by_side_head, thread_settings)

SUFFIX_CELLS = 256
ITEMS_PER_SEGMENT = 1000


def radio_map_pairs(rng, n):
    pairs = radiomap.pair_inputs(rng, n)
    module, plain = (lambda: radiomap.pairs_module(*pairs)), (lambda: radiomap.pairs_plain(*pairs))
    close(module(), plain(), "radio-map pairs", atol_scale=1e-5)
    return module, plain


def vector_power(rng, n):
    fields = radiomap.power_inputs(rng, n)
    module = lambda: ext.radiomap_vector_power_forward_raw(*fields, n)  # noqa: E731
    plain = lambda: radiomap.power_plain(fields)  # noqa: E731
    assert np.array_equal(np.asarray(module()), np.asarray(plain())), "vector power"
    return module, plain


def reflection(rng, n):
    call = refl.scene(rng, n, 1)
    module, plain = (lambda: refl.module(call)), (lambda: refl.plain_field(call))
    close(module(), plain(), "reflection", rtol=0, atol_scale=1e-3)
    return module, plain


def suffix_forward(rng, n):
    segments = max(1, n // ITEMS_PER_SEGMENT)
    seg = [a for a in sg.Segments(segments, seed=segments, cells=SUFFIX_CELLS).arrays()]
    dr.eval(*seg)
    args = (sg.head(SUFFIX_CELLS) + [dr.full(sg.Int, 1, segments), dr.arange(sg.Int, segments)]
            + seg + [sg.SCALE, sg.K, segments])
    plain_seg = [sg.Float(a) for a in seg]
    state = sg.start_state(plain_seg[0], plain_seg[1], plain_seg[3], plain_seg[4])
    extent = SUFFIX_CELLS * sg.CELL
    module = lambda: ext.suffix_grid_forward_raw(*args)  # noqa: E731
    plain = lambda: sg.drjit_forward(plain_seg, state, (0.0, extent, 0.0, extent), SUFFIX_CELLS)  # noqa: E731
    close(module(), plain(), "suffix grid", rtol=0)
    return module, plain


FAMILIES = [
    ("radio-map pairs", radio_map_pairs),
    ("vector power", vector_power),
    ("reflection depth 1", reflection),
    ("suffix grid forward", suffix_forward),
]
GOAL_FAMILIES = ("radio-map pairs", "vector power", "suffix grid forward")


def closing_note(rows, settings, largest):
    """Which goals the table meets (rows: (family, items) -> side_by_side's times)."""
    lines = []
    for label in GOAL_FAMILIES:
        for threads, (ours, theirs) in zip(settings, rows[(label, largest)]):
            ratio = theirs / ours
            lines.append(f"{'met   ' if ratio >= 1.0 else 'MISSED'}  {label} at {largest} items "
                         f"on {threads} thread{'s' if threads > 1 else ''}: ratio {ratio:.2f} "
                         f"(goal 1.0 or above)")
    suffix = rows[("suffix grid forward", largest)]
    one, every = suffix[0][0], suffix[-1][0]
    lines.append(f"{'met   ' if every < one else 'MISSED'}  suffix grid forward at {largest} "
                 f"items on {settings[-1]} threads {one / every:.2f} times as fast as on "
                 f"{settings[0]} (goal: faster)")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(3)
    settings = thread_settings()

    rows = {}
    for n in args.items:
        for label, make in FAMILIES:
            rows[(label, n)] = side_by_side(*make(rng, n), settings, args.repeats)

    print(machine())
    print(f"CPU build against plain Dr.Jit ({FAMILY}); times in ms, best of {args.repeats} "
          f"rounds or more (0.25 s a side), module and Dr.Jit in turn; ratio = Dr.Jit / module")
    print(f"{'family':<22}{'items':>9}{side_by_side_head(settings)}")
    for label, _ in FAMILIES:
        for n in args.items:
            print(f"{label:<22}{n:>9}{side_by_side_cells(rows[(label, n)])}")
    print()
    for line in closing_note(rows, settings, max(args.items)):
        print(line)


if __name__ == "__main__":
    main()
