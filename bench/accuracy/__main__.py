"""Measures the accuracy figures and prints them as the tables of docs/accuracy.md."""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import accuracy  # noqa: E402
from common import machine  # noqa: E402


def main():
    parser = argparse.ArgumentParser(prog="bench/accuracy", description=accuracy.__doc__)
    parser.add_argument("subjects", nargs="*", metavar="SUBJECT",
                        help="of " + ", ".join(accuracy.SUBJECTS) + " (default: all)")
    parser.add_argument("--smallest", action="store_true",
                        help="a few rows of each table: the case the test runs")
    parser.add_argument("--write", metavar="PATH",
                        help="write the subjects' sections into this document")
    args = parser.parse_args()
    names = args.subjects or accuracy.SUBJECTS
    unknown = sorted(set(names) - set(accuracy.SUBJECTS))
    if unknown:
        parser.error("unknown subjects: " + ", ".join(unknown))
    if args.write and args.smallest:
        parser.error("--write takes the whole tables, not the smallest case")
    line = machine()
    print(line, flush=True)
    sections = {}
    start = time.perf_counter()
    for name in names:
        began = time.perf_counter()
        tables = accuracy.subject(name).tables(args.smallest)
        text = accuracy.section(name, tables, line)
        sections[accuracy.subject(name).TITLE] = text
        print("\n" + text, flush=True)
        print(f"({name}: {time.perf_counter() - began:.1f} s)", flush=True)
    print(f"all: {time.perf_counter() - start:.1f} s")
    if args.write:
        document = open(args.write).read() if os.path.exists(args.write) else ""
        with open(args.write, "w") as f:
            f.write(accuracy.merge(document, sections))


if __name__ == "__main__":
    main()
