"""docs/accuracy.md against bench/accuracy's smallest case: every figure that the case
measures lies within a factor of 2 of what the document states for it, so that a kernel
change that moves a documented figure shows here, and every table of the document is one
that the script still measures."""

import os
import sys

import pytest

sys.path.append(os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import accuracy  # noqa: E402
from accuracy.table import read_tables  # noqa: E402

FACTOR = 2.0


@pytest.fixture(scope="module")
def document():
    with open(accuracy.DOCUMENT) as f:
        return read_tables(f.read())


@pytest.fixture(scope="module")
def measured():
    return {name: accuracy.subject(name).tables(smallest=True) for name in accuracy.SUBJECTS}


def within_factor(value, stated):
    if stated == 0.0:
        return value == 0.0
    return 1 / FACTOR <= value / stated <= FACTOR


@pytest.mark.parametrize("name", accuracy.SUBJECTS)
def test_measured_figures_are_those_of_the_document(name, document, measured):
    failures = []
    for table in measured[name]:
        assert table.title in document, f"{table.title!r} is not in {accuracy.DOCUMENT}"
        header, rows = document[table.title]
        assert header == table.keys + [column for column, _ in table.figures], table.title
        stated = {tuple(cells[:len(table.keys)]): cells[len(table.keys):] for cells in rows}
        for keys, values in table.rows:
            assert keys in stated, f"{table.title}: no row {keys}"
            for (column, _), value, text in zip(table.figures, values, stated[keys]):
                if not within_factor(value, float(text)):
                    failures.append(f"{table.title}, {', '.join(keys)}, {column}: measured "
                                    f"{value:.3g}, the document states {text}")
    assert not failures, "\n".join(failures)


def test_every_table_of_the_document_is_measured(document, measured):
    titles = {table.title for tables in measured.values() for table in tables}
    assert set(document) == titles
