"""A table of measured figures as docs/accuracy.md shows it: a title, a sentence on what is
measured and why it is what it is, key columns that name each row's case, and figure columns
with their formats. Tables print as Markdown and are read back from it, so that a run can be
compared with the document."""

import re
import textwrap

WIDTH = 100


class Table:
    def __init__(self, title, about, keys, figures):
        """`keys`: the names of the key columns; `figures`: (name, format) per figure column,
        the format a str.format spec such as ".1e"."""
        self.title, self.about = title, about
        self.keys = list(keys)
        self.figures = list(figures)
        self.rows = []

    def add(self, keys, values):
        """One row: its key cells (text) and its figures (floats), in column order."""
        keys, values = tuple(str(k) for k in keys), [float(v) for v in values]
        assert len(keys) == len(self.keys) and len(values) == len(self.figures), (keys, values)
        self.rows.append((keys, values))

    def cells(self, values):
        return [format(v, spec) for v, (_, spec) in zip(values, self.figures)]

    def markdown(self):
        header = self.keys + [name for name, _ in self.figures]
        lines = [f"### {self.title}", "", textwrap.fill(self.about, WIDTH), "",
                 "| " + " | ".join(escaped(header)) + " |",
                 "|" + "---|" * len(self.keys) + "---:|" * len(self.figures)]
        lines += ["| " + " | ".join(escaped(keys) + self.cells(values)) + " |"
                  for keys, values in self.rows]
        return "\n".join(lines) + "\n"


def escaped(cells):
    """Cells as a Markdown table holds them: a | within a cell escaped."""
    return [c.replace("|", "\\|") for c in cells]


def read_tables(text):
    """The tables of a document: {title: (header, rows)}, the header and every row as lists
    of cell texts."""
    tables, title = {}, None
    for line in text.splitlines():
        heading = re.match(r"### (.+)", line)
        if heading:
            title = heading.group(1).strip()
            tables[title] = []
        elif title and line.startswith("|") and not line.startswith("|---"):
            cells = [c.strip().replace("\\|", "|")
                     for c in re.split(r"(?<!\\)\|", line.strip()[1:-1])]
            tables[title].append(cells)
    return {t: (rows[0], rows[1:]) for t, rows in tables.items() if rows}
