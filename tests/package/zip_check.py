#!/usr/bin/env python3
"""Inspects the macOS zip as a Mac would unpack it: layout, run bits, Info.plist, cores, rule
sets and the code signature of the bundle.

    python3 tests/package/zip_check.py --zip dist/Quenvar-1.0.3-macos.zip \
        [--rulesets DIR] [--singbox PATH] [--signing adhoc|developer-id]

--rulesets: the folder the package was made with (QUENVAR_RULESETS_DIR); its .srs files must be
in Resources/, byte for byte, beside the country sets geoip-ru.srs and geoip-cn.srs, and nothing
else. --singbox: a core of this machine, which must find an address of each country in its set. --signing (default adhoc): what the signatures must be. --keep PATH copies the zipped
Install-Quenvar.command to PATH (for the installer's test). Ends with "N passed, M failed".
"""

import argparse
import hashlib
import os
import plistlib
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile

from report import Report

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# Mach-O: thin 64-bit (little-endian on disk) and universal (big-endian header).
# The rule sets built for every package, each with an address of its country (public resolvers).
COUNTRY_SETS = {"geoip-ru.srs": "77.88.8.8", "geoip-cn.srs": "114.114.114.114"}

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGIC = 0xCAFEBABE
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}


def macho_archs(path):
    """The architectures of a Mach-O file, or None when it is not one."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if len(head) < 8:
        return None
    if struct.unpack(">I", head[:4])[0] == FAT_MAGIC:
        count = struct.unpack(">I", head[4:8])[0]
        return [CPU_TYPES.get(struct.unpack(">I", head[8 + 20 * i:12 + 20 * i])[0], "?")
                for i in range(count)]
    if struct.unpack("<I", head[:4])[0] == MH_MAGIC_64:
        return [CPU_TYPES.get(struct.unpack("<I", head[4:8])[0], "?")]
    return None


def min_versions(path):
    """The minimum macOS (LC_BUILD_VERSION's minos) of each slice, as llvm-otool reads them."""
    found = []
    for arch in macho_archs(path):
        out = subprocess.run(["/usr/lib/llvm-14/bin/llvm-otool", "-l", "-arch", arch, path],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        found += re.findall(r"^\s*minos (\S+)$", out, re.M)[:1] or [None]
    return found


def version_key(v):
    return tuple(int(p) for p in v.split("."))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def signature_slices(rcodesign, path):
    """Per slice of a Mach-O: its CodeDirectory's flags, identifier and special-slot digests,
    read from rcodesign's report; None for a slice without a signature."""
    out = subprocess.run([rcodesign, "print-signature-info", path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True).stdout
    slices = []
    for entry in re.split(r"^- path: ", out, flags=re.M)[1:]:
        if re.search(r"^\s+signature: null$", entry, re.M) or "code_directory:" not in entry:
            slices.append(None)
            continue
        cd = entry.split("code_directory:", 1)[1]
        slots = dict(re.findall(r"- '(\w+) \(\d+\): ([0-9a-f]+)'", cd))
        slices.append({
            "flags": re.search(r"^\s+flags: (.*)$", cd, re.M).group(1),
            "identifier": re.search(r"^\s+identifier: (.*)$", cd, re.M).group(1),
            "slots": slots,
            "cms": not re.search(r"^\s+cms: null$", entry, re.M),
        })
    return slices


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zip", required=True)
    ap.add_argument("--rulesets")
    ap.add_argument("--singbox", help="a sing-box core of this machine, to match the country sets")
    ap.add_argument("--signing", choices=["adhoc", "developer-id"], default="adhoc")
    ap.add_argument("--keep", help="copy the zipped Install-Quenvar.command here")
    args = ap.parse_args()
    rep = Report()
    rcodesign = os.path.join(SOURCE, "scripts", "rcodesign")

    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        version = re.search(r"^project\(quenvar VERSION ([0-9.]+)", f.read(), re.M).group(1)
    with open(os.path.join(SOURCE, "cmake", "macos-toolchain.cmake")) as f:
        built_for = re.search(r"^set\(QUENVAR_MACOS_MIN_VERSION ([0-9.]+)\)", f.read(), re.M).group(1)
    rep.same("zip name", os.path.basename(args.zip), f"Quenvar-{version}-macos.zip")

    with zipfile.ZipFile(args.zip) as z:
        infos = {i.filename.rstrip("/"): i for i in z.infolist()}
    tops = sorted({name.split("/")[0] for name in infos})
    rep.same("the zip holds the app and the installer", tops,
             ["Install-Quenvar.command", "Quenvar.app"])

    def mode(name):
        info = infos.get(name)
        return None if info is None else stat.S_IMODE(info.external_attr >> 16)

    for name in ("Install-Quenvar.command", "Quenvar.app/Contents/MacOS/quenvar",
                 "Quenvar.app/Contents/Resources/sing-box-arm64",
                 "Quenvar.app/Contents/Resources/sing-box-amd64"):
        got = mode(name)
        rep.check(f"run bits kept: {name}", got == 0o755, f"mode {got and oct(got)}")

    tmp = tempfile.mkdtemp(prefix=f"quenvar-zip-{os.getpid()}-")
    try:
        subprocess.run(["unzip", "-q", args.zip, "-d", tmp], check=True)
        app = os.path.join(tmp, "Quenvar.app")
        contents = os.path.join(app, "Contents")
        installer = os.path.join(tmp, "Install-Quenvar.command")
        with open(installer) as f:
            label = re.search(r'^readonly LABEL="(.*)"$', f.read(), re.M)
        rep.check("the installer names its daemon's label", label is not None)
        if args.keep:
            shutil.copy2(installer, args.keep)

        with open(os.path.join(contents, "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        # The app may not promise an older macOS than any of its programs needs.
        needs = {}
        for dirpath, _, files in os.walk(app):
            for f in files:
                path = os.path.join(dirpath, f)
                if not os.path.islink(path) and macho_archs(path):
                    needs[os.path.relpath(path, contents)] = min_versions(path)
        newest = max((v for vs in needs.values() for v in vs if v), key=version_key, default=None)
        rep.check("every slice of every program states its minimum macOS",
                  needs and all(vs and None not in vs for vs in needs.values()), str(needs))
        rep.same("the executable is built for the toolchain's minimum macOS",
                 needs.get("MacOS/quenvar"), [built_for, built_for])
        want = {
            "CFBundleExecutable": "quenvar",
            "CFBundleIdentifier": label.group(1) if label else None,
            "CFBundlePackageType": "APPL",
            "CFBundleShortVersionString": version,
            "CFBundleVersion": version,
            "LSMinimumSystemVersion": newest,
            "LSUIElement": True,
        }
        for key, value in want.items():
            rep.same(f"Info.plist {key}", info.get(key), value)
        rep.same("the executable is universal",
                 macho_archs(os.path.join(contents, "MacOS", info.get("CFBundleExecutable", "?"))),
                 ["x86_64", "arm64"])
        for arch, cpu in (("arm64", "arm64"), ("amd64", "x86_64")):
            path = os.path.join(contents, "Resources", f"sing-box-{arch}")
            rep.same(f"core sing-box-{arch} is for {cpu}",
                     macho_archs(path) if os.path.exists(path) else None, [cpu])

        # Every package ships the country sets; the given ones come beside them.
        shipped = sorted(f for f in os.listdir(os.path.join(contents, "Resources"))
                         if f.endswith(".srs"))
        given = []
        if args.rulesets:
            given = sorted(f for f in os.listdir(args.rulesets) if f.endswith(".srs"))
            rep.check("Resources/: the given rule sets, byte for byte", all(
                sha256(os.path.join(args.rulesets, f)) ==
                sha256(os.path.join(contents, "Resources", f)) for f in given if f in shipped))
        rep.same("Resources/ holds the country rule sets and the given ones", shipped,
                 sorted(set(given) | set(COUNTRY_SETS)))
        if args.singbox:
            for name, address in COUNTRY_SETS.items():
                path = os.path.join(contents, "Resources", name)
                r = subprocess.run([args.singbox, "rule-set", "match", "-f", "binary", path, address],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                rep.check(f"the real core finds {address} in {name}",
                          r.returncode == 0 and "match rules.[0]" in r.stdout, r.stdout)

        # Every Mach-O signed, in every slice; the main executable's signature seals Info.plist
        # and the resource list, which in turn holds every other file's digest.
        machos = []
        for dirpath, _, files in os.walk(app):
            for f in files:
                path = os.path.join(dirpath, f)
                if not os.path.islink(path) and macho_archs(path):
                    machos.append(path)
        rep.same("Mach-O files in the app", sorted(os.path.relpath(p, contents) for p in machos),
                 ["MacOS/quenvar", "Resources/sing-box-amd64", "Resources/sing-box-arm64"])
        for path in machos:
            name = os.path.relpath(path, contents)
            slices = signature_slices(rcodesign, path)
            rep.check(f"{name}: a signature in each of its {len(macho_archs(path))} slices",
                      len(slices) == len(macho_archs(path)) and all(slices), str(slices))
            for s in filter(None, slices):
                if args.signing == "adhoc":
                    rep.check(f"{name}: signed ad hoc", "ADHOC" in s["flags"], s["flags"])
                else:
                    rep.check(f"{name}: Developer ID signature with the hardened runtime",
                              "RUNTIME" in s["flags"] and s["cms"], s["flags"])
        main_slices = [s for s in signature_slices(rcodesign, os.path.join(contents, "MacOS",
                                                                             "quenvar")) if s]
        resources = os.path.join(contents, "_CodeSignature", "CodeResources")
        rep.check("the main executable is signed as the bundle",
                  main_slices and all(s["identifier"] == want["CFBundleIdentifier"]
                                      for s in main_slices), str(main_slices))
        rep.check("its signature seals Info.plist as shipped", main_slices and all(
            s["slots"].get("Info") == sha256(os.path.join(contents, "Info.plist"))
            for s in main_slices))
        rep.check("its signature seals the resource list as shipped",
                  os.path.exists(resources) and main_slices and all(
                      s["slots"].get("Resources") == sha256(resources) for s in main_slices))
        if os.path.exists(resources):
            with open(resources, "rb") as f:
                sealed = {k: v.get("hash2").hex() for k, v in plistlib.load(f)["files2"].items()
                          if isinstance(v, dict) and "hash2" in v}
            on_disk = {}
            for dirpath, _, files in os.walk(contents):
                for f in files:
                    rel = os.path.relpath(os.path.join(dirpath, f), contents)
                    if rel.startswith(("_CodeSignature/", "MacOS/")) or rel in ("Info.plist",
                                                                                 "PkgInfo"):
                        continue
                    on_disk[rel] = sha256(os.path.join(dirpath, f))
            rep.check("the resource list holds every other file's digest, as shipped",
                      sealed == on_disk,
                      f"sealed {sorted(sealed)} vs shipped {sorted(on_disk)}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    return rep.summary()


if __name__ == "__main__":
    sys.exit(main())
