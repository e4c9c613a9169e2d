#!/usr/bin/env python3
"""scripts/check-macos against small programs made here with zig, one fault each:
it must pass the sound one and name the fault of every other.

  python3 tests/macos/check_macos_test.py
"""

import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(HERE, "scripts", "check-macos")
LIPO = "/usr/lib/llvm-14/bin/llvm-lipo"
ENTITLEMENTS = os.path.join(HERE, "cmake", "macos", "entitlements.plist")
CURL_STUB = os.path.join(HERE, "cmake", "macos", "libcurl.tbd")
TRIPLE = {"arm64": "aarch64-macos", "x86_64": "x86_64-macos"}

FIXUP = os.path.join(HERE, "cmake", "macos", "macho_fixup.py")
STRIP = "/usr/lib/llvm-14/bin/llvm-strip"
# As the toolchain file compiles (cmake/macos-toolchain.cmake).
HIDDEN = ("-fvisibility=hidden", "-fvisibility-inlines-hidden")

SOURCE = """
#include <curl/curl.h>
#include <cstdio>
#include <functional>
#include <sstream>
#ifndef ARCH_NAME  // as the build names its processor
#if defined(__aarch64__)
#define ARCH_NAME "arm64"
#else
#define ARCH_NAME "amd64"
#endif
#endif
const char* volatile arch_name = ARCH_NAME;
struct Add {  // a type with linkage: std::function's wrapper of it is a template of ours
  int operator()(int x) const { return x + 1; }
};
int main() {
  std::puts(arch_name);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
#ifdef NEWER_CURL
  std::puts(curl_url_strerror(CURLUE_OK));
#endif
  std::printf("%p\\n", static_cast<void*>(h));
  // libc++'s streams, and a template of ours: what zig's linker binds weakly.
  std::ostringstream out;
  std::function<int(int)> add = Add{};
  out << add(h != nullptr);
#ifdef WHERE
  out << WHERE;
#endif
  std::puts(out.str().c_str());
}
"""

LIBSSL_STUB = """--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/opt/homebrew/lib/libssl.3.dylib'
exports:
  - targets:     [ x86_64-macos, arm64-macos ]
    symbols:     [ _OPENSSL_init_ssl ]
...
"""


def sh(*args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}:\n{r.stdout}{r.stderr}")
    return r.stdout


class Fixtures:
    def __init__(self, tmp):
        self.tmp = tmp
        self.zig = sh(os.path.join(HERE, "scripts", "setup"), "--zig-path").strip()
        inc = os.path.join(tmp, "include")
        os.makedirs(inc)
        curl_headers = [d for d in ("/usr/include/curl", "/usr/include/x86_64-linux-gnu/curl")
                        if os.path.isdir(d)][0]
        os.symlink(curl_headers, os.path.join(inc, "curl"))
        self.inc = inc
        with open(os.path.join(tmp, "main.cc"), "w") as f:
            f.write(SOURCE)
        with open(os.path.join(tmp, "libssl.tbd"), "w") as f:
            f.write(LIBSSL_STUB)
        # A stub of a newer libcurl: the same library, one symbol more.
        with open(CURL_STUB) as f:
            newer = f.read().replace("_curl_url_set ]", "_curl_url_set, _curl_url_strerror ]")
        with open(os.path.join(tmp, "libcurl-newer.tbd"), "w") as f:
            f.write(newer)
        # The objects compiled so far, by their compile's arguments: the slices that differ
        # only in how they are linked or finished share one.
        self.objects = {}
        self.lock = threading.Lock()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def object(self, target, flags, defines):
        """main.cc compiled for target with flags and defines, once however many ask."""
        key = (target, tuple(flags), tuple(defines))
        with self.lock:
            made = self.objects.get(key)
            mine = made is None
            if mine:
                made = self.objects[key] = concurrent.futures.Future()
                obj = self.path(f"main-{len(self.objects)}.o")
        if mine:
            try:
                sh(self.zig, "c++", "-target", target, "-O2", "-std=c++20", "-isystem", self.inc,
                   *flags, *[f"-D{d}" for d in defines], "-c", self.path("main.cc"), "-o", obj)
                made.set_result(obj)
            except BaseException as e:
                made.set_exception(e)
        return made.result()

    def thin(self, name, arch, sign=True, defines=(), stubs=(CURL_STUB,), flags=HIDDEN,
             fixup=True, strip=False, minos=None):
        """One slice, made as the build makes it unless told otherwise: compiled with flags,
        linked by zig, finished by macho_fixup.py (fixup) and, as the app's, stripped. minos
        ("X.Y") is then written into its build version, as a build for that macOS states it
        (built for it, zig would build its libc++ once more for that target)."""
        target = TRIPLE[arch] + ".11.0"
        obj, out = self.object(target, flags, defines), self.path(f"{name}-{arch}")
        if sign:  # as the build links: zig's linker driver, which signs
            entitlements = ["--entitlements", ENTITLEMENTS] if arch == "x86_64" else []
            sh(self.zig, "build-exe", "-target", target, "-OReleaseFast", "-lc++",
               *entitlements, obj, *stubs, f"-femit-bin={out}")
        else:  # zig's C++ driver, which signs no x86_64 output
            sh(self.zig, "c++", "-target", target, "-O2", obj, *stubs, "-o", out)
        if minos:
            set_minos(out, minos)
        if fixup:
            sh(sys.executable, FIXUP, out)
        if strip:
            sh(STRIP, out)
        return out

    def stale(self, name, source):
        """The signed slices of source with one byte of the UUID changed after signing."""
        out = self.path(name)
        slices = []
        for arch in TRIPLE:
            with open(f"{source}-{arch}", "rb") as f:
                data = bytearray(f.read())
            at = data.index(struct.pack("<2I", 0x1B, 24)) + 8  # LC_UUID's bytes
            data[at] ^= 1
            slices.append(self.path(f"{name}-{arch}"))
            with open(slices[-1], "wb") as f:
                f.write(data)
        sh(LIPO, "-create", *slices, "-output", out)
        return out

    def universal(self, name, **kw):
        out = self.path(name)
        sh(LIPO, "-create", self.thin(name, "arm64", **kw), self.thin(name, "x86_64", **kw),
           "-output", out)
        return out


def set_minos(path, version):
    """Writes version ("X.Y") as the oldest macOS in the thin Mach-O's LC_BUILD_VERSION."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        magic, _, _, _, ncmds = struct.unpack_from("<5I", data, 0)
        if magic != 0xFEEDFACF:
            raise RuntimeError(f"{path}: not a 64-bit Mach-O")
        at = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<2I", data, at)
            if cmd == 0x32:  # LC_BUILD_VERSION: cmd, cmdsize, platform, minos, ...
                major, minor = (int(x) for x in version.split("."))
                struct.pack_into("<I", data, at + 12, major << 16 | minor << 8)
                f.seek(0)
                f.write(data)
                return
            at += size
        raise RuntimeError(f"{path}: no LC_BUILD_VERSION")


def check(*args):
    r = subprocess.run([CHECK, *args], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix=f"check-macos-{os.getpid()}-") as tmp:
        fx = Fixtures(tmp)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            made = [
                pool.submit(fx.universal, "sound"),
                pool.submit(fx.universal, "unsigned", sign=False),
                pool.submit(fx.universal, "newest", minos="15.0"),
                pool.submit(fx.universal, "homebrew", stubs=(CURL_STUB, fx.path("libssl.tbd"))),
                pool.submit(fx.universal, "newer-curl", defines=("NEWER_CURL",),
                            stubs=(fx.path("libcurl-newer.tbd"),)),
                pool.submit(fx.universal, "one-name", defines=('ARCH_NAME="arm64"',)),
                pool.submit(fx.universal, "stripped", strip=True),
                pool.submit(fx.universal, "as-zig-links", fixup=False, strip=True),
                pool.submit(fx.universal, "default-visibility", flags=(), strip=True),
                # __FILE__ names the folder it was compiled in: the fixture's temporary one.
                pool.submit(fx.universal, "file-path", defines=("WHERE=__FILE__",), strip=True),
            ]
            (sound, unsigned, newest, homebrew, newer_curl, one_name, stripped, as_zig_links,
             default_visibility, file_path) = [m.result() for m in made]
        arm_only = fx.path("sound-arm64")
        stale = fx.stale("stale", sound)
        cases = [
            # args, exit status, lines that must be in the output
            (["--program", sound], 0,
             [f"ok    {sound} [arm64]: its signature's hashes match its contents",
              "check-macos: all passed"]),
            (["--program", unsigned], 1,
             [f"FAIL  {unsigned} [x86_64]: carries a code signature",
              f"ok    {unsigned} [arm64]: carries a code signature"]),
            (["--program", newest], 1,
             [f"FAIL  {newest} [arm64]: asks for macOS 15.0 (stated: 11.0)",
              f"ok    {newest} [x86_64]: its signature's hashes match its contents"]),
            (["--program", stale], 1,
             [f"FAIL  {stale} [arm64]: its signature's hashes match its contents (1: code digest",
              f"FAIL  {stale} [x86_64]: its signature's hashes match its contents"]),
            (["--program", homebrew], 1,
             [f"FAIL  {homebrew} [arm64]: links /opt/homebrew/lib/libssl.3.dylib (not a known"]),
            (["--program", newer_curl], 1,
             [f"FAIL  {newer_curl} [x86_64]: every undefined symbol is provided by its library: "
              "_curl_url_strerror (not exported by /usr/lib/libcurl.4.dylib)"]),
            (["--program", one_name], 1,
             [f"FAIL  {one_name} [x86_64]: names its processor amd64",
              f"ok    {one_name} [arm64]: names its processor arm64"]),
            (["--program", arm_only], 1,
             [f"FAIL  {arm_only}: holds arm64 (wanted arm64 + x86_64)"]),
            (["--core", "amd64", arm_only], 1, [f"FAIL  {arm_only}: holds arm64 (wanted x86_64)"]),
            (["--core", "arm64", arm_only, "--max-minos", "10.15"], 1,
             [f"FAIL  {arm_only}: runs on macOS 10.15"]),
            (["--program", fx.path("absent")], 1, [f"FAIL  {fx.path('absent')}: exists"]),
            # The app's copy: stripped, no build path, no weak binding but its own exports.
            (["--program", stripped, "--shipped"], 0,
             [f"ok    {stripped} [arm64]: stripped to what dyld binds",
              f"ok    {stripped} [x86_64]: holds no build path", "check-macos: all passed"]),
            (["--program", sound, "--shipped"], 1,
             [f"FAIL  {sound} [arm64]: stripped to what dyld binds (",
              f"FAIL  {sound} [x86_64]: holds no build path (",
              f"ok    {sound} [arm64]: binds no std:: name weakly"]),
            (["--program", file_path, "--shipped"], 1,
             [f"ok    {file_path} [arm64]: stripped to what dyld binds",
              f"FAIL  {file_path} [arm64]: holds no build path (1: {fx.path('main.cc')})"]),
            # zig's own output: libc++'s hidden vtables bound weakly, by name (arm64 reaches
            # them through the GOT).
            (["--program", as_zig_links], 1,
             [f"FAIL  {as_zig_links} [arm64]: binds no std:: name weakly (",
              "__ZTVNSt3__115basic_streambufIcNS_11char_traitsIcEEEE",
              f"FAIL  {as_zig_links} [arm64]: binds weakly only names it exports (",
              f"ok    {as_zig_links} [x86_64]: binds weakly only names it exports"]),
            # Its own templates exported: std:: names it exports and binds weakly (x86_64 reaches
            # their type data through the GOT).
            (["--program", default_visibility], 1,
             [f"FAIL  {default_visibility} [x86_64]: binds no std:: name weakly (",
              "__ZTINSt3__110__function6__funcI3AddFiiEEE",
              f"ok    {default_visibility} [x86_64]: binds weakly only names it exports"]),
        ]
        for args, want_status, want_lines in cases:
            status, out = check(*args)
            missing = [l for l in want_lines if l not in out]
            if status == want_status and not missing:
                passed += 1
                print(f"ok    check-macos {' '.join(os.path.basename(a) for a in args)}")
            else:
                failed += 1
                print(f"FAIL  check-macos {' '.join(args)}: exit {status} (wanted {want_status}),"
                      f" missing {missing}\n{out}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
