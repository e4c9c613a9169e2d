#!/usr/bin/env python3
"""The country rule sets' source: address tables turned into rule sets, which the real core
compiles and matches as the table says.

    python3 tests/package/geoip_test.py --singbox PATH

A small table holds what the real one does: aligned and unaligned ranges, adjacent and
overlapping ones, IPv6, other countries. The rule sets scripts/geoip_source.py writes from it
are compared with the CIDR blocks worked out by hand, compiled with the real sing-box and asked
(`sing-box rule-set match`) about the first and last address of each range and the addresses
just outside. Malformed tables are refused with the line at fault. Ends with "N passed, M
failed".
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from report import Report

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "geoip_source.py")

TABLE = """\
1.0.0.0,1.0.0.255,AU
2.56.8.0,2.56.11.255,RU
5.8.16.1,5.8.16.6,RU
5.8.16.7,5.8.16.7,RU
10.0.0.0,10.0.0.255,CN
10.0.0.128,10.0.1.255,CN
10.0.1.0,10.0.1.15,CN
"""
TABLE_V6 = """\
2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP
2a02:6b8::,2a02:6b8:ffff:ffff:ffff:ffff:ffff:ffff,RU
2a02:6b9::,2a02:6b9::ff,RU
"""

WANT = {
    # 2.56.8.0-2.56.11.255 is one /22; 5.8.16.1-5.8.16.7 (two ranges, adjacent) is not aligned.
    "ru": ["2.56.8.0/22", "5.8.16.1/32", "5.8.16.2/31", "5.8.16.4/30",
           "2a02:6b8::/32", "2a02:6b9::/120"],
    # Overlapping and contained ranges merge into one block.
    "cn": ["10.0.0.0/23"],
}

# (rule set, address, matches)
MATCHES = [
    ("ru", "2.56.8.0", True), ("ru", "2.56.11.255", True), ("ru", "2.56.12.0", False),
    ("ru", "2.56.7.255", False), ("ru", "5.8.16.0", False), ("ru", "5.8.16.1", True),
    ("ru", "5.8.16.7", True), ("ru", "5.8.16.8", False), ("ru", "1.0.0.1", False),
    ("ru", "10.0.0.1", False), ("ru", "2a02:6b8::1", True), ("ru", "2a02:6b9::ff", True),
    ("ru", "2a02:6b9::100", False), ("ru", "2001:200::1", False),
    ("cn", "10.0.0.0", True), ("cn", "10.0.1.255", True), ("cn", "10.0.2.0", False),
    ("cn", "2.56.8.1", False),
]

# (what, table text, what the refusal names)
REFUSED = [
    ("end below start", "1.2.3.4,1.2.3.0,RU\n", "t.csv:1"),
    ("two families", "1.0.0.0,1.0.0.255,AU\n1.2.3.4,::1,RU\n", "t.csv:2"),
    ("not an address", "1.2.3.4,1.2.3.x,RU\n", "t.csv:1"),
    ("not a country code", "1.2.3.4,1.2.3.5,Russia\n", "t.csv:1"),
    ("four fields", "1.2.3.4,1.2.3.5,RU,x\n", "t.csv:1"),
    ("not ASCII", "1.2.3.4,1.2.3.5,RU\n1.2.3.6,1.2.3.7,РФ\n", "ascii"),
    ("no range of a country asked for", "1.0.0.0,1.0.0.255,AU\n", "no range of the tables is RU"),
]


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--singbox", required=True)
    args = ap.parse_args()
    rep = Report()
    with tempfile.TemporaryDirectory(prefix="quenvar-geoip-") as tmp:
        tables = []
        for name, text in (("v4.csv", TABLE), ("v6.csv", TABLE_V6)):
            tables.append(os.path.join(tmp, name))
            with open(tables[-1], "w") as f:
                f.write(text)
        out = os.path.join(tmp, "out")
        r = run([sys.executable, SOURCE_SCRIPT, "--out", out, "--country", "ru",
                 "--country", "CN", *tables])
        rep.check("the tables are turned into rule sets", r.returncode == 0, r.stdout)
        for cc, blocks in WANT.items():
            path = os.path.join(out, f"geoip-{cc}.json")
            try:
                with open(path) as f:
                    doc = json.load(f)
            except (OSError, ValueError) as e:
                rep.check(f"geoip-{cc}.json is written", False, str(e))
                continue
            rep.same(f"geoip-{cc}: the fewest blocks that cover its ranges exactly", doc,
                     {"version": 3, "rules": [{"ip_cidr": blocks}]})
            srs = os.path.join(tmp, f"geoip-{cc}.srs")
            r = run([args.singbox, "rule-set", "compile", "--output", srs, path])
            rep.check(f"geoip-{cc}: the real core compiles it", r.returncode == 0, r.stdout)

        for cc, address, matches in MATCHES:
            r = run([args.singbox, "rule-set", "match", "-f", "binary",
                     os.path.join(tmp, f"geoip-{cc}.srs"), address])
            said = r.returncode == 0 and "match rules.[0]" in r.stdout
            rep.check(f"geoip-{cc} {'matches' if matches else 'does not match'} {address}",
                      r.returncode == 0 and said == matches, r.stdout)

        for what, text, named in REFUSED:
            table = os.path.join(tmp, "t.csv")
            with open(table, "w", encoding="utf-8") as f:
                f.write(text)
            bad_out = os.path.join(tmp, "refused")
            r = run([sys.executable, SOURCE_SCRIPT, "--out", bad_out, "--country", "ru", table])
            rep.check(f"refused: {what}", r.returncode == 1 and named in r.stdout
                      and not os.path.exists(os.path.join(bad_out, "geoip-ru.json")), r.stdout)
    return rep.summary()


if __name__ == "__main__":
    sys.exit(main())
