#!/usr/bin/env python3
"""The local server under floods: what it holds during them and what it keeps after.

    python3 bench/flood.py --build BUILD_DIR [--quick] [--nofile N] [--json FILE]

quenvar runs signed out (-headless, an account service address where nothing
listens), under a descriptor limit of --nofile (soft and hard; 0 keeps the
shell's). Each step reads the program's private dirty memory, resident size,
threads and descriptors from /proc once they have settled (sampled until two
readings half a second apart agree, at most 30 s), before and after:

  1. idle, after a few status polls;
  2. busy: 64 connections asking "/local/status" as fast as they can (wrk);
  3. slow: --slow connections that send one byte of a request a second, and
     more keep coming; meanwhile a poller asks for the status every 250 ms on a
     new connection each time (the worst case for the page: its kept-alive
     connection lost) and records how many answers came and how long they took;
  4. bodies: 8 connections at once each send a 64 MB chunked body, then 8
     send 1 MB bodies with Content-Length; the answers' statuses and the peak
     resident size are recorded.

Nothing fails on a figure: the exit status is 0 whenever every step ran.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from procfs import free_port, kib, smaps_rollup, status_fields


def proc_figures(pid):
    """Private dirty, resident and peak resident memory (KiB), threads, descriptors."""
    fields = status_fields(pid)
    return {
        "private_dirty": smaps_rollup(pid).get("Private_Dirty", 0),
        "rss": kib(fields["VmRSS"]),
        "peak": kib(fields["VmHWM"]),
        "threads": int(fields["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def settled(pid, timeout=30.0):
    """Figures once two readings half a second apart agree (or at the timeout)."""
    deadline = time.monotonic() + timeout
    last = proc_figures(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = proc_figures(pid)
        if (now["threads"] == last["threads"] and now["fds"] == last["fds"]
                and abs(now["private_dirty"] - last["private_dirty"]) <= 64):
            return now
        last = now
    return last


def request(port, path="/local/status", timeout=2.0):
    """One GET on a new connection; (status or 0, seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      "Connection: close\r\n\r\n".encode())
            head = s.recv(64)
            status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
            while s.recv(65536):
                pass
            return status, time.monotonic() - start
    except (OSError, ValueError):
        return 0, time.monotonic() - start


def busy(port, connections, seconds):
    """connections kept-alive clients asking for the status as fast as they can
    (wrk when it is installed, else Python threads); the answers counted."""
    if shutil.which("wrk"):
        out = subprocess.run(["wrk", "-t4", f"-c{connections}", f"-d{seconds}s",
                              f"http://127.0.0.1:{port}/local/status"],
                             capture_output=True, text=True, check=True).stdout
        for l in out.splitlines():
            if "requests in" in l:
                return int(l.split()[0])
        return 0
    stop = time.monotonic() + seconds
    counts = [0] * connections
    req = f"GET /local/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()

    def client(i):
        while time.monotonic() < stop:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    buf = b""
                    while time.monotonic() < stop:
                        s.sendall(req)
                        while b"\r\n\r\n" not in buf:
                            data = s.recv(65536)
                            if not data:
                                raise OSError("closed")
                            buf += data
                        head, _, rest = buf.partition(b"\r\n\r\n")
                        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                        while len(rest) < length:
                            data = s.recv(65536)
                            if not data:
                                raise OSError("closed")
                            rest += data
                        buf = rest[length:]
                        counts[i] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=client, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts)


def slow(port, connections, seconds, pid):
    """Slow clients (a byte a second, replaced when closed) beside a status poller."""
    stop = time.monotonic() + seconds
    prefix = f"POST /local/toggles HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: ".encode()
    opened = [0]
    closed_by_server = [0]
    peak = {"threads": 0, "fds": 0}
    socks = []
    lock = threading.Lock()

    def open_one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.setblocking(False)
            opened[0] += 1
            return [s, 0]
        except OSError:
            return None

    def trickler():
        for _ in range(connections):
            c = open_one()
            if c:
                socks.append(c)
        while time.monotonic() < stop:
            for c in list(socks):
                s, sent = c
                try:
                    s.send(prefix[sent:sent + 1] if sent < len(prefix) else b"a")
                    c[1] += 1
                    if s.recv(1) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    pass
                except OSError:
                    closed_by_server[0] += 1
                    s.close()
                    socks.remove(c)
                    n = open_one()
                    if n:
                        socks.append(n)
            f = proc_figures(pid)
            with lock:
                peak["threads"] = max(peak["threads"], f["threads"])
                peak["fds"] = max(peak["fds"], f["fds"])
            time.sleep(1.0)
        for s, _ in socks:
            s.close()

    answers = []

    def poller():
        time.sleep(2.0)  # once the slow clients are in
        while time.monotonic() < stop:
            answers.append(request(port, timeout=5.0))
            time.sleep(0.25)

    t1 = threading.Thread(target=trickler)
    t2 = threading.Thread(target=poller)
    t1.start()
    t2.start()
    t1.join()
    t2.join()
    ok = [s for st, s in answers if st == 200]
    return {
        "slow_connections_opened": opened[0],
        "closed_by_server": closed_by_server[0],
        "peak_threads": peak["threads"],
        "peak_fds": peak["fds"],
        "polls": len(answers),
        "polls_answered": len(ok),
        "slowest_answer_s": round(max(ok), 3) if ok else None,
    }


def bodies(port, parallel, size, chunked):
    """parallel uploads of size bytes; the statuses answered."""
    statuses = []
    lock = threading.Lock()

    def upload():
        status = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
                head = f"POST /local/toggles HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                head += "Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {size}\r\n"
                s.sendall((head + "Connection: close\r\n\r\n").encode())
                piece = b" " * 65536
                frame = (b"10000\r\n" + piece + b"\r\n") if chunked else piece
                sent = 0
                try:
                    while sent < size:
                        s.sendall(frame)
                        sent += len(piece)
                    if chunked:
                        s.sendall(b"0\r\n\r\n")
                except OSError:
                    pass  # refused part-way: the answer is read below
                reply = s.recv(64)
                status = int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else 0
        except (OSError, ValueError):
            pass
        with lock:
            statuses.append(status)

    threads = [threading.Thread(target=upload) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(statuses)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="a build directory with the quenvar program")
    ap.add_argument("--quick", action="store_true", help="short runs of every step (CI)")
    ap.add_argument("--nofile", type=int, default=1024, help="descriptor limit of quenvar (0: inherit)")
    ap.add_argument("--slow", type=int, default=300, help="slow connections")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    busy_s, slow_s = (2, 6) if args.quick else (10, 20)

    # A freshly built program's pages are still dirty in the page cache, and
    # /proc counts them as the process's private dirty memory until written back.
    os.sync()
    home = tempfile.mkdtemp(prefix="quenvar-flood-")
    port = free_port()
    argv = [os.path.join(args.build, "quenvar"), "-test-dry-firewall", "-headless", "-api", "http://127.0.0.1:9",
            "-port", str(port)]
    if args.nofile:
        argv = ["prlimit", f"--nofile={args.nofile}:{args.nofile}", "--"] + argv
    env = dict(os.environ, HOME=home)
    env.pop("SUDO_USER", None)
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    figures = {"nofile": args.nofile}
    try:
        deadline = time.monotonic() + 20
        while request(port)[0] != 200:
            if time.monotonic() > deadline:
                raise RuntimeError("quenvar did not come up")
            time.sleep(0.05)
        for _ in range(5):
            request(port)
        figures["idle"] = settled(proc.pid)
        with open(f"/proc/{proc.pid}/limits") as f:
            figures["open_files_limit"] = [l.split()[3] for l in f if l.startswith("Max open files")][0]

        figures["busy_requests"] = busy(port, 64, busy_s)
        figures["after_busy"] = settled(proc.pid)

        figures["slow"] = slow(port, args.slow, slow_s, proc.pid)
        figures["after_slow"] = settled(proc.pid)

        figures["chunked_64mb_statuses"] = bodies(port, 8, 64 << 20, True)
        figures["length_1mb_statuses"] = bodies(port, 8, 1 << 20, False)
        figures["after_bodies"] = settled(proc.pid)
        figures["alive"] = proc.poll() is None
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(home, ignore_errors=True)

    def line(name, f):
        print(f"{name:<13} private dirty {f['private_dirty'] / 1024:6.2f} MiB, resident "
              f"{f['rss'] / 1024:6.1f} MiB (peak {f['peak'] / 1024:6.1f}), {f['threads']:3d} threads, "
              f"{f['fds']:3d} descriptors")

    print(f"descriptor limit given {args.nofile or 'inherited'}, in force {figures['open_files_limit']}")
    line("idle", figures["idle"])
    print(f"busy: {figures['busy_requests']} status answers to 64 connections in {busy_s} s")
    line("after busy", figures["after_busy"])
    s = figures["slow"]
    print(f"slow: {s['slow_connections_opened']} slow connections opened ({s['closed_by_server']} "
          f"closed by the server) over {slow_s} s, peak {s['peak_threads']} threads and "
          f"{s['peak_fds']} descriptors; status polls answered {s['polls_answered']} of {s['polls']}, "
          f"slowest {s['slowest_answer_s']} s")
    line("after slow", figures["after_slow"])
    print(f"bodies: 8 chunked 64 MB -> {figures['chunked_64mb_statuses']}; "
          f"8 of 1 MB with Content-Length -> {figures['length_1mb_statuses']}")
    line("after bodies", figures["after_bodies"])
    print(f"program alive at the end: {figures['alive']}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0 if figures["alive"] else 1


if __name__ == "__main__":
    sys.exit(main())
