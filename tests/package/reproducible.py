#!/usr/bin/env python3
"""Builds the packages of one commit twice, from two checkouts in different folders, and
compares them byte for byte:

    python3 tests/package/reproducible.py [--commit REV] [--rulesets DIR] [--keep DIR]
                                          [--against DIST]

Each checkout is a clone of this repository at REV (default HEAD: what is committed, not the
working tree) in a folder of its own, with a name of another length; each runs
scripts/package with no SOURCE_DATE_EPOCH of its own. Every file of the two dist/ folders must
be the same; for one that is not, the first entry that differs is named (a zip's member, a
.deb's member or a file of its data.tar). --rulesets is passed on as QUENVAR_RULESETS_DIR;
--keep leaves both checkouts in DIR. Several minutes: two full builds of both packages.
--against DIST takes the packages already made in DIST (by scripts/package in this checkout,
which must then be clean at REV) as the first build, and makes only the second.
--build-second DIR makes only that second build, in DIR, and stops; a later run with --against
DIST --built DIR compares it (built from the same commit) with DIST, so that the build can run
while something else does, and the comparison once DIST is made. The builds here
compile everything themselves (no compile cache), so that a cached object cannot stand in for one
that a path would have changed.
Ends with "N passed, M failed".
"""

import argparse
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def zip_entries(data):
    """(name, what of it counts) in the order stored."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [(i.filename, (i.date_time, i.external_attr, i.create_system, i.compress_type,
                              i.extra, i.CRC, i.file_size)) for i in z.infolist()]


def ar_members(data):
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    out, i = [], 8
    while i + 60 <= len(data):
        head = data[i:i + 60]
        name, size = head[:16].decode().strip().rstrip("/"), int(head[48:58].decode().strip())
        out.append((name, head, data[i + 60:i + 60 + size]))
        i += 60 + size + (size & 1)
    return out


def tar_entries(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return [(m.name, (m.mode, m.uid, m.gid, m.uname, m.gname, m.mtime, m.type, m.linkname,
                          digest(t.extractfile(m).read()) if m.isfile() else None))
                for m in t.getmembers()]


def first_difference(a, b):
    """The first pair of entries of two lists that differs, as text."""
    for x, y in zip(a, b):
        if x != y:
            return f"{x[0]}: {x[1]} / {y[0]}: {y[1]}"
    if len(a) != len(b):
        extra = (a if len(a) > len(b) else b)[min(len(a), len(b))]
        return f"{extra[0]} is in one only"
    return None


def explain(name, a, b):
    """Where two packages of the same name differ."""
    try:
        if name.endswith(".zip"):
            return first_difference(zip_entries(a), zip_entries(b)) or "the zip's own bytes"
        if name.endswith(".deb"):
            ma, mb = ar_members(a), ar_members(b)
            for (na, ha, da), (nb, hb, db) in zip(ma, mb):
                if (na, ha) != (nb, hb):
                    return f"member {na} / {nb}: header {ha!r} / {hb!r}"
                if da != db:
                    if na.startswith(("data.tar", "control.tar")):
                        inner = first_difference(tar_entries(da), tar_entries(db))
                        return f"{na}: " + (inner or "the tar's own bytes")
                    return f"member {na}"
            return "the number of members" if len(ma) != len(mb) else "the ar's own bytes"
    except (ValueError, OSError, zipfile.BadZipFile, tarfile.TarError) as e:
        return f"cannot be read: {e}"
    return "its bytes"


def checkout(rev, path):
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", SOURCE, path], check=True)
    subprocess.run(["git", "-C", path, "checkout", "-q", "--detach", rev], check=True)


def build(path, rulesets, log):
    env = {k: v for k, v in os.environ.items()
           if k not in ("SOURCE_DATE_EPOCH", "QUENVAR_DIST_DIR", "QUENVAR_MACOS_BUILD")}
    env["QUENVAR_DIST_DIR"] = os.path.join(path, "dist")
    env["CCACHE_DISABLE"] = "1"
    if rulesets:
        env["QUENVAR_RULESETS_DIR"] = rulesets
    else:
        env.pop("QUENVAR_RULESETS_DIR", None)
    with open(log, "w") as f:
        r = subprocess.run([os.path.join(path, "scripts", "package")], cwd=path, env=env,
                           stdout=f, stderr=subprocess.STDOUT)
    return r.returncode


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--commit", default="HEAD")
    p.add_argument("--rulesets")
    p.add_argument("--keep", metavar="DIR")
    p.add_argument("--against", metavar="DIST")
    p.add_argument("--build-second", metavar="DIR")
    p.add_argument("--built", metavar="DIR")
    a = p.parse_args()
    if a.built and not a.against:
        p.error("--built DIR goes with --against DIST")
    if a.build_second and (a.built or a.against or a.keep):
        p.error("--build-second DIR stands alone")
    rev = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--verify", a.commit + "^{commit}"],
                         capture_output=True, text=True, check=True).stdout.strip()
    rulesets = os.path.abspath(a.rulesets) if a.rulesets else None

    root = os.path.abspath(a.build_second or a.built or a.keep or
                           tempfile.mkdtemp(prefix=f"quenvar-repro-{os.getpid()}-"))
    keep = bool(a.keep or a.build_second or a.built)
    os.makedirs(root, exist_ok=True)
    dirs = [os.path.join(root, "one"), os.path.join(root, "checkout-two")]
    dists = [os.path.join(d, "dist") for d in dirs]
    if a.against or a.build_second:
        dirs, dists = dirs[1:], [os.path.abspath(a.against or "."), dists[1]]
    passed = failed = 0

    def result(ok, what):
        nonlocal passed, failed
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        passed, failed = passed + ok, failed + (not ok)

    try:
        if a.build_second:
            print(f"info  commit {rev[:12]}, the second build in {dirs[0]}", flush=True)
        else:
            print(f"info  commit {rev[:12]}, " + (f"{dists[0]} against a build in {dirs[0]}" if a.against
                  else f"checkouts {dirs[0]} and {dirs[1]}"), flush=True)
        for d in dirs:
            done = d + ".done"  # the commit a finished build there was made from
            if a.built:
                made = open(done).read().strip() if os.path.isfile(done) else ""
                result(made == rev, f"the build in {d} is of commit {rev[:12]}"
                       + ("" if made == rev else f" (it is {made[:12] or 'missing or unfinished'})"))
                if made != rev:
                    return 1
                continue
            shutil.rmtree(d, ignore_errors=True)
            if os.path.exists(done):
                os.remove(done)
            checkout(rev, d)
            log = d + ".log"
            rc = build(d, rulesets, log)
            result(rc == 0, f"scripts/package in {d}" + ("" if rc == 0 else f": exit {rc} (see {log})"))
            if rc != 0:
                return 1
            with open(done, "w") as f:
                f.write(rev + "\n")
        if a.build_second:
            print(f"{passed} passed, {failed} failed")
            return 0
        lists = [sorted(os.listdir(d)) for d in dists]
        result(lists[0] == lists[1] and bool(lists[0]), f"the same packages: {', '.join(lists[0])}"
               + ("" if lists[0] == lists[1] else f" / {', '.join(lists[1])}"))
        for name in sorted(set(lists[0]) & set(lists[1])):
            data = []
            for d in dists:
                with open(os.path.join(d, name), "rb") as f:
                    data.append(f.read())
            same = data[0] == data[1]
            result(same, f"{name}: byte for byte the same (sha256 {digest(data[0])}"
                   + (")" if same else f" / {digest(data[1])}; first difference: "
                      f"{explain(name, data[0], data[1])})"))
    finally:
        if not keep:
            for d in dirs:
                if os.path.isdir(d):
                    subprocess.run(["chmod", "-R", "u+w", d], check=False)
            shutil.rmtree(root, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
