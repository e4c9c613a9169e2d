#!/usr/bin/env python3
"""Installs the Debian package on this machine, proves the installed layout works, and purges it.

    python3 tests/package/deb_test.py --deb dist/quenvar-client_1.0.3_amd64.deb --build BUILD

Needs root. BUILD is a test build of this tree (its standins/fake_account_service stands in for
the account service). The package must not be installed already: this test installs its own
and removes it at the end, also on failure.

What it checks, in a network namespace of its own (only a loopback device: the client's port,
the stand-in service and the tunnel the core raises stay inside it, and nothing can leave):
  - dpkg installs the package (no init system is asked for anything);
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
  - dpkg --purge leaves nothing of the package behind.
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
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe:
                found.append(int(pid))
        except OSError:
            pass
    return found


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

        r = run(["quenvar", "-version"], env=dict(os.environ, PATH="/usr/bin:/bin"))
        rep.check("quenvar -version from the PATH",
                  r.returncode == 0 and re.fullmatch(r"Quenvar Desktop v1\.0\.3 \(macos/\w+\)\n",
                                                     r.stdout) is not None, r.stdout)
        rep.check("/usr/bin/quenvar is the program in /opt",
                  os.path.realpath("/usr/bin/quenvar") == f"{PREFIX}/quenvar")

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
