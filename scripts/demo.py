#!/usr/bin/env python3
"""Runs Quenvar Desktop against the local stand-in account service.

    python3 scripts/demo.py BUILD_DIR [quenvar flags...]

Starts BUILD_DIR/standins/fake_account_service with a demo account on a free
loopback port, prints how to sign in, runs BUILD_DIR/quenvar -api pointing at
it with the given flags, and stops the stand-in when quenvar ends. SIGINT and
SIGTERM are passed on to quenvar, which shuts down as it always does. The exit
status is quenvar's.

The demo keeps its data directory under BUILD_DIR/demo-home: the real one may
hold a binding to the real service, which the stand-in would refuse and so
sign out.
"""

import os
import signal
import subprocess
import sys


def read_banner(service):
    """The stand-in's first lines: PORT, CODE and EMAIL ... PASSWORD ..."""
    info = {}
    while "PASSWORD" not in info:
        line = service.stdout.readline()
        if not line:
            raise RuntimeError("the stand-in account service did not start")
        words = line.split()
        for key, value in zip(words[0::2], words[1::2]):
            info[key] = value
    return info


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = argv[1]
    flags = argv[2:]
    service_bin = os.path.join(build, "standins", "fake_account_service")
    quenvar_bin = os.path.join(build, "quenvar")
    for path in (service_bin, quenvar_bin):
        if not os.access(path, os.X_OK):
            print(f"demo: {path} is missing; build first", file=sys.stderr)
            return 1

    # Own process groups: a Ctrl-C reaches quenvar once, through us, and the
    # stand-in stays up until quenvar has finished.
    service = subprocess.Popen(
        [service_bin, "--port", "0", "--demo"],
        stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        process_group=0,
    )
    try:
        try:
            info = read_banner(service)
        except RuntimeError as e:
            print(f"demo: {e}", file=sys.stderr)
            return 1
        api = f"http://127.0.0.1:{info['PORT']}"
        print(f"Demo account service: {api}")
        print(f"Login code: {info['CODE']}")
        print(f"Or e-mail {info['EMAIL']} with password {info['PASSWORD']}")
        sys.stdout.flush()

        home = os.path.join(os.path.abspath(build), "demo-home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home)
        env.pop("SUDO_USER", None)
        print(f"Demo data directory: {home}/Library/Application Support/Quenvar")
        sys.stdout.flush()

        app = subprocess.Popen(
            [quenvar_bin, "-test-dry-firewall", "-api", api, *flags], env=env, process_group=0
        )

        def forward(signum, _frame):
            if app.poll() is None:
                app.send_signal(signum)

        signal.signal(signal.SIGINT, forward)
        signal.signal(signal.SIGTERM, forward)
        status = app.wait()
        return 128 - status if status < 0 else status
    finally:
        if service.poll() is None:
            service.terminate()
            try:
                service.wait(timeout=5)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
