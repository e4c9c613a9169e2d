#!/usr/bin/env python3
"""Runs Install-Quenvar.command against a scratch root and compares what it did with what a Mac needs.

    python3 tests/package/installer_test.py [--command PATH]

PATH defaults to packaging/macos/Install-Quenvar.command; the packaging check passes the copy
from the zip. The installer's system commands (launchctl, sudo, open, ditto, chown, curl,
sleep, pfctl) are the recording stand-ins of tests/package/macos-standins/, first on PATH; the
stand-in launchctl keeps which daemons are loaded, and the stand-in curl finds the page answering
while one is. QUENVAR_INSTALL_ROOT points the installer's files at a scratch folder laid out like
a Mac's (Applications, Library/LaunchDaemons, Users/alice, the program's runtime directory).

In turn: a first install, an update (a new app, the data directory kept), --uninstall (the
data kept, the block that the stopped program left lifted), a reinstall and --uninstall
--delete-data; then, each on a fresh root, a page that never answers, a page that answers from a
port that the installed program says root does not hold (no page opened), a start without root (it
asks sudo to run it again), a refused password, an installer without Quenvar.app beside it and
a start as root without sudo; last, the block's lifting when pfctl fails and when the token file
holds something else than a token. Each compares the recorded commands, the exit status, the
messages and the files left. Ends with "N passed, M failed".
"""

import argparse
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile

from report import Report

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDINS = os.path.join(HERE, "macos-standins")
LABEL = "io.quenvar.desktop"
URL = "http://127.0.0.1:18923"
USER, UID = "alice", "501"
PAGE_QUERY = f"curl --silent --fail --output /dev/null --max-time 3 {URL}/local/status"
PF_FLUSH = "pfctl -a com.apple/quenvar -F all"
CHECK_PORT = "quenvar -check-port 18923"  # the installed program, asked who holds the port
NOBODY = 65534


class Mac:
    """A scratch root, a folder with the unpacked zip, and the stand-ins' record and state."""

    def __init__(self, command, app_version="A"):
        self.dir = tempfile.mkdtemp(prefix=f"quenvar-installer-{os.getpid()}-")
        os.chmod(self.dir, 0o755)
        self.root = os.path.join(self.dir, "root")
        for d in ("Applications", "Library/LaunchDaemons", "Library/Logs", f"Users/{USER}",
                  "private/var/db/quenvar"):
            os.makedirs(os.path.join(self.root, d))
        self.pf_token = os.path.join(self.root, "private", "var", "db", "quenvar", "pf_token")
        self.unpacked = os.path.join(self.dir, "Downloads", "Quenvar-1.0.3-macos")
        os.makedirs(self.unpacked)
        self.command = os.path.join(self.unpacked, "Install-Quenvar.command")
        shutil.copy2(command, self.command)
        self.put_app(app_version)
        self.state = os.path.join(self.dir, "state")
        os.makedirs(self.state)
        self.log = os.path.join(self.dir, "calls.log")
        self.app_dest = os.path.join(self.root, "Applications", "Quenvar.app")
        self.plist = os.path.join(self.root, "Library", "LaunchDaemons", f"{LABEL}.plist")
        self.data = os.path.join(self.root, "Users", USER, "Library", "Application Support",
                                 "Quenvar")

    def put_app(self, version):
        """A bundle to install; its executable's text tells which version was copied."""
        app = os.path.join(self.unpacked, "Quenvar.app")
        shutil.rmtree(app, ignore_errors=True)
        os.makedirs(os.path.join(app, "Contents", "MacOS"))
        os.makedirs(os.path.join(app, "Contents", "Resources"))
        exe = os.path.join(app, "Contents", "MacOS", "quenvar")
        # -check-port answers as the program would, with STANDIN_PORT_HOLDER's answer (root's
        # socket by default); the last word tells the version.
        with open(exe, "w") as f:
            f.write("#!/bin/sh\n"
                    'if [ "$1" = -check-port ]; then\n'
                    '  printf \'quenvar %s\\n\' "$*" >>"$STANDIN_LOG"\n'
                    '  echo "${STANDIN_PORT_HOLDER:-root}"\n'
                    '  [ "${STANDIN_PORT_HOLDER:-root}" = root ]\n'
                    "  exit\n"
                    "fi\n"
                    f"echo version {version}\n")
        os.chmod(exe, 0o755)
        with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": LABEL}, f)

    def run(self, *args, env_extra=None, as_nobody=False, sudo=True):
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        env = {"PATH": f"{STANDINS}:/usr/bin:/bin", "QUENVAR_INSTALL_ROOT": self.root,
               "STANDIN_LOG": self.log, "STANDIN_STATE": self.state, "LANG": "C.UTF-8"}
        if sudo:
            env.update(SUDO_USER=USER, SUDO_UID=UID)
        env.update(env_extra or {})
        cmd = [self.command, *args]
        if as_nobody:
            cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--", *cmd]
        r = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60, cwd="/")
        with open(self.log) as f:
            calls = f.read().splitlines()
        return r, calls

    def put_pf_token(self, text):
        with open(self.pf_token, "w") as f:
            f.write(text)
        os.chmod(self.pf_token, 0o600)

    def loaded(self):
        return os.path.exists(os.path.join(self.state, f"loaded-{LABEL}"))

    def installed_version(self):
        try:
            with open(os.path.join(self.app_dest, "Contents", "MacOS", "quenvar")) as f:
                return f.read().split()[-1]
        except FileNotFoundError:
            return None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def install_calls(mac, updating):
    src = os.path.join(mac.unpacked, "Quenvar.app")
    staged = mac.app_dest + ".new"
    calls = [f"launchctl print system/{LABEL}"]
    calls += [f"launchctl bootout system/{LABEL}"] if updating else [PAGE_QUERY]
    return calls + [
        f"ditto --noqtn {src} {staged}",
        f"chown -R root:wheel {staged}",
        f"chown root:wheel {mac.plist}.tmp",
        f"launchctl bootstrap system {mac.plist}",
        PAGE_QUERY,
        CHECK_PORT,
        f"launchctl asuser {UID} sudo -u {USER} open {URL}",
        f"sudo -u {USER} open {URL}",
        f"open {URL}",
    ]


EXPECTED_PLIST = {
    "Label": LABEL,
    "ProgramArguments": ["/Applications/Quenvar.app/Contents/MacOS/quenvar", "-headless"],
    "EnvironmentVariables": {"SUDO_USER": USER},
    "RunAtLoad": True,
    "KeepAlive": True,
    "StandardOutPath": "/Library/Logs/Quenvar.log",
    "StandardErrorPath": "/Library/Logs/Quenvar.log",
}


def check_installed(rep, mac, what, version):
    rep.same(f"{what}: the app in /Applications is the one beside the installer",
             mac.installed_version(), version)
    rep.check(f"{what}: no staging copy is left", not os.path.exists(mac.app_dest + ".new"))
    try:
        with open(mac.plist, "rb") as f:
            plist = plistlib.load(f)
        mode = stat.S_IMODE(os.stat(mac.plist).st_mode)
    except (OSError, plistlib.InvalidFileException) as e:
        plist, mode = repr(e), None
    rep.same(f"{what}: the launch daemon's plist", plist, EXPECTED_PLIST)
    rep.same(f"{what}: the plist's mode", mode, 0o644)
    rep.check(f"{what}: the daemon is loaded", mac.loaded())


def lifecycle(rep, command):
    mac = Mac(command)
    try:
        r, calls = mac.run()
        rep.same("first install: exit status", r.returncode, 0)
        rep.same("first install: commands", calls, install_calls(mac, updating=False))
        check_installed(rep, mac, "first install", "A")
        steps = [l for l in r.stdout.splitlines() if l.startswith("==> ")]
        rep.check("first install: says what each step does", len(steps) >= 6, r.stdout)

        os.makedirs(mac.data)
        state = os.path.join(mac.data, "state.json")
        with open(state, "w") as f:
            f.write('{"device_token": "kept"}')
        mac.put_app("B")
        r, calls = mac.run()
        rep.same("update: exit status", r.returncode, 0)
        rep.same("update: commands (the running daemon is stopped first)", calls,
                 install_calls(mac, updating=True))
        check_installed(rep, mac, "update", "B")
        with open(state) as f:
            rep.same("update: the data directory is kept", f.read(), '{"device_token": "kept"}')

        # The running program holds a reference on pf for its block; stopped, it leaves both.
        mac.put_pf_token("4927492831")
        r, calls = mac.run("--uninstall")
        rep.same("uninstall: exit status", r.returncode, 0)
        rep.same("uninstall: commands (the block is lifted once the daemon is stopped)", calls,
                 [f"launchctl print system/{LABEL}", f"launchctl bootout system/{LABEL}",
                  PF_FLUSH, "pfctl -X 4927492831"])
        rep.check("uninstall: the token file is gone", not os.path.lexists(mac.pf_token))
        rep.check("uninstall: says it lifts the block", "Lifting Quenvar's block" in r.stdout,
                  r.stdout)
        rep.check("uninstall: the app and the plist are gone",
                  not os.path.lexists(mac.app_dest) and not os.path.lexists(mac.plist))
        rep.check("uninstall: the daemon is not loaded", not mac.loaded())
        rep.check("uninstall: the data directory is kept", os.path.exists(state))
        rep.check("uninstall: says the data stays and how to delete it",
                  "--delete-data" in r.stdout, r.stdout)

        r, calls = mac.run("--uninstall")
        rep.same("uninstall when not installed: exit status", r.returncode, 0)
        rep.check("uninstall when not installed: says so", "not installed" in r.stdout, r.stdout)
        rep.same("uninstall when not installed: the anchor is flushed all the same", calls,
                 [f"launchctl print system/{LABEL}", PF_FLUSH])

        r, _ = mac.run()
        rep.same("reinstall: exit status", r.returncode, 0)
        r, calls = mac.run("--uninstall", "--delete-data")
        rep.same("uninstall --delete-data: exit status", r.returncode, 0)
        rep.check("uninstall --delete-data: the data directory is gone",
                  not os.path.lexists(mac.data))
        rep.check("uninstall --delete-data: the rest of the home stays",
                  os.path.isdir(os.path.join(mac.root, "Users", USER, "Library")))
    finally:
        mac.cleanup()


def failures(rep, command):
    mac = Mac(command)
    try:
        r, calls = mac.run(env_extra={"STANDIN_PAGE_DEAD": "1"})
        rep.same("page never answers: exit status", r.returncode, 1)
        rep.check("page never answers: says where the messages are and what to do",
                  "does not answer" in r.stderr and "/Library/Logs/Quenvar.log" in r.stderr
                  and "Run the installer again" in r.stderr, r.stderr)
        rep.same("page never answers: gives up after its 90 s", calls.count("sleep 1"), 90)
        rep.check("page never answers: no browser is opened",
                  not any(c.startswith("open ") for c in calls))
    finally:
        mac.cleanup()

    # The page answers, but from a program of another user that took the port before the daemon
    # could (or the program's answer cannot be had): nothing is opened, and it says whose it is.
    for holder, says in (("uid 4242", ["Another program, of uid 4242,"]),
                         (f"uid {UID}", [f"of uid {UID} (yours: most likely Quenvar started "
                                         "without sudo)"]),
                         ("none", ["nothing listens there any more"]),
                         ("unknown: sock_diag: no answer", ["(sock_diag: no answer)"])):
        mac = Mac(command)
        try:
            r, calls = mac.run(env_extra={"STANDIN_PORT_HOLDER": holder})
            rep.same(f"port held by {holder}: exit status", r.returncode, 1)
            rep.check(f"port held by {holder}: says whose it is and that the page was not opened",
                      all(s in r.stderr for s in says) and "page was not opened" in r.stderr,
                      r.stderr)
            rep.same(f"port held by {holder}: the installed program is asked once the page answers",
                     calls[-2:], [PAGE_QUERY, CHECK_PORT])
            rep.check(f"port held by {holder}: no browser is opened",
                      not any(c.startswith("open ") for c in calls), str(calls))
        finally:
            mac.cleanup()

    mac = Mac(command)
    try:
        r, calls = mac.run(as_nobody=True, sudo=False)
        rep.same("not root: exit status (the stand-in sudo runs nothing)", r.returncode, 0)
        rep.same("not root: asks sudo for the password, then runs itself again through it", calls,
                 ["sudo -v", f"sudo /bin/bash {mac.command}"])
        rep.check("not root: says why it needs the password", "password" in r.stdout, r.stdout)

        r, calls = mac.run(as_nobody=True, sudo=False, env_extra={"STANDIN_SUDO_STATUS": "1"})
        rep.same("password refused: exit status", r.returncode, 1)
        rep.check("password refused: says what to do",
                  "Run Install-Quenvar.command again" in r.stderr, r.stderr)
        rep.same("password refused: nothing more is tried", calls, ["sudo -v"])
        rep.check("password refused: nothing installed", not os.listdir(
            os.path.join(mac.root, "Applications")))

        r, calls = mac.run(sudo=False)
        rep.same("root without sudo: exit status", r.returncode, 1)
        rep.check("root without sudo: says whose install it must be",
                  "Double-click Install-Quenvar.command" in r.stderr, r.stderr)

        shutil.rmtree(os.path.join(mac.unpacked, "Quenvar.app"))
        r, calls = mac.run()
        rep.same("no Quenvar.app beside it: exit status", r.returncode, 1)
        rep.check("no Quenvar.app beside it: says to unpack the whole zip",
                  "Unpack the whole Quenvar zip" in r.stderr, r.stderr)
        rep.same("no Quenvar.app beside it: no command run", calls, [])
    finally:
        mac.cleanup()


def block_lifting(rep, command):
    """The block's lifting never fails the uninstall and passes pfctl only a token."""
    mac = Mac(command)
    try:
        r, _ = mac.run()
        rep.same("pfctl refuses: install: exit status", r.returncode, 0)
        mac.put_pf_token("77\n")
        r, calls = mac.run("--uninstall", env_extra={"STANDIN_PFCTL_STATUS": "1"})
        rep.same("pfctl refuses: uninstall: exit status", r.returncode, 0)
        rep.same("pfctl refuses: both pfctl calls are made", [c for c in calls if c.startswith("pfctl")],
                 [PF_FLUSH, "pfctl -X 77"])
        rep.check("pfctl refuses: the app, the plist and the token file are gone",
                  not os.path.lexists(mac.app_dest) and not os.path.lexists(mac.plist)
                  and not os.path.lexists(mac.pf_token))
    finally:
        mac.cleanup()

    for junk in ("", "0", "0012", "12 13", "12;reboot", "-X", "123456789012345678901",
                 "1" * 40):
        mac = Mac(command)
        try:
            mac.put_pf_token(junk)
            r, calls = mac.run("--uninstall")
            rep.same(f"token file {junk!r}: exit status", r.returncode, 0)
            rep.same(f"token file {junk!r}: only the flush reaches pfctl",
                     [c for c in calls if c.startswith("pfctl")], [PF_FLUSH])
            rep.check(f"token file {junk!r}: removed", not os.path.lexists(mac.pf_token))
        finally:
            mac.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", default=os.path.join(SOURCE, "packaging", "macos",
                                                      "Install-Quenvar.command"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("installer_test: run it as root (one case starts the installer as another user)",
              file=sys.stderr)
        return 1
    rep = Report()
    lifecycle(rep, os.path.abspath(args.command))
    failures(rep, os.path.abspath(args.command))
    block_lifting(rep, os.path.abspath(args.command))
    return rep.summary()


if __name__ == "__main__":
    sys.exit(main())
