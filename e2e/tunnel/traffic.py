#!/usr/bin/env python3
"""An application's traffic for the namespace tunnel test's leak checks.

tunnel_test.py starts this inside the client's namespace as an unprivileged
user (nobody), as a browser or any other program would run: the block against
leaks lets root's name lookups pass on purpose (the program's own), so traffic
made as root would not show what an application's does.

Three streams, each on a thread of its own, one request after another with a
pause between them:
  v4   GET /ip from the echo service at --v4 (the address it saw)
  v6   the same at --v6
  dns  an A query to the system resolver at --dns for q<N>.<--dns-suffix>,
       N counting up, so that the resolver's log tells which query reached it

Prints one JSON line per request on standard output:
  {"k": "v4" | "v6" | "dns", "t0": start, "t1": end, "seen": ..., "n": N}
with the times from the system's monotonic clock (the same clock the test
reads) and "seen" the address the echo service saw, the answer count of a DNS
reply, or a text starting with "error:". Runs until killed.

With --once KIND makes one request of that stream, prints its line and ends.
Standard library only; reads nothing but its arguments.
"""

import argparse
import http.client
import json
import os
import socket
import sys
import threading
import time

_out = threading.Lock()


def emit(entry):
    line = json.dumps(entry)
    with _out:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def ask_echo(addr, port, timeout):
    conn = http.client.HTTPConnection(addr, port, timeout=timeout)
    try:
        conn.request("GET", "/ip")
        r = conn.getresponse()
        body = r.read(256).decode("utf-8", "replace").strip()
        return body if r.status == 200 else f"error: status {r.status}"
    except Exception as e:  # a failed request is an observation too
        return f"error: {type(e).__name__}: {e}"
    finally:
        conn.close()


def ask_dns(server, name, timeout):
    question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\x00"
    packet = os.urandom(2) + b"\x01\x00\x00\x01" + b"\x00" * 6 + question + b"\x00\x01\x00\x01"
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.settimeout(timeout)
            sock.sendto(packet, (server, 53))
            reply, _ = sock.recvfrom(2048)
            if len(reply) < 12 or reply[:2] != packet[:2]:
                return "error: not the reply"
            return int.from_bytes(reply[6:8], "big")
    except Exception as e:
        return f"error: {type(e).__name__}: {e}"


def one(kind, n, a):
    t0 = time.monotonic()
    if kind == "dns":
        seen = ask_dns(a.dns, f"q{n}.{a.dns_suffix}", a.timeout)
    else:
        seen = ask_echo(a.v4 if kind == "v4" else a.v6, a.port, a.timeout)
    emit({"k": kind, "t0": t0, "t1": time.monotonic(), "seen": seen, "n": n})


def stream(kind, a, first):
    n = first
    while True:
        t0 = time.monotonic()
        one(kind, n, a)
        n += 1
        time.sleep(max(0.0, a.every - (time.monotonic() - t0)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--v4", required=True)
    p.add_argument("--v6", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dns", required=True)
    p.add_argument("--dns-suffix", required=True)
    p.add_argument("--every", type=float, default=0.1)
    p.add_argument("--timeout", type=float, default=1.0)
    p.add_argument("--first", type=int, default=0, help="the first DNS query's number")
    p.add_argument("--once", choices=("v4", "v6", "dns"))
    a = p.parse_args()
    if a.once:
        one(a.once, a.first, a)
        return 0
    for kind in ("v4", "v6", "dns"):
        threading.Thread(target=stream, args=(kind, a, a.first), daemon=True).start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
