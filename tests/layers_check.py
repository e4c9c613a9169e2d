#!/usr/bin/env python3
"""Refuses an include that runs against the layers of src/.

Every folder of src/ is a layer; a file may include the headers of its own layer
and of the layers below it in LAYERS, and nothing else. Calls into the operating
system live in platform/ alone, so a system header anywhere else is refused too.

  layers_check.py --src DIR [--links LAYER=TARGET,TARGET ...]
      checks the tree; with --links also that each layer's library links only
      layers below it (CMake passes what the targets say).
  layers_check.py --self-test
      plants an upward include and a system header in a scratch tree and fails
      unless both are reported.
"""

import argparse
import os
import re
import sys
import tempfile

# layer: the layers it uses directly. The order of the whole program:
#   app -> client -> config -> account -> json -> util; client -> net, platform, policy;
#   policy -> platform
LAYERS = {
    "util": [],
    "settings": [],  # settings.h, generated from the build's deployment values
    "json": ["util"],
    "platform": ["util"],
    "net": ["util"],
    "policy": ["platform"],  # the tunnel's decisions, on the network's facts
    "account": ["json"],
    "config": ["account", "platform", "settings"],  # asks which rule-set files exist
    "client": ["config", "net", "platform", "policy"],
    "page": [],
    "app": ["client", "page"],
}

# Headers of the operating system (POSIX, Linux, macOS), refused outside platform/.
SYSTEM_HEADER = re.compile(
    r"^(unistd|fcntl|signal|csignal|spawn|poll|dirent|pwd|grp|netdb|ifaddrs|termios|"
    r"dlfcn|libproc|paths|syslog|sysexits|copyfile|launch)\.h$|^csignal$|"
    r"^(sys|netinet|netinet6|arpa|net|linux|mach|mach-o|CoreFoundation|IOKit|"
    r"SystemConfiguration|Security|CommonCrypto)/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def closure(layer, seen=None):
    """The layers that layer may use, itself included."""
    seen = set() if seen is None else seen
    if layer in seen:
        return seen
    seen.add(layer)
    for lower in LAYERS[layer]:
        closure(lower, seen)
    return seen


def table_errors():
    errors = []
    for layer, lower in LAYERS.items():
        for l in lower:
            if l not in LAYERS:
                errors.append(f"layer table: {layer} uses {l}, which is not a layer")
    # A cycle would let two layers include each other.
    for layer in LAYERS:
        for l in LAYERS[layer]:
            if l in LAYERS and layer in closure(l):
                errors.append(f"layer table: {layer} and {l} use each other")
    return errors


def layer_of_file(rel):
    parts = rel.split("/")
    if len(parts) == 1:
        return "settings" if parts[0].startswith("settings.h") else None
    return parts[0]


def layer_of_include(name):
    if "/" not in name:
        return "settings" if name == "settings.h" else None
    return name.split("/")[0]


def check_tree(src):
    errors = table_errors()
    for root, _, files in os.walk(src):
        for f in sorted(files):
            if not re.search(r"\.(h|cc|h\.in)$", f):
                continue
            path = os.path.join(root, f)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            layer = layer_of_file(rel)
            if layer not in LAYERS:
                errors.append(f"src/{rel}: the folder {layer} is no layer of the table")
                continue
            allowed = closure(layer)
            with open(path, encoding="utf-8") as text:
                for n, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted, name = m.group(1) == '"', m.group(2)
                    where = f"src/{rel}:{n}"
                    if not quoted:
                        if layer != "platform" and SYSTEM_HEADER.search(name):
                            errors.append(f"{where}: <{name}> is the system's; only platform/ "
                                          "includes it")
                        continue
                    target = layer_of_include(name)
                    if target not in LAYERS:
                        errors.append(f'{where}: "{name}" names no layer (write "layer/file.h")')
                    elif target not in allowed:
                        errors.append(f'{where}: {layer} may not include "{name}" '
                                      f"({target} is not below {layer})")
    return errors


def check_links(pairs):
    errors = []
    for pair in pairs:
        layer, _, links = pair.partition("=")
        allowed = closure(layer)
        for target in filter(None, links.split(",")):
            m = re.fullmatch(r"quenvar_(\w+)", target)
            if m and m.group(1) in LAYERS and m.group(1) not in allowed:
                errors.append(f"quenvar_{layer} links {target}, a layer that is not below it")
    return errors


def self_test():
    with tempfile.TemporaryDirectory(prefix=f"layers-{os.getpid()}-") as src:
        files = {
            "util/text.h": '#pragma once\n#include "util/status.h"\n',
            "util/status.h": "#pragma once\n",
            "client/state.cc": '#include "config/singbox_config.h"\n#include "settings.h"\n',
            "config/singbox_config.h": '#include "account/account_config.h"\n',
            "account/account_config.h": '#include "json/json.h"\n',
            "json/json.h": "#include <nlohmann/json.hpp>\n",
            "platform/files.cc": "#include <fcntl.h>\n",
            # The plants: a lower layer reaching up, a system header outside platform/.
            "json/json.cc": '#include "json/json.h"\n#include "client/desktop_client.h"\n',
            "account/account_config.cc": "#include <sys/stat.h>\n",
        }
        for rel, text in files.items():
            os.makedirs(os.path.join(src, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w", encoding="utf-8") as f:
                f.write(text)
        got = check_tree(src)
        links = check_links(["json=quenvar_util,quenvar_client", "client=quenvar_json"])
    want = [
        "src/account/account_config.cc:1: <sys/stat.h> is the system's; only platform/ includes it",
        'src/json/json.cc:2: json may not include "client/desktop_client.h" '
        "(client is not below json)",
    ]
    want_links = ["quenvar_json links quenvar_client, a layer that is not below it"]
    if sorted(got) != sorted(want) or links != want_links:
        print("self-test: the check reported", got + links, "instead of", want + want_links)
        return 1
    print("self-test: the planted includes and link were refused")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--src")
    parser.add_argument("--links", nargs="*", default=[])
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.src:
        parser.error("--src or --self-test")
    errors = check_tree(args.src) + check_links(args.links)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} include(s) or link(s) against the layers")
        return 1
    print("layers: every include and link runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
