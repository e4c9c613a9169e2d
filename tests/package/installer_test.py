#!/usr/bin/env python3
"""Runs Install-Quenvar.command against a scratch root and compares what it did with what a Mac needs.

    python3 tests/package/installer_test.py [--command PATH]

PATH defaults to packaging/macos/Install-Quenvar.command; the packaging check passes the copy
from the zip. The installer's system commands (launchctl, osascript, sudo, sw_vers, plutil,
open, ditto, chown, curl, sleep, pfctl) are the recording stand-ins of
tests/package/macos-standins/, first on PATH; the stand-in launchctl keeps which daemons are
loaded and which labels disabled, and can answer as a busy launchd does; the stand-in curl finds
the page answering while a daemon is loaded. QUENVAR_INSTALL_ROOT points the installer's files
at a scratch folder laid out like a Mac's (Applications, Library/LaunchDaemons, Users/alice,
etc/newsyslog.d, the program's runtime directory).

In turn: a first install, an update, --uninstall (the block that the stopped program left
lifted), a reinstall and --uninstall --delete-data; failures (a page that never answers, a start
as root without sudo, an output terminal that is a file, no Quenvar.app beside it); a start from
an account without rights, through the administrator dialog and the command it runs as root; the
macOS version against the app's minimum; launchd stopping slowly, refusing a bootstrap for a
while, or holding the label disabled; updates interrupted or failing at each stage, and one
killed outright; a second user of the Mac, refused and then switched to; --delete-data run by
another administrator and through links; last, the block's lifting when pfctl fails and when the
token file holds something else than a token; a page that answers from a port that the installed
program says root does not hold (no page opened). Each compares the recorded commands, the exit
status, the messages and the files left. Ends with "N passed, M failed".
"""

import argparse
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile

from report import Abort, Report

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDINS = os.path.join(HERE, "macos-standins")
LABEL = "io.quenvar.desktop"
URL = "http://127.0.0.1:18923"
USER, UID = "alice", "501"
PAGE_QUERY = f"curl -q --silent --fail --output /dev/null --max-time 3 {URL}/local/status"
PF_FLUSH = "pfctl -a com.apple/quenvar -F all"
CHECK_PORT = "quenvar -check-port 18923"  # the installed program, asked who holds the port
NOBODY = 65534


class Mac:
    """A scratch root, a folder with the unpacked zip, and the stand-ins' record and state."""

    def __init__(self, command, app_version="A", folder="Quenvar-1.0.3-macos"):
        self.dir = tempfile.mkdtemp(prefix=f"quenvar-installer-{os.getpid()}-")
        os.chmod(self.dir, 0o755)
        self.root = os.path.join(self.dir, "root")
        for d in ("Applications", "Library/LaunchDaemons", "Library/Logs", f"Users/{USER}",
                  "private/var/db/quenvar", "etc/newsyslog.d"):
            os.makedirs(os.path.join(self.root, d))
        self.runtime = os.path.join(self.root, "private", "var", "db", "quenvar")
        self.pf_token = os.path.join(self.runtime, "pf_token")
        self.newsyslog = os.path.join(self.root, "etc", "newsyslog.d", f"{LABEL}.conf")
        self.unpacked = os.path.join(self.dir, "Downloads", folder)
        os.makedirs(self.unpacked)
        self.command = os.path.join(self.unpacked, "Install-Quenvar.command")
        shutil.copy2(command, self.command)
        self.put_app(app_version)
        self.state = os.path.join(self.dir, "state")
        os.makedirs(self.state)
        self.log = os.path.join(self.dir, "calls.log")
        self.app_dest = os.path.join(self.root, "Applications", "Quenvar.app")
        self.plist = os.path.join(self.root, "Library", "LaunchDaemons", f"{LABEL}.plist")
        self.data = self.data_of(USER)

    def data_of(self, user):
        return os.path.join(self.root, "Users", user, "Library", "Application Support", "Quenvar")

    def put_data(self, user, text='{"device_token": "kept"}'):
        """A data directory with a state.json in it; returns the file's path."""
        os.makedirs(self.data_of(user), exist_ok=True)
        path = os.path.join(self.data_of(user), "state.json")
        with open(path, "w") as f:
            f.write(text)
        return path

    def put_app(self, version, minimum="12.0"):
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
            info = {"CFBundleIdentifier": LABEL}
            if minimum is not None:
                info["LSMinimumSystemVersion"] = minimum
            plistlib.dump(info, f)

    def run(self, *args, env_extra=None, as_nobody=False, sudo=True, user=USER, uid=UID,
            shell=None):
        """Runs the installer (or, with shell, that shell command) as root through sudo for user,
        as root without sudo, or as nobody (a user without rights, who cannot use sudo)."""
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        os.chmod(self.state, 0o777)
        # macOS runs the installer with bash 3.2; this machine's bash takes 3.2's ways where
        # they changed since (the quoting of [[ =~ ]] patterns, locale-aware [[ < ]]), though
        # not its missing features: the installer keeps to what 3.2 has.
        env = {"PATH": f"{STANDINS}:/usr/bin:/bin", "QUENVAR_INSTALL_ROOT": self.root,
               "STANDIN_LOG": self.log, "STANDIN_STATE": self.state, "LANG": "C.UTF-8",
               "BASH_COMPAT": "3.2"}
        if sudo:
            env.update(SUDO_USER=user, SUDO_UID=uid)
        env.update(env_extra or {})
        cmd = ["sh", "-c", shell] if shell else [self.command, *args]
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

    def loaded_plist(self):
        """The plist that the stand-in launchd loaded, or None."""
        try:
            with open(os.path.join(self.state, f"loaded-{LABEL}"), "rb") as f:
                return plistlib.load(f)
        except FileNotFoundError:
            return None

    def plist_user(self):
        try:
            with open(self.plist, "rb") as f:
                return plistlib.load(f)["EnvironmentVariables"]["SUDO_USER"]
        except FileNotFoundError:
            return None

    def leftovers(self):
        """Staging copies, set-aside apps and temporary files the installer left behind."""
        return sorted(p for p in (self.app_dest + ".new", self.app_dest + ".old",
                                  self.plist + ".tmp", self.newsyslog + ".tmp")
                      if os.path.lexists(p))

    def installed_version(self):
        try:
            with open(os.path.join(self.app_dest, "Contents", "MacOS", "quenvar")) as f:
                return f.read().split()[-1]
        except FileNotFoundError:
            return None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def version_calls(mac):
    info = os.path.join(mac.unpacked, "Quenvar.app", "Contents", "Info.plist")
    return [f"plutil -extract LSMinimumSystemVersion xml1 -o - {info}", "sw_vers -productVersion"]


def owner_call(mac):
    return f"plutil -extract EnvironmentVariables.SUDO_USER xml1 -o - {mac.plist}"


def stop_calls():
    """A running daemon booted out, and launchd asked until it no longer has it."""
    return [f"launchctl print system/{LABEL}", f"launchctl bootout system/{LABEL}",
            f"launchctl print system/{LABEL}"]


def install_calls(mac, updating, user=USER, uid=UID):
    src = os.path.join(mac.unpacked, "Quenvar.app")
    staged = mac.app_dest + ".new"
    calls = version_calls(mac)
    calls += [owner_call(mac)] if updating else [PAGE_QUERY]
    calls += [f"ditto --noqtn {src} {staged}", f"chown -R root:wheel {staged}"]
    calls += stop_calls() if updating else [f"launchctl print system/{LABEL}"]
    return calls + [
        f"chown root:wheel {mac.plist}.tmp",
        f"chown root:wheel {mac.newsyslog}.tmp",
        f"launchctl enable system/{LABEL}",
        f"launchctl bootstrap system {mac.plist}",
        PAGE_QUERY,
        CHECK_PORT,
        f"launchctl asuser {uid} sudo -u {user} open {URL}",
        f"sudo -u {user} open {URL}",
        f"open {URL}",
    ]


EXPECTED_PLIST = {
    "Label": LABEL,
    "AssociatedBundleIdentifiers": [LABEL],
    "ProgramArguments": ["/Applications/Quenvar.app/Contents/MacOS/quenvar", "-headless"],
    "EnvironmentVariables": {"SUDO_USER": USER},
    "RunAtLoad": True,
    "KeepAlive": True,
    "ThrottleInterval": 15,
    "StandardOutPath": "/Library/Logs/Quenvar.log",
    "StandardErrorPath": "/Library/Logs/Quenvar.log",
}


def expected_plist(user):
    return {**EXPECTED_PLIST, "EnvironmentVariables": {"SUDO_USER": user}}


def newsyslog_entry(path):
    """The fields of the conf file's one entry, as newsyslog reads them, or the error."""
    try:
        with open(path) as f:
            lines = [l.split() for l in f if l.strip() and not l.lstrip().startswith("#")]
    except OSError as e:
        return repr(e)
    if len(lines) != 1 or len(lines[0]) != 7:
        return lines
    name, owner, mode, count, size, when, flags = lines[0]
    return {"log": name, "owner": owner, "mode": mode, "count": count.isdigit(),
            "size": size.isdigit(), "when": when, "flags": flags}


def check_installed(rep, mac, what, version, user=USER):
    rep.same(f"{what}: the app in /Applications is the one beside the installer",
             mac.installed_version(), version)
    rep.same(f"{what}: nothing staged or set aside is left", mac.leftovers(), [])
    try:
        with open(mac.plist, "rb") as f:
            plist = plistlib.load(f)
        mode = stat.S_IMODE(os.stat(mac.plist).st_mode)
    except (OSError, plistlib.InvalidFileException) as e:
        plist, mode = repr(e), None
    rep.same(f"{what}: the launch daemon's plist", plist, expected_plist(user))
    rep.same(f"{what}: the plist's mode", mode, 0o644)
    rep.same(f"{what}: the daemon is loaded from that plist", mac.loaded_plist(), plist)
    rep.same(f"{what}: newsyslog rotates the log by size, signalling no one",
             newsyslog_entry(mac.newsyslog),
             {"log": "/Library/Logs/Quenvar.log", "owner": "root:wheel", "mode": "644",
              "count": True, "size": True, "when": "*", "flags": "N"})


def lifecycle(rep, command):
    mac = Mac(command)
    try:
        r, calls = mac.run()
        rep.same("first install: exit status", r.returncode, 0)
        rep.same("first install: commands", calls, install_calls(mac, updating=False))
        check_installed(rep, mac, "first install", "A")
        steps = [l for l in r.stdout.splitlines() if l.startswith("==> ")]
        rep.check("first install: says what each step does", len(steps) >= 6, r.stdout)

        state = mac.put_data(USER)
        mac.put_app("B")
        r, calls = mac.run()
        rep.same("update: exit status", r.returncode, 0)
        rep.same("update: commands (the new app is copied, then the running daemon stopped)",
                 calls, install_calls(mac, updating=True))
        check_installed(rep, mac, "update", "B")
        with open(state) as f:
            rep.same("update: the data directory is kept", f.read(), '{"device_token": "kept"}')

        # The running program holds a reference on pf for its block; stopped, it leaves both.
        mac.put_pf_token("4927492831")
        r, calls = mac.run("--uninstall")
        rep.same("uninstall: exit status", r.returncode, 0)
        rep.same("uninstall: commands (the block is lifted once the daemon is stopped)", calls,
                 [owner_call(mac), *stop_calls(), PF_FLUSH, "pfctl -X 4927492831"])
        rep.check("uninstall: the token file is gone", not os.path.lexists(mac.pf_token))
        rep.check("uninstall: says it lifts the block", "Lifting Quenvar's block" in r.stdout,
                  r.stdout)
        rep.check("uninstall: the app, the plist and the log's rotation entry are gone",
                  not os.path.lexists(mac.app_dest) and not os.path.lexists(mac.plist)
                  and not os.path.lexists(mac.newsyslog))
        rep.check("uninstall: the daemon is not loaded", not mac.loaded())
        rep.check("uninstall: the data directory is kept", os.path.exists(state))
        rep.check("uninstall: the runtime directory is kept", os.path.isdir(mac.runtime))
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
        rep.check("page never answers: the started install is kept", mac.loaded()
                  and mac.installed_version() == "A" and mac.leftovers() == [])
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
        r, calls = mac.run(sudo=False)
        rep.same("root without sudo: exit status", r.returncode, 1)
        rep.check("root without sudo: says whose install it must be",
                  "Double-click Install-Quenvar.command" in r.stderr, r.stderr)

        # Output goes to the Terminal the root part was started from, never to another file.
        target = os.path.join(mac.dir, "not-a-terminal")
        with open(target, "w") as f:
            f.write("kept\n")
        r, calls = mac.run("--for-user", USER, UID, "--tty", target, sudo=False)
        rep.same("--tty naming a file: exit status", r.returncode, 0)
        with open(target) as f:
            rep.same("--tty naming a file: the file is not written", f.read(), "kept\n")
        rep.check("--tty naming a file: the messages still show", "Done." in r.stdout, r.stdout)

        shutil.rmtree(os.path.join(mac.unpacked, "Quenvar.app"))
        r, calls = mac.run()
        rep.same("no Quenvar.app beside it: exit status", r.returncode, 1)
        rep.check("no Quenvar.app beside it: says to unpack the whole zip",
                  "Unpack the whole Quenvar zip" in r.stderr, r.stderr)
        rep.same("no Quenvar.app beside it: no command run", calls, [])
    finally:
        mac.cleanup()


def standard_account(rep, command):
    """Started by a user who cannot use sudo (nobody here; a standard account on a Mac), the
    installer asks macOS's dialog for an administrator and runs itself again as root for that
    user. The folder's name has a space, quotes and an apostrophe: each argument must reach the
    root shell as one word."""
    mac = Mac(command, folder="Quenvar 1.0.3 (Bob's \"copy\") $HOME")
    nobody, nobody_uid = "nobody", str(NOBODY)
    command_file = os.path.join(mac.state, "osascript-command")
    try:
        r, calls = mac.run(as_nobody=True, sudo=False)
        rep.same("standard account: exit status", r.returncode, 0)
        rep.same("standard account: checks this macOS, then asks the dialog to run it as root",
                 calls, version_calls(mac)
                 + [f"osascript /bin/bash -p {mac.command} --for-user {nobody} {nobody_uid}"])
        rep.check("standard account: says an administrator's name and password are asked",
                  "administrator" in r.stdout and "standard account" in r.stdout, r.stdout)
        rep.require("standard account: the dialog was given a command",
                    os.path.exists(command_file))
        with open(command_file) as f:
            shell = f.read()
        r, calls = mac.run(shell=shell, sudo=False)
        rep.same("standard account: the dialog's command: exit status", r.returncode, 0)
        rep.same("standard account: the dialog's command installs for the user who started it",
                 calls, install_calls(mac, updating=False, user=nobody, uid=nobody_uid))
        check_installed(rep, mac, "standard account", "A", user=nobody)

        os.remove(command_file)
        r, calls = mac.run("--uninstall", as_nobody=True, sudo=False)
        rep.same("standard account, --uninstall: the option reaches the root part", calls,
                 [f"osascript /bin/bash -p {mac.command} --for-user {nobody} {nobody_uid} --uninstall"])
        rep.require("standard account, --uninstall: the dialog was given a command",
                    os.path.exists(command_file))
        with open(command_file) as f:
            r, calls = mac.run(shell=f.read(), sudo=False)
        rep.same("standard account, --uninstall: exit status", r.returncode, 0)
        rep.check("standard account, --uninstall: removed",
                  not os.path.lexists(mac.app_dest) and not os.path.lexists(mac.plist))

        os.remove(command_file)
        r, calls = mac.run(as_nobody=True, sudo=False, env_extra={"STANDIN_OSASCRIPT": "cancel"})
        rep.same("dialog cancelled: exit status", r.returncode, 1)
        rep.check("dialog cancelled: says so and what to do",
                  "cancelled" in r.stderr and "Run Install-Quenvar.command again" in r.stderr,
                  r.stderr)
        rep.check("dialog cancelled: nothing installed", not os.listdir(
            os.path.join(mac.root, "Applications")) and not os.path.exists(command_file))

        r, calls = mac.run("--for-user", USER, UID, as_nobody=True, sudo=False)
        rep.same("--for-user from a user: exit status", r.returncode, 1)
        rep.same("--for-user from a user: refused before anything runs", calls, [])
    finally:
        mac.cleanup()


def macos_version(rep, command):
    """The app's LSMinimumSystemVersion against sw_vers: an older macOS is refused before
    anything is asked or changed."""
    cases = [  # (system, app's minimum, installs, what the refusal says)
        ("11.7.10", "12.0", False, "needs macOS 12.0 or newer"),
        ("10.16", "12.0", False, "needs macOS 12.0 or newer"),
        ("12.6.1", "13.0", False, "needs macOS 13.0 or newer"),
        ("12.0", "12.0", True, None),
        ("12", "12.0", True, None),
        ("12.0.1", "12", True, None),
        ("15.1", "12.0", True, None),
        ("26.0", "12.0", True, None),
        ("", "12.0", False, "Could not tell which macOS"),
        ("14.5", None, False, "does not say which macOS it needs"),
    ]
    for system, minimum, installs, says in cases:
        mac = Mac(command)
        what = f"macOS {system or '(no answer)'}, app needs {minimum}"
        try:
            mac.put_app("A", minimum=minimum)
            env = {"STANDIN_MACOS": system}
            r, calls = mac.run(env_extra=env)
            if installs:
                rep.same(f"{what}: installed", (r.returncode, mac.installed_version()), (0, "A"))
                continue
            rep.same(f"{what}: exit status", r.returncode, 1)
            rep.check(f"{what}: says why", says in r.stderr, r.stderr)
            rep.check(f"{what}: nothing installed",
                      not os.listdir(os.path.join(mac.root, "Applications"))
                      and not os.path.lexists(mac.plist))
            rep.same(f"{what}: only the version was asked", calls,
                     version_calls(mac)[:1 if minimum is None else 2])
            r, calls = mac.run(env_extra=env, as_nobody=True, sudo=False)
            rep.check(f"{what}: from a standard account, refused before the dialog",
                      r.returncode == 1 and not any(c.startswith("osascript") for c in calls),
                      calls)
        finally:
            mac.cleanup()


def busy_launchd(rep, command):
    """launchd as it answers while a job stops slowly, just after a bootout, or with the label
    disabled: the installer waits, retries and enables; it never aborts on those answers."""
    cases = [  # (what, environment of the update, commands from the bootout to the start)
        ("a slow stop, then a label busy twice",
         {"STANDIN_BOOTOUT_SLOW": "3", "STANDIN_BOOTSTRAP_BUSY": "2"},
         ["bootout", "print", "sleep", "print", "sleep", "print", "sleep", "print",
          "enable", "bootstrap", "sleep", "bootstrap", "sleep", "bootstrap"]),
        ("the job ended just before its bootout", {"STANDIN_BOOTOUT_STATUS": "3"},
         ["bootout", "print", "enable", "bootstrap"]),
    ]

    def launchd_steps(calls):
        """From the bootout on: the launchctl verbs and the sleeps, up to the last bootstrap."""
        steps = [c.split()[1] if c.startswith("launchctl") else "sleep"
                 for c in calls if c.startswith(("launchctl", "sleep"))]
        steps = steps[steps.index("bootout"):] if "bootout" in steps else steps
        return steps[:len(steps) - steps[::-1].index("bootstrap")] if "bootstrap" in steps else steps

    for what, env, steps in cases:
        mac = Mac(command)
        try:
            rep.require(f"{what}: first install", mac.run()[0].returncode == 0)
            mac.put_app("B")
            r, calls = mac.run(env_extra=env)
            rep.same(f"{what}: exit status", r.returncode, 0, )
            rep.same(f"{what}: waits for the job to go, enables, retries", launchd_steps(calls),
                     steps)
            check_installed(rep, mac, what, "B")
        finally:
            mac.cleanup()

    mac = Mac(command)
    try:
        open(os.path.join(mac.state, f"disabled-{LABEL}"), "w").close()
        r, calls = mac.run()
        rep.same("label disabled before: exit status", r.returncode, 0)
        rep.same("label disabled before: enabled, then started",
                 [c for c in calls if c.startswith(("launchctl enable", "launchctl bootstrap"))],
                 [f"launchctl enable system/{LABEL}", f"launchctl bootstrap system {mac.plist}"])
        check_installed(rep, mac, "label disabled before", "A")
    finally:
        mac.cleanup()

    mac = Mac(command)
    try:
        rep.require("a job that never stops: first install", mac.run()[0].returncode == 0)
        with open(mac.plist, "rb") as f:
            before = f.read()
        mac.put_app("B")
        r, calls = mac.run(env_extra={"STANDIN_BOOTOUT_SLOW": "1000"})
        rep.same("a job that never stops: exit status", r.returncode, 1)
        rep.check("a job that never stops: says so and what to do",
                  "did not stop" in r.stderr and "Restart the Mac" in r.stderr, r.stderr)
        rep.same("a job that never stops: waits its 30 s", calls.count("sleep 1"), 30)
        with open(mac.plist, "rb") as f:
            rep.same("a job that never stops: the install is as it was",
                     (mac.installed_version(), f.read(), mac.leftovers()), ("A", before, []))
    finally:
        mac.cleanup()


def interrupted(rep, command):
    """An install that fails or is interrupted before its daemon runs leaves the install that
    was there before (here one with a plist of its own), running as it was, or nothing."""
    old_plist_text = None
    # The daemon afterwards: "running" (never stopped: the job loaded at the first install runs
    # on), "old" (stopped, then started again from the old plist) or None.
    cases = [  # (what, update?, environment, exit status, the daemon afterwards)
        ("Control-C in the copy", True, {"STANDIN_DITTO_KILL": "1"}, 143, "running"),
        ("SIGTERM while the old daemon stops", True,
         {"STANDIN_BOOTOUT_SLOW": "2", "STANDIN_PRINT_KILL": "3"}, 143, "old"),
        ("SIGTERM just after the new daemon started", True, {"STANDIN_BOOTSTRAP_KILL": "1"},
         143, "old"),
        ("the new daemon refused for good", True, {"STANDIN_BOOTSTRAP_STATUS": "5"}, 1, None),
        ("first install: Control-C in the copy", False, {"STANDIN_DITTO_KILL": "1"}, 143, None),
        ("first install: the daemon refused for good", False,
         {"STANDIN_BOOTSTRAP_STATUS": "119"}, 1, None),
    ]
    for what, update, env, status, runs in cases:
        mac = Mac(command)
        try:
            if update:
                rep.require(f"{what}: first install", mac.run()[0].returncode == 0)
                # What an older installer wrote: it must come back byte for byte.
                with open(mac.plist, "rb") as f:
                    plist = plistlib.load(f)
                del plist["ThrottleInterval"]
                old_plist_text = plistlib.dumps(plist)
                with open(mac.plist, "wb") as f:
                    f.write(old_plist_text)
                mac.put_app("B")
            r, calls = mac.run(env_extra=env)
            rep.same(f"{what}: exit status", r.returncode, status)
            rep.check(f"{what}: says the install did not complete", "did not complete" in r.stderr,
                      r.stderr)
            rep.same(f"{what}: nothing staged or set aside is left", mac.leftovers(), [])
            if not update:
                rep.same(f"{what}: nothing is installed",
                         [os.path.lexists(p) for p in (mac.app_dest, mac.plist, mac.newsyslog)]
                         + [mac.loaded()], [False] * 4)
                continue
            with open(mac.plist, "rb") as f:
                rep.same(f"{what}: the old app and plist are back",
                         (mac.installed_version(), f.read()), ("A", old_plist_text))
            want = {"running": expected_plist(USER), "old": plistlib.loads(old_plist_text),
                    None: None}[runs]
            rep.same(f"{what}: the daemon afterwards ({runs or 'none'})", mac.loaded_plist(), want)
            if not runs:
                rep.check(f"{what}: says to restart the Mac", "restart the Mac" in r.stderr,
                          r.stderr)
        finally:
            mac.cleanup()

    # A run killed outright (SIGKILL, a power cut) between the two renames, or in its copy.
    mac = Mac(command)
    try:
        rep.require("killed mid-swap: first install", mac.run()[0].returncode == 0)
        os.rename(mac.app_dest, mac.app_dest + ".old")
        os.makedirs(os.path.join(mac.app_dest + ".new", "Contents"))
        mac.put_app("B")
        r, calls = mac.run()
        rep.same("killed mid-swap: the next run: exit status", r.returncode, 0)
        rep.check("killed mid-swap: the next run says it puts the previous copy back",
                  "earlier run stopped" in r.stdout, r.stdout)
        check_installed(rep, mac, "killed mid-swap: the next run", "B")
    finally:
        mac.cleanup()


def other_users(rep, command):
    """Quenvar runs for one user of the Mac. Another's install is refused unless asked with
    --switch-user, and --delete-data removes the data of the daemon's user, not the remover's."""
    carol, carol_uid = "carol", "503"
    mac = Mac(command)
    try:
        rep.require("second user: alice installs", mac.run()[0].returncode == 0)
        alice_state = mac.put_data(USER)
        r, calls = mac.run(user=carol, uid=carol_uid)
        rep.same("second user: exit status", r.returncode, 1)
        rep.check("second user: says whose it is, where their data is, and the option",
                  "installed for the user alice" in r.stderr
                  and "/Users/alice/Library/Application Support/Quenvar" in r.stderr
                  and "--switch-user" in r.stderr, r.stderr)
        rep.same("second user: nothing changed",
                 (mac.plist_user(), mac.loaded_plist()["EnvironmentVariables"]["SUDO_USER"],
                  [c for c in calls if c.startswith(("ditto", "launchctl"))]),
                 (USER, USER, []))
        r, calls = mac.run(as_nobody=True, sudo=False)
        rep.check("second user from a standard account: refused before the dialog",
                  r.returncode == 1 and not any(c.startswith("osascript") for c in calls),
                  calls)

        r, calls = mac.run("--switch-user", user=carol, uid=carol_uid)
        rep.same("--switch-user: exit status", r.returncode, 0)
        check_installed(rep, mac, "--switch-user", "A", user=carol)
        rep.check("--switch-user: says where alice's data stays",
                  "alice's data stays in /Users/alice/Library/Application Support/Quenvar"
                  in r.stdout, r.stdout)
        rep.check("--switch-user: alice's data is kept", os.path.exists(alice_state))
        r, _ = mac.run()
        rep.same("--switch-user: now alice is refused", (r.returncode, mac.plist_user()),
                 (1, carol))
    finally:
        mac.cleanup()

    mac = Mac(command)
    try:
        rep.require("--delete-data by another admin: alice installs", mac.run()[0].returncode == 0)
        mac.put_data(USER)
        carol_state = mac.put_data(carol)
        record = os.path.join(mac.runtime, "core.record")
        with open(record, "w") as f:
            f.write("pid 4242\n")
        r, calls = mac.run("--uninstall", "--delete-data", user=carol, uid=carol_uid)
        rep.same("--delete-data by another admin: exit status", r.returncode, 0)
        rep.check("--delete-data by another admin: the daemon's user's data is gone",
                  not os.path.lexists(mac.data_of(USER)))
        rep.check("--delete-data by another admin: the admin's own data stays",
                  os.path.exists(carol_state))
        rep.check("--delete-data by another admin: the runtime directory is gone",
                  not os.path.lexists(mac.runtime))
        rep.check("--delete-data by another admin: says whose data went",
                  "Deleted alice's Quenvar data" in r.stdout, r.stdout)
    finally:
        mac.cleanup()

    # Links in the daemon user's home: nothing behind one is deleted.
    for what, link in (("the data directory", ("Library", "Application Support", "Quenvar")),
                       ("the user's Library", ("Library",))):
        mac = Mac(command)
        try:
            elsewhere = os.path.join(mac.dir, "elsewhere")
            target = os.path.join(elsewhere, *(("Library", "Application Support", "Quenvar")
                                               [len(link):]), "state.json")
            os.makedirs(os.path.dirname(target))
            with open(target, "w") as f:
                f.write("{}")
            at = os.path.join(mac.root, "Users", USER, *link)
            os.makedirs(os.path.dirname(at), exist_ok=True)
            os.symlink(os.path.join(elsewhere, *(("Library", "Application Support", "Quenvar")
                                                 [len(link):])) if len(link) < 3 else
                       os.path.dirname(target), at)
            r, _ = mac.run("--uninstall", "--delete-data")
            rep.same(f"{what} a link: exit status", r.returncode, 1)
            rep.check(f"{what} a link: says so", "symbolic link" in r.stderr, r.stderr)
            rep.check(f"{what} a link: nothing behind it deleted",
                      os.path.exists(target) and os.path.islink(at))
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
    command = os.path.abspath(args.command)
    for group in (lifecycle, failures, standard_account, macos_version, busy_launchd,
                  interrupted, other_users, block_lifting):
        try:
            group(rep, command)
        except Abort as e:
            print(f"      ({group.__name__} stopped: {e})", flush=True)
    return rep.summary()


if __name__ == "__main__":
    sys.exit(main())
