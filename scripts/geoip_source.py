#!/usr/bin/env python3
"""Turns IP-to-country tables into sing-box rule-set sources, one per country.

    python3 scripts/geoip_source.py --out DIR --country ru --country cn TABLE.csv...

Each TABLE is a CSV of inclusive address ranges, one a line: `start,end,CC` (IPv4 or IPv6
addresses, a two-letter country code), as the ip-location-db packages ship them. For each
country it writes DIR/geoip-<cc>.json: a rule set (version 3) of one rule whose ip_cidr lists
the fewest CIDR blocks that cover exactly that country's ranges (adjacent and overlapping
ranges merged first). `sing-box rule-set compile` makes the .srs from it.

The tables come from a package registry: every line is checked (a malformed line, a range
whose end is below its start or whose two ends differ in family stops the run with its line
number), and a table may not be larger than MAX_TABLE_BYTES.
"""

import argparse
import ipaddress
import json
import os
import re
import sys

MAX_TABLE_BYTES = 256 << 20
COUNTRY = re.compile(r"^[A-Z]{2}$")


class TableError(Exception):
    pass


def read_ranges(path, countries):
    """{country: [(first, last) as ip_address pairs]} for the wanted countries of one table."""
    if os.path.getsize(path) > MAX_TABLE_BYTES:
        raise TableError(f"{path}: larger than {MAX_TABLE_BYTES} bytes")
    found = {c: [] for c in countries}
    with open(path, encoding="ascii", errors="strict", newline="") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            fields = line.split(",")
            if len(fields) != 3 or not COUNTRY.match(fields[2]):
                raise TableError(f"{path}:{number}: not 'start,end,CC': {line[:80]!r}")
            try:
                first = ipaddress.ip_address(fields[0])
                last = ipaddress.ip_address(fields[1])
            except ValueError as e:
                raise TableError(f"{path}:{number}: {e}") from None
            if first.version != last.version or last < first:
                raise TableError(f"{path}:{number}: not a range: {line[:80]!r}")
            if fields[2] in found:
                found[fields[2]].append((first, last))
    return found


def merge(ranges):
    """Sorted, non-overlapping, non-adjacent ranges covering the same addresses (one family)."""
    merged = []
    for first, last in sorted(ranges, key=lambda r: (int(r[0]), int(r[1]))):
        if merged and int(first) <= int(merged[-1][1]) + 1:
            if last > merged[-1][1]:
                merged[-1] = (merged[-1][0], last)
        else:
            merged.append((first, last))
    return merged


def cidrs(ranges):
    """The CIDR blocks, IPv4 first, that cover exactly the given ranges."""
    blocks = []
    for version in (4, 6):
        family = [r for r in ranges if r[0].version == version]
        for first, last in merge(family):
            blocks.extend(str(n) for n in ipaddress.summarize_address_range(first, last))
    return blocks


def rule_set(blocks):
    return {"version": 3, "rules": [{"ip_cidr": blocks}]}


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--country", action="append", required=True,
                    help="a two-letter country code (repeatable)")
    ap.add_argument("tables", nargs="+")
    args = ap.parse_args(argv)
    countries = [c.upper() for c in args.country]
    for c in countries:
        if not COUNTRY.match(c):
            ap.error(f"--country: not a two-letter code: {c!r}")

    ranges = {c: [] for c in countries}
    try:
        for table in args.tables:
            for c, found in read_ranges(table, countries).items():
                ranges[c].extend(found)
    except (OSError, UnicodeDecodeError, TableError) as e:
        print(f"geoip_source: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for c in countries:
        blocks = cidrs(ranges[c])
        if not blocks:
            print(f"geoip_source: no range of the tables is {c}", file=sys.stderr)
            return 1
        path = os.path.join(args.out, f"geoip-{c.lower()}.json")
        with open(path + ".partial", "w") as f:
            json.dump(rule_set(blocks), f, indent=1)
            f.write("\n")
        os.replace(path + ".partial", path)
        print(f"geoip_source: {path}: {len(blocks)} blocks", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
