#!/usr/bin/env python3
"""What a connected, idle tunnel costs: wakeups, CPU and memory of quenvar and of its core.

In network namespaces of its own (the harness of e2e/tunnel/tunnel_test.py: a client host, an
internet host and two nodes running the real sing-box as VLESS+REALITY and Hysteria2 servers),
it signs quenvar in to the stand-in account service, connects, lets the tunnel settle and then
counts, over --seconds, for quenvar and for its core:
  - wakeups: the sum over every thread of voluntary_ctxt_switches + nonvoluntary_ctxt_switches
    (/proc/PID/task/*/status), each a time the thread was switched in again;
  - CPU: utime + stime (/proc/PID/stat);
  - memory: resident size (VmRSS) at the start, once a minute and at the end.
Then it disconnects and counts quenvar alone, and last runs the same core on the same document
(singbox.json as the connected tunnel had it) without quenvar, as the baseline.

Usage (as root):
    python3 bench/idle_tunnel.py --build BUILD_DIR --singbox PATH [--seconds 60]
        [--alone-seconds N] [--json FILE]

BUILD_DIR must hold quenvar and the stand-in account service built with the deployment settings
that point at the test's internet host: `python3 e2e/tunnel/tunnel_test.py --build BUILD_DIR
--singbox PATH` makes such a build (or see that script's build()). Nothing leaves the machine;
every namespace and process is removed at the end.
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e", "tunnel"))

import tunnel_test as tt  # noqa: E402  (the namespace harness)

TICKS = os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """Context switches summed over the process's threads now (threads that ended are gone)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split(":")[1])
        except OSError:
            pass
    return total


def thread_wakeups(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            comm = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            n = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split(":")[1])
            out[tid] = (comm, n)
        except OSError:
            pass
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sample(pids):
    return {name: (wakeups(pid), cpu_seconds(pid), rss_kib(pid), thread_wakeups(pid))
            for name, pid in pids.items() if pid}


def measure(pids, seconds):
    """Per process: wakeups/s, CPU %, RSS before and after (KiB), busiest threads."""
    t0 = time.monotonic()
    before = sample(pids)
    # Resident sizes once a minute as well, to show whether memory grows or is flat.
    curve = {name: [] for name in before}
    while (left := seconds - (time.monotonic() - t0)) > 0:
        time.sleep(min(60.0, left))
        for name, pid in pids.items():
            if name in curve:
                curve[name].append(rss_kib(pid))
    after = sample(pids)
    elapsed = time.monotonic() - t0
    out = {}
    for name, (_w0, c0, r0, th0) in before.items():
        _w1, c1, r1, th1 = after[name]
        busiest = sorted(((n - th0.get(tid, (comm, 0))[1], comm, tid)
                          for tid, (comm, n) in th1.items()), reverse=True)[:4]
        out[name] = {
            # Per thread, so that a thread that ends in the window takes nothing away: the
            # threads alive at the end, less what each had at the start (none for a new one).
            "wakeups_per_s": round(sum(n - th0.get(tid, (comm, 0))[1]
                                       for tid, (comm, n) in th1.items()) / elapsed, 2),
            "cpu_percent": round(100 * (c1 - c0) / elapsed, 3),
            "rss_kib_start": r0, "rss_kib_end": r1, "rss_kib_each_minute": curve[name],
            "threads": len(th1),
            "busiest_threads": [f"{comm}[{tid}] {n / elapsed:.2f}/s" for n, comm, tid in busiest],
        }
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build directory with quenvar (see above)")
    ap.add_argument("--singbox", required=True, help="path of the real sing-box")
    ap.add_argument("--seconds", type=float, default=60.0, help="length of each measurement")
    ap.add_argument("--alone-seconds", type=float,
                    help="length of the core-alone measurement (default: --seconds)")
    ap.add_argument("--settle", type=float, default=10.0, help="wait before measuring")
    ap.add_argument("--json", help="write every figure to this file")
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build)
    singbox = os.path.abspath(args.singbox)

    rep = tt.Report()
    lab = tt.Lab(keep=False)
    results = {}
    try:
        tt.preflight(rep, singbox)
        tt.check_build_settings(rep, build_dir)
        tt.make_network(rep, lab)
        tt.start_internet_services(rep, lab, singbox)
        lab.secrets, _servers = tt.start_node_servers(rep, lab, singbox)
        cl = lab.ns("cl")
        client = tt.Client(lab, build_dir, singbox)
        client.install()
        api_port = tt.start_account_service(rep, lab, build_dir, lab.secrets)
        line = client.start(api_port, extra_args=("-test-dry-firewall",))
        rep.require("quenvar starts", line.startswith("Quenvar Desktop UI:"), line)
        status, body = client.call("POST", "/local/login", {"code": tt.LOGIN_CODE})
        rep.require("signed in", status == 200, f"{status} {body}")
        status, body = client.call("POST", "/local/toggles",
                                   {"vpn_on": True, "ai_on": True, "ab_on": False})
        rep.require("toggles", status == 200, f"{status} {body}")
        status, body = client.call("POST", "/local/connect", timeout=30)
        st = client.wait_connected(30)
        rep.require("connected", st.get("connected") is True, str(st))
        cores = tt.core_pids(cl, singbox)
        rep.require("one core runs", len(cores) == 1, str(cores))
        program, core = client.proc.pid, cores[0]
        document = open(os.path.join(client.data_dir, "singbox.json")).read()

        rep.info(f"connected; settling {args.settle:.0f}s, then {args.seconds:.0f}s idle")
        time.sleep(args.settle)
        results["connected"] = measure({"quenvar": program, "core": core}, args.seconds)

        status, body = client.call("POST", "/local/disconnect")
        tt.wait_until(lambda: not tt.core_pids(cl, singbox), 10)
        time.sleep(args.settle / 2)
        results["disconnected"] = measure({"quenvar": program}, min(args.seconds, 30.0))
        lab.stop(client.proc)

        # The same core on the same document, alone.
        path = os.path.join(lab.tmp, "alone.json")
        with open(path, "w") as f:
            f.write(document)
        p, log = lab.spawn("core-alone", cl, [singbox, "run", "--disable-color", "-c", path,
                                              "-D", lab.tmp])
        rep.require("the core alone raised its tunnel",
                    tt.wait_until(lambda: bool(tt.tun_devices(cl)), 20), tt.tail(log))
        alone = [pid for pid in tt.core_pids(cl, singbox)]
        rep.require("the core alone runs", len(alone) == 1, str(alone))
        time.sleep(args.settle)
        results["core alone"] = measure({"core": alone[0]}, args.alone_seconds or args.seconds)
        lab.stop(p)
    except tt.Abort:
        pass
    finally:
        lab.cleanup()

    for phase, figures in results.items():
        for name, f in figures.items():
            print(f"{phase:12} {name:8} {f['wakeups_per_s']:7.2f} wakeups/s  "
                  f"{f['cpu_percent']:6.3f} % CPU  RSS {f['rss_kib_start']} -> "
                  f"{f['rss_kib_end']} KiB  {f['threads']} threads")
            print(f"{'':21} busiest: {', '.join(f['busiest_threads'])}")
            if len(f["rss_kib_each_minute"]) > 1:
                print(f"{'':21} RSS each minute (KiB): {' '.join(map(str, f['rss_kib_each_minute']))}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0 if rep.failed == 0 and results.get("core alone") else 1


if __name__ == "__main__":
    sys.exit(main())
