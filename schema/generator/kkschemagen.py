#!/usr/bin/env python3
"""Generates the schema catalogue's C++ from the schema source.

    kkschemagen.py --source <schema/source> --out <dir> [--units N] [--expected <file>] [--counts]

Reads <source>/catalogue.txt and the topic files it lists, expands and checks every version, checks
the counts against the expected figures and writes the generated sources into <dir> (a file is
only rewritten when its contents change, so that an unchanged schema rebuilds nothing). Any error
is printed as file:line: message and the exit status is 1.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from schemasource import SchemaError, parse_file  # noqa: E402
from schemamodel import Schema, check_expected  # noqa: E402


def load(source_dir):
    cat = os.path.join(source_dir, 'catalogue.txt')
    items = []
    files = []
    with open(cat, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                files.append(line)
    for name in files:
        path = os.path.join(source_dir, name)
        items.extend(parse_file(path, os.path.relpath(path)))
    return Schema(items), files


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument('--source', required=True)
    ap.add_argument('--out')
    ap.add_argument('--units', type=int, default=8)
    ap.add_argument('--expected')
    ap.add_argument('--counts', action='store_true', help='print the counts')
    args = ap.parse_args(argv)
    try:
        schema, files = load(args.source)
    except SchemaError as e:
        print(str(e), file=sys.stderr)
        return 1
    if args.counts:
        for k, v in schema.counts.items():
            print('%s: %d' % (k, v))
    if args.expected:
        problems = check_expected(schema, args.expected)
        if problems:
            for p in problems:
                print(p, file=sys.stderr)
            return 1
    if args.out:
        import schemaemit
        try:
            schemaemit.emit(schema, args.out, args.units)
        except SchemaError as e:
            print(str(e), file=sys.stderr)
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
