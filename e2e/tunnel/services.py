#!/usr/bin/env python3
"""The internet host's services for the namespace tunnel test.

Runs inside the test's "internet" namespace (started by tunnel_test.py through
`ip netns exec`) and serves, on every address of that host:

  * plain HTTP on --http-port (IPv4, and IPv6 too with --ipv6):
      GET /ip            the caller's address as plain text (the exit-address
                         service of the test build)
      GET or HEAD /generate_204
                         status 204, empty body (the selection groups'
                         connectivity check; sing-box probes with HEAD)
      anything else      404
    Every request is appended to --log as one JSON line
    {"method": ..., "path": ..., "src": caller address, "host": Host header,
    "dst": address called}, so the test can see from where each request arrived.
  * a TLS 1.3 server on --tls-addr:--tls-port, the REALITY handshake target
    of the node servers. It answers for each name given with --cert
    NAME=CERTFILE,KEYFILE (chosen by the client's SNI) and then sends a small
    HTTP answer, as a real web site would.

  * with --dns-addr, a resolver on that address (IPv4 or IPv6), UDP port 53:
    it answers every A query with --dns-answer and every other type with an
    empty answer, and appends one JSON line {"qname": ..., "qtype": ...,
    "src": caller address} per query to --dns-log, so the test can see which
    names reached it and from where.

Prints "READY" on standard output once all listen; runs until killed.
Standard library only.
"""

import argparse
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading


class Echo(http.server.BaseHTTPRequestHandler):
    log_lock = threading.Lock()
    log_path = None

    def _record(self, path):
        entry = {
            "method": self.command,
            "path": path,
            "src": self.client_address[0],
            "host": self.headers.get("Host", ""),
            "dst": self.connection.getsockname()[0],
        }
        with Echo.log_lock, open(Echo.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        self._record(path)
        if path == "/ip" and self.command == "GET":
            body = (self.client_address[0] + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    do_HEAD = do_GET

    def log_message(self, *args):
        pass  # every request is in the JSON log already


class EchoServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class EchoServer6(EchoServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


def tls_contexts(entries):
    contexts = {}
    for entry in entries:
        name, files = entry.split("=", 1)
        cert, key = files.split(",", 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(cert, key)
        contexts[name] = ctx
    return contexts


def serve_tls(listener, contexts):
    default = next(iter(contexts.values()))

    def pick(sslobj, server_name, _ctx):
        if server_name in contexts:
            sslobj.context = contexts[server_name]

    for ctx in contexts.values():
        ctx.sni_callback = pick

    def handle(conn):
        conn.settimeout(10)
        try:
            with default.wrap_socket(conn, server_side=True) as tls:
                try:
                    tls.recv(4096)
                except (OSError, ssl.SSLError):
                    return
                body = b"<html><body>ok</body></html>"
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                            + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        except (OSError, ssl.SSLError):
            # REALITY servers and probes break off handshakes all the time.
            pass
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def read_question(packet):
    """(name, type) of a DNS query's first question, or None."""
    if len(packet) < 12:
        return None
    pos, labels = 12, []
    while pos < len(packet):
        n = packet[pos]
        if n == 0:
            pos += 1
            break
        if n & 0xC0 or pos + 1 + n > len(packet):
            return None
        labels.append(packet[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    if pos + 4 > len(packet):
        return None
    qtype = int.from_bytes(packet[pos:pos + 2], "big")
    return ".".join(labels), qtype, pos + 4


def serve_dns(sock, answer_v4, log_path, lock):
    while True:
        packet, peer = sock.recvfrom(2048)
        q = read_question(packet)
        if q is None:
            continue
        name, qtype, end = q
        with lock, open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"qname": name, "qtype": qtype, "src": peer[0]}) + "\n")
        flags = b"\x81\x80"  # a response, recursion desired and available, NOERROR
        body = packet[12:end]
        answers = b""
        count = 0
        if qtype == 1:
            answers = (b"\xc0\x0c" + (1).to_bytes(2, "big") + (1).to_bytes(2, "big") +
                       (60).to_bytes(4, "big") + (4).to_bytes(2, "big") +
                       socket.inet_aton(answer_v4))
            count = 1
        reply = (packet[:2] + flags + (1).to_bytes(2, "big") + count.to_bytes(2, "big") +
                 b"\x00\x00\x00\x00" + body + answers)
        sock.sendto(reply, peer)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--tls-addr", required=True)
    p.add_argument("--tls-port", type=int, default=443)
    p.add_argument("--cert", action="append", required=True, help="NAME=CERTFILE,KEYFILE")
    p.add_argument("--log", required=True)
    p.add_argument("--ipv6", action="store_true", help="serve HTTP on IPv6 too")
    p.add_argument("--dns-addr")
    p.add_argument("--dns-answer", default="203.0.113.10")
    p.add_argument("--dns-log")
    a = p.parse_args()

    Echo.log_path = a.log
    open(a.log, "w").close()
    echo = EchoServer(("0.0.0.0", a.http_port), Echo)
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    if a.ipv6:
        echo6 = EchoServer6(("::", a.http_port), Echo)
        threading.Thread(target=echo6.serve_forever, daemon=True).start()

    contexts = tls_contexts(a.cert)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((a.tls_addr, a.tls_port))
    listener.listen(128)

    if a.dns_addr:
        open(a.dns_log, "w").close()
        family = socket.AF_INET6 if ":" in a.dns_addr else socket.AF_INET
        dns = socket.socket(family, socket.SOCK_DGRAM)
        dns.bind((a.dns_addr, 53))
        threading.Thread(target=serve_dns, args=(dns, a.dns_answer, a.dns_log, threading.Lock()),
                         daemon=True).start()

    print("READY", flush=True)
    try:
        serve_tls(listener, contexts)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
