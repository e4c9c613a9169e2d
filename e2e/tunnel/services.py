#!/usr/bin/env python3
"""The internet host's services for the namespace tunnel test.

Runs inside the test's "internet" namespace (started by tunnel_test.py through
`ip netns exec`) and serves, on every address of that host:

  * plain HTTP on --http-port:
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

Prints "READY" on standard output once both listen; runs until killed.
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--tls-addr", required=True)
    p.add_argument("--tls-port", type=int, default=443)
    p.add_argument("--cert", action="append", required=True, help="NAME=CERTFILE,KEYFILE")
    p.add_argument("--log", required=True)
    a = p.parse_args()

    Echo.log_path = a.log
    open(a.log, "w").close()
    echo = EchoServer(("0.0.0.0", a.http_port), Echo)
    threading.Thread(target=echo.serve_forever, daemon=True).start()

    contexts = tls_contexts(a.cert)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((a.tls_addr, a.tls_port))
    listener.listen(128)

    print("READY", flush=True)
    try:
        serve_tls(listener, contexts)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
