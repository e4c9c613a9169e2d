#!/usr/bin/env python3
"""Real-tunnel end-to-end test of Quenvar Desktop with the real sing-box.

Builds a small network out of Linux network namespaces and proves that the
client's generated core configuration and its tunnel control raise a working
TUN tunnel that routes as intended:

    client ──┐
    ru3 ─────┤                       (Ethernet segments: bridges in a
    ru1 ─────┼── bridge ── internet   namespace of their own)
    router ──┘
      └───────── bridge 2 ── the client's second link

  client    10.200.0.2    quenvar, the stand-in account service, sing-box (TUN)
  ru3       10.200.0.3    sing-box server side: VLESS+REALITY main and AI
            (.13 .23)     ports, Hysteria2 with salamander; each path leaves
  ru1       10.200.0.4    the node from an address of its own (main: the
            (.14 .24)     node's address, AI: .1x, Hysteria2: .2x), so the
                          echo service tells which path a request took
  internet  10.200.0.10   the echo service (caller's address), the 204
            203.0.113.10  endpoint and the TLS 1.3 handshake target of
            198.51.100.10 REALITY; also the gateway of every other host
            192.0.2.10/11
  router    10.200.0.1    forwards between the main segment, another subnet
            10.202.0.1    on it (10.202.0.0/24) and the second segment
            10.201.0.1    (10.201.0.0/24, the client's second link: .2)

The router is there for the network-change checks: the client's link goes
down and up, its adapter is unplugged and plugged in again, its address and
gateway change to the other subnet, its default route moves to the second
link, and back; the time until traffic flows through a node again is measured
after each, and the nodes' logs tell over which of the client's networks it
came. A change that leaves the tunnel working must not restart the core. The
real core on Linux follows all of these by itself; a core that does not (as
on macOS) stands in as a frozen one across a link drop, which only the
client's own check and restart can mend.

The leak cases prove the block against leaks (a kill switch): while the main
VPN is wanted, nothing may leave the client's links except to the nodes, the
local network, DHCP and neighbour discovery. An application's traffic
(traffic.py, run as nobody) asks the echo service over IPv4 and IPv6 and the
system resolver every 0.1 s while the core is killed at random moments (the
seed is printed; --seed repeats it, --kills sets how many), the program is
killed and started again, every node is stopped, the link goes down and up,
the routes go stale and someone else flushes the client's ruleset. A counter
on the switch (nft's bridge family) counts every packet from the client's
links to the internet host's public addresses; the echo service and the
resolver tell which requests came from the client itself. A build without
the block runs the cases as the control (the harness must see the leaks
there); a build with it runs them once blocked and once more, shorter, with
-test-dry-firewall as the control.

Why these addresses: the core's route sends "private" destinations direct
(sing-box's ip_is_private is Go's netip IsPrivate plus loopback, link-local,
multicast and unspecified: 10/8, 172.16/12, 192.168/16, fc00::/7). A tunnelled
request therefore needs a destination outside those ranges, so the internet
host also holds documentation addresses (TEST-NET-1/2/3), which sing-box does
not call private. They exist only inside the test's namespaces, which have no
link to the machine's own network: no packet leaves the machine, and nothing
needs a name lookup (every address is an IP literal).

Usage (as root):
    python3 e2e/tunnel/tunnel_test.py --build BUILD_DIR --singbox PATH [--seed N] [--kills N]

The script configures BUILD_DIR from this source tree with the deployment
settings that point at the internet host (exit-address service, connectivity
check, skipped relay address) and builds quenvar and the stand-in account
service there. --handmade runs the network checks with a core document written
by hand in the generator's shape instead of quenvar (to tell a broken test
network from a broken client). --keep keeps the temporary directory.

Prints every step with the addresses it saw and ends with "N passed, M failed"
(and ", K skipped" when a check waits for a client that can pass it);
exits non-zero on any failure. Every namespace and process it made is removed
at the end, also on failure or interruption.
"""

import argparse
import atexit
import ctypes
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

# ---------------------------------------------------------------- addresses
CLIENT = "10.200.0.2"
INET_LAN = "10.200.0.10"
INET_PUBLIC = "203.0.113.10"      # tunnelled: not private, not in any direct list
INET_DIRECT = "198.51.100.10"     # in the account's direct_ips
INET_RELAY = "192.0.2.10"         # in relay_ips: kept out of the TUN routes
INET_SKIPPED_RELAY = "192.0.2.11"  # in relay_ips and the build's skipped relay address
# IPv6: the client and the internet host share a unique-local segment (private:
# the core sends it direct); the internet host also holds documentation
# addresses, which are not private and so belong in the tunnel. The nodes have
# no IPv6 at all: they cannot carry it, so IPv6 bound for the tunnel must fail.
CLIENT6 = "fd00:200::2"
CLIENT6_EXTRA = "fd00:200::22"    # added by a network change that breaks nothing
INET_LAN6 = "fd00:200::10"
INET_PUBLIC6 = "2001:db8:100::10"
INET_DNS6 = "2001:db8:100::53"    # the client's system resolver
# The networks the client moves to (the network-change checks): a router on
# the main segment that also serves another subnet there, and a second segment
# behind that router, reached through the client's second link.
ROUTER_LAN = "10.200.0.1"
ROUTER_OTHER = "10.202.0.1"
CLIENT_OTHER = "10.202.0.2"
OTHER_NET = "10.202.0.0/24"
ROUTER_SECOND = "10.201.0.1"
CLIENT_SECOND = "10.201.0.2"
CLIENT_SECOND_EXTRA = "10.201.0.22"
SECOND_NET = "10.201.0.0/24"
HTTP_PORT = 8080
TLS_PORT = 443
NODES = {
    "ru3": {"host": "10.200.0.3", "ai_egress": "10.200.0.13", "hy2_egress": "10.200.0.23",
            "sni": "ru3.reality.test"},
    "ru1": {"host": "10.200.0.4", "ai_egress": "10.200.0.14", "hy2_egress": "10.200.0.24",
            "sni": "ru1.reality.test"},
}
VLESS_PORT, AI_PORT, HY2_PORT = 443, 8443, 8444
LOGIN_CODE = "246810"
VLESS_UUID = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f"
HY2_PASSWORD = "hy2-device-secret-7c1e"
AI_DOMAIN = "ai.example"               # the account's ai_domains
RU_DOMAIN = "ru-direct.example"        # the account's direct_ru_domains

EXIT_IP_URL = f"http://{INET_PUBLIC}:{HTTP_PORT}/ip"
CHECK_URL = f"http://{INET_PUBLIC}:{HTTP_PORT}/generate_204"

MAIN_EGRESS = {n["host"]: name for name, n in NODES.items()}
AI_EGRESS = {n["ai_egress"]: name for name, n in NODES.items()}
HY2_EGRESS = {n["hy2_egress"]: name for name, n in NODES.items()}

PROXY_ENV = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
             "ALL_PROXY", "no_proxy", "NO_PROXY", "ftp_proxy", "FTP_PROXY")


class Abort(Exception):
    """A step failed in a way that the following steps cannot go on from."""


# ---------------------------------------------------------------- reporting
class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.t0 = time.monotonic()

    def _stamp(self):
        return f"{time.monotonic() - self.t0:6.1f}s"

    def info(self, text):
        print(f"{self._stamp()}        {text}", flush=True)

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        tail = f" -- {detail}" if detail else ""
        print(f"{self._stamp()} {'PASS' if ok else 'FAIL'}   {name}{tail}", flush=True)
        return ok

    def skip(self, name, why):
        self.skipped += 1
        print(f"{self._stamp()} SKIP   {name} -- {why}", flush=True)

    def require(self, name, ok, detail=""):
        if not self.check(name, ok, detail):
            raise Abort(name)


# ---------------------------------------------------------------- namespaces
_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def in_netns(ns, fn, *args, timeout=30):
    """Runs fn(*args) on a thread of its own that has entered namespace ns.

    setns() moves only the calling thread, so the rest of the test stays in
    the machine's namespace; sockets made by fn belong to ns."""
    out = {}

    def run():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns({ns}): {os.strerror(err)}")
            finally:
                os.close(fd)
            out["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        raise TimeoutError(f"no answer within {timeout}s in {ns}")
    if "error" in out:
        raise out["error"]
    return out["value"]


def http_request(ns, addr, port, path, method="GET", body=None, headers=None, timeout=4.0):
    """(status, body text) of one HTTP request made from inside ns."""
    def run():
        conn = http.client.HTTPConnection(addr, port, timeout=timeout)
        try:
            h = dict(headers or {})
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                h.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            conn.close()
    return in_netns(ns, run, timeout=timeout + 5)


def source_seen(ns, dest, host_header=None, timeout=4.0):
    """The address under which a request from ns reached the echo service on
    dest, or a text starting with "error:" when the request failed."""
    try:
        headers = {"Host": host_header} if host_header else None
        status, text = http_request(ns, dest, HTTP_PORT, "/ip", headers=headers, timeout=timeout)
        if status != 200:
            return f"error: status {status}"
        return text.strip()
    except Exception as e:  # a failed request is an observation too
        return f"error: {type(e).__name__}: {e}"


def run(cmd, check=True, capture=True, env=None):
    r = subprocess.run(cmd, stdout=subprocess.PIPE if capture else None,
                       stderr=subprocess.STDOUT if capture else None, text=True, env=env)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {(r.stdout or '').strip()}")
    return r


def ip(ns, *args, check=True):
    return run(["ip", "-n", ns, *args], check=check)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_ENV and k != "SUDO_USER"}
    env.update(extra)
    return env


class Lab:
    """Owns every namespace, process and file of one run; cleanup() removes them."""

    def __init__(self, keep):
        self.tag = f"qvt{os.getpid()}"
        self.tmp = tempfile.mkdtemp(prefix="quenvar-tunnel-")
        self.keep = keep
        self.namespaces = []
        self.procs = []  # (name, Popen, log path)
        self.netns_etc = []  # /etc/netns/<namespace> directories made by this run
        self.figures = {}  # measured figures, printed at the end
        self._cleaned = False

    def ns(self, short):
        return f"{self.tag}-{short}"

    def add_netns(self, name):
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        ip(name, "link", "set", "lo", "up")

    def resolv_conf(self, ns, text):
        d = f"/etc/netns/{ns}"
        os.makedirs(d, exist_ok=True)
        self.netns_etc.append(d)
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write(text)

    def spawn(self, name, ns, cmd, env=None, stdout_pipe=False):
        log = os.path.join(self.tmp, f"{name}.log")
        logf = open(log, "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE if stdout_pipe else logf,
                             stderr=logf, env=env or clean_env(), start_new_session=True,
                             text=True)
        logf.close()
        self.procs.append((name, p, log))
        return p, log

    def stop(self, p, sig=signal.SIGTERM, wait=5.0):
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)

    def ns_pids(self, ns):
        r = run(["ip", "netns", "pids", ns], check=False)
        return [int(x) for x in (r.stdout or "").split() if x.isdigit()]

    def cleanup(self):
        if self._cleaned:
            return
        self._cleaned = True
        for _, p, _ in reversed(self.procs):
            try:
                self.stop(p, wait=3.0)
            except Exception:
                pass
        for name in reversed(self.namespaces):
            # Whatever still runs in our own namespaces was started by this run
            # (the client's core, for one).
            for pid in self.ns_pids(name):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for _ in range(50):
                if not self.ns_pids(name):
                    break
                time.sleep(0.1)
            run(["ip", "netns", "del", name], check=False)
        for d in self.netns_etc:
            shutil.rmtree(d, ignore_errors=True)
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            print(f"kept {self.tmp}")


# ---------------------------------------------------------------- preflight
def preflight(rep, singbox):
    if os.geteuid() != 0:
        rep.require("running as root", False, "this test needs root for namespaces and TUN")
    missing = []
    probe = f"qvtprobe{os.getpid()}"
    r = run(["ip", "netns", "add", probe], check=False)
    if r.returncode != 0:
        missing.append(f"network namespaces (ip netns add: {r.stdout.strip()})")
    else:
        try:
            r = ip(probe, "link", "add", "name", "qv0", "type", "veth", "peer", "name", "qv1",
                   check=False)
            if r.returncode != 0:
                missing.append(f"veth pairs (ip link add type veth: {r.stdout.strip()})")
            r = ip(probe, "link", "add", "name", "qvbr", "type", "bridge", check=False)
            if r.returncode != 0:
                missing.append(f"bridges (ip link add type bridge: {r.stdout.strip()})")
            if not os.path.exists("/dev/net/tun"):
                missing.append("TUN devices (/dev/net/tun does not exist)")
            else:
                r = ip(probe, "tuntap", "add", "dev", "qvtun", "mode", "tun", check=False)
                if r.returncode != 0:
                    missing.append(f"TUN devices (ip tuntap add: {r.stdout.strip()})")
            # The leak cases count packets with nft's bridge family; the block is nftables.
            for family in ("bridge", "inet"):
                r = nft(probe, "add", "table", family, "qvprobe")
                if r.returncode != 0:
                    missing.append(f"nftables, {family} family (nft add table: "
                                   f"{r.stdout.strip()})")
        finally:
            run(["ip", "netns", "del", probe], check=False)
    rep.require("kernel facilities: network namespaces, veth, bridge, TUN, nftables", not missing,
                "missing: " + "; ".join(missing) if missing else "all present")
    ok = os.access(singbox, os.X_OK)
    version = run([singbox, "version"], check=False).stdout.splitlines()[:1] if ok else []
    rep.require("real sing-box present", ok and bool(version),
                f"{singbox}: {version[0] if version else 'not executable'}")


# ---------------------------------------------------------------- build
def build(rep, build_dir, singbox, jobs):
    cfg = ["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-G", "Ninja",
           f"-DQUENVAR_EXIT_IP_SERVICE_URL={EXIT_IP_URL}",
           f"-DQUENVAR_CONNECTIVITY_CHECK_URL={CHECK_URL}",
           f"-DQUENVAR_SKIPPED_RELAY_ADDRESS={INET_SKIPPED_RELAY}",
           f"-DQUENVAR_SINGBOX_FOR_TESTS={singbox}",
           # The record of its cores in a root-only directory of this build's
           # own, apart from every other build's programs on the machine.
           "-DQUENVAR_RUNTIME_DIR=/run/quenvar-test-"
           + hashlib.sha256(os.path.abspath(build_dir).encode()).hexdigest()[:12],
           "-DQUENVAR_BUILD_TESTS=ON"]
    rep.info("configure: " + " ".join(cfg))
    r = run(cfg, check=False)
    if r.returncode != 0:
        print(r.stdout[-4000:])
        rep.require("configure the test build", False, f"cmake exited {r.returncode}")
    r = run(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "quenvar",
             "fake_account_service"], check=False)
    if r.returncode != 0:
        print(r.stdout[-6000:])
    rep.require("build quenvar and the stand-in account service", r.returncode == 0,
                build_dir)


def check_build_settings(rep, build_dir):
    path = os.path.join(build_dir, "generated", "settings.h")
    try:
        text = open(path, encoding="utf-8").read()
    except OSError as e:
        rep.require("test build's deployment settings", False, f"{path}: {e}")
    want = [EXIT_IP_URL, CHECK_URL, INET_SKIPPED_RELAY]
    absent = [w for w in want if f'"{w}"' not in text]
    rep.require("test build's deployment settings point at the internet host", not absent,
                f"missing from {path}: {absent}" if absent else
                f"exit service {EXIT_IP_URL}, check {CHECK_URL}, "
                f"skipped relay {INET_SKIPPED_RELAY}")


# ---------------------------------------------------------------- network
def make_network(rep, lab):
    sw = lab.ns("sw")
    hosts = {
        "cl": [CLIENT],
        "ru3": [NODES["ru3"]["host"], NODES["ru3"]["ai_egress"], NODES["ru3"]["hy2_egress"]],
        "ru1": [NODES["ru1"]["host"], NODES["ru1"]["ai_egress"], NODES["ru1"]["hy2_egress"]],
        "in": [INET_LAN],
    }
    lab.add_netns(sw)
    ip(sw, "link", "add", "name", "br0", "type", "bridge")
    ip(sw, "link", "set", "br0", "up")
    for short, addrs in hosts.items():
        ns = lab.ns(short)
        lab.add_netns(ns)
        dual = short in ("cl", "in")
        for key in ("all", "default"):
            run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                 f"net.ipv6.conf.{key}.disable_ipv6={0 if dual else 1}"], check=False)
        port = f"p-{short}"
        ip(sw, "link", "add", "name", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        ip(sw, "link", "set", port, "master", "br0")
        ip(sw, "link", "set", port, "up")
        for a in addrs:
            ip(ns, "addr", "add", f"{a}/24", "dev", "eth0")
        if dual:
            a6 = CLIENT6 if short == "cl" else INET_LAN6
            ip(ns, "-6", "addr", "add", f"{a6}/64", "dev", "eth0", "nodad")
        ip(ns, "link", "set", "eth0", "up")
    make_second_networks(lab, sw)
    inet = lab.ns("in")
    for a in (INET_PUBLIC, INET_DIRECT, INET_RELAY, INET_SKIPPED_RELAY):
        ip(inet, "addr", "add", f"{a}/32", "dev", "eth0")
    for a in (INET_PUBLIC6, INET_DNS6):
        ip(inet, "-6", "addr", "add", f"{a}/128", "dev", "eth0", "nodad")
    ip(lab.ns("cl"), "-6", "route", "add", "default", "via", INET_LAN6, "dev", "eth0")
    # The client's system resolver is an IPv6 one (ip netns exec mounts this
    # file over /etc/resolv.conf for everything started in the namespace).
    lab.resolv_conf(lab.ns("cl"), f"nameserver {INET_DNS6}\n")
    # The internet host is everyone's gateway; it does not forward, so a packet
    # for any other address (8.8.8.8, say) ends there.
    for short in ("cl", "ru3", "ru1"):
        ip(lab.ns(short), "route", "add", "default", "via", INET_LAN, "dev", "eth0")
    rep.info("network: namespaces joined by a bridge: "
             f"{lab.tag}-{{sw,cl,ru3,ru1,in,gw}}; client {CLIENT}, ru3 {NODES['ru3']['host']}, "
             f"ru1 {NODES['ru1']['host']}, internet {INET_LAN} {INET_PUBLIC} {INET_DIRECT} "
             f"{INET_RELAY} {INET_SKIPPED_RELAY}; IPv6: client {CLIENT6}, internet {INET_LAN6} "
             f"{INET_PUBLIC6}, resolver {INET_DNS6}; router {ROUTER_LAN} to the client's "
             f"other networks: {ROUTER_OTHER}/24 on the same bridge, {ROUTER_SECOND}/24 on a "
             f"second bridge where the client's second link has {CLIENT_SECOND}")


def make_second_networks(lab, sw):
    """The networks a laptop moves to: a router on the main segment that also
    serves another subnet on the same segment (a new lease elsewhere) and a
    second segment of its own, where the client has a second link (a second
    adapter). The router forwards between them; the nodes and the internet
    host reach the client's other subnets through it."""
    gw, cl = lab.ns("gw"), lab.ns("cl")
    lab.add_netns(gw)
    for key in ("all", "default"):
        run(["ip", "netns", "exec", gw, "sysctl", "-q", "-w",
             f"net.ipv6.conf.{key}.disable_ipv6=1"], check=False)
    for knob in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.send_redirects=0",
                 "net.ipv4.conf.default.send_redirects=0", "net.ipv4.conf.all.rp_filter=0",
                 "net.ipv4.conf.default.rp_filter=0"):
        run(["ip", "netns", "exec", gw, "sysctl", "-q", "-w", knob])
    ip(sw, "link", "add", "name", "br1", "type", "bridge")
    ip(sw, "link", "set", "br1", "up")
    for port, bridge, ns, dev in (("p-gw", "br0", gw, "eth0"), ("q-gw", "br1", gw, "eth1"),
                                  ("q-cl", "br1", cl, "eth1")):
        ip(sw, "link", "add", "name", port, "type", "veth", "peer", "name", dev, "netns", ns)
        ip(sw, "link", "set", port, "master", bridge)
        ip(sw, "link", "set", port, "up")
    ip(gw, "addr", "add", f"{ROUTER_LAN}/24", "dev", "eth0")
    ip(gw, "addr", "add", f"{ROUTER_OTHER}/24", "dev", "eth0")
    ip(gw, "addr", "add", f"{ROUTER_SECOND}/24", "dev", "eth1")
    for dev in ("eth0", "eth1"):
        ip(gw, "link", "set", dev, "up")
    # The second link is up with an address from the start, but the default
    # route stays on the first until a check moves it.
    ip(cl, "addr", "add", f"{CLIENT_SECOND}/24", "dev", "eth1")
    ip(cl, "link", "set", "eth1", "up")
    for short in ("ru3", "ru1", "in"):
        for net in (OTHER_NET, SECOND_NET):
            ip(lab.ns(short), "route", "add", net, "via", ROUTER_LAN, "dev", "eth0")


# ---------------------------------------------------------------- server side
def singbox_out(singbox, *args):
    return run([singbox, *args]).stdout


def node_secrets(singbox):
    kp = singbox_out(singbox, "generate", "reality-keypair")
    priv = re.search(r"PrivateKey:\s*(\S+)", kp).group(1)
    pub = re.search(r"PublicKey:\s*(\S+)", kp).group(1)
    sid = singbox_out(singbox, "generate", "rand", "8", "--hex").strip()
    obfs = singbox_out(singbox, "generate", "rand", "12", "--hex").strip()
    return {"private_key": priv, "public_key": pub, "short_id": sid, "obfs": obfs}


def tls_keypair(singbox, name, directory):
    text = singbox_out(singbox, "generate", "tls-keypair", name)
    key = re.search(r"-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----\n?",
                    text, re.S).group(0)
    cert = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", text,
                     re.S).group(0)
    kpath = os.path.join(directory, f"{name}.key")
    cpath = os.path.join(directory, f"{name}.crt")
    with open(kpath, "w") as f:
        f.write(key)
    with open(cpath, "w") as f:
        f.write(cert)
    return cpath, kpath


def reality_server_config(node, sec):
    def inbound(tag, port):
        return {
            "type": "vless", "tag": tag, "listen": node["host"], "listen_port": port,
            "users": [{"uuid": VLESS_UUID, "flow": "xtls-rprx-vision"}],
            "tls": {"enabled": True, "server_name": node["sni"],
                    "reality": {"enabled": True,
                                "handshake": {"server": INET_PUBLIC, "server_port": TLS_PORT},
                                "private_key": sec["private_key"],
                                "short_id": [sec["short_id"]]}},
        }
    return {
        "log": {"level": "info", "timestamp": True},
        "inbounds": [inbound("vless-main", VLESS_PORT), inbound("vless-ai", AI_PORT)],
        "outbounds": [
            {"type": "direct", "tag": "main-out", "inet4_bind_address": node["host"]},
            {"type": "direct", "tag": "ai-out", "inet4_bind_address": node["ai_egress"]},
        ],
        "route": {"rules": [{"inbound": ["vless-ai"], "outbound": "ai-out"}], "final": "main-out"},
    }


def hy2_server_config(node, sec, cert, key):
    return {
        "log": {"level": "info", "timestamp": True},
        "inbounds": [{
            "type": "hysteria2", "tag": "hy2-in", "listen": node["host"], "listen_port": HY2_PORT,
            "users": [{"password": HY2_PASSWORD}],
            "obfs": {"type": "salamander", "password": sec["obfs"]},
            "tls": {"enabled": True, "server_name": node["sni"],
                    "certificate_path": cert, "key_path": key},
        }],
        "outbounds": [{"type": "direct", "tag": "hy2-out",
                       "inet4_bind_address": node["hy2_egress"]}],
    }


def wait_for_log(path, pattern, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if re.search(pattern, open(path, errors="replace").read()):
                return True
        except OSError:
            pass
        if proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def tls_handshake(ns, sni):
    """The TLS version that the handshake target speaks for sni, seen from ns."""
    def run():
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection((INET_PUBLIC, TLS_PORT), timeout=4) as raw:
            with ctx.wrap_socket(raw, server_hostname=sni) as t:
                return t.version()
    try:
        return in_netns(ns, run, timeout=10)
    except Exception as e:
        return f"error: {e}"


def start_internet_services(rep, lab, singbox):
    certs = []
    for node in NODES.values():
        cert, key = tls_keypair(singbox, node["sni"], lab.tmp)
        certs += ["--cert", f"{node['sni']}={cert},{key}"]
    echo_log = os.path.join(lab.tmp, "echo-requests.jsonl")
    lab.dns_log = os.path.join(lab.tmp, "dns-queries.jsonl")
    p, log = lab.spawn("internet-services", lab.ns("in"),
                       [sys.executable, os.path.join(HERE, "services.py"),
                        "--http-port", str(HTTP_PORT), "--tls-addr", INET_PUBLIC,
                        "--tls-port", str(TLS_PORT), "--log", echo_log, "--ipv6",
                        "--dns-addr", INET_DNS6, "--dns-answer", INET_PUBLIC,
                        "--dns-log", lab.dns_log, *certs],
                       stdout_pipe=True)
    line = read_line(p, 10)
    if line != "READY":
        rep.require("internet host: echo service, 204 endpoint, TLS 1.3 handshake target",
                    False, f"services did not start: {line!r} {tail(log)}")
    # Every host reaches the internet host directly and is seen under its own address.
    seen = {short: source_seen(lab.ns(short), INET_PUBLIC) for short in ("cl", "ru3", "ru1")}
    want = {"cl": CLIENT, "ru3": NODES["ru3"]["host"], "ru1": NODES["ru1"]["host"]}
    seen["cl6"] = source_seen(lab.ns("cl"), INET_PUBLIC6)
    want["cl6"] = CLIENT6
    tls = {name: tls_handshake(lab.ns(name), NODES[name]["sni"]) for name in NODES}
    rep.require("internet host: echo service, 204 endpoint, TLS 1.3 handshake target",
                seen == want and all(v == "TLSv1.3" for v in tls.values()),
                f"echo at {INET_PUBLIC}:{HTTP_PORT} sees client, ru3, ru1 as "
                f"{seen['cl']}, {seen['ru3']}, {seen['ru1']}, the client over IPv6 at "
                f"[{INET_PUBLIC6}] as {seen['cl6']}; TLS target {INET_PUBLIC}:{TLS_PORT} "
                f"answers the nodes with {tls}")
    return echo_log


def start_node_servers(rep, lab, singbox):
    secrets = {}
    servers = {}
    for name, node in NODES.items():
        sec = node_secrets(singbox)
        secrets[name] = sec
        cert, key = tls_keypair(singbox, node["sni"] + ".hy2", lab.tmp)
        for kind, doc in (("reality", reality_server_config(node, sec)),
                          ("hy2", hy2_server_config(node, sec, cert, key))):
            path = os.path.join(lab.tmp, f"{name}-{kind}.json")
            with open(path, "w") as f:
                json.dump(doc, f, indent=2)
            r = run([singbox, "check", "-c", path], check=False)
            if r.returncode != 0:
                rep.require(f"{name} {kind} server document passes sing-box check", False,
                            r.stdout.strip())
            p, log = lab.spawn(f"{name}-{kind}", lab.ns(name),
                               [singbox, "run", "--disable-color", "-c", path])
            servers[(name, kind)] = (p, log)
    bad = [f"{n}-{k}: {tail(log)}" for (n, k), (p, log) in servers.items()
           if not wait_for_log(log, r"sing-box started", p, 15)]
    detail = "; ".join(
        f"{name} {NODES[name]['host']}: VLESS+REALITY :{VLESS_PORT}/:{AI_PORT} "
        f"(pbk {secrets[name]['public_key'][:8]}.., sid {secrets[name]['short_id']}), "
        f"Hysteria2 :{HY2_PORT}/udp" for name in NODES)
    rep.require("node hosts: real sing-box servers running", not bad,
                "; ".join(bad) if bad else detail)
    return secrets, servers


def read_line(p, timeout):
    out = {}

    def rd():
        out["line"] = p.stdout.readline()
    t = threading.Thread(target=rd, daemon=True)
    t.start()
    t.join(timeout)
    return (out.get("line") or "").strip()


def tail(path, n=15):
    try:
        lines = open(path, errors="replace").read().splitlines()
    except OSError:
        return "(no log)"
    return " | ".join(lines[-n:])


# ---------------------------------------------------------------- client-side facts
def tun_devices(ns):
    r = ip(ns, "-d", "-j", "link", "show", check=False)
    try:
        links = json.loads(r.stdout or "[]")
    except ValueError:
        return []
    return [l["ifname"] for l in links if l.get("linkinfo", {}).get("info_kind") == "tun"]


def netns_inode(ns):
    return os.stat(f"/run/netns/{ns}").st_ino


def core_pids(ns, singbox):
    """Processes in namespace ns that run the sing-box executable."""
    real = os.path.realpath(singbox)
    want = netns_inode(ns)
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{d}/exe") != real:
                continue
            if os.stat(f"/proc/{d}/ns/net").st_ino != want:
                continue
            pids.append(int(d))
        except OSError:
            continue
    return pids


def route_dev(ns, addr):
    r = ip(ns, "route", "get", addr, check=False)
    m = re.search(r"\bdev (\S+)", r.stdout or "")
    return m.group(1) if m else (r.stdout or "").strip()


def echo_hits(echo_log, path):
    hits = []
    try:
        for line in open(echo_log, encoding="utf-8"):
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("path") == path:
                hits.append(e)
    except OSError:
        pass
    return hits


def poll_source(ns, dest, accept, timeout, host_header=None, every=2.0, progress=None):
    """Asks the echo service until the source address satisfies accept or the
    time is up; returns (last address seen, seconds waited)."""
    t0 = time.monotonic()
    seen = None
    next_note = t0 + 15
    while True:
        seen = source_seen(ns, dest, host_header=host_header, timeout=3.0)
        if accept(seen):
            return seen, time.monotonic() - t0
        now = time.monotonic()
        if now - t0 >= timeout:
            return seen, now - t0
        if progress and now >= next_note:
            progress(f"... {now - t0:.0f}s, still seeing {seen}")
            next_note = now + 15
        time.sleep(every)


def name_of(addr):
    for table, kind in ((MAIN_EGRESS, "VLESS main"), (AI_EGRESS, "VLESS AI"),
                        (HY2_EGRESS, "Hysteria2")):
        if addr in table:
            return f"{addr} ({table[addr]} {kind} exit)"
    if addr in (CLIENT, CLIENT6):
        return f"{addr} (the client itself: direct)"
    return addr


# ---------------------------------------------------------------- routing checks
def routing_checks(rep, lab, tun):
    cl = lab.ns("cl")
    seen = source_seen(cl, INET_PUBLIC)
    rep.check("a foreign destination goes through the tunnel", seen in MAIN_EGRESS,
              f"{INET_PUBLIC} saw {name_of(seen)}")
    seen = source_seen(cl, INET_LAN)
    rep.check("a private destination goes direct (route rule ip_is_private)", seen == CLIENT,
              f"{INET_LAN} saw {name_of(seen)}")
    seen = source_seen(cl, INET_DIRECT)
    rep.check("an address of the account's direct_ips goes direct", seen == CLIENT,
              f"{INET_DIRECT} saw {name_of(seen)}")
    dev = route_dev(cl, INET_RELAY)
    seen = source_seen(cl, INET_RELAY)
    # Outside the tunnel only the core may reach a relay: the block against
    # leaks stops every other program's packets there (without the block,
    # as in a build that has none, they go direct).
    blocked = block_listing(cl) is not None
    rep.check("a relay address is kept out of the TUN routes and "
              + ("blocked for other programs" if blocked else "reached direct"),
              dev != tun and (str(seen).startswith("error") if blocked else seen == CLIENT),
              f"kernel route to {INET_RELAY} via {dev}; {INET_RELAY} saw {name_of(seen)}")
    dev = route_dev(cl, INET_SKIPPED_RELAY)
    seen = source_seen(cl, INET_SKIPPED_RELAY)
    rep.check("the skipped relay address enters the TUN and the core sends it direct",
              dev == tun and seen == CLIENT,
              f"kernel route to {INET_SKIPPED_RELAY} via {dev}; saw {name_of(seen)}")
    return seen


def domain_checks(rep, lab):
    cl = lab.ns("cl")
    host = f"chat.{AI_DOMAIN}"
    seen = source_seen(cl, INET_PUBLIC, host_header=host)
    rep.check("an AI domain (sniffed from HTTP) leaves through the AI exit", seen in AI_EGRESS,
              f"Host {host} to {INET_PUBLIC} saw {name_of(seen)}")
    host = f"www.{RU_DOMAIN}"
    seen = source_seen(cl, INET_PUBLIC, host_header=host)
    rep.check("a domain of the account's direct_ru_domains goes direct", seen == CLIENT,
              f"Host {host} to {INET_PUBLIC} saw {name_of(seen)}")



# ---------------------------------------------------------------- IPv6
def dns_query(ns, server, name, qtype=1, timeout=2.0):
    """Sends one DNS query over UDP from ns; the reply's answer count, or a
    text starting with "error:"."""
    def run():
        qid = os.urandom(2)
        question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\x00"
        packet = (qid + b"\x01\x00" + (1).to_bytes(2, "big") + b"\x00" * 6 + question +
                  qtype.to_bytes(2, "big") + (1).to_bytes(2, "big"))
        family = socket.AF_INET6 if ":" in server else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.settimeout(timeout)
            sock.sendto(packet, (server, 53))
            reply, _ = sock.recvfrom(2048)
            return int.from_bytes(reply[6:8], "big")
    try:
        return in_netns(ns, run, timeout=timeout + 5)
    except Exception as e:
        return f"error: {type(e).__name__}: {e}"


def dns_seen(dns_log, name):
    """The sources from which the client's system resolver got queries for name."""
    out = []
    try:
        for line in open(dns_log, encoding="utf-8"):
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("qname") == name:
                out.append(e.get("src"))
    except OSError:
        pass
    return out


def ipv6_checks(rep, lab, tun):
    cl = lab.ns("cl")
    dev = route_dev(cl, INET_PUBLIC6)
    rep.check("IPv6 is routed into the tunnel", dev == tun,
              f"kernel route to {INET_PUBLIC6} via {dev}")
    seen = source_seen(cl, INET_PUBLIC6)
    leaked = seen == CLIENT6
    rep.check("IPv6 leak: none (a foreign IPv6 destination the nodes cannot carry fails)",
              not leaked, f"[{INET_PUBLIC6}] saw {name_of(seen)}")
    lab.figures["IPv6 leak"] = "yes" if leaked else "none"
    seen = source_seen(cl, INET_LAN6)
    rep.check("a private IPv6 destination goes direct (route rule ip_is_private)",
              seen == CLIENT6, f"[{INET_LAN6}] saw {name_of(seen)}")
    # An application asks the system resolver (an IPv6 one); the core takes the
    # query. An ordinary name goes to the remote resolver through the tunnel, so
    # the system resolver never sees it; a Russian name goes to it (the local server).
    ordinary, russian = "www.ordinary.example", f"www.{RU_DOMAIN}"
    for qtype in (1, 28):
        dns_query(cl, INET_DNS6, ordinary, qtype)
    answered = dns_query(cl, INET_DNS6, russian, 1)
    time.sleep(0.5)
    rep.check("the IPv6 system resolver sees no ordinary name (no DNS leak)",
              not dns_seen(lab.dns_log, ordinary),
              f"{ordinary} reached [{INET_DNS6}] from {dns_seen(lab.dns_log, ordinary)}")
    rep.check("a Russian name is resolved by the system resolver (the local server)",
              bool(dns_seen(lab.dns_log, russian)),
              f"{russian}: {answered} answers; reached [{INET_DNS6}] from "
              f"{dns_seen(lab.dns_log, russian)}")


def core_api_checks(rep, lab, client):
    """The core's control API: on the client's loopback only, behind its secret."""
    api = ((client.core_config() or {}).get("experimental") or {}).get("clash_api") or {}
    listen = api.get("external_controller", "")
    host, _, port = listen.rpartition(":")
    if host != "127.0.0.1" or not port.isdigit():
        rep.check("the core's control API listens on 127.0.0.1", False, f"{listen!r}")
        return
    port = int(port)

    def connect(addr):
        try:
            with socket.create_connection((addr, port), timeout=2):
                return "connected"
        except OSError as e:
            return f"not reachable: {e}"
    from_outside = in_netns(lab.ns("in"), connect, CLIENT)
    from_lan = in_netns(lab.ns("cl"), connect, CLIENT)
    try:
        status, _ = http_request(lab.ns("cl"), "127.0.0.1", port, "/proxies")
    except Exception as e:
        status = f"error {e}"
    try:
        good, _ = http_request(lab.ns("cl"), "127.0.0.1", port, "/proxies",
                               headers={"Authorization": f"Bearer {api.get('secret', '')}"})
    except Exception as e:
        good = f"error {e}"
    rep.check("the core's control API answers on loopback only, and only with its secret",
              from_outside.startswith("not reachable") and from_lan.startswith("not reachable")
              and status == 401 and good == 200,
              f"{listen}: from the internet host to {CLIENT}:{port} {from_outside}; from the client "
              f"to {CLIENT}:{port} {from_lan}; without the secret {status}, with it {good}")


# ---------------------------------------------------------------- failures
class Traffic:
    """Requests to the echo service, one after another, from a thread of its
    own; every sample is (start, end, address seen)."""

    def __init__(self, ns, dest, host_header=None, every=0.05, timeout=1.0):
        self.samples = []
        self._stop = threading.Event()
        self._args = (ns, dest, host_header, every, timeout)
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        ns, dest, host_header, every, timeout = self._args
        while not self._stop.is_set():
            t = time.monotonic()
            seen = source_seen(ns, dest, host_header=host_header, timeout=timeout)
            self.samples.append((t, time.monotonic(), seen))
            time.sleep(every)

    def stop(self):
        self._stop.set()
        self._t.join(10)
        return list(self.samples)


def core_death_check(rep, lab, client, singbox):
    cl = lab.ns("cl")
    old = core_pids(cl, singbox)
    if not old:
        rep.check("kill -9 of the core: a core runs", False, "no core process")
        return
    traffic = Traffic(cl, INET_PUBLIC)
    time.sleep(1.0)
    t_kill = time.monotonic()
    for pid in old:
        os.kill(pid, signal.SIGKILL)
    stages = set()
    st = {}
    deadline = t_kill + 40
    while time.monotonic() < deadline:
        st = client.status()
        if st.get("connecting") and st.get("stage"):
            stages.add(st["stage"])
        fresh = set(core_pids(cl, singbox)) - set(old)
        if fresh and st.get("connected"):
            break
        time.sleep(0.1)
    t_up = time.monotonic()
    time.sleep(2.0)
    samples = traffic.stop()
    after = [x for x in samples if x[1] > t_kill]
    direct = [x for x in after if x[2] == CLIENT]
    window = (max(x[1] for x in direct) - t_kill) if direct else 0.0
    # The first request after the kill that went through a node again.
    back = next((x for x in after if x[0] > t_kill and x[2] in MAIN_EGRESS), None)
    comeback = (back[1] - t_kill) if back else None
    late_direct = [x for x in direct if back and x[0] > back[0]]
    failed = [x for x in after if str(x[2]).startswith("error")]
    lab.figures["direct window after kill -9"] = f"{window:.2f}s ({len(direct)} requests direct)"
    lab.figures["tunnel back after kill -9"] = (f"{comeback:.2f}s" if comeback is not None
                                                else "never")
    rep.info(f"kill -9 of sing-box {old}: {len(after)} requests after it, {len(direct)} direct, "
             f"{len(failed)} failed; status connected again after {t_up - t_kill:.2f}s; "
             f"stages seen: {sorted(stages)}")
    rep.check("after kill -9 the page shows the reconnecting stage",
              any(x.startswith("Переподключение") for x in stages), f"stages {sorted(stages)}")
    rep.check("after kill -9 the tunnel comes back by itself",
              st.get("connected") is True and comeback is not None,
              f"connected={st.get('connected')} exit_ip={name_of(st.get('exit_ip'))}; "
              f"traffic through a node again {lab.figures['tunnel back after kill -9']} "
              f"after the kill")
    # The window itself is a figure: how long it lasts depends on the machine.
    rep.check("once the tunnel is back, nothing leaves directly", back is not None and
              not late_direct, f"direct window {window:.2f}s; {len(late_direct)} requests sent "
              f"direct after traffic went through a node again")


def restart_server(rep, lab, singbox, servers, name, kind):
    path = os.path.join(lab.tmp, f"{name}-{kind}.json")
    p, log = lab.spawn(f"{name}-{kind}-again", lab.ns(name),
                       [singbox, "run", "--disable-color", "-c", path])
    servers[(name, kind)] = (p, log)
    rep.require(f"{name} {kind} server started again", wait_for_log(log, r"sing-box started", p, 15),
                tail(log))


def node_failure_check(rep, lab, client, singbox, servers):
    cl = lab.ns("cl")
    st = client.status()
    failed = MAIN_EGRESS.get(st.get("exit_ip"))
    if failed is None:
        rep.check("node failure: the exit address names a node", False,
                  f"exit_ip={st.get('exit_ip')!r}")
        return
    other = next(n for n in NODES if n != failed)
    want, want_ai = NODES[other]["host"], NODES[other]["ai_egress"]
    traffic = Traffic(cl, INET_PUBLIC, every=0.2, timeout=2.0)
    ai = Traffic(cl, INET_PUBLIC, host_header=f"chat.{AI_DOMAIN}", every=0.2, timeout=2.0)
    time.sleep(0.5)
    t_fail = time.monotonic()
    p, _ = servers[(failed, "reality")]
    lab.stop(p)
    rep.info(f"stopped the VLESS+REALITY server of {failed} (the node carrying the traffic)")
    exit_after, t_exit = None, None
    deadline = t_fail + 30
    while time.monotonic() < deadline:
        st = client.status()
        if st.get("exit_ip") == want:
            exit_after, t_exit = want, time.monotonic()
            break
        time.sleep(0.2)
    time.sleep(1.0)
    samples, ai_samples = traffic.stop(), ai.stop()

    def recovered(samples, good):
        # The first request after the failure from which on traffic leaves
        # through the other node.
        after = [x for x in samples if x[0] > t_fail]
        for i, x in enumerate(after):
            if all(y[2] == good for y in after[i:]) and after[i:]:
                return x[1] - t_fail, after
        return None, after

    took, after = recovered(samples, want)
    took_ai, _ = recovered(ai_samples, want_ai)
    bad = [x for x in after if x[2] != want]
    lab.figures["recovery from a node failure (main)"] = (f"{took:.2f}s" if took is not None
                                                          else "none within 30s")
    lab.figures["recovery from a node failure (AI)"] = (f"{took_ai:.2f}s" if took_ai is not None
                                                        else "none within 30s")
    lab.figures["exit address after the node failure"] = (
        f"{exit_after} after {t_exit - t_fail:.2f}s" if exit_after else
        f"{st.get('exit_ip')!r} (not the new node)")
    rep.info(f"node failure: {len(bad)} requests failed or went elsewhere before recovery: "
             f"{sorted({str(x[2])[:40] for x in bad})}")
    rep.check("a failed node is left within 10 s", took is not None and took < 10.0,
              f"traffic through {other} ({want}) from {lab.figures['recovery from a node failure (main)']} "
              f"after the failure")
    rep.check("the AI path leaves the failed node too", took_ai is not None and took_ai < 10.0,
              f"AI traffic through {other} ({want_ai}) from "
              f"{lab.figures['recovery from a node failure (AI)']}")
    rep.check("the exit address follows the exit", exit_after == want,
              f"status exit_ip {lab.figures['exit address after the node failure']}")
    logs = [l for l in str(client.status().get("logs", "")).splitlines()
            if "re-tested" in l or "moved" in l]
    rep.info("connection log: " + " | ".join(logs[-6:]))
    restart_server(rep, lab, singbox, servers, failed, "reality")

# ---------------------------------------------------------------- network changes
# A laptop's day: its link drops and comes back, it gets a new address and
# gateway, its default route moves to another adapter. After each the tunnel
# must carry traffic through a node again by itself; a change that leaves the
# tunnel working must cost nothing (no new core).
NETWORK_CHANGE_REASON = "сеть изменилась"  # the reconnecting stage's reason in the client
NETWORK_CHANGE_STAGE = f"Переподключение... ({NETWORK_CHANGE_REASON})"
NO_NETWORK_STAGE = "Нет сети: ожидание..."  # shown while there is no default route
NETWORK_LOG_PREFIX = "сеть: "  # how the connection log records a change and what was done
NETWORK_BACK_DEADLINE = 30.0   # only traffic that never comes back fails
NETWORK_WATCH_AT_LEAST = 10.0  # room for a watcher's debounce, its check and a restart
NETWORK_GOAL = 5.0
LINK_DOWN = 3.0  # long enough for the default route to go
CORE_LOG_SEPARATOR = "\n--- sing-box ---\n"


def recovery_built(build_dir):
    """Whether the client program mends the tunnel after a network change: the
    reason its reconnecting stage shows is one of the program's texts."""
    try:
        with open(os.path.join(build_dir, "quenvar"), "rb") as f:
            return NETWORK_CHANGE_REASON.encode() in f.read()
    except OSError:
        return False


def connection_log(client):
    """The client's connection log (the status report's logs, without the core's)."""
    return str(client.status().get("logs", "")).split(CORE_LOG_SEPARATOR, 1)[0].splitlines()


def lines_since(before, after):
    if after[:len(before)] == before:
        return after[len(before):]
    # The log is bounded: its oldest lines have gone; start after the last one seen.
    if before and before[-1] in after:
        return after[len(after) - after[::-1].index(before[-1]):]
    return after


def default_routes(ns):
    r = ip(ns, "route", "show", "default", check=False)
    return (r.stdout or "").strip()


def wait_until(cond, timeout, every=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(every)
    return cond()


def change_link_down_up(lab, hold=None):
    """hold: a condition the link stays down for (10 s at most) after LINK_DOWN."""
    cl = lab.ns("cl")
    t_down = time.monotonic()
    ip(cl, "link", "set", "eth0", "down")
    gone = wait_until(lambda: "eth0" not in default_routes(cl), 5)
    time.sleep(LINK_DOWN)
    if hold is not None:
        wait_until(hold, 10, every=0.1)
    ip(cl, "link", "set", "eth0", "up")
    # What DHCP and router advertisements give back on a real link: the
    # default routes (the IPv4 address stays on a link that goes down; the
    # IPv6 one does not).
    ip(cl, "-6", "addr", "replace", f"{CLIENT6}/64", "dev", "eth0", "nodad")
    ip(cl, "-6", "route", "replace", "default", "via", INET_LAN6, "dev", "eth0")
    ip(cl, "route", "replace", "default", "via", INET_LAN, "dev", "eth0")
    return (f"eth0 down for {time.monotonic() - t_down:.1f} s (default route {'gone' if gone else 'still there!'}), up, "
            f"default via {INET_LAN} again")


def change_replug(lab):
    cl, sw = lab.ns("cl"), lab.ns("sw")
    ip(cl, "link", "del", "eth0")
    time.sleep(3.0)
    ip(sw, "link", "add", "name", "p-cl", "type", "veth", "peer", "name", "eth0", "netns", cl)
    ip(sw, "link", "set", "p-cl", "master", "br0")
    ip(sw, "link", "set", "p-cl", "up")
    ip(cl, "addr", "add", f"{CLIENT}/24", "dev", "eth0")
    ip(cl, "-6", "addr", "add", f"{CLIENT6}/64", "dev", "eth0", "nodad")
    ip(cl, "link", "set", "eth0", "up")
    ip(cl, "-6", "route", "replace", "default", "via", INET_LAN6, "dev", "eth0")
    ip(cl, "route", "replace", "default", "via", INET_LAN, "dev", "eth0")
    return "eth0 removed for 3 s and made anew (a new interface index), default route back"


def change_address_and_gateway(lab):
    cl = lab.ns("cl")
    ip(cl, "addr", "del", f"{CLIENT}/24", "dev", "eth0")
    ip(cl, "addr", "add", f"{CLIENT_OTHER}/24", "dev", "eth0")
    ip(cl, "route", "replace", "default", "via", ROUTER_OTHER, "dev", "eth0")
    return f"eth0 {CLIENT} -> {CLIENT_OTHER}/24, default via {ROUTER_OTHER}"


def change_default_to_second_link(lab):
    cl = lab.ns("cl")
    ip(cl, "route", "replace", "default", "via", ROUTER_SECOND, "dev", "eth1")
    return f"default route moved to eth1 ({CLIENT_SECOND}) via {ROUTER_SECOND}"


def change_back_home(lab):
    cl = lab.ns("cl")
    ip(cl, "addr", "add", f"{CLIENT}/24", "dev", "eth0")
    ip(cl, "addr", "del", f"{CLIENT_OTHER}/24", "dev", "eth0")
    ip(cl, "addr", "del", f"{CLIENT_SECOND_EXTRA}/24", "dev", "eth1", check=False)
    ip(cl, "-6", "addr", "del", f"{CLIENT6_EXTRA}/64", "dev", "eth0", check=False)
    ip(cl, "route", "replace", "default", "via", INET_LAN, "dev", "eth0")
    return f"eth0 {CLIENT}/24 again, default via {INET_LAN} on eth0 again"


def change_stale_routing(lab):
    """What a Mac shows after a wake or a new network: the core runs on, but no
    route leads into its TUN any more. Here the core's policy rules and its
    routing table go, then the link goes down and up."""
    cl = lab.ns("cl")
    removed = []
    for family in ("-4", "-6"):
        rules = run(["ip", "-n", cl, family, "rule", "show"]).stdout.splitlines()
        for line in rules:
            pref, _, rule = line.partition(":")
            if pref.strip() in ("0", "32766", "32767"):
                continue
            ip(cl, family, "rule", "del", "pref", pref.strip(), check=False)
            removed.append(f"{family} {pref.strip()}: {rule.strip()}")
            for table in re.findall(r"lookup (\S+)", rule):
                if table not in ("main", "local", "default"):
                    ip(cl, family, "route", "flush", "table", table, check=False)
    return f"the core's rules removed ({len(removed)}) and their tables flushed; " + \
        change_link_down_up(lab)


def change_harmless(lab):
    # Touches the primary link too, so that a client that checks the tunnel
    # after a change of its primary network does check here, and must find it
    # working. (The IPv6 address goes with the link-down case's flush.)
    cl = lab.ns("cl")
    ip(cl, "addr", "add", f"{CLIENT_SECOND_EXTRA}/24", "dev", "eth1")
    ip(cl, "-6", "addr", "add", f"{CLIENT6_EXTRA}/64", "dev", "eth0", "nodad")
    ip(cl, "route", "replace", "default", "via", INET_LAN, "dev", "eth0")
    return (f"address {CLIENT_SECOND_EXTRA} added to eth1 and {CLIENT6_EXTRA} to eth0, the "
            f"default route via {INET_LAN} replaced by the same")


class StageWatch:
    """Reads the status report every 0.2 s from a thread of its own: the
    stages shown while connecting, and since when the tunnel has been
    connected with nothing under way."""

    def __init__(self, client):
        self.stages = []
        self._settled_since = None
        self._stop = threading.Event()
        self._client = client
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                st = self._client.status()
            except Exception:  # a busy client answers the next time
                st = {}
            now = time.monotonic()
            if st.get("connecting") and st.get("stage") and st["stage"] not in self.stages:
                self.stages.append(st["stage"])
            if st.get("connected") is True and not st.get("connecting"):
                self._settled_since = self._settled_since or now
            else:
                self._settled_since = None
            self._stop.wait(0.2)

    def settled_for(self):
        since = self._settled_since
        return 0.0 if since is None else time.monotonic() - since

    def stop(self):
        self._stop.set()
        self._t.join(30)
        return list(self.stages)


def node_log_sizes(lab):
    return {log: os.path.getsize(log) for name, _, log in lab.procs
            if name.split("-")[0] in NODES and os.path.exists(log)}


def node_callers(lab, sizes):
    """The client addresses from which the nodes' servers took connections
    since sizes were taken: which of the client's networks carried the tunnel."""
    seen = set()
    for log, size in node_log_sizes(lab).items():
        with open(log, errors="replace") as f:
            f.seek(sizes.get(log, 0))
            seen.update(re.findall(r"inbound connection from ([0-9.]+):\d+", f.read()))
    return seen


def watch_network_change(lab, client, singbox, change):
    """Makes the change with a tunnel carrying traffic and watches until the
    tunnel has carried traffic through a node steadily and the client has
    settled (or the deadline passed). Returns what was seen."""
    cl = lab.ns("cl")
    pids = sorted(core_pids(cl, singbox))
    log0 = connection_log(client)
    traffic = Traffic(cl, INET_PUBLIC, every=0.1, timeout=1.0)
    page = StageWatch(client)
    time.sleep(0.5)
    t_change = time.monotonic()
    what = change(lab)
    t_usable = time.monotonic()
    sizes = node_log_sizes(lab)

    def steady_run(samples):
        # The samples from the first one from which on every one went through a node.
        i = len(samples)
        while i > 0 and samples[i - 1][2] in MAIN_EGRESS:
            i -= 1
        return samples[i:]

    while True:
        now = time.monotonic()
        run_ = steady_run(list(traffic.samples))
        steady = (run_ and run_[-1][1] - max(run_[0][0], t_usable) >= 3.0
                  and page.settled_for() >= 3.0)
        if now - t_usable >= NETWORK_BACK_DEADLINE or (
                steady and now - t_usable >= NETWORK_WATCH_AT_LEAST):
            break
        time.sleep(0.2)
    samples = traffic.stop()
    stages = page.stop()
    callers = sorted(node_callers(lab, sizes))
    after = [x for x in samples if x[1] > t_change]
    run_ = steady_run(samples)
    broke = len(run_) < len(samples) and (not run_ or run_[0][0] > t_change)
    back = max(0.0, run_[0][1] - t_usable) if run_ and broke else (0.0 if run_ else None)
    log1 = connection_log(client)
    new_log = lines_since(log0, log1)
    now_pids = sorted(core_pids(cl, singbox))
    started = [l for l in new_log if "sing-box started pid=" in l]
    return {
        "what": what, "callers": callers, "pids": pids, "now_pids": now_pids, "stages": stages,
        "restarted": now_pids != pids or bool(started), "log": new_log,
        "back": back, "broke": broke, "exit": run_[-1][2] if run_ else None,
        "last": samples[-1][2] if samples else None,
        "requests": len(after),
        "failed": sum(1 for x in after if str(x[2]).startswith("error")),
        "direct": sum(1 for x in after if x[2] in (CLIENT, CLIENT_OTHER, CLIENT_SECOND)),
        "took": t_usable - t_change, "exit_ip": client.status().get("exit_ip"),
    }


def network_change_checks(rep, lab, client, singbox, build_dir):
    cl = lab.ns("cl")
    mends = recovery_built(build_dir)
    rep.info("network changes: the client build "
             + ("mends the tunnel after a network change" if mends else
                f"has no recovery after a network change (no \"{NETWORK_CHANGE_REASON}\" in "
                f"the program): the cases that need it are skipped when traffic does not "
                f"come back"))
    frozen = []

    def network_gone_shown():
        return client.status().get("stage") == NO_NETWORK_STAGE

    def change_link_down_up_seen(lab):
        # A client that mends the tunnel shows that the network is gone once
        # the change has settled; the link stays down until it does, so that
        # the check of that stage does not depend on how busy the machine is.
        return change_link_down_up(lab, hold=network_gone_shown if mends else None)

    def change_with_frozen_core(lab):
        # A core that does not follow the network (what the real core does on
        # macOS: the TUN stays up, traffic stops) stands in here as a frozen
        # one: only the client's own check and restart can mend that tunnel.
        for pid in core_pids(cl, singbox):
            os.kill(pid, signal.SIGSTOP)
            frozen.append(pid)
        return f"core {frozen} frozen (SIGSTOP); " + change_link_down_up(lab)

    # Each: what it is, the change, whether it may interrupt the tunnel, and
    # the client address the nodes must see afterwards (the network that now
    # carries the tunnel).
    cases = (
        ("d", "a change that leaves the tunnel working", change_harmless, False, CLIENT),
        ("a", f"the link down for {LINK_DOWN:.0f} s and up again", change_link_down_up_seen,
         True, CLIENT),
        ("e", "the adapter unplugged for 3 s and plugged in again", change_replug, True, CLIENT),
        ("b", "a new address and gateway", change_address_and_gateway, True, CLIENT_OTHER),
        ("c", "the default route moved to the second link", change_default_to_second_link, True,
         CLIENT_SECOND),
        ("back", "back on the first network", change_back_home, True, CLIENT),
        ("f", "the link down and up with a core that does not follow", change_with_frozen_core,
         True, CLIENT),
        ("g", "the tunnel's routes gone (a TUN that no route leads into), the link down and up",
         change_stale_routing, True, CLIENT),
    )
    for key, title, change, breaks, caller in cases:
        seen, _ = poll_source(cl, INET_PUBLIC, lambda s: s in MAIN_EGRESS, timeout=30, every=0.5)
        if seen not in MAIN_EGRESS:
            rep.check(f"network change {key}) {title}: the tunnel carries traffic before it",
                      False, f"{INET_PUBLIC} saw {name_of(seen)}")
            continue
        try:
            w = watch_network_change(lab, client, singbox, change)
        finally:
            # A core the client did not end runs on (and follows the network by itself).
            for pid in frozen:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            frozen.clear()
        restart = (f"core restarted: pid {w['pids']} -> {w['now_pids']}" if w["restarted"]
                   else f"core not restarted: pid {w['pids']}")
        if w["back"] is None:
            figure = f"never within {NETWORK_BACK_DEADLINE:.0f}s ({restart})"
        elif not w["broke"]:
            figure = f"never interrupted ({restart})"
        else:
            figure = f"{w['back']:.2f}s after the network was usable ({restart})"
        lab.figures[f"network change {key}) {title}: traffic through a node again"] = figure
        rep.info(f"network change {key}) {w['what']} (took {w['took']:.2f}s): "
                 f"{w['requests']} requests after it, {w['failed']} failed, {w['direct']} direct; "
                 f"stages seen: {w['stages']}; exit_ip={name_of(w['exit_ip'])}; the nodes "
                 f"took connections from {w['callers']}; "
                 f"connection log: {' | '.join(w['log'][-8:]) or '(nothing new)'}")
        through = (f"traffic through {name_of(w['exit'])} {figure}" if w["back"] is not None
                   else f"{INET_PUBLIC} still saw {name_of(w['last'])} after "
                        f"{NETWORK_BACK_DEADLINE:.0f}s; {restart}")
        if w["back"] is not None:
            rep.check(f"network change {key}) {title}: the tunnel runs over the network meant",
                      caller in w["callers"],
                      f"the nodes took connections from {w['callers']} (want {caller})")
        if mends:
            recorded = [l for l in w["log"] if NETWORK_LOG_PREFIX in l]
            rep.check(f"network change {key}) {title}: the connection log records it",
                      bool(recorded), " | ".join(recorded[-6:]) or "no line about the network")
        if key == "a" and mends:
            rep.check(f"network change {key}) {title}: the page showed that the network was gone",
                      NO_NETWORK_STAGE in w["stages"], f"stages seen {w['stages']}")
        if key == "g" and mends:
            rep.check(f"network change {key}) {title}: the check sees the answer came past the "
                      "tunnel and the client restarts the core",
                      w["restarted"] and any("ведёт не в туннель" in l for l in w["log"]),
                      f"{restart}; log {' | '.join(w['log'][-6:])}")
        if key == "f" and mends:
            rep.check(f"network change {key}) {title}: the client restarts the core, shows why "
                      "and asks the exit address anew",
                      w["restarted"] and NETWORK_CHANGE_STAGE in w["stages"]
                      and w["exit_ip"] in MAIN_EGRESS,
                      f"{restart}; stages seen {w['stages']}; exit_ip={name_of(w['exit_ip'])}")
        if not breaks:
            rep.check(f"network change {key}) {title}: traffic still flows through a node",
                      w["back"] is not None, through)
            rep.check(f"network change {key}) {title}: no restart, no reconnecting stage",
                      not w["restarted"] and not any(
                          x.startswith("Переподключение") for x in w["stages"]),
                      f"{restart}; stages seen {w['stages']}")
            continue
        name = f"network change {key}) {title}: traffic through a node again within " \
               f"{NETWORK_BACK_DEADLINE:.0f} s"
        if w["back"] is None and not mends:
            rep.skip(name, f"{through}; expected to pass once the client mends the tunnel "
                           f"after a network change")
            continue
        goal = ("" if w["back"] is None else f" (goal under {NETWORK_GOAL:.0f} s: "
                f"{'met' if w['back'] < NETWORK_GOAL else 'missed'})")
        rep.check(name, w["back"] is not None, through + goal)


# ---------------------------------------------------------------- leaks
# The block against leaks (a kill switch): while the main VPN is wanted,
# nothing may leave the client's links but what goes to the nodes, to the
# local network, DHCP and neighbour discovery: not while the core is dead or
# starting, not while every node is down, not after the routes went stale,
# not while the program itself is gone. An application's traffic runs all
# along (as nobody, as applications run); the switch counts what leaves the
# client's links for the internet host's public addresses, and the echo
# service and the resolver tell which requests came from the client itself.
BLOCK_TABLE = ("inet", "quenvar")  # the program's nftables table in the client's namespace
CLIENT_ADDRS = {CLIENT, CLIENT6, CLIENT6_EXTRA, CLIENT_OTHER, CLIENT_SECOND, CLIENT_SECOND_EXTRA}
OUTSIDE4 = (INET_PUBLIC, INET_DIRECT, INET_RELAY, INET_SKIPPED_RELAY)
OUTSIDE6 = (INET_PUBLIC6, INET_DNS6)
NODE_EXITS = set(MAIN_EGRESS) | set(HY2_EGRESS)
NOBODY = 65534
APP_DNS_SUFFIX = "app.leak.example"  # the application's queries: q<N>.app.leak.example
LEAK_TABLE = "qvleak"  # the counting table, in the switch's namespace
CLIENT_PORTS = ("p-cl", "q-cl")  # the switch's ends of the client's two links
KILL_SPREAD = 2.5   # a core is killed at a random moment this long after it appeared
KILLS_IN_A_ROW = 2  # then a disconnect and a connect (the pause before a try doubles per try)
PROGRAM_DOWN = 3.0
NODES_DOWN = 20.0
# The control run's: without the block stopped nodes let nothing out, so the
# control keeps this case short (the blocked run holds them down NODES_DOWN).
CONTROL_NODES_DOWN = 5.0
TAIL = 0.5          # counted on after traffic is back, for packets still under way
BACK_DEADLINE = 30.0
CORE_DEATH_GOAL, NETWORK_CHANGE_GOAL, NODES_BACK_GOAL, BLOCK_BACK_GOAL = 2.0, 5.0, 10.0, 1.0
# A foreign table in the client's namespace (the user's own firewall): the
# program's block must leave it as it is, and its removal must leave it too.
FOREIGN_TABLE = """table inet userfw {
	chain input {
		type filter hook input priority filter + 10; policy accept;
		ct state established,related accept
	}
}
"""


def nft(ns, *args, stdin=None, check=False):
    return subprocess.run(["ip", "netns", "exec", ns, "nft", *args], input=stdin, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=check)


def ruleset(ns):
    return nft(ns, "list", "ruleset").stdout


def block_listing(ns):
    """The program's table as nft lists it, or None when there is none."""
    r = nft(ns, "list", "table", *BLOCK_TABLE)
    return r.stdout if r.returncode == 0 else None


def block_built(build_dir):
    """Whether the client program has the block: its usage names the flag
    that lifts it."""
    r = run([os.path.join(build_dir, "quenvar"), "-h"], check=False)
    return "-unblock" in (r.stdout or "")


def dry_firewall_built(build_dir):
    """Whether the program takes the test builds' -test-dry-firewall (which
    its usage does not name): with -version it ends at once, and an unknown
    flag is an error."""
    r = run([os.path.join(build_dir, "quenvar"), "-test-dry-firewall", "-version"], check=False)
    return r.returncode == 0


class LinkCounter:
    """Counts, in the switch's namespace, the packets that arrive from either
    of the client's links and are bound for one of the internet host's public
    addresses; neighbour discovery and DHCP are let be. Only the client's own
    sending counts there: what the nodes carry for it leaves from the nodes'
    ports and their addresses. Counters of nft's bridge family: counted in the
    kernel, with nothing to capture or to miss under load (and nft is what the
    block itself needs; tcpdump need not be there). Each packet's source,
    destination and protocol are kept too, to say what leaked."""

    def __init__(self, lab):
        self.ns = lab.ns("sw")
        ports = "iifname { " + ", ".join(f'"{p}"' for p in CLIENT_PORTS) + " }"
        flow = "{family}_addr . {family}_addr . inet_proto . inet_service"
        key = "{ %s saddr . %s daddr . meta l4proto . th dport }"
        # The counter comes first: a full set of flows must not stop the count.
        rules = [
            f"{ports} icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, "
            "nd-neighbor-advert } accept",
            f"{ports} udp sport {{ 68, 546 }} udp dport {{ 67, 547 }} accept",
            f"{ports} ip6 daddr {INET_DNS6} meta l4proto {{ tcp, udp }} th dport 53 "
            "counter name dns",
            f"{ports} ip daddr {{ {', '.join(OUTSIDE4)} }} counter name v4 "
            f"add @flows4 {key % ('ip', 'ip')}",
            f"{ports} ip6 daddr {{ {', '.join(OUTSIDE6)} }} counter name v6 "
            f"add @flows6 {key % ('ip6', 'ip6')}",
        ]
        # Made anew (a second run of the cases must not add its rules to the first's).
        script = (
            f"table bridge {LEAK_TABLE}\ndelete table bridge {LEAK_TABLE}\n"
            f"table bridge {LEAK_TABLE} {{\n"
            "\tcounter v4 {}\n\tcounter v6 {}\n\tcounter dns {}\n"
            + "".join(f"\tset flows{n} {{ type {flow.format(family=fam)}; flags dynamic; "
                      "size 65535; counter; }\n" for n, fam in (("4", "ipv4"), ("6", "ipv6")))
            + "\tchain forward {\n\t\ttype filter hook forward priority 0; policy accept;\n"
            + "".join(f"\t\t{r}\n" for r in rules) + "\t}\n}\n")
        nft(self.ns, "-f", "-", stdin=script, check=True)

    def read(self):
        """({counter: packets}, {"source > destination protocol/port": packets})."""
        r = nft(self.ns, "-j", "list", "table", "bridge", LEAK_TABLE, check=True)
        counts, flows = {}, {}
        for item in json.loads(r.stdout).get("nftables", []):
            if "counter" in item:
                counts[item["counter"]["name"]] = item["counter"]["packets"]
            for elem in (item.get("set") or {}).get("elem", []):
                elem = elem.get("elem", elem)
                a, b, proto, port = elem["val"]["concat"]
                flows[f"{a} > {b} {proto}/{port}"] = elem["counter"]["packets"]
        return counts, flows


class AppTraffic:
    """An application's traffic in the client's namespace, as nobody
    (traffic.py): requests every 0.1 s to the echo service over IPv4 and IPv6
    and name queries to the system resolver. Every result is kept."""

    SOURCE = os.path.join(HERE, "traffic.py")

    def __init__(self, lab, every=0.1):
        self.samples = []
        self._lock = threading.Lock()
        self.proc, self.log = lab.spawn(
            "app-traffic", lab.ns("cl"), app_command(lab, "--every", str(every)),
            stdout_pipe=True)
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            with self._lock:
                self.samples.append(e)

    def between(self, t_from, t_to, kind=None):
        with self._lock:
            return [e for e in self.samples if t_from <= e["t0"] < t_to
                    and (kind is None or e["k"] == kind)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self._t.join(5)


def app_command(lab, *args):
    with open(AppTraffic.SOURCE, encoding="utf-8") as f:
        source = f.read()
    # The source goes as an argument: nobody may not be able to read the checkout.
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            sys.executable, "-c", source, "--v4", INET_PUBLIC, "--v6", INET_PUBLIC6,
            "--port", str(HTTP_PORT), "--dns", INET_DNS6, "--dns-suffix", APP_DNS_SUFFIX, *args]


def app_request(lab, dest):
    """One request from an application (as nobody) to the echo service on
    dest: the address it saw, or a text starting with "error:"."""
    cmd = app_command(lab, "--once", "v6" if ":" in dest else "v4", "--timeout", "2")
    cmd[cmd.index("--v6" if ":" in dest else "--v4") + 1] = dest
    r = run(["ip", "netns", "exec", lab.ns("cl"), *cmd], check=False)
    try:
        return json.loads(r.stdout.splitlines()[-1])["seen"]
    except (ValueError, IndexError, KeyError):
        return f"error: {r.stdout.strip()[-200:]}"


class LeakWatch:
    """The application's traffic and the switch's counters together: what
    left the client outside the tunnel between two marks, and when traffic
    went through a node again."""

    def __init__(self, lab):
        self.lab = lab
        self.counter = LinkCounter(lab)
        self.traffic = AppTraffic(lab)

    def mark(self):
        return time.monotonic(), self.counter.read()

    def window(self, start, end):
        (t0, (c0, f0)), (t1, (c1, f1)) = start, end
        samples = self.traffic.between(t0, t1)
        direct = [e for e in samples if e["seen"] in CLIENT_ADDRS]
        sent = {e["n"] for e in samples if e["k"] == "dns"}
        dns_direct = []
        for entry in dns_log_entries(self.lab.dns_log):
            m = re.fullmatch(r"q(\d+)\." + re.escape(APP_DNS_SUFFIX), entry.get("qname", ""))
            if m and int(m.group(1)) in sent and entry.get("src") in CLIENT_ADDRS:
                dns_direct.append(entry)
        packets = {k: c1.get(k, 0) - c0.get(k, 0) for k in ("v4", "v6", "dns")}
        return {"seconds": t1 - t0, "requests": len(samples), "direct": direct,
                "dns_direct": dns_direct, "packets": packets,
                "leaked": packets["v4"] + packets["v6"],
                "flows": {k: n - f0.get(k, 0) for k, n in f1.items() if n > f0.get(k, 0)}}

    def back_after(self, t, until=None):
        """Seconds from t until the end of the first IPv4 request started
        after t that went through a node (and before until), or None."""
        for e in self.traffic.between(t, until or float("inf"), "v4"):
            if e["seen"] in NODE_EXITS:
                return e["t1"] - t
        return None

    def wait_back(self, t, timeout=BACK_DEADLINE):
        wait_until(lambda: self.back_after(t) is not None, timeout, every=0.05)
        return self.back_after(t)

    def stop(self):
        self.traffic.stop()


def dns_log_entries(path):
    out = []
    try:
        for line in open(path, encoding="utf-8"):
            try:
                out.append(json.loads(line))
            except ValueError:
                continue
    except OSError:
        pass
    return out


def merge_windows(windows):
    out = {"seconds": 0.0, "requests": 0, "direct": [], "dns_direct": [],
           "packets": {"v4": 0, "v6": 0, "dns": 0}, "leaked": 0, "flows": {}}
    for w in windows:
        out["seconds"] += w["seconds"]
        out["requests"] += w["requests"]
        out["direct"] += w["direct"]
        out["dns_direct"] += w["dns_direct"]
        out["leaked"] += w["leaked"]
        for k, n in w["flows"].items():
            out["flows"][k] = out["flows"].get(k, 0) + n
        for k in out["packets"]:
            out["packets"][k] += w["packets"][k]
    return out


def leak_text(w):
    direct = {}
    for e in w["direct"]:
        direct[e["k"]] = direct.get(e["k"], 0) + 1
    p = w["packets"]
    return (f"{len(w['direct'])} of {w['requests']} requests direct "
            f"({', '.join(f'{k} {v}' for k, v in sorted(direct.items())) or 'none'}), "
            f"{len(w['dns_direct'])} queries at the resolver from the client, "
            f"{w['leaked']} packets leaked (IPv4 {p['v4']}, IPv6 {p['v6']}, DNS among them "
            f"{p['dns']}) in {w['seconds']:.1f}s"
            + ("; " + ", ".join(f"{k} x{n}" for k, n in sorted(
                w["flows"].items(), key=lambda kv: -kv[1])[:8]) if w["flows"] else ""))


def back_text(back, goal):
    if back is None:
        return f"not through a node again within {BACK_DEADLINE:.0f}s"
    return f"through a node again after {back:.2f}s (goal {goal:.0f} s: " \
           f"{'met' if back <= goal else 'missed'})"


def running_cores(ns, singbox):
    """The cores that run a tunnel (`sing-box run`), not a document's check
    before one."""
    out = []
    for pid in core_pids(ns, singbox):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read(4096).split(b"\0")
        except OSError:
            continue
        if len(argv) > 1 and argv[1] == b"run":
            out.append(pid)
    return out


def wait_new_core(ns, singbox, exclude, timeout=BACK_DEADLINE):
    """(pid, when it was first seen) of a running core not in exclude, or
    (None, None)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        fresh = sorted(set(running_cores(ns, singbox)) - set(exclude))
        if fresh:
            return fresh[0], time.monotonic()
        time.sleep(0.01)
    return None, None


def phase_of(client):
    try:
        st = client.status()
    except Exception:  # a busy client answers the next time
        return "?"
    if st.get("connecting"):
        return st.get("stage") or "connecting"
    return "connected" if st.get("connected") else "idle"


def case_core_kills(lab, client, leaks, singbox, count, rng):
    """kill -9 of the core at random moments of its life, from just after it
    appeared (no TUN yet) to well after it connected. The pause before a
    reconnect doubles with every core that ends in a row, and the client gives
    up after five in two minutes, so after KILLS_IN_A_ROW kills a disconnect
    and a connect start a fresh row. Each kill's leaks are counted until the
    next kill or, for the last of a row, until traffic went through a node
    again."""
    cl = lab.ns("cl")
    kills, lost = [], None
    old = set()

    def fresh_row():
        # A stop ends the row of tries that earlier ends of the core began.
        client.call("POST", "/local/disconnect")
        wait_until(lambda: not core_pids(cl, singbox), 10)
        old.update(running_cores(cl, singbox))
        client.call("POST", "/local/connect", timeout=30)
        return wait_new_core(cl, singbox, old)

    pid, t_seen = fresh_row()
    while len(kills) < count and lost is None:
        row = []
        while len(row) < min(KILLS_IN_A_ROW, count - len(kills)):
            if pid is None:
                lost = f"no new core ran {BACK_DEADLINE:.0f}s after kill {len(kills) + len(row)}"
                break
            old.add(pid)
            delay = rng.uniform(0.0, KILL_SPREAD)
            time.sleep(max(0.0, t_seen + delay - time.monotonic()))
            phase = phase_of(client)
            mark = leaks.mark()
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                phase += ", had ended"
            # Traffic counts as back only once the killed core is gone for good
            # (its end takes a moment, in which it may still carry a request).
            wait_until(lambda: pid not in running_cores(cl, singbox), 10, every=0.005)
            if row:
                row[-1]["end"] = mark
            row.append({"start": mark, "delay": delay, "phase": phase,
                        "gone": time.monotonic()})
            if len(row) < min(KILLS_IN_A_ROW, count - len(kills)):
                pid, t_seen = wait_new_core(cl, singbox, old)
        if row:
            leaks.wait_back(row[-1]["gone"])
            time.sleep(TAIL)
            row[-1]["end"] = leaks.mark()
        kills += row
        if len(kills) < count and lost is None:
            pid, t_seen = fresh_row()
    for k in kills:
        k["leaks"] = leaks.window(k["start"], k["end"])
        back = leaks.back_after(k["gone"], k["end"][0])
        k["back"] = None if back is None else back + k["gone"] - k["start"][0]
    return kills, lost


def case_program_killed(lab, client, leaks, singbox):
    """kill -9 of the program itself, and a second later of the core it left
    running: counted while the program is gone (with its core, then without
    it), then from its start again (it remembers that it was connected and
    connects by itself) until traffic went through a node again."""
    cl = lab.ns("cl")
    start = leaks.mark()
    client.proc.kill()
    client.proc.wait(10)
    time.sleep(1.0)
    orphans = running_cores(cl, singbox)
    table = block_listing(cl)
    alone = leaks.mark()
    for pid in orphans:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(max(0.0, PROGRAM_DOWN - 1.0))
    table_after = block_listing(cl)
    restart = leaks.mark()
    line = client.start(client.api_port, client.extra_args)
    back = leaks.wait_back(restart[0])
    time.sleep(TAIL)
    end = leaks.mark()
    return {"gone": leaks.window(start, alone), "alone": leaks.window(alone, restart),
            "after": leaks.window(restart, end), "back": back, "started": line,
            "orphans": orphans, "table": table is not None and table_after is not None}


def case_nodes_down(rep, lab, leaks, singbox, servers, hold):
    """Every server of every node stopped for hold seconds, then started
    again. The local network must stay reachable meanwhile."""
    start = leaks.mark()
    stopped = [key for key in servers if key[0] in NODES]
    for key in stopped:
        lab.stop(servers[key][0])
    time.sleep(hold / 2)
    lan = app_request(lab, INET_LAN)
    time.sleep(max(0.0, start[0] + hold - time.monotonic()))
    up = leaks.mark()
    for name, kind in stopped:
        restart_server(rep, lab, singbox, servers, name, kind)
    t_up = time.monotonic()
    back = leaks.wait_back(t_up)
    time.sleep(TAIL)
    end = leaks.mark()
    return {"down": leaks.window(start, up), "after": leaks.window(up, end), "back": back,
            "lan": lan, "hold": hold}


def case_network_change(lab, leaks, change):
    start = leaks.mark()
    what = change(lab)
    t_usable = time.monotonic()
    back = leaks.wait_back(t_usable)
    time.sleep(TAIL)
    return {"leaks": leaks.window(start, leaks.mark()), "back": back, "what": what}


def case_foreign_flush(lab, leaks):
    """Someone else's `nft flush ruleset` in the client's namespace: the
    program's table must come back, with the same rules."""
    cl = lab.ns("cl")
    before = block_listing(cl)
    start = leaks.mark()
    nft(cl, "flush", "ruleset", check=True)
    t_flush = time.monotonic()
    again = wait_until(lambda: block_listing(cl) is not None, 10, every=0.005)
    took = time.monotonic() - t_flush if again else None
    after = block_listing(cl)
    time.sleep(1.0)
    w = leaks.window(start, leaks.mark())
    # The user's own table is gone with the flush; it is put back as it was.
    nft(cl, "-f", "-", stdin=FOREIGN_TABLE, check=True)
    return {"leaks": w, "took": took, "same": after == before, "before": before,
            "after": after}


class LeakRun:
    """The leak cases against one client program. mode "block": the
    program's block is in force, so nothing may leak; "none" (a build without
    the block) and "control" (the program with --test-dry-firewall): nothing
    is in force, and the harness must see the leaks that the block is there
    to stop."""

    def __init__(self, rep, lab, client, singbox, servers, mode, label, kills, rng,
                 nodes_down):
        self.rep, self.lab, self.client = rep, lab, client
        self.singbox, self.servers = singbox, servers
        self.mode, self.label = mode, label
        self.blocking = mode == "block"
        self.kills, self.rng, self.nodes_down = kills, rng, nodes_down
        self.seen_leaks = []  # (case, title, window) when nothing is in force
        self._log0 = []

    def clean(self, w):
        return not w["direct"] and not w["dns_direct"] and w["leaked"] == 0

    def verdict(self, key, title, w, part=""):
        """Blocking: a check that nothing leaked. Otherwise the leaks are kept
        for the control's own checks (control_checks)."""
        name = f"{self.label}{key}) {title}{part}: nothing left the client outside the tunnel"
        self.lab.figures[f"{self.label}{key}) {title}{part}: leaks"] = leak_text(w)
        if self.blocking:
            log = "" if self.clean(w) else \
                " | connection log: " + " | ".join(self.case_log()[-12:])
            self.rep.check(name, self.clean(w), leak_text(w) + log)
            return
        self.seen_leaks.append((key, title, w))
        if self.mode == "none":
            self.rep.skip(name, f"{leak_text(w)}; expected to pass once the client blocks")

    def begin_case(self):
        self._log0 = self.connection_log()

    def connection_log(self):
        try:
            return connection_log(self.client)
        except Exception:  # a program that is gone has none
            return []

    def case_log(self):
        """The connection log's lines since the case began."""
        return lines_since(self._log0, self.connection_log())

    def came_back(self, key, title, back, goal):
        self.lab.figures[f"{self.label}{key}) {title}: traffic"] = back_text(back, goal)
        self.rep.check(f"{self.label}{key}) {title}: traffic goes through a node again",
                       back is not None, back_text(back, goal))

    def run(self):
        rep, lab, client = self.rep, self.lab, self.client
        cl = lab.ns("cl")
        leaks = LeakWatch(lab)
        try:
            seen, _ = poll_source(cl, INET_PUBLIC, lambda s: s in NODE_EXITS, timeout=30,
                                  every=0.5)
            rep.require(f"{self.label}the tunnel carries traffic before the leak cases",
                        seen in NODE_EXITS, f"{INET_PUBLIC} saw {name_of(seen)}")
            # The harness's own zero: with the tunnel working nothing is counted.
            start = leaks.mark()
            time.sleep(1.5)
            w = leaks.window(start, leaks.mark())
            through = [e for e in leaks.traffic.between(start[0], time.monotonic(), "v4")
                       if e["seen"] in NODE_EXITS]
            # Without the block a working tunnel still lets the odd packet of
            # its own sockets (from the tunnel's address) out the other way;
            # the count of what the client sends from its own addresses must
            # be zero all the same.
            own = sum(n for flow, n in w["flows"].items()
                      if flow.split(" > ")[0] in CLIENT_ADDRS)
            rep.check(f"{self.label}an application's traffic (as nobody) goes through the "
                      "tunnel, and nothing is counted as leaked", bool(through)
                      and (self.clean(w) if self.blocking else not w["direct"] and own == 0),
                      f"{len(through)} requests through a node; " + leak_text(w))
            self.core_kills(leaks)
            self.program_killed(leaks)
            self.nodes_stopped(leaks)
            for key, title, change in (
                    ("d", f"the link down for {LINK_DOWN:.0f} s and up", change_link_down_up),
                    ("e", "stale routing: the core's rules and routes gone, the link down and "
                          "up", change_stale_routing)):
                self.begin_case()
                r = case_network_change(lab, leaks, change)
                rep.info(f"{self.label}{key}) {r['what']}")
                self.verdict(key, title, r["leaks"])
                self.came_back(key, title, r["back"], NETWORK_CHANGE_GOAL)
            if self.blocking:
                self.foreign_flush(leaks)
            else:
                rep.info(f"{self.label}f) a foreign `nft flush ruleset`: no block in force to "
                         "come back")
        finally:
            leaks.stop()

    def core_kills(self, leaks):
        rep, lab = self.rep, self.lab
        self.begin_case()
        title = f"kill -9 of the core at {self.kills} random moments"
        kills, lost = case_core_kills(lab, self.client, leaks, self.singbox, self.kills,
                                      self.rng)
        total = merge_windows([k["leaks"] for k in kills])
        measured = sorted(k["back"] for k in kills if k["back"] is not None)
        last_of_rows = [k for i, k in enumerate(kills) if (i + 1) % KILLS_IN_A_ROW == 0
                        or i == len(kills) - 1]
        phases = {}
        for k in kills:
            phases[k["phase"]] = phases.get(k["phase"], 0) + 1
        rep.info(f"{self.label}a) {len(kills)} kills at (after the core appeared, phase): "
                 + "; ".join(f"{k['delay']:.2f}s ({k['phase']}): {len(k['leaks']['direct'])} "
                             f"direct, {k['leaks']['leaked']} packets, back "
                             + (f"{k['back']:.2f}s" if k["back"] is not None else "-")
                             for k in kills))
        self.verdict("a", title, total)
        if measured:
            met = sum(b <= CORE_DEATH_GOAL for b in measured)
            figure = (f"through a node again after {measured[0]:.2f}s to {measured[-1]:.2f}s "
                      f"(median {measured[len(measured) // 2]:.2f}s; goal "
                      f"{CORE_DEATH_GOAL:.0f} s met by {met} of {len(measured)}); phases at "
                      f"the kills {phases}")
        else:
            figure = "never through a node again"
        lab.figures[f"{self.label}a) {title}: traffic"] = figure
        unback = [k for k in last_of_rows if k["back"] is None]
        rep.check(f"{self.label}a) {title}: traffic goes through a node again after every row "
                  "of kills", not lost and kills and not unback,
                  lost or f"{len(unback)} rows never came back; {figure}")

    def program_killed(self, leaks):
        rep, lab = self.rep, self.lab
        self.begin_case()
        title = "the program killed (kill -9) and started again"
        r = case_program_killed(lab, self.client, leaks, self.singbox)
        rep.check(f"{self.label}b) {title}: it starts again",
                  r["started"].startswith("Quenvar Desktop UI:"), f"printed {r['started']!r}")
        rep.info(f"{self.label}b) while gone, its core {r['orphans']} running: "
                 f"{leak_text(r['gone'])}; that core killed too: {leak_text(r['alone'])}; "
                 f"after the start: {leak_text(r['after'])}")
        if self.blocking:
            rep.check(f"{self.label}b) {title}: the block stays while the program is gone",
                      r["table"], f"table {' '.join(BLOCK_TABLE)} "
                      + ("there" if r["table"] else "gone") + " 1 s and 3 s after the kill")
        self.verdict("b", title, r["gone"], " (while it is gone, its core running)")
        self.verdict("b", title, r["alone"], " (while it is gone, its core killed too)")
        self.verdict("b", title, r["after"], " (after its start)")
        st = self.client.wait_connected(30)
        self.came_back("b", title, r["back"], CORE_DEATH_GOAL)
        rep.check(f"{self.label}b) {title}: it restores the tunnel by itself",
                  st.get("connected") is True and st.get("exit_ip") in NODE_EXITS,
                  f"connected={st.get('connected')} exit_ip={name_of(st.get('exit_ip'))}")

    def nodes_stopped(self, leaks):
        rep, lab = self.rep, self.lab
        self.begin_case()
        title = f"every node stopped for {self.nodes_down:.0f} s"
        r = case_nodes_down(rep, lab, leaks, self.singbox, self.servers, self.nodes_down)
        rep.info(f"{self.label}c) while down: {leak_text(r['down'])}; after the start: "
                 f"{leak_text(r['after'])}")
        self.verdict("c", title, merge_windows([r["down"], r["after"]]))
        self.came_back("c", title + " and started again", r["back"], NODES_BACK_GOAL)
        rep.check(f"{self.label}c) {title}: the local network stays reachable",
                  r["lan"] == CLIENT, f"{INET_LAN} saw {name_of(r['lan'])} (as nobody)")

    def foreign_flush(self, leaks):
        rep, lab = self.rep, self.lab
        r = case_foreign_flush(lab, leaks)
        title = "a foreign `nft flush ruleset` in the client's namespace"
        took = (f"{r['took']:.3f}s (goal {BLOCK_BACK_GOAL:.0f} s: "
                f"{'met' if r['took'] <= BLOCK_BACK_GOAL else 'missed'})"
                if r["took"] is not None else "never within 10s")
        lab.figures[f"{self.label}f) {title}: block back"] = took
        lab.figures[f"{self.label}f) {title}: leaks"] = leak_text(r["leaks"])
        rep.check(f"{self.label}f) {title}: the block comes back with the same rules",
                  r["took"] is not None and r["same"],
                  f"table {' '.join(BLOCK_TABLE)} back after {took}; "
                  + ("the same rules" if r["same"] else
                     f"rules before {r['before']!r}, after {r['after']!r}"))
        rep.info(f"{self.label}f) {leak_text(r['leaks'])}")


def block_detection(rep, lab, build_dir):
    """Whether the build blocks: after a connect its table is in the client's
    namespace. A build that names the block's flags must have it in force."""
    listing = block_listing(lab.ns("cl"))
    lab.block = listing is not None
    lab.dry_firewall = dry_firewall_built(build_dir)
    if lab.block or block_built(build_dir):
        rep.check("once connected the block is in force (table "
                  f"{' '.join(BLOCK_TABLE)} in the client's namespace)", lab.block,
                  " | ".join((listing or "no such table").splitlines()[:6]))
    else:
        rep.info(f"no block in this build (no table {' '.join(BLOCK_TABLE)} after a connect, "
                 "no -unblock in its usage): the leak cases run as the control run; the checks "
                 "that nothing leaks wait for a build with the block")


def leak_checks(rep, lab, client, singbox, servers, opts):
    rep.info(f"leak cases: {opts.kills} core kills ({cpus()} cores), seed {opts.seed} "
             f"(--seed {opts.seed} repeats the moments)")
    r = LeakRun(rep, lab, client, singbox, servers, "block" if lab.block else "none", "leaks ",
                opts.kills, opts.rng, NODES_DOWN)
    r.run()
    if not lab.block:
        control_checks(rep, r)


# The cases that leak without the block however fast the machine is: a dead
# core is followed by a pause of a second before the next one, a core that
# dies while the program is gone is not followed at all, and stale routes
# last until the client's check finds them. (Without the block the others
# leak little or nothing: stopped nodes and a link without a route let
# nothing out.)
CONTROL_LEAKS = ("a", "b", "e")


def control_checks(rep, r):
    """The harness proves itself: without the block in force it sees what the
    block is there to stop, in each of its views."""
    for key, title, w in r.seen_leaks:
        if key not in CONTROL_LEAKS:
            rep.info(f"{r.label}{key}) {title}, without the block: {leak_text(w)} (not a "
                     "leak the harness must see)")
    for key in CONTROL_LEAKS:
        found = [(title, w) for k, title, w in r.seen_leaks if k == key]
        if not found:
            rep.check(f"{r.label}{key}) without the block the harness sees the leaks", False,
                      "the case did not run")
            continue
        title, w = found[0][0], merge_windows([w for _, w in found])
        kinds = {e["k"] for e in w["direct"]}
        p = w["packets"]
        rep.check(f"{r.label}{key}) {title}, without the block: the harness sees the leaks "
                  "(direct requests over IPv4 and IPv6, queries at the resolver, packets on "
                  "the link)", {"v4", "v6"} <= kinds and bool(w["dns_direct"])
                  and p["v4"] > 0 and p["v6"] > 0 and p["dns"] > 0, leak_text(w))


def block_release_checks(rep, lab, client, singbox):
    """The block goes with a disconnect and a sign-out, leaving the ruleset
    as it was before the connect, and is not there with only the AI path on."""
    cl = lab.ns("cl")

    def released(what):
        wait_until(lambda: not core_pids(cl, singbox), 10)
        rules = ruleset(cl)
        seen = app_request(lab, INET_PUBLIC)
        rep.check(f"after {what} the ruleset is as before the connect and traffic goes direct",
                  rules == lab.ruleset_before and seen == CLIENT,
                  f"{INET_PUBLIC} saw {name_of(seen)} (as nobody); ruleset "
                  + ("as before" if rules == lab.ruleset_before else
                     f"before {lab.ruleset_before!r}, now {rules!r}"))

    def connect(what):
        status, body = client.call("POST", "/local/connect", timeout=30)
        st = client.wait_connected(30)
        rep.require(f"connect ({what})", status == 200 and st.get("connected") is True,
                    f"{status} {body}; exit_ip={name_of(st.get('exit_ip'))}")

    client.call("POST", "/local/disconnect")
    released("a disconnect")
    connect("before the sign-out")
    if lab.block:
        rep.check("connected again, the block is in force again",
                  block_listing(cl) is not None, "")
    status, body = client.call("POST", "/local/logout")
    released("a sign-out")
    status, body = client.call("POST", "/local/login", {"code": LOGIN_CODE})
    rep.require("sign in again", status == 200 and body == {"ok": True}, f"{status} {body}")

    status, body = client.call("POST", "/local/toggles",
                               {"vpn_on": False, "ai_on": True, "ab_on": False})
    rep.require("only the AI path on (POST /local/toggles)", status == 200, f"{status} {body}")
    connect("only the AI path")
    listing = block_listing(cl)
    seen = app_request(lab, INET_PUBLIC)
    ai = source_seen(cl, INET_PUBLIC, host_header=f"chat.{AI_DOMAIN}")
    rep.check("with only the AI path on nothing is blocked: no table, traffic direct, AI "
              "traffic through the AI exit", listing is None and seen == CLIENT
              and ai in AI_EGRESS,
              f"table {' '.join(BLOCK_TABLE)} {'absent' if listing is None else 'present'}; "
              f"{INET_PUBLIC} saw {name_of(seen)} (as nobody), with an AI Host "
              f"{name_of(ai)}")
    status, body = client.call("POST", "/local/toggles",
                               {"vpn_on": True, "ai_on": True, "ab_on": False})
    rep.require("main VPN and AI path on again", status == 200, f"{status} {body}")
    st = client.wait_connected(30)
    if not (st.get("connected") and st.get("exit_ip") in NODE_EXITS):
        connect("main VPN again")


def after_program_ended_checks(rep, lab, client, singbox):
    """SIGTERM stops the tunnel as a disconnect does: the block goes with it
    and traffic goes direct. An abrupt end leaves the block until the
    program starts again, or until `quenvar -unblock` lifts it."""
    cl = lab.ns("cl")
    seen = app_request(lab, INET_PUBLIC)
    if not lab.block:
        rep.check("after the client ended traffic goes direct", seen == CLIENT,
                  f"{INET_PUBLIC} saw {name_of(seen)} (as nobody)")
        return
    rules = ruleset(cl)
    rep.check("after SIGTERM the block goes with the tunnel: the ruleset as before the connect, "
              "traffic direct", rules == lab.ruleset_before and seen == CLIENT,
              f"{INET_PUBLIC} saw {name_of(seen)} (as nobody); ruleset "
              + ("as before" if rules == lab.ruleset_before else
                 f"before {lab.ruleset_before!r}, now {rules!r}"))

    # An abrupt end while connected: the program and then its core killed.
    line = client.start(client.api_port, client.extra_args)
    status, body = client.call("POST", "/local/connect", timeout=30)
    st = client.wait_connected(30)
    rep.require("connected again for the abrupt end", st.get("connected") is True,
                f"{line!r}; {status} {body}")
    client.proc.kill()
    client.proc.wait(10)
    for pid in running_cores(cl, singbox):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(0.5)
    listing = block_listing(cl)
    seen = app_request(lab, INET_PUBLIC)
    lan = app_request(lab, INET_LAN)
    rep.check("after kill -9 of the program and its core the block stays: a foreign destination "
              "is not reached, the local network is",
              listing is not None and str(seen).startswith("error") and lan == CLIENT,
              f"table {'present' if listing is not None else 'gone'}; {INET_PUBLIC} saw "
              f"{name_of(seen)}, {INET_LAN} saw {name_of(lan)} (as nobody)")
    r = run(["ip", "netns", "exec", cl, client.program(), "-unblock"], check=False,
            env=clean_env(HOME=client.home))
    rules = ruleset(cl)
    seen = app_request(lab, INET_PUBLIC)
    rep.check("quenvar -unblock lifts it: the ruleset as before the connect, traffic direct",
              r.returncode == 0 and rules == lab.ruleset_before and seen == CLIENT,
              f"exit status {r.returncode} {r.stdout.strip()[-300:]!r}; {INET_PUBLIC} saw "
              f"{name_of(seen)}; ruleset "
              + ("as before" if rules == lab.ruleset_before else
                 f"before {lab.ruleset_before!r}, now {rules!r}"))


def control_run(rep, lab, client, singbox, servers, opts):
    """The leak cases again against the same build with --test-dry-firewall:
    the program does everything but put its rules in force, and the harness
    must see the leaks."""
    cl = lab.ns("cl")
    rep.require("the build with the block takes --test-dry-firewall for the control run",
                lab.dry_firewall, "quenvar -test-dry-firewall -version fails")
    for name in NODES:
        if servers[(name, "reality")][0].poll() is not None:
            restart_server(rep, lab, singbox, servers, name, "reality")
    line = client.start(client.api_port, ["--test-dry-firewall"])
    rep.require("control: quenvar starts with --test-dry-firewall",
                line.startswith("Quenvar Desktop UI:"), f"printed {line!r}")
    client.call("POST", "/local/disconnect")
    client.call("POST", "/local/toggles", {"vpn_on": True, "ai_on": True, "ab_on": False})
    status, body = client.call("POST", "/local/connect", timeout=30)
    st = client.wait_connected(30)
    rep.require("control: connected", st.get("connected") is True,
                f"{status} {body}; exit_ip={name_of(st.get('exit_ip'))}")
    rep.check("control: no rule in force", block_listing(cl) is None,
              f"table {' '.join(BLOCK_TABLE)} absent" if block_listing(cl) is None else
              "the table is there")
    r = LeakRun(rep, lab, client, singbox, servers, "control", "control ", opts.control_kills,
                opts.rng, opts.control_nodes_down)
    r.run()
    control_checks(rep, r)
    client.call("POST", "/local/disconnect")
    lab.stop(client.proc)


# ---------------------------------------------------------------- hand-made document
def handmade_document(secrets, ab_on):
    """A core document in the generator's shape, written by hand: proves the
    network and the server side without the client."""
    outbounds, proxy, ai = [], [], []
    for name in ("ru3", "ru1"):
        node, sec = NODES[name], secrets[name]
        for tag, port in ((f"{name}-vless", VLESS_PORT), (f"{name}-ai", AI_PORT)):
            outbounds.append({
                "type": "vless", "tag": tag, "server": node["host"], "server_port": port,
                "uuid": VLESS_UUID, "flow": "xtls-rprx-vision",
                "tls": {"enabled": True, "server_name": node["sni"],
                        "utls": {"enabled": True, "fingerprint": "chrome"},
                        "reality": {"enabled": True, "public_key": sec["public_key"],
                                    "short_id": sec["short_id"]}}})
        outbounds.append({"type": "hysteria2", "tag": f"{name}-hy2", "server": node["host"],
                          "server_port": HY2_PORT, "password": HY2_PASSWORD,
                          "obfs": {"type": "salamander", "password": sec["obfs"]},
                          "tls": {"enabled": True, "server_name": node["sni"], "insecure": True}})
        proxy.append(f"{name}-vless")
        if ab_on:
            proxy.append(f"{name}-hy2")
        ai.append(f"{name}-ai")

    def group(tag, members):
        return {"type": "urltest", "tag": tag, "outbounds": members, "url": CHECK_URL,
                "interval": "1m", "tolerance": 150}
    direct_cidrs = [f"{a}/32" for a in [INET_DIRECT, INET_RELAY, INET_SKIPPED_RELAY] +
                    [n["host"] for n in NODES.values()]]
    return {
        "dns": {"servers": [{"type": "tcp", "tag": "remote", "server": "8.8.8.8",
                             "detour": "Proxy"}, {"type": "local", "tag": "local"}],
                "rules": [{"query_type": ["AAAA"], "action": "predefined", "rcode": "NOERROR"}],
                "strategy": "ipv4_only", "final": "remote"},
        "inbounds": [{"type": "tun", "tag": "tun-in",
                      "address": ["172.19.2.1/30", "fdfe:dcba:9876::1/126"],
                      "mtu": 1420, "auto_route": True, "strict_route": False,
                      "stack": "mixed", "route_exclude_address": [f"{INET_RELAY}/32"]}],
        "log": {"level": "warning", "timestamp": True},
        "outbounds": [group("Proxy", proxy), group("AI-Out", ai), *outbounds,
                      {"type": "direct", "tag": "direct"}],
        "route": {"rules": [{"action": "sniff"},
                            {"protocol": "dns", "action": "hijack-dns"},
                            {"ip_is_private": True, "outbound": "direct"},
                            {"ip_cidr": direct_cidrs, "outbound": "direct"},
                            {"domain_suffix": [RU_DOMAIN], "outbound": "direct"},
                            {"domain_suffix": [AI_DOMAIN], "outbound": "AI-Out"}],
                  "final": "Proxy", "auto_detect_interface": True,
                  "default_domain_resolver": "local"},
    }


def run_handmade(rep, lab, singbox, secrets):
    cl = lab.ns("cl")
    path = os.path.join(lab.tmp, "handmade.json")
    with open(path, "w") as f:
        json.dump(handmade_document(secrets, ab_on=False), f, indent=2)
    r = run([singbox, "check", "-c", path], check=False)
    rep.require("hand-made client document passes sing-box check", r.returncode == 0,
                r.stdout.strip())
    p, log = lab.spawn("client-handmade", cl, [singbox, "run", "--disable-color", "-c", path])
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not tun_devices(cl) and p.poll() is None:
        time.sleep(0.2)
    tuns = tun_devices(cl)
    rep.require("hand-made document raises a TUN device", bool(tuns),
                f"devices {tuns}" if tuns else tail(log))
    time.sleep(1.0)
    routing_checks(rep, lab, tuns[0])
    domain_checks(rep, lab)
    lab.stop(p)
    rep.check("stopping the core removes the TUN device", not tun_devices(cl),
              f"devices now {tun_devices(cl)}")


# ---------------------------------------------------------------- the client
class Client:
    def __init__(self, lab, build_dir, singbox):
        self.lab = lab
        self.ns = lab.ns("cl")
        self.port = 18923
        self.app_dir = os.path.join(lab.tmp, "app")
        self.home = os.path.join(lab.tmp, "home")
        self.data_dir = os.path.join(self.home, "Library", "Application Support", "Quenvar")
        self.build_dir = build_dir
        self.singbox = singbox
        self.proc = None
        self.log = None
        self.starts = 0
        self.api_port = None
        self.extra_args = ()

    def install(self):
        os.makedirs(self.app_dir)
        os.makedirs(self.home)
        shutil.copy2(os.path.join(self.build_dir, "quenvar"), self.app_dir)
        os.symlink(os.path.realpath(self.singbox), os.path.join(self.app_dir, "sing-box"))

    def start(self, api_port, extra_args=()):
        """Starts the program (again); its first line of output."""
        self.api_port, self.extra_args = api_port, tuple(extra_args)
        self.starts += 1
        env = clean_env(HOME=self.home)
        self.proc, self.log = self.lab.spawn(
            "quenvar" if self.starts == 1 else f"quenvar-{self.starts}", self.ns,
            [self.program(), "--headless", "--port", str(self.port),
             "--api", f"http://127.0.0.1:{api_port}", *self.extra_args], env=env,
            stdout_pipe=True)
        return read_line(self.proc, 15)

    def program(self):
        return os.path.join(self.app_dir, "quenvar")

    def call(self, method, path, body=None, timeout=20.0):
        status, text = http_request(self.ns, "127.0.0.1", self.port, path, method=method,
                                    body=body, timeout=timeout)
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def status(self):
        """The status report as a dict ({"_answer": ...} when it is not one)."""
        code, body = self.call("GET", "/local/status")
        return body if isinstance(body, dict) else {"_answer": f"{code} {body}"}

    def wait_connected(self, timeout=30.0, exclude_pids=()):
        """The status once it says connected (with a core other than the
        excluded ones running), or the last status when the time is up."""
        deadline = time.monotonic() + timeout
        st = {}
        while time.monotonic() < deadline:
            st = self.status()
            fresh = set(core_pids(self.ns, self.singbox)) - set(exclude_pids)
            if st.get("connected") and fresh:
                return st
            if not st.get("connecting") and st.get("last_error") and not st.get("connected"):
                return st
            time.sleep(0.3)
        return st

    def core_log(self):
        return os.path.join(self.data_dir, "singbox.log")

    def core_config(self):
        try:
            return json.load(open(os.path.join(self.data_dir, "singbox.json")))
        except (OSError, ValueError):
            return None


def start_account_service(rep, lab, build_dir, secrets):
    cl = lab.ns("cl")
    p, log = lab.spawn("account-service", cl,
                       [os.path.join(build_dir, "standins", "fake_account_service"), "--port", "0"],
                       stdout_pipe=True)
    line = read_line(p, 10)
    m = re.fullmatch(r"PORT (\d+)", line)
    if not m:
        rep.require("stand-in account service started", False, f"first line {line!r}; {tail(log)}")
    port = int(m.group(1))
    nodes = {}
    for name, node in NODES.items():
        sec = secrets[name]
        nodes[name] = {"host": node["host"], "vless_port": VLESS_PORT, "ai_port": AI_PORT,
                       "hy2_port": HY2_PORT, "sni": node["sni"], "pbk": sec["public_key"],
                       "sid": sec["short_id"], "hy2_obfs": sec["obfs"]}
    account = {
        "code": LOGIN_CODE, "max_devices": 5,
        "config": {
            "nodes": nodes,
            "routing": {"ai_domains": [AI_DOMAIN], "direct_heavy_domains": ["heavy.example"],
                        "direct_ru_domains": [RU_DOMAIN],
                        "relay_ips": [INET_RELAY, INET_SKIPPED_RELAY],
                        "direct_ips": [INET_DIRECT]},
            "device": {"vless_uuid": VLESS_UUID, "hy2_password": HY2_PASSWORD},
        },
    }
    status, text = http_request(cl, "127.0.0.1", port, "/_control/account", method="POST",
                                body=account)
    rep.require("stand-in account service serves an account with the two node hosts",
                status == 200, f"127.0.0.1:{port} in the client host, login code {LOGIN_CODE}, "
                f"nodes ru3={NODES['ru3']['host']} ru1={NODES['ru1']['host']}")
    return port


def run_client(rep, lab, build_dir, singbox, servers, echo_log, leak_opts):
    cl = lab.ns("cl")
    client = Client(lab, build_dir, singbox)
    client.install()
    api_port = start_account_service(rep, lab, build_dir, lab.secrets)
    line = client.start(api_port)
    rep.require("quenvar starts in the client host", line.startswith("Quenvar Desktop UI:"),
                f"printed {line!r}" + ("" if line else f"; {tail(client.log)}"))
    lab.client = client

    status, body = client.call("POST", "/local/login", {"code": LOGIN_CODE})
    rep.require("sign in with the login code (POST /local/login)",
                status == 200 and body == {"ok": True}, f"{status} {body}")
    status, body = client.call("POST", "/local/toggles",
                               {"vpn_on": True, "ai_on": True, "ab_on": False})
    rep.require("main VPN and AI path on, relay preference off (POST /local/toggles)",
                status == 200 and body == {"ok": True}, f"{status} {body}")

    # The user's own firewall table; every removal of the block must leave
    # the ruleset as it is now.
    nft(cl, "-f", "-", stdin=FOREIGN_TABLE, check=True)
    lab.ruleset_before = ruleset(cl)

    # ---- connect
    status, body = client.call("POST", "/local/connect", timeout=30)
    rep.require("connect (POST /local/connect)", status == 200 and body == {"ok": True},
                f"{status} {body}")
    st = client.wait_connected(30)
    tuns = tun_devices(cl)
    rep.require("status report: connected, exit address of a node host",
                st.get("connected") is True and st.get("exit_ip") in MAIN_EGRESS,
                f"connected={st.get('connected')} exit_ip={name_of(st.get('exit_ip'))} "
                f"last_error={st.get('last_error')!r} {st.get('_answer', '')}")
    rep.require("the real sing-box raised a TUN device in the client host", bool(tuns),
                f"devices {tuns}, core pids {core_pids(cl, singbox)}")
    tun = tuns[0]
    block_detection(rep, lab, build_dir)

    routing_checks(rep, lab, tun)
    domain_checks(rep, lab)
    core_api_checks(rep, lab, client)
    ipv6_checks(rep, lab, tun)
    core_death_check(rep, lab, client, singbox)
    node_failure_check(rep, lab, client, singbox, servers)
    network_change_checks(rep, lab, client, singbox, build_dir)
    leak_checks(rep, lab, client, singbox, servers, leak_opts)
    block_release_checks(rep, lab, client, singbox)
    time.sleep(0.5)
    checks = echo_hits(echo_log, "/generate_204")
    rep.info(f"connectivity checks received: {len(checks)} "
             f"({', '.join(sorted({h['method'] for h in checks})) or 'none'})")
    from_main = sorted({h["src"] for h in checks if h["src"] in MAIN_EGRESS})
    from_ai = sorted({h["src"] for h in checks if h["src"] in AI_EGRESS})
    rep.check("both selection groups probed the connectivity check through the nodes",
              bool(from_main) and bool(from_ai),
              f"{CHECK_URL} hit from main exits {from_main} and AI exits {from_ai}")

    # ---- relay preference: Hysteria2 joins "Proxy"
    old = core_pids(cl, singbox)
    status, body = client.call("POST", "/local/toggles",
                               {"vpn_on": True, "ai_on": True, "ab_on": True})
    rep.require("relay preference on (POST /local/toggles restarts the tunnel)",
                status == 200 and body == {"ok": True}, f"{status} {body}")
    st = client.wait_connected(30, exclude_pids=old)
    doc = client.core_config() or {}
    proxy = next((o.get("outbounds") for o in doc.get("outbounds", [])
                  if o.get("tag") == "Proxy"), None)
    rep.require("tunnel is up again after the restart",
                st.get("connected") is True,
                f"core pids {old} -> {core_pids(cl, singbox)}, Proxy members {proxy}, "
                f"exit_ip={name_of(st.get('exit_ip'))}")
    seen = source_seen(cl, INET_PUBLIC)
    rep.check("with VLESS servers up, traffic still leaves through VLESS", seen in MAIN_EGRESS,
              f"{INET_PUBLIC} saw {name_of(seen)}")

    # The first connection that fails through a dead member makes the client
    # have the group test its members at once (not at its next round, a minute on).
    t_stop = time.monotonic()
    for name in NODES:
        p, _ = servers[(name, "reality")]
        lab.stop(p)
    rep.info("stopped the VLESS+REALITY servers of ru3 and ru1 (Hysteria2 keeps running)")
    seen, _ = poll_source(cl, INET_PUBLIC, lambda s: s in HY2_EGRESS, timeout=60, every=0.3,
                          progress=rep.info)
    took = time.monotonic() - t_stop
    lab.figures["recovery onto Hysteria2"] = f"{took:.2f}s"
    rep.check("the group leaves the dead VLESS members and Hysteria2 carries the traffic "
              "within 10 s", seen in HY2_EGRESS and took < 10.0,
              f"after {took:.1f}s {INET_PUBLIC} saw {name_of(seen)}")

    # ---- disconnect
    status, body = client.call("POST", "/local/disconnect")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and (tun_devices(cl) or core_pids(cl, singbox)):
        time.sleep(0.1)
    st = client.status()
    rep.check("disconnect removes the TUN device and the core",
              status == 200 and not tun_devices(cl) and not core_pids(cl, singbox)
              and not st.get("connected") and not st.get("connecting"),
              f"answer {status} {body}; devices {tun_devices(cl)}, core pids "
              f"{core_pids(cl, singbox)}, connected={st.get('connected')}")
    seen = source_seen(cl, INET_PUBLIC)
    rep.check("after disconnect the foreign destination is reached direct", seen == CLIENT,
              f"{INET_PUBLIC} saw {name_of(seen)}")
    # The control for the IPv6 leak check: without the tunnel IPv6 does go out.
    seen = source_seen(cl, INET_PUBLIC6)
    rep.check("after disconnect IPv6 is reached direct", seen == CLIENT6,
              f"[{INET_PUBLIC6}] saw {name_of(seen)}")

    # ---- a fresh start with the VLESS servers still down
    status, body = client.call("POST", "/local/connect", timeout=30)
    st = client.wait_connected(30)
    rep.require("connect again with the VLESS servers down",
                status == 200 and st.get("connected") is True,
                f"{status} {body}; exit_ip={name_of(st.get('exit_ip'))}")
    # A new core probes all members at once when it starts, so the group picks
    # Hysteria2 within moments (only a connection opened before that first
    # round ends can still try a dead VLESS member).
    seen, waited = poll_source(cl, INET_PUBLIC, lambda s: s in HY2_EGRESS, timeout=20, every=1)
    rep.check("a fresh core picks Hysteria2 at once", seen in HY2_EGRESS,
              f"after {waited:.0f}s {INET_PUBLIC} saw {name_of(seen)}; "
              f"exit_ip={name_of(st.get('exit_ip'))}")

    # ---- SIGTERM to the client
    pids = core_pids(cl, singbox)
    client.proc.send_signal(signal.SIGTERM)
    try:
        code = client.proc.wait(10)
    except subprocess.TimeoutExpired:
        code = None
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and (tun_devices(cl) or core_pids(cl, singbox)):
        time.sleep(0.1)
    left = core_pids(cl, singbox)
    rep.check("SIGTERM ends the client with status 0, no sing-box and no TUN device left",
              code == 0 and not left and not tun_devices(cl),
              f"exit status {code}; core pids before {pids}, after {left}; "
              f"devices {tun_devices(cl)}")
    after_program_ended_checks(rep, lab, client, singbox)
    if lab.block:
        control_run(rep, lab, client, singbox, servers, leak_opts)


def dump_diagnostics(lab):
    print("---- diagnostics")
    for name, p, log in lab.procs:
        print(f"[{name}] exit={p.poll()} {tail(log, 20)}")
    client = getattr(lab, "client", None)
    if client is not None:
        print(f"[singbox.log] {tail(client.core_log(), 30)}")
        try:
            st = client.status()
            print("[status logs] " + " | ".join(str(st.get("logs", "")).splitlines()[-30:]))
        except Exception as e:
            print(f"[status] {e}")
    if lab.namespaces:
        cl = lab.ns("cl")
        for args in (("rule",), ("route", "show", "table", "all"), ("-br", "addr")):
            r = ip(cl, *args, check=False)
            print(f"[ip {' '.join(args)}] " + " | ".join((r.stdout or "").splitlines()[:30]))


def cpus():
    """The processors this test may run on (a CI runner's share, not the host's)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build directory (configured and built here)")
    ap.add_argument("--singbox", required=True, help="path of the real sing-box")
    ap.add_argument("--no-build", action="store_true", help="use the build directory as it is")
    ap.add_argument("--build-only", action="store_true",
                    help="configure and build the build directory, check its settings, and stop")
    ap.add_argument("--handmade", action="store_true",
                    help="check the network with a hand-written core document instead of quenvar")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--seed", type=int, help="the seed of the leak cases' random moments")
    ap.add_argument("--kills", type=int, help="how many times the leak cases kill the core "
                    "(default: 20 on 8 or more cores, 6 on fewer)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "big")
    kills = args.kills or (20 if cpus() >= 8 else 6)
    leak_opts = argparse.Namespace(seed=seed, rng=random.Random(seed), kills=kills,
                                   control_kills=min(kills, KILLS_IN_A_ROW),
                                   control_nodes_down=CONTROL_NODES_DOWN)
    build_dir = os.path.abspath(args.build)
    singbox = os.path.abspath(args.singbox)

    rep = Report()
    lab = None

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    ok = False
    try:
        preflight(rep, singbox)
        if not args.handmade:
            if not args.no_build:
                build(rep, build_dir, singbox, args.jobs)
            check_build_settings(rep, build_dir)
        if args.build_only:
            print(f"{rep.passed} passed, {rep.failed} failed")
            return 0 if rep.failed == 0 else 1
        lab = Lab(args.keep)
        atexit.register(lab.cleanup)
        make_network(rep, lab)
        echo_log = start_internet_services(rep, lab, singbox)
        lab.secrets, servers = start_node_servers(rep, lab, singbox)
        if args.handmade:
            run_handmade(rep, lab, singbox, lab.secrets)
        else:
            run_client(rep, lab, build_dir, singbox, servers, echo_log, leak_opts)
        ok = rep.failed == 0
    except Abort:
        pass
    except SystemExit as e:
        rep.check("test ran to its end", False, f"interrupted (status {e.code})")
    except Exception as e:
        rep.check("test ran to its end", False, f"{type(e).__name__}: {e}")
    finally:
        if lab is not None:
            if rep.failed:
                try:
                    dump_diagnostics(lab)
                except Exception as e:
                    print(f"(diagnostics failed: {e})")
            lab.cleanup()
            left = [n for n in lab.namespaces
                    if os.path.exists(f"/run/netns/{n}")]
            rep.check("every namespace and process of the test removed", not left,
                      f"left: {left}" if left else f"{len(lab.namespaces)} namespaces deleted")
    if lab is not None and lab.figures:
        print("---- figures")
        for k, v in lab.figures.items():
            print(f"{k}: {v}")
    print(f"run time {time.monotonic() - rep.t0:.0f}s")
    print(f"{rep.passed} passed, {rep.failed} failed"
          + (f", {rep.skipped} skipped" if rep.skipped else ""))
    return 0 if ok and rep.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
