#!/usr/bin/env python3
"""Installs the Debian package on this machine, proves the installed layout works, and purges it.

    python3 tests/package/deb_test.py --deb dist/quenvar-client_1.0.3_amd64.deb --build BUILD

Needs root. BUILD is a test build of this tree (its standins/fake_account_service stands in for
the account service). The package must not be installed already: this test installs its own
and removes it at the end, also on failure.

What it checks, in a network namespace of its own (only a loopback device: the client's port,
the stand-in service and the tunnel the core raises stay inside it, and nothing can leave):
  - lintian finds no error in the package;
  - dpkg installs the package (no init system is asked for anything);
  - the installed program carries Debian's hardening (hardening-check), the unit is installed,
    valid (systemd-analyze verify) and not enabled, the copyright file is machine-readable and
    names every licence (and the core's version), the changelog's version is the package's,
    the manual page is in place, and the icon that the desktop entry, the password prompt and
    the launcher's notifications name is installed;
  - the shipped country rule sets: the installed core matches well-known Russian and Chinese
    addresses against them, and, run with a document that routes geoip-ru direct and refuses
    everything else, it connects to a Russian address (held by this namespace's loopback) and
    refuses an American one;
  - `quenvar -version` runs from the PATH;
  - the desktop entry is valid; while another user's server answers on the port, its launcher
    opens nothing, asks for no password and names that uid; then it starts the client through
    pkexec (a recording stand-in here) with the program that the polkit action allows, waits for
    the page and opens it with xdg-open (another stand-in); run again, it only opens the page; a
    closed password prompt is reported and opens nothing;
  - the client started from /opt with a temporary HOME finds /opt/quenvar-client/sing-box (its
    first log line, as the status report shows it);
  - signed in against the stand-in service, a connect writes a core document that names the
    installed rule sets, the installed core's check accepts it (the client runs that check
    before it starts the core) and the core starts;
  - an upgrade (the same package under a higher version) stops the running client and starts
    it again with the new program, as it was started (the same arguments, the same user's
    data: still signed in); so does one from a package whose prerm left the client running;
  - the same with the client running as the unit under systemd (played by stand-ins, since
    systemd does not run here): the upgrade stops the unit and starts it again, nothing else;
    a purge stops it and drops the link that enabled it;
  - dpkg --purge stops a running client, and leaves nothing of the package behind; installed
    again, a purge removes a block left behind by a client that ended abruptly.
Ends with "N passed, M failed"; the exit status is non-zero on any failure.
"""

import argparse
import contextlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from report import Abort, Report

PACKAGE = "quenvar-client"
PREFIX = "/opt/quenvar-client"
PORT = 18923  # the client's default: the namespace is this test's own, so it is free
NOBODY = 65534
DESKTOP_ENTRY = "/usr/share/applications/quenvar.desktop"
POLKIT_ACTION = "/usr/share/polkit-1/actions/io.quenvar.desktop.run.policy"
UNIT = "/lib/systemd/system/quenvar@.service"
DOC = f"/usr/share/doc/{PACKAGE}"
MANUAL = "/usr/share/man/man1/quenvar.1.gz"
ICONS = "/usr/share/icons/hicolor"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# Addresses whose country no table disagrees on (public resolvers): (address, Russian, Chinese).
KNOWN_ADDRESSES = [
    ("77.88.8.8", True, False),            # Yandex's resolver, Moscow
    ("2a02:6b8::feed:0ff", True, False),   # the same over IPv6
    ("114.114.114.114", False, True),      # 114DNS, Nanjing
    ("223.5.5.5", False, True),            # AliDNS, Hangzhou
    ("8.8.8.8", False, False),             # Google's resolver
    ("2001:4860:4860::8888", False, False),
]
# Both held by this namespace's loopback for the routing check: one Russian, one not.
RUSSIAN_ADDRESS = "77.88.8.8"
OTHER_ADDRESS = "8.8.8.8"


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def dpkg(*args):
    """dpkg, waiting for the lock while another package tool holds it."""
    deadline = time.monotonic() + 300
    while True:
        r = run(["dpkg", *args])
        if r.returncode == 0 or "lock" not in r.stdout or time.monotonic() > deadline:
            return r
        time.sleep(2)


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise Abort(f"timed out waiting for {what}")


def request(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=15)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers=headers)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def status_or_none():
    try:
        code, text = request("GET", "/local/status")
        return json.loads(text) if code == 200 else None
    except (OSError, ValueError):
        return None


def package_paths(deb):
    """Every path the package holds, as dpkg-deb lists them."""
    listing = run(["bash", "-c", 'set -o pipefail; dpkg-deb --fsys-tarfile "$1" | tar -t', "-", deb])
    if listing.returncode != 0:
        raise Abort(f"cannot list {deb}: {listing.stdout}")
    paths = []
    for line in listing.stdout.splitlines():
        if line.startswith("./"):
            line = line[2:]
        if line.rstrip("/"):
            paths.append("/" + line.rstrip("/"))
    return paths


def write_standin(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def pids_of(exe):
    """The processes that run exe, also those whose file has been replaced since they started."""
    return [int(pid) for pid in filter(str.isdigit, os.listdir("/proc")) if runs_program(pid, exe)]


def block_table():
    """The listing of the client's nftables table in this namespace; None when there is none."""
    r = run(["nft", "list", "table", "inet", "quenvar"])
    return r.stdout if r.returncode == 0 else None


def nft_ruleset():
    return run(["nft", "list", "ruleset"]).stdout


def stop_installed_client():
    """The launcher's client is not our child (pkexec started it in the background)."""
    for pid in pids_of(f"{PREFIX}/quenvar"):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_for("the client to end", lambda: not pids_of(f"{PREFIX}/quenvar"), 20)


def lintian_checks(rep, deb):
    r = run(["lintian", "--tag-display-limit", "0", "--fail-on", "error", deb])
    errors = [line for line in r.stdout.splitlines() if line.startswith("E: ")]
    rep.check("lintian finds no error in the package", r.returncode == 0 and not errors, r.stdout)


def dep5(text):
    """The paragraphs of a machine-readable copyright file, as lists of (field, value)."""
    paragraphs, current = [], []
    for line in text.splitlines():
        if not line.strip():
            if current:
                paragraphs.append(current)
            current = []
        elif line[0] in " \t":
            if not current:
                raise ValueError(f"a continuation line opens a paragraph: {line!r}")
            field, value = current[-1]
            current[-1] = (field, value + "\n" + line.strip())
        else:
            field, sep, value = line.partition(":")
            if not sep or not re.fullmatch(r"[A-Za-z][A-Za-z0-9-]*", field):
                raise ValueError(f"not a field: {line!r}")
            current.append((field, value.strip()))
    if current:
        paragraphs.append(current)
    return [dict(p) for p in paragraphs]


def copyright_checks(rep):
    with open(f"{DOC}/copyright") as f:
        text = f.read()
    try:
        paragraphs = dep5(text)
    except ValueError as e:
        rep.check("copyright: machine-readable (DEP-5)", False, str(e))
        return
    rep.check("copyright: machine-readable (DEP-5)",
              paragraphs[0].get("Format") ==
              "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", text[:200])
    files = [p for p in paragraphs if "Files" in p]
    rep.check("copyright: every Files paragraph has a Copyright and a License",
              files and all("Copyright" in p and "License" in p for p in files))
    # Every short name a Files paragraph uses has a paragraph of its own with its text.
    used = {name for p in files for name in re.split(r"\s+(?:and|or)\s+", p["License"].split("\n")[0])}
    given = {p["License"].split("\n")[0] for p in paragraphs if "Files" not in p and "License" in p
             and "\n" in p["License"]}
    rep.check("copyright: every licence named has its text", used <= given,
              f"named {sorted(used)}, given {sorted(given)}")
    by_files = {p["Files"]: p for p in files}
    core = by_files.get(f"{PREFIX[1:]}/sing-box", {})
    version = run([f"{PREFIX}/sing-box", "version"]).stdout.split("\n")[0].split()[-1]
    rep.check("copyright: the core is GPL-3+, with the installed core's version and where its "
              "source is", core.get("License") == "GPL-3+" and f"sing-box {version}," in
              core.get("Comment", "") and "github.com/SagerNet/sing-box/tree/v" + version
              in core.get("Comment", "").replace("\n", " "), f"{version}: {core}")
    rules = by_files.get(f"{PREFIX[1:]}/resources/geoip-*.srs", {})
    rep.check("copyright: the country rule sets credit their data (CC0-1.0, CC BY 4.0 by the NRO)",
              "CC0-1.0" in rules.get("License", "") and "CC-BY-4.0" in rules.get("License", "")
              and "ip-location-db" in rules.get("Comment", ""), str(rules))
    program = by_files.get(f"{PREFIX[1:]}/quenvar", {})
    rep.check("copyright: the program names cpp-httplib and nlohmann-json (Expat)",
              "Expat" in program.get("License", "") and "cpp-httplib" in program.get("Copyright", "")
              and "nlohmann-json" in program.get("Copyright", ""), str(program))


def installed_file_checks(rep):
    """What the package holds beside the program: hardening, unit, documents, icon."""
    program = f"{PREFIX}/quenvar"
    # Debian 12's C library start files carry no control-flow marks, so no program linked on
    # it can show them (scripts/package says more); the other features are all required.
    r = run(["hardening-check", "--nocfprotection", program])
    rep.check("hardening-check: PIE, stack protector, fortified functions, RELRO, BIND_NOW",
              r.returncode == 0 and r.stdout.count(": yes") >= 5, r.stdout)
    # What -fcf-protection leaves in the code: an endbr64 at every function's entry. The
    # program without it has only the few of the compiler's start files.
    code = run(["objdump", "-d", "--no-show-raw-insn", program]).stdout
    rep.check("the program is built with control-flow protection (endbr64 at its functions)",
              code.count("endbr64") > 500, f"{code.count('endbr64')} endbr64")

    rep.check("the unit is installed", os.path.isfile(UNIT), UNIT)
    user = run(["id", "-un", "0"]).stdout.strip() or "root"
    instance = os.path.join(os.path.dirname(UNIT), f"quenvar@{user}.service")
    r = run(["systemd-analyze", "verify", instance])
    rep.check("systemd-analyze verify accepts the unit (an instance for a user)",
              r.returncode == 0 and not r.stdout.strip(), r.stdout)
    with open(UNIT) as f:
        unit = f.read()
    rep.check("the unit runs the installed program for the instance's user",
              f"ExecStart={PREFIX}/quenvar -headless" in unit and "Environment=SUDO_USER=%I" in unit,
              unit)
    enabled = [os.path.join(d, f) for d, _, fs in os.walk("/etc/systemd/system") for f in fs
               if f.startswith("quenvar@")]
    rep.check("the package enables no instance of the unit", not enabled, str(enabled))

    r = run(["bash", "-c", f'set -o pipefail; zcat "{DOC}/changelog.gz" |'
             ' dpkg-parsechangelog -l - -S Version'])
    package_version = run(["dpkg-query", "-W", "-f=${Version}", PACKAGE]).stdout
    rep.check("the changelog's newest entry is the package's version",
              r.returncode == 0 and r.stdout.strip() == package_version,
              f"{r.stdout.strip()} vs {package_version}")
    r = run(["bash", "-c", f'set -o pipefail; zcat "{MANUAL}" | groff -man -Tutf8 -ww -z'])
    rep.check("the manual page is installed and groff reads it without a warning",
              r.returncode == 0 and not r.stdout.strip(), r.stdout)
    copyright_checks(rep)


def icon_installed(name):
    return any(os.path.isfile(os.path.join(ICONS, size, "apps", f"{name}.{ext}"))
               for size in os.listdir(ICONS) for ext in ("svg", "png"))


def icon_checks(rep, notify_log):
    with open(DESKTOP_ENTRY) as f:
        icon = re.search(r"^Icon=(.*)$", f.read(), re.M)
    rep.check("the desktop entry's icon is installed", icon and icon_installed(icon.group(1)),
              icon and icon.group(1))
    action = ET.parse(POLKIT_ACTION).getroot().find("action")
    rep.check("the password prompt's icon is installed", icon_installed(action.findtext("icon_name")),
              action.findtext("icon_name"))
    try:
        with open(notify_log) as f:
            calls = f.read().splitlines()
    except FileNotFoundError:
        calls = []
    named = [m.group(1) for c in calls for m in [re.search(r"--icon=(\S+)", c)] if m]
    rep.check("the launcher's notifications name an installed icon",
              named and all(icon_installed(n) for n in named), str(calls))


def rule_set_checks(rep, tmp):
    """The shipped country rule sets, matched and routed by the installed core."""
    core = f"{PREFIX}/sing-box"
    for cc in ("ru", "cn"):
        rep.check(f"geoip-{cc}.srs is installed", os.path.isfile(f"{PREFIX}/resources/geoip-{cc}.srs"))
    for address, russian, chinese in KNOWN_ADDRESSES:
        for cc, want in (("ru", russian), ("cn", chinese)):
            r = run([core, "rule-set", "match", "-f", "binary", f"{PREFIX}/resources/geoip-{cc}.srs",
                     address])
            said = "match rules.[0]" in r.stdout
            rep.check(f"geoip-{cc} {'holds' if want else 'does not hold'} {address}",
                      r.returncode == 0 and said == want, r.stdout)

    # The core routes by the shipped set: geoip-ru direct, everything else refused. Both
    # addresses are this namespace's own (its loopback holds them), so nothing leaves it.
    for address in (RUSSIAN_ADDRESS, OTHER_ADDRESS):
        run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
    servers = []
    for address in (RUSSIAN_ADDRESS, OTHER_ADDRESS):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((address, 8080))
        srv.listen(4)
        srv.settimeout(15)
        servers.append(srv)
    listen_port = free_port()
    doc = {
        "log": {"level": "warn"},
        "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1",
                      "listen_port": listen_port}],
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {
            "rule_set": [{"tag": "geoip-ru", "type": "local", "format": "binary",
                          "path": f"{PREFIX}/resources/geoip-ru.srs"}],
            "rules": [{"rule_set": ["geoip-ru"], "outbound": "direct"}, {"action": "reject"}],
            "final": "direct",
        },
    }
    doc_path = os.path.join(tmp, "route-check.json")
    with open(doc_path, "w") as f:
        json.dump(doc, f)
    r = run([core, "check", "-c", doc_path])
    rep.check("the core's check accepts a document routing by the shipped geoip-ru",
              r.returncode == 0, r.stdout)
    proc = subprocess.Popen([core, "run", "-c", doc_path, "-D", tmp], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        wait_for("the core's proxy port", lambda: port_open(listen_port), 20)
        rep.check(f"the core sends {RUSSIAN_ADDRESS} (Russian) direct",
                  socks_fetch(listen_port, RUSSIAN_ADDRESS, servers[0]) == "reached")
        rep.check(f"... and refuses {OTHER_ADDRESS} (not Russian)",
                  socks_fetch(listen_port, OTHER_ADDRESS, servers[1]) == "refused")
    except Abort as e:
        rep.check(str(e), False)
    finally:
        stop(proc)
        for srv in servers:
            srv.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def socks_fetch(proxy_port, address, server):
    """Connects to address:8080 through the core's SOCKS5 port: "reached" when the server there
    took the connection and its greeting came back, "refused" when the core refused it."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=15) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return "no SOCKS greeting"
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(address) + (8080).to_bytes(2, "big"))
        reply = s.recv(10)
        if len(reply) < 2 or reply[1] != 0:
            return "refused"
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return "refused"
        with conn:
            conn.sendall(b"hello\n")
        data = b""
        while len(data) < 6:
            chunk = s.recv(6 - len(data))
            if not chunk:
                break
            data += chunk
        return "reached" if data == b"hello\n" else "refused"


def upgraded_package(deb, tmp, suffix):
    """The same package under a higher version (its own + suffix), as an upgrade brings it."""
    root = os.path.join(tmp, f"upgrade{suffix}")
    r = run(["dpkg-deb", "-R", deb, root])
    if r.returncode != 0:
        raise Abort(f"cannot unpack {deb}: {r.stdout}")
    control = os.path.join(root, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    text, n = re.subn(r"^Version: (.*)$", rf"Version: \1{suffix}", text, flags=re.M)
    if n != 1:
        raise Abort("the control file has no Version")
    with open(control, "w") as f:
        f.write(text)
    out = os.path.join(tmp, f"upgrade{suffix}.deb")
    r = run(["dpkg-deb", "--root-owner-group", "-b", root, out])
    if r.returncode != 0:
        raise Abort(f"cannot build the upgrade: {r.stdout}")
    return out


def runs_program(pid, exe):
    """Whether the process runs exe, also when that file has been replaced since it started."""
    try:
        return os.readlink(f"/proc/{pid}/exe") in (exe, f"{exe} (deleted)")
    except OSError:
        return False


def client_environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)


def client_args(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[1:-1]]


def upgrade_and_purge_checks(rep, deb, tmp, home, api):
    """A running client across upgrades, then a purge while it runs."""
    args = ["-headless", "-api", api]
    client = subprocess.Popen(["env", "-i", f"HOME={home}", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                               f"{PREFIX}/quenvar", *args], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    wait_for("the client to answer", status_or_none, 30)
    rep.require("before the upgrade: the client runs, signed in",
                (status_or_none() or {}).get("logged_in") is True)
    # An upgrade from a package whose prerm stops the client (this one), then from one whose
    # prerm leaves it running, as 1.0.3's did: the new package's preinst stops it then.
    cases = [("+upgrade1", "", None),
             ("+upgrade2", " (from a prerm that leaves it running)", "#!/bin/sh\nexit 0\n")]
    for suffix, how, old_prerm in cases:
        before = pids_of(f"{PREFIX}/quenvar")
        if old_prerm is not None:
            with open(f"/var/lib/dpkg/info/{PACKAGE}.prerm", "w") as f:
                f.write(old_prerm)
        r = dpkg("-i", upgraded_package(deb, tmp, suffix))
        rep.check(f"dpkg -i installs the upgrade{how}", r.returncode == 0, r.stdout)
        if client.poll() is None:
            try:
                client.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        left = [p for p in before if runs_program(p, f"{PREFIX}/quenvar")]
        rep.check(f"the upgrade{how} stopped the running client",
                  client.poll() is not None and not left, f"{before}: {left} still run")
        # postinst starts it again detached (not a child of this test).
        try:
            wait_for("the client to run again", lambda: pids_of(f"{PREFIX}/quenvar"), 20)
            wait_for("the client to answer again", status_or_none, 30)
        except Abort as e:
            rep.check(str(e), False, r.stdout)
            return
        pids = pids_of(f"{PREFIX}/quenvar")
        rep.check(f"after the upgrade{how} one client runs again, a new process",
                  len(pids) == 1 and pids[0] not in before, f"{before} then {pids}")
        rep.check("... with the arguments it had", client_args(pids[0]) == args,
                  str(client_args(pids[0])))
        rep.check("... for the same user's data: still signed in",
                  client_environ(pids[0]).get(b"HOME") == home.encode()
                  and (status_or_none() or {}).get("logged_in") is True)
        rep.check("... and nothing is left for a later start",
                  not os.path.exists("/run/quenvar-client.restart"))

    r = dpkg("--purge", PACKAGE)
    rep.check("dpkg --purge with the client running", r.returncode == 0, r.stdout)
    rep.check("... stops the client", not pids_of(f"{PREFIX}/quenvar"))
    rep.check("... and dpkg no longer knows the package",
              run(["dpkg-query", "-W", PACKAGE]).returncode != 0)


def cgroup_root():
    """Where this test may make a cgroup: cgroup v2's hierarchy, else systemd's v1 one."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    for wanted in ("cgroup2", "cgroup"):
        for m in mounts:
            rest = m[m.index("-") + 1:]
            if rest[0] == wanted and (wanted == "cgroup2" or "name=systemd" in rest[2].split(",")):
                return m[4]
    return None


def under_systemd(sd_bin, *args):
    """Runs args as if systemd ran the machine: in a mount namespace of their own, a fresh /run
    with /run/systemd/system, and stand-ins for deb-systemd-invoke and systemctl first on the
    PATH. Nothing outside the namespace sees that /run."""
    script = 'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -p /run/systemd/system && exec "$@"'
    return run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "-",
                *args], env=dict(os.environ, PATH=f"{sd_bin}:/usr/sbin:/usr/bin:/sbin:/bin"))


def unit_checks(rep, deb, tmp, home, api):
    """The maintainer scripts with the client running as the unit under systemd. systemd does
    not run here: its part is played by stand-ins (systemctl, deb-systemd-invoke) that record
    what they are asked, stop the processes of the instance's cgroup and start the client in
    it; the scripts see a cgroup named as systemd names an instance's."""
    root = cgroup_root()
    rep.require("a cgroup hierarchy to make the instance's cgroup in", root is not None)
    unit = "quenvar@" + (run(["id", "-un", "0"]).stdout.strip() or "root") + ".service"
    cgroup = os.path.join(root, f"quenvar-test-{os.getpid()}.slice", unit)
    sd_bin = os.path.join(tmp, "systemd-standins")
    log = os.path.join(tmp, "systemd.log")
    os.makedirs(sd_bin)
    client = (f"echo $$ > {cgroup}/cgroup.procs; exec env -i HOME={home} "
              f"PATH=/usr/sbin:/usr/bin:/sbin:/bin {PREFIX}/quenvar -headless -api {api}")
    write_standin(os.path.join(sd_bin, "deb-systemd-invoke"), f"""#!/bin/bash
printf '%s\\n' "$*" >> {log}
action="$1"; shift
for unit in "$@"; do
  [[ "$unit" == "{unit}" ]] || {{ echo "no unit $unit" >&2; exit 5; }}
  case "$action" in
    stop)
      kill -TERM $(cat {cgroup}/cgroup.procs) 2>/dev/null
      for ((i = 0; i < 100; i++)); do [[ -n "$(cat {cgroup}/cgroup.procs)" ]] || break; sleep 0.1; done ;;
    start) setsid -f bash -c '{client}' </dev/null >/dev/null 2>&1 ;;
  esac
done
""")
    write_standin(os.path.join(sd_bin, "systemctl"), f"""#!/bin/bash
printf 'systemctl %s\\n' "$*" >> {log}
""")
    wants = "/etc/systemd/system/multi-user.target.wants"
    made_wants = [d for d in ("/etc/systemd", "/etc/systemd/system", wants) if not os.path.isdir(d)]

    def calls():
        try:
            with open(log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def in_unit():
        return [p for p in pids_of(f"{PREFIX}/quenvar")
                if f"/{unit}" in open(f"/proc/{p}/cgroup").read()]

    try:
        os.makedirs(cgroup)
        r = under_systemd(sd_bin, "dpkg", "-i", deb)
        rep.require("under systemd: dpkg -i installs the package", r.returncode == 0, r.stdout)
        rep.check("... reloads systemd and starts no unit", calls() == ["systemctl daemon-reload"],
                  str(calls()))
        run([os.path.join(sd_bin, "deb-systemd-invoke"), "start", unit])
        wait_for("the unit's client to answer", status_or_none, 30)
        before = in_unit()
        rep.require(f"the client runs as {unit}", len(before) == 1, str(before))

        open(log, "w").close()
        r = under_systemd(sd_bin, "dpkg", "-i", upgraded_package(deb, tmp, "+upgrade3"))
        rep.check("under systemd: dpkg -i installs the upgrade", r.returncode == 0, r.stdout)
        rep.check("... stops the unit, reloads systemd and starts the unit again",
                  calls() == [f"stop {unit}", "systemctl daemon-reload", f"start {unit}"],
                  str(calls()))
        try:
            wait_for("the unit's client to answer again",
                     lambda: in_unit() and status_or_none(), 30)
        except Abort as e:
            rep.check(str(e), False)
        after = pids_of(f"{PREFIX}/quenvar")
        rep.check("... and only the unit's client runs, a new one, signed in",
                  after == in_unit() and len(after) == 1 and after[0] not in before
                  and (status_or_none() or {}).get("logged_in") is True, f"{before} then {after}")

        # Enabled as `systemctl enable` does; a purge drops the link to the unit that is gone.
        os.makedirs(wants, exist_ok=True)
        link = os.path.join(wants, unit)
        os.symlink(UNIT, link)
        open(log, "w").close()
        r = under_systemd(sd_bin, "dpkg", "--purge", PACKAGE)
        rep.check("under systemd: dpkg --purge with the unit running", r.returncode == 0, r.stdout)
        rep.check("... stops the unit and reloads systemd",
                  calls() == [f"stop {unit}", "systemctl daemon-reload"], str(calls()))
        rep.check("... the client is gone", not pids_of(f"{PREFIX}/quenvar"))
        rep.check("... and so is the link that enabled the unit", not os.path.lexists(link))
    finally:
        if pids_of(f"{PREFIX}/quenvar"):
            stop_installed_client()
        if os.path.lexists(os.path.join(wants, unit)):
            os.unlink(os.path.join(wants, unit))
        for d in reversed(made_wants):
            if os.path.isdir(d) and not os.listdir(d):
                os.rmdir(d)
        for d in (cgroup, os.path.dirname(cgroup)):
            if os.path.isdir(d):
                os.rmdir(d)


@contextlib.contextmanager
def page_of_another_user(uid, port):
    """A server of another user on the port that answers 200 to every request, as the genuine
    program run without sudo (or any look-alike) would: a child that drops to uid first."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            server = socket.socket()
            # As servers do (the program too): the connections it closed first linger in
            # TIME_WAIT on the port, which would keep the client from binding it afterwards.
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind(("127.0.0.1", port))
            server.listen(16)
            os.write(ready_w, b"1")
            os.close(ready_w)
            while True:
                conn, _ = server.accept()
                conn.settimeout(5)
                try:
                    conn.recv(4096)
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{}")
                except OSError:
                    pass
                conn.close()
        finally:
            os._exit(1)
    os.close(ready_w)
    listening = os.read(ready_r, 1) == b"1"
    os.close(ready_r)
    try:
        if not listening:
            raise Abort(f"the server of uid {uid} could not listen on {port}")
        yield
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def launcher_checks(rep, tmp, api, home):
    """The desktop entry: its launcher, pkexec and xdg-open as recording stand-ins."""
    r = run(["desktop-file-validate", DESKTOP_ENTRY])
    rep.check("desktop entry is valid", r.returncode == 0 and not r.stdout.strip(), r.stdout)
    with open(DESKTOP_ENTRY) as f:
        exec_line = re.search(r"^Exec=(.*)$", f.read(), re.M)
    rep.require("desktop entry has an Exec line", exec_line is not None)
    launcher = exec_line.group(1).split()[0]
    rep.require("its launcher is installed and executable", os.access(launcher, os.X_OK), launcher)

    action = ET.parse(POLKIT_ACTION).getroot().find("action")
    allowed = [a.text for a in action.findall("annotate")
               if a.get("key") == "org.freedesktop.policykit.exec.path"]
    rep.require("the polkit action names one program", len(allowed) == 1, str(allowed))
    rep.check("the polkit action's program is installed", os.access(allowed[0], os.X_OK), allowed[0])
    rep.check("the polkit action says why it needs the password",
              "administrator" in (action.findtext("message") or ""))

    bin_dir = os.path.join(tmp, "standins")
    os.makedirs(bin_dir)
    pkexec_log = os.path.join(tmp, "pkexec.log")
    opened_log = os.path.join(tmp, "xdg-open.log")
    # pkexec as the launcher uses it: it asks for the password and runs the allowed program as
    # root. Here it records the call and, in place of that program (which starts the client for
    # the user named by pkexec), starts the installed client for this test's HOME and service.
    write_standin(os.path.join(bin_dir, "pkexec"), f"""#!/bin/bash
printf '%s\\n' "$*" >> {pkexec_log}
if [[ -n "${{PKEXEC_STANDIN_STATUS:-}}" ]]; then exit "$PKEXEC_STANDIN_STATUS"; fi
exec env -i HOME={home} PATH=/usr/sbin:/usr/bin:/sbin:/bin {PREFIX}/quenvar -headless -api {api} \
  >>{tmp}/client.log 2>&1
""")
    write_standin(os.path.join(bin_dir, "xdg-open"), f"""#!/bin/bash
printf '%s\\n' "$*" >> {opened_log}
""")
    # The launcher's messages also go to the desktop's notifications.
    write_standin(os.path.join(bin_dir, "notify-send"), f"""#!/bin/bash
printf '%s\\n' "$*" >> {tmp}/notify-send.log
""")
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin")
    env.pop("SUDO_USER", None)

    def lines(path):
        try:
            with open(path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # Another user's program holds the port and answers 200: the launcher opens nothing, asks for
    # no password (the client it would start could not listen) and says whose the port is.
    with page_of_another_user(NOBODY, PORT):
        rep.require("the other user's server answers as a page would", status_or_none() == {})
        r = run([launcher], env=env, timeout=60)
    rep.check("launcher, port held by another user: exits 1 and names the uid",
              r.returncode == 1 and f"Another program (of uid {NOBODY}) holds 127.0.0.1:{PORT}"
              in r.stdout and "page was not opened" in r.stdout, r.stdout)
    rep.check("launcher, port held by another user: asks for no password",
              lines(pkexec_log) == [], str(lines(pkexec_log)))
    rep.check("launcher, port held by another user: opens no page", lines(opened_log) == [],
              str(lines(opened_log)))

    # Nothing runs yet: the launcher starts the client through pkexec and opens the page.
    r = run([launcher], env=env, timeout=120)
    rep.check("launcher: exits 0 once the page answers", r.returncode == 0, r.stdout)
    rep.check("launcher: pkexec runs the program the polkit action allows",
              lines(pkexec_log) == [allowed[0]], str(lines(pkexec_log)))
    rep.check("launcher: the page is opened in the browser",
              lines(opened_log) == [f"http://127.0.0.1:{PORT}"], str(lines(opened_log)))
    rep.require("launcher: the client it started answers", status_or_none() is not None)

    # Running already: only the page is opened.
    r = run([launcher], env=env, timeout=60)
    rep.check("launcher, client running: exits 0", r.returncode == 0, r.stdout)
    rep.check("launcher, client running: no second pkexec", len(lines(pkexec_log)) == 1,
              str(lines(pkexec_log)))
    rep.check("launcher, client running: the page is opened again", len(lines(opened_log)) == 2,
              str(lines(opened_log)))
    return env, launcher, pkexec_log, opened_log, lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deb", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("deb_test: needs root (it installs a package)", file=sys.stderr)
        return 1
    if not args.in_netns:
        # A network namespace with only a loopback device, gone when this process ends.
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__),
                              "--in-netns", "--deb", os.path.abspath(args.deb),
                              "--build", os.path.abspath(args.build)])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    rep = Report()
    service_bin = os.path.join(args.build, "standins", "fake_account_service")
    if not os.access(service_bin, os.X_OK):
        print(f"deb_test: {service_bin} is missing: build the tests first", file=sys.stderr)
        return 1
    if run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.startswith("install ok"):
        print(f"deb_test: {PACKAGE} is installed already; this test installs and purges its own "
              f"(if it is left from an interrupted run: dpkg --purge {PACKAGE})", file=sys.stderr)
        return 1

    lintian_checks(rep, args.deb)
    paths = package_paths(args.deb)
    existed = {p for p in paths if os.path.lexists(p)}
    tmp = tempfile.mkdtemp(prefix=f"quenvar-deb-{os.getpid()}-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    service = None
    installed = False
    try:
        r = dpkg("-i", args.deb)
        installed = True
        rep.require("dpkg -i installs the package", r.returncode == 0, r.stdout)
        installed_file_checks(rep)

        r = run(["quenvar", "-version"], env=dict(os.environ, PATH="/usr/bin:/bin"))
        rep.check("quenvar -version from the PATH",
                  r.returncode == 0 and re.fullmatch(r"Quenvar Desktop v1\.0\.3 \(linux/\w+\)\n",
                                                     r.stdout) is not None, r.stdout)
        # Absolute, as Debian's policy asks of a link between top-level directories.
        rep.check("/usr/bin/quenvar is a link to the program in /opt",
                  os.readlink("/usr/bin/quenvar") == f"{PREFIX}/quenvar", os.readlink("/usr/bin/quenvar"))

        service = subprocess.Popen([service_bin, "--port", "0", "--demo"], stdout=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True)
        banner = {}
        while "CODE" not in banner:
            words = service.stdout.readline().split()
            if not words:
                raise Abort("the stand-in account service did not start")
            banner.update(zip(words[0::2], words[1::2]))
        api = f"http://127.0.0.1:{banner['PORT']}"

        env, launcher, pkexec_log, opened_log, lines = launcher_checks(rep, tmp, api, home)

        status = status_or_none()
        # The status report's "logs" is the connection log's text, oldest line first.
        first = (status or {}).get("logs", "").split("\n")[0]
        rep.check("the client finds the installed core (first log line)",
                  first.endswith(f"init sing-box={PREFIX}/sing-box"), first)

        code, text = request("POST", "/local/login", {"code": banner["CODE"]})
        rep.require("sign-in against the stand-in service", code == 200, text)
        # The main VPN on: the block against leaks holds only for it.
        code, text = request("POST", "/local/toggles",
                             {"vpn_on": True, "ai_on": True, "ab_on": False})
        rep.check("main VPN on (POST /local/toggles)", code == 200, text)
        code, text = request("POST", "/local/connect", {})
        rep.check("connect answers ok", code == 200 and json.loads(text).get("ok") is True, text)

        def started():
            s = status_or_none() or {}
            if "sing-box started pid=" in s.get("logs", ""):
                return "started"
            if s.get("last_error"):
                return "error: " + s["last_error"]
            return None
        outcome = wait_for("the core to start", started, 60)
        rep.check("the installed core accepts the document and starts", outcome == "started", outcome)
        # The block that keeps traffic inside the VPN is in this test's own network namespace.
        rep.check("the connect puts the block in force (nftables table inet quenvar)",
                  block_table() is not None, nft_ruleset())

        doc_path = os.path.join(home, "Library", "Application Support", "Quenvar", "singbox.json")
        with open(doc_path) as f:
            document = json.load(f)
        rule_sets = document.get("route", {}).get("rule_set", [])
        shipped = sorted(f for f in os.listdir(f"{PREFIX}/resources") if f.endswith(".srs"))
        named = sorted(os.path.basename(rs.get("path", "")) for rs in rule_sets)
        rep.check("the document names every installed rule set", named == shipped and named,
                  f"{named} vs {shipped}")
        rep.check("... in /opt/quenvar-client/resources",
                  all(os.path.dirname(rs.get("path", "")) == f"{PREFIX}/resources"
                      for rs in rule_sets), str(rule_sets))
        r = run([f"{PREFIX}/sing-box", "check", "-c", doc_path])
        rep.check("the installed core's check accepts the document the client wrote", r.returncode == 0,
                  r.stdout)

        stop_installed_client()
        rep.check("SIGTERM stops the tunnel as a disconnect does: the block goes",
                  block_table() is None, nft_ruleset())
        # The root half refuses to start the client for nobody in particular.
        elevated = f"{PREFIX}/libexec/quenvar-elevated"
        clean = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        r = run([elevated], env=clean, timeout=30)
        rep.check("root half without pkexec: refuses and says how to start Quenvar",
                  r.returncode == 1 and "sudo quenvar" in r.stdout, r.stdout)
        r = run([elevated], env=dict(clean, PKEXEC_UID="4000000000"), timeout=30)
        rep.check("root half for an unknown user id: refuses",
                  r.returncode == 1 and "no user has the id" in r.stdout, r.stdout)
        rep.check("... and starts nothing", not pids_of(f"{PREFIX}/quenvar"))
        r = run([launcher], env=dict(env, PKEXEC_STANDIN_STATUS="126"), timeout=60)
        rep.check("launcher, password prompt closed: exits 1 and says so",
                  r.returncode == 1 and "password prompt was closed" in r.stdout, r.stdout)
        rep.check("launcher, password prompt closed: no page opened", len(lines(opened_log)) == 2,
                  str(lines(opened_log)))
        icon_checks(rep, os.path.join(tmp, "notify-send.log"))
        rule_set_checks(rep, tmp)
        upgrade_and_purge_checks(rep, args.deb, tmp, home, api)
        unit_checks(rep, args.deb, tmp, home, api)
        # Installed again, for the purge below: a block left behind goes with the package.
        r = dpkg("-i", args.deb)
        rep.require("dpkg -i installs the package again", r.returncode == 0, r.stdout)
    except Abort as e:
        if not str(e).startswith("required: "):
            rep.check(str(e), False)
    finally:
        if pids_of(f"{PREFIX}/quenvar"):
            stop_installed_client()
        stop(service)
        if installed:
            # What a Quenvar that ended abruptly while blocking leaves behind.
            leftover = run(["nft", "-f", "-"], input="table inet quenvar {\n chain output {\n"
                           "  type filter hook output priority filter; policy drop;\n }\n}\n")
            r = dpkg("--purge", PACKAGE)
            rep.check("dpkg --purge removes the package", r.returncode == 0, r.stdout)
            rep.check("... and a block left behind with it",
                      leftover.returncode == 0 and block_table() is None,
                      leftover.stdout + nft_ruleset())
            left = [p for p in paths if os.path.lexists(p) and p not in existed]
            rep.check("nothing of the package is left", not left, " ".join(left))
            rep.check("dpkg no longer knows the package",
                      run(["dpkg-query", "-W", PACKAGE]).returncode != 0)
        shutil.rmtree(tmp, ignore_errors=True)

    return rep.summary()


if __name__ == "__main__":
    sys.exit(main())
