#!/usr/bin/env python3
"""Loopback figures of the local server, side by side with nginx.

    python3 bench/loopback.py --build BUILD_DIR [--quick] [--duration S] ...

In one run it:
  1. starts the stand-in account service and quenvar (signed in to it, the
     1 MB singbox.log of an earlier tunnel in its data directory) and nginx
     serving a static file that holds the bytes of one "/local/status" answer;
  2. drives each with wrk at 1 and at 64 connections, and at 64 connections
     that each carry one request ("Connection: close": every request a new
     connection, whose peer quenvar looks up before it reads it), in turn for a
     few rounds, and prints the medians of requests per second and latency
     percentiles and the ratios quenvar / nginx; then the status answers at one
     connection with singbox.log empty and of 100 MB;
  3. times exec to the first successful "/local/status" answer over repeated
     starts (signed out, and signed in against the stand-in) and prints the
     medians;
  4. polls an idle quenvar as the control page does (every 2 s, or faster with
     --poll-interval) for a minute and prints its resident memory.

Nothing here fails on a figure: the exit status is 0 whenever every step ran.
--quick shortens every step, for CI to prove that the script still works.
"""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from procfs import free_port, kib, smaps_rollup, status_fields

STATUS_PATH = "/local/status"
# The load of 64 connections that each carry one request.
FRESH = -64


def http_get(port, path, timeout=2.0):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.status, r.read()


def http_post(port, path, body):
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}",
        data=json.dumps(body).encode(),
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(req, timeout=15) as r:
        return r.status, r.read()


def status_once(port):
    """One raw GET of the status route; True on a 200 answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
            s.sendall(
                f"GET {STATUS_PATH} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "Connection: close\r\n\r\n".encode()
            )
            head = s.recv(64)
            return head.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise RuntimeError(f"timed out waiting for {what}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class StandIn:
    """The stand-in account service with its demo account."""

    def __init__(self, build):
        self.proc = subprocess.Popen(
            [os.path.join(build, "standins", "fake_account_service"), "--port", "0", "--demo"],
            stdout=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
        )
        self.info = {}
        while "PASSWORD" not in self.info:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the stand-in account service did not start")
            words = line.split()
            for key, value in zip(words[0::2], words[1::2]):
                self.info[key] = value
        self.api = f"http://127.0.0.1:{self.info['PORT']}"

    def close(self):
        stop(self.proc)


class Quenvar:
    """quenvar -headless on a port of its own, with HOME in a directory of ours."""

    def __init__(self, build, home, api, port):
        self.bin = os.path.join(build, "quenvar")
        self.home = home
        self.api = api
        self.port = port
        self.env = dict(os.environ, HOME=home)
        self.env.pop("SUDO_USER", None)
        self.data_dir = os.path.join(home, "Library", "Application Support", "Quenvar")

    def spawn(self, cpus=""):
        """Starts quenvar, pinned to the CPU list cpus when one is given."""
        return subprocess.Popen(
            pinned(cpus, [self.bin, "-test-dry-firewall", "-headless", "-api", self.api, "-port", str(self.port)]),
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )


def write_core_log(path, size):
    line = (
        "+0300 2026-12-22 10:00:00 INFO [1234567890 12ms] outbound/vless[Proxy]: "
        "outbound connection to example.org:443\n"
    )
    with open(path, "w") as f:
        written = 0
        chunk = line * 1000
        while written < size:
            f.write(chunk)
            written += len(chunk)


NGINX_CONF = """\
{user}
worker_processes {workers};
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        location = {path} {{
            default_type application/json;
            add_header X-Frame-Options DENY;
            add_header Content-Security-Policy "frame-ancestors 'none'";
            alias {dir}/status.json;
        }}
    }}
}}
"""


class Nginx:
    def __init__(self, workdir, body, port, workers):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "status.json"), "wb") as f:
            f.write(body)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            # Workers started by root would switch to nobody, who cannot read our files.
            user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
            f.write(NGINX_CONF.format(user=user, dir=self.dir, port=port, path=STATUS_PATH,
                                      workers=workers))
        self.port = port
        self.proc = subprocess.Popen(
            [shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", self.dir, "-e", "stderr"],
            stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        wait_until(lambda: status_once(port), 10, "nginx")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def to_ms(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text)
    if not m:
        raise ValueError(f"unreadable wrk time {text!r}")
    return float(m.group(1)) * UNITS[m.group(2)]


def run_wrk(port, connections, duration, threads, cpus, new_connections=False):
    """new_connections: each request on a connection of its own."""
    cmd = [
        "wrk",
        f"-t{min(threads, connections)}",
        f"-c{connections}",
        f"-d{duration}s",
        "--latency",
    ]
    if new_connections:
        cmd += ["-H", "Connection: close"]
    cmd.append(f"http://127.0.0.1:{port}{STATUS_PATH}")
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    result = {"rps": float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))}
    for pct in ("50", "75", "90", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        result[f"p{pct}"] = to_ms(m.group(1))
    total = re.search(r"(\d+) requests in", out)
    result["requests"] = int(total.group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    result["non2xx"] = int(bad.group(1)) if bad else 0
    result["socket_errors"] = errors.group(1).strip() if errors else ""
    return result


def date_file(path, settled):
    """A last change an hour back (settled: the client keeps its reading), or a
    day ahead (counts as just written: read again for every answer)."""
    when = time.time() + (-3600 if settled else 86400)
    os.utime(path, (when, when))


def measure_log_cost(port, log, duration, wrk_cpus):
    """Status answers at one connection with singbox.log empty and of 100 MB,
    both settled and as if being written."""
    results = {}
    for size in (0, 100 << 20):
        write_core_log(log, size)
        for settled in (True, False):
            date_file(log, settled)
            results[(size, settled)] = run_wrk(port, 1, duration, 1, wrk_cpus)
    return results


def median_result(runs):
    """The median of each figure over the runs; errors are summed."""
    out = {key: statistics.median(r[key] for r in runs)
           for key in ("rps", "p50", "p75", "p90", "p99")}
    out["requests"] = sum(r["requests"] for r in runs)
    out["non2xx"] = sum(r["non2xx"] for r in runs)
    out["socket_errors"] = "; ".join(r["socket_errors"] for r in runs if r["socket_errors"])
    out["runs"] = runs
    return out


def pinned(cpus, argv):
    return ["taskset", "-c", cpus] + argv if cpus else argv


def measure_start(q, runs, cpus):
    """Milliseconds from just before exec to the first 200 from the status route."""
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        proc = q.spawn(cpus)
        try:
            deadline = t0 + 10
            while not status_once(q.port):
                if proc.poll() is not None:
                    raise RuntimeError(f"quenvar exited with {proc.returncode} during start")
                if time.perf_counter() > deadline:
                    raise RuntimeError("quenvar did not answer within 10 s")
                time.sleep(0.0002)
            times.append((time.perf_counter() - t0) * 1e3)
        finally:
            stop(proc)
    return times


def rss_kib(pid):
    """Resident, proportional and private dirty memory (KiB) and the thread count."""
    fields = status_fields(pid)
    rollup = smaps_rollup(pid)
    return {
        "rss": kib(fields["VmRSS"]),
        "peak": kib(fields["VmHWM"]),
        "anon": kib(fields["RssAnon"]),
        "file": kib(fields["RssFile"]),
        "pss": rollup.get("Pss", 0),
        "private_dirty": rollup.get("Private_Dirty", 0),
        "threads": int(fields["Threads"]),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="a Release build directory with the stand-ins")
    ap.add_argument("--quick", action="store_true", help="short runs of every step (CI)")
    ap.add_argument("--duration", type=int, default=10, help="seconds of each wrk run")
    ap.add_argument("--rounds", type=int, default=3, help="load rounds; figures are their medians")
    ap.add_argument("--starts", type=int, default=31, help="starts timed for the median")
    ap.add_argument("--idle", type=int, default=60, help="seconds of polling before reading memory")
    ap.add_argument("--poll-interval", type=float, default=2.0, help="seconds between status polls")
    ap.add_argument("--server-cpus", default="", help="taskset CPU list for quenvar and nginx")
    ap.add_argument("--wrk-cpus", default="", help="taskset CPU list for wrk")
    ap.add_argument("--wrk-threads", type=int, default=4)
    ap.add_argument("--nginx-workers", default="",
                    help="nginx worker_processes (default: one per server CPU, or auto)")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    if args.quick:
        args.duration, args.starts, args.idle, args.rounds = 1, 3, 3, 1
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"loopback: {tool} is not installed (scripts/setup installs it)", file=sys.stderr)
            return 1
    workers = args.nginx_workers
    if not workers:
        workers = str(count_cpus(args.server_cpus)) if args.server_cpus else "auto"

    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="quenvar-loopback-")
    figures = {"machine": machine(), "server_cpus": args.server_cpus or "all",
               "nginx_workers": workers, "wrk_threads": args.wrk_threads,
               "duration_s": args.duration}
    standin = None
    procs = []
    try:
        standin = StandIn(build)
        port = free_port()
        q = Quenvar(build, os.path.join(work, "home"), standin.api, port)
        os.makedirs(q.data_dir, exist_ok=True)

        # Signed out: the first start of a new install.
        signed_out = measure_start(q, args.starts, args.server_cpus)

        # Sign in once, then every later start refreshes from the stand-in first.
        proc = q.spawn()
        procs.append(proc)
        wait_until(lambda: status_once(port), 10, "quenvar")
        status, body = http_post(port, "/local/login", {"code": standin.info["CODE"]})
        if status != 200:
            raise RuntimeError(f"sign-in answered {status}: {body!r}")
        stop(proc)
        # The log of an earlier tunnel, as an idle client has it.
        log = os.path.join(q.data_dir, "singbox.log")
        write_core_log(log, 1 << 20)
        hour_ago = time.time() - 3600
        os.utime(log, (hour_ago, hour_ago))
        signed_in = measure_start(q, args.starts, args.server_cpus)

        # Throughput and latency, beside nginx serving the same answer bytes.
        proc = q.spawn(args.server_cpus)
        procs.append(proc)
        wait_until(lambda: status_once(port), 10, "quenvar")
        _, answer = http_get(port, STATUS_PATH)
        report = json.loads(answer)
        if not report.get("logged_in"):
            raise RuntimeError("quenvar is not signed in for the load runs")
        figures["answer_bytes"] = len(answer)
        # Both servers run side by side on the same CPUs and are driven in
        # turn, round after round; each figure is the median of the rounds.
        nginx_port = free_port()
        nginx = Nginx(work, answer, nginx_port, workers)
        rounds = {}
        try:
            _, nginx_answer = http_get(nginx_port, STATUS_PATH)
            if nginx_answer != answer:
                raise RuntimeError("nginx does not serve the same bytes")
            if args.server_cpus:
                subprocess.run(["taskset", "-a", "-p", "-c", args.server_cpus, str(nginx.proc.pid)],
                               check=True, capture_output=True)
                for child in children_of(nginx.proc.pid):
                    subprocess.run(["taskset", "-p", "-c", args.server_cpus, str(child)],
                                   check=True, capture_output=True)
            for _ in range(args.rounds):
                for conns in (1, 64, FRESH):
                    for name, p in (("quenvar", port), ("nginx", nginx_port)):
                        r = run_wrk(p, abs(conns), args.duration, args.wrk_threads, args.wrk_cpus,
                                    new_connections=conns == FRESH)
                        rounds.setdefault((name, conns), []).append(r)
        finally:
            nginx.close()
        load = {key: median_result(runs) for key, runs in rounds.items()}
        rss_after_load = rss_kib(proc.pid)
        log_cost = measure_log_cost(port, log, args.duration, args.wrk_cpus)
        stop(proc)

        # Idle memory after polling at the page's pace.
        proc = q.spawn()
        procs.append(proc)
        wait_until(lambda: status_once(port), 10, "quenvar")
        rss_start = rss_kib(proc.pid)
        polls = 0
        end = time.monotonic() + args.idle
        while time.monotonic() < end:
            status, _ = http_get(port, STATUS_PATH)
            if status != 200:
                raise RuntimeError(f"status answered {status} while idle")
            polls += 1
            time.sleep(args.poll_interval)
        rss_idle = rss_kib(proc.pid)
        stop(proc)

        print_figures(figures, signed_out, signed_in, load, rss_start, rss_idle, rss_after_load,
                      polls, args)
        print_log_cost(log_cost)
        if args.json:
            figures.update({
                "start_signed_out_ms": signed_out,
                "start_signed_in_ms": signed_in,
                "load": {f"{name}@{abs(conns)}{'new' if conns == FRESH else ''}": r
                         for (name, conns), r in load.items()},
                "memory_kib": {"started": rss_start, "idle": rss_idle, "after_load": rss_after_load},
                "log_cost": {f"{size}@{'settled' if settled else 'written'}": r
                             for (size, settled), r in log_cost.items()},
            })
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=2)
        for r in load.values():
            if r["non2xx"] or r["socket_errors"]:
                print("loopback: some answers were not 200 or sockets failed (see above)",
                      file=sys.stderr)
                return 1
        return 0
    finally:
        for p in procs:
            stop(p)
        if standin:
            standin.close()
        shutil.rmtree(work, ignore_errors=True)


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def count_cpus(cpus):
    n = 0
    for part in cpus.split(","):
        if "-" in part:
            a, b = part.split("-")
            n += int(b) - int(a) + 1
        else:
            n += 1
    return n


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs, {model}".strip(", ")


def print_figures(figures, signed_out, signed_in, load, rss_start, rss_idle, rss_after_load, polls, args):
    print(f"machine: {figures['machine']}")
    print(f"server CPUs: {figures['server_cpus']}, nginx workers: {figures['nginx_workers']}, "
          f"wrk threads: {args.wrk_threads}, {args.duration} s per run, "
          f"medians of {args.rounds} rounds, "
          f"answer {figures['answer_bytes']} bytes")
    print()
    print(f"{'':10} {'conns':>5} {'req/s':>10} {'p50 ms':>8} {'p75 ms':>8} {'p90 ms':>8} {'p99 ms':>8}")
    for (name, conns), r in sorted(load.items(),
                                   key=lambda kv: (abs(kv[0][1]), kv[0][1], kv[0][0] != "quenvar")):
        label = f"{abs(conns)}{'n' if conns == FRESH else ''}"
        print(f"{name:10} {label:>5} {r['rps']:10.0f} {r['p50']:8.3f} {r['p75']:8.3f} "
              f"{r['p90']:8.3f} {r['p99']:8.3f}"
              + (f"  non-2xx {r['non2xx']}" if r["non2xx"] else "")
              + (f"  socket errors {r['socket_errors']}" if r["socket_errors"] else ""))
    for conns in (1, 64, FRESH):
        q, n = load[("quenvar", conns)], load[("nginx", conns)]
        label = f"{abs(conns)}{'n' if conns == FRESH else ''}"
        print(f"ratio quenvar/nginx at {label:>3}: req/s {q['rps'] / n['rps']:.2f}, "
              f"p50 {q['p50'] / n['p50']:.2f}, p99 {q['p99'] / n['p99']:.2f}")
    print("(64n: 64 connections at once, a new connection for every request)")
    print()
    print(f"exec to first status answer, signed out: median {statistics.median(signed_out):.1f} ms "
          f"(min {min(signed_out):.1f}, max {max(signed_out):.1f}, {len(signed_out)} starts)")
    print(f"exec to first status answer, signed in:  median {statistics.median(signed_in):.1f} ms "
          f"(min {min(signed_in):.1f}, max {max(signed_in):.1f}, {len(signed_in)} starts)")
    print()
    def mib(kib):
        return f"{kib / 1024:.1f}"

    print(f"resident memory after {args.idle} s of polling ({polls} polls, {rss_idle['threads']} threads): "
          f"{mib(rss_idle['rss'])} MiB (peak {mib(rss_idle['peak'])}; anonymous {mib(rss_idle['anon'])}, "
          f"mapped files {mib(rss_idle['file'])}); proportional {mib(rss_idle['pss'])} MiB, "
          f"private dirty {mib(rss_idle['private_dirty'])} MiB")
    print(f"resident memory at start: {mib(rss_start['rss'])} MiB; after the load runs: "
          f"{mib(rss_after_load['rss'])} MiB (peak {mib(rss_after_load['peak'])})")


def print_log_cost(log_cost):
    print()
    print("status at 1 connection by the size of singbox.log:")
    for settled in (True, False):
        empty, big = log_cost[(0, settled)], log_cost[(100 << 20, settled)]
        state = "settled" if settled else "being written"
        print(f"  {state:14} empty: {empty['rps']:8.0f} req/s p50 {empty['p50']:.3f} ms; "
              f"100 MB: {big['rps']:8.0f} req/s p50 {big['p50']:.3f} ms; "
              f"cost 100 MB / empty: {empty['rps'] / big['rps']:.2f}")


if __name__ == "__main__":
    sys.exit(main())
