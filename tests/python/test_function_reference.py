"""docs/functions.md keeps step with the module: one heading per registered attribute, in
registration order, an argument table with one numbered row per parameter of every overload
(named as the module names them where it accepts keywords), the fields of MaterialParams and
the values of the constants."""

import re
from pathlib import Path

import pytest

import _morvane_ext as ext
from expected_registration import EXPECTED_ORDER

DOCS = Path(__file__).resolve().parents[2] / "docs" / "functions.md"
HEADING = re.compile(r"^### `(\w+)`$")

# Every attribute the module registers, in registration order, then any that the expected
# order names and the module lacks: a new attribute gets its own failing case.
REGISTERED = [name for name in vars(ext) if not name.startswith("__")]
NAMES = REGISTERED + [name for name in EXPECTED_ORDER if name not in REGISTERED]
FUNCTIONS = [n for n in REGISTERED if hasattr(getattr(ext, n), "__nb_signature__")]
CONSTANTS = [n for n in REGISTERED if type(getattr(ext, n)) is int]


def read_sections():
    """The `### ` headings in document order, and the lines under each attribute's heading up to
    the next heading of any level."""
    headings, sections, current = [], {}, None
    for line in DOCS.read_text(encoding="utf-8").splitlines():
        if line.startswith("### "):
            headings.append(line)
            match = HEADING.match(line)
            current = match.group(1) if match else None
            if current is not None:
                sections.setdefault(current, [])
        elif line.startswith("## ") or line.startswith("# "):
            current = None
        elif current is not None:
            sections[current].append(line)
    return headings, sections


HEADINGS, SECTIONS = read_sections()


def section(name):
    if name not in SECTIONS:
        pytest.fail(f"docs/functions.md has no section ### `{name}`")
    return SECTIONS[name]


def split_top_level(text):
    """Comma-separated items of `text`, ignoring commas inside brackets (types like tuple[...])."""
    items, depth, current = [], 0, ""
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            items.append(current)
            current = ""
        else:
            current += ch
    items.append(current)
    return [item.strip() for item in items if item.strip()]


def bracketed(text, start):
    """The text between the bracket at `start` and its match."""
    depth = 0
    for end in range(start, len(text)):
        depth += text[end] in "([{"
        depth -= text[end] in ")]}"
        if depth == 0:
            return text[start + 1:end]
    raise AssertionError(f"unbalanced brackets in {text!r}")


def parameter_names(signature):
    """Names of the parameters of a nanobind signature text, defaults included, without the
    positional-only and keyword-only markers."""
    params = split_top_level(bracketed(signature, signature.index("(")))
    return [re.split(r"[:=]", p)[0].strip() for p in params if p not in ("/", "*")]


def cells(row):
    return [c.strip() for c in re.split(r"(?<!\\)\|", row.strip())[1:-1]]


def first_table(lines, after):
    """Rows of the first table that follows the line starting with `after`; an empty list when
    another block (a bold marker) comes first, as for a function without arguments."""
    start = next((i for i, line in enumerate(lines) if line.startswith(after)), None)
    assert start is not None, f"no {after} block"
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("|"):
            rows.append(cells(line))
        elif rows or line.startswith("**"):
            break
    return rows


def numbered(rows):
    return [r for r in rows if r and r[0].isdigit()]


def unquoted(cell):
    return cell.strip("`")


@pytest.mark.parametrize("name", NAMES)
def test_every_attribute_has_a_heading(name):
    assert name in REGISTERED, f"{name} is expected but not registered"
    assert name in EXPECTED_ORDER, f"{name} is registered but missing from EXPECTED_ORDER"
    section(name)


def test_headings_name_attributes_in_registration_order():
    assert sorted(REGISTERED) == sorted(EXPECTED_ORDER)
    malformed = [h for h in HEADINGS if not HEADING.match(h)]
    assert not malformed, "a ### heading holds exactly one attribute name in backticks"
    documented = [HEADING.match(h).group(1) for h in HEADINGS]
    unknown = [n for n in documented if n not in EXPECTED_ORDER]
    assert not unknown, f"headings that name no attribute: {unknown}"
    assert len(documented) == len(set(documented)), "an attribute documented twice"
    assert documented == [n for n in EXPECTED_ORDER if n in documented]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_argument_table_matches_every_overload(name):
    lines = section(name)
    rows = numbered(first_table(lines, "**Arguments**"))
    positions = [int(r[0]) for r in rows]
    documented = [unquoted(r[1]) for r in rows]
    assert positions == list(range(len(rows))), f"rows numbered {positions}"
    for signature, _, _ in getattr(ext, name).__nb_signature__:
        params = parameter_names(signature)
        assert len(rows) == len(params), f"{len(rows)} rows for {signature}"
        for position, (param, doc) in enumerate(zip(params, documented)):
            if not re.fullmatch(r"arg\d*", param):  # a name the caller may use as a keyword
                assert doc == param, f"row {position} names {doc}, the module {param}"
    # The signature line writes out the same names in the same order.
    line = next((l for l in lines if l.startswith(f"`{name}(")), None)
    assert line is not None, "no signature line"
    written = [p for p in split_top_level(bracketed(line, line.index("("))) if p != "/"]
    assert [p.split("=")[0] for p in written] == documented


def test_material_params_field_table():
    rows = numbered(first_table(section("MaterialParams"), "**Fields**"))
    fields = [n for n, v in vars(ext.MaterialParams).items()
              if isinstance(v, property) and v.fset is not None]
    assert [int(r[0]) for r in rows] == list(range(len(rows)))
    assert [unquoted(r[1]) for r in rows] == fields


@pytest.mark.parametrize("name", CONSTANTS)
def test_constant_states_its_value(name):
    text = " ".join(section(name))
    assert re.search(rf"\bis {getattr(ext, name)}\b", text), text


def test_parameters_of_nested_types_and_defaults():
    # No signature of the module has nested types yet; the parser must not split inside them.
    signature = ("def f(arg0: tuple[int, list[float]], b: dict[str, int] = \\0, "
                 "c: object | None = \\1, /) -> tuple[int, int]")
    assert parameter_names(signature) == ["arg0", "b", "c"]
