#!/usr/bin/env python3
"""scripts/check-macos against small programs made here with zig, one fault each:
it must pass the sound one and name the fault of every other.

  python3 tests/macos/check_macos_test.py
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(HERE, "scripts", "check-macos")
LIPO = "/usr/lib/llvm-14/bin/llvm-lipo"
ENTITLEMENTS = os.path.join(HERE, "cmake", "macos", "entitlements.plist")
CURL_STUB = os.path.join(HERE, "cmake", "macos", "libcurl.tbd")
TRIPLE = {"arm64": "aarch64-macos", "x86_64": "x86_64-macos"}

SOURCE = """
#include <curl/curl.h>
#include <cstdio>
#ifndef ARCH_NAME  // as the build names its processor
#if defined(__aarch64__)
#define ARCH_NAME "arm64"
#else
#define ARCH_NAME "amd64"
#endif
#endif
const char* volatile arch_name = ARCH_NAME;
int main() {
  std::puts(arch_name);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
#ifdef NEWER_CURL
  std::puts(curl_url_strerror(CURLUE_OK));
#endif
  std::printf("%p\\n", static_cast<void*>(h));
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

    def path(self, name):
        return os.path.join(self.tmp, name)

    def thin(self, name, arch, min_version="11.0", sign=True, defines=(), stubs=(CURL_STUB,)):
        target = TRIPLE[arch] + (f".{min_version}" if min_version else "")
        obj, out = self.path(f"{name}-{arch}.o"), self.path(f"{name}-{arch}")
        sh(self.zig, "c++", "-target", target, "-O2", "-std=c++20", "-isystem", self.inc,
           *[f"-D{d}" for d in defines], "-c", self.path("main.cc"), "-o", obj)
        if sign:  # as the build links: zig's linker driver, which signs
            entitlements = ["--entitlements", ENTITLEMENTS] if arch == "x86_64" else []
            sh(self.zig, "build-exe", "-target", target, "-OReleaseFast", "-lc++",
               *entitlements, obj, *stubs, f"-femit-bin={out}")
        else:  # zig's C++ driver, which signs no x86_64 output
            sh(self.zig, "c++", "-target", target, "-O2", obj, *stubs, "-o", out)
        return out

    def universal(self, name, **kw):
        out = self.path(name)
        sh(LIPO, "-create", self.thin(name, "arm64", **kw), self.thin(name, "x86_64", **kw),
           "-output", out)
        return out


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
                pool.submit(fx.universal, "newest", min_version=None),
                pool.submit(fx.universal, "homebrew", stubs=(CURL_STUB, fx.path("libssl.tbd"))),
                pool.submit(fx.universal, "newer-curl", defines=("NEWER_CURL",),
                            stubs=(fx.path("libcurl-newer.tbd"),)),
                pool.submit(fx.universal, "one-name", defines=('ARCH_NAME="arm64"',)),
            ]
            sound, unsigned, newest, homebrew, newer_curl, one_name = [m.result() for m in made]
        arm_only = fx.path("sound-arm64")
        cases = [
            # args, exit status, lines that must be in the output
            (["--program", sound], 0, ["check-macos: all passed"]),
            (["--program", unsigned], 1,
             [f"FAIL  {unsigned} [x86_64]: carries a code signature",
              f"ok    {unsigned} [arm64]: carries a code signature"]),
            (["--program", newest], 1, [f"FAIL  {newest} [arm64]: asks for macOS"]),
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
