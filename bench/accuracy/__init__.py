"""Every accuracy figure that the documents state, measured against the float64 references
of the tests, on the tests' own scenes. One module per subject; each has a TITLE, an ABOUT
paragraph and `tables(smallest)`, which measures its tables (with `smallest`, a few rows of
each, the case that tests/python/test_accuracy_figures.py runs). A new subject is a module
here and its name in SUBJECTS.

    PYTHONPATH=build/cpu-tests python3 bench/accuracy [--smallest] [--write docs/accuracy.md]
        [SUBJECT ...]
"""

import importlib
import os
import sys
import textwrap

from .table import WIDTH

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# the benchmarks' machine line, the tests' scenes and references, the example's functions
for folder in ("bench", os.path.join("tests", "python"), "examples"):
    if os.path.join(ROOT, folder) not in sys.path:
        sys.path.append(os.path.join(ROOT, folder))

SUBJECTS = ["reflection_power", "diffraction_forward", "diffraction_tangents",
            "diffraction_power", "diffraction_model", "radio_map_example"]
DOCUMENT = os.path.join(ROOT, "docs", "accuracy.md")
COMMAND = ("PYTHONPATH=build/cpu-tests python3 bench/accuracy --write docs/accuracy.md"
           " [SUBJECT ...]")


def subject(name):
    return importlib.import_module(f"accuracy.{name}")


def section(name, tables, machine_line):
    """A subject's part of the document: its heading, what it covers, where it was measured,
    and its tables."""
    module = subject(name)
    parts = [f"## {module.TITLE}", "", textwrap.fill(module.ABOUT, WIDTH), "",
             f"Measured on {machine_line.removeprefix('machine: ')}.", ""]
    return "\n".join(parts) + "\n" + "\n".join(t.markdown() for t in tables)


HEADER = f"""# Accuracy

What the module's single-precision kernels are worth, measured against float64 references
on the scenes of its tests. `bench/accuracy/` measures every figure here, one module per
subject; it runs by hand, outside the test run, in well under a minute on the CPU build:

    {COMMAND}

rewrites the sections of the subjects it runs (all without names). A fast test runs the
smallest case of each subject and checks each figure it measures within a factor of 2 of this
document, so a kernel change that moves a figure shows in the test run: measure again and
write the new figures here (and where README.md and docs/functions.md quote them).

Relative deviations are |module - reference| / |reference| unless a table says otherwise;
k|E| is the wavenumber times the field's magnitude, the size of a field tangent whose path
length changes at unit rate.
"""


def merge(document, sections):
    """The document with the sections of `sections` ({title: text}) replaced or added, in
    the order of SUBJECTS."""
    existing = {}
    for part in document.split("\n## ")[1:]:
        existing[part.split("\n", 1)[0].strip()] = "## " + part.rstrip() + "\n"
    existing.update(sections)
    order = [subject(n).TITLE for n in SUBJECTS]
    return HEADER + "\n" + "\n".join(existing[t] for t in order if t in existing)
