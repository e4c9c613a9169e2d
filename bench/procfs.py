"""What the benchmark scripts beside this file read of the machine: a free loopback port, and a
process's figures from /proc. They import it by name (Python puts a script's own folder first on
its path), so they run from any working directory.
"""

import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_fields(pid):
    """/proc/PID/status: each field's text by its name."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(text):
    """A /proc figure such as "1234 kB" as a number of KiB."""
    return int(text.split()[0])


def smaps_rollup(pid):
    """/proc/PID/smaps_rollup: each figure in KiB by its name; empty when it cannot be read."""
    rollup = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, value = line.partition(":")
                if value.strip().endswith("kB"):
                    rollup[key] = kib(value)
    except OSError:
        pass
    return rollup
