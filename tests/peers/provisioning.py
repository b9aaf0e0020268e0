#!/usr/bin/env python3
"""HTTPS stand-in for the streaming service's provisioning interface.

Listens on 127.0.0.1 only, records every request (and every failed TLS
handshake) as one JSON line, and answers with a chosen status and body.

Answers come from --answers FILE, re-read on every request so a test can
change them between engine starts. The file is a JSON object keyed by the
UUID from the request path, with "*" as the fallback:

    {"<uuid>": {"status": 404, "json": {...}},
     "*":      {"status": 200, "body": "raw text", "framing": "chunked",
                "delay_ms": 3000}}

"json" is sent as compact JSON, "body" as given; "framing" is "length"
(Content-Length, the default), "chunked" or "close" (no length, end of body
at connection close). Without a file or a matching entry the answer is
--status with --body, or the default account at sip.vt.test.

The server stops by itself after --max-requests connections or --lifetime
seconds.
"""
import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import warnings

# Offering the old protocols is the point of --tls-max.
warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1", DeprecationWarning)

PREFIX = "/api/v1/provisioning/"


def default_account(args):
    return {"user": args.user, "password": args.password, "domain": args.domain,
            "transport": "udp", "regint": "600"}


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.path = path

    def write(self, rec):
        rec["time"] = round(time.time(), 3)
        line = json.dumps(rec, sort_keys=True)
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line + "\n")


def pick_answer(args, uuid):
    ans = None
    if args.answers and os.path.exists(args.answers):
        try:
            with open(args.answers, encoding="utf-8") as f:
                table = json.load(f)
            ans = table.get(uuid, table.get("*"))
        except (OSError, ValueError) as e:
            print("provisioning: bad answers file: %s" % e, file=sys.stderr)
    if ans is None:
        ans = {"status": args.status}
        if args.body is not None:
            ans["body"] = args.body
        elif args.body_file:
            with open(args.body_file, "rb") as f:
                ans["body_bytes"] = f.read()
        else:
            ans["json"] = default_account(args)
    if "body_bytes" in ans:
        body = ans["body_bytes"]
    elif "json" in ans:
        body = json.dumps(ans["json"], separators=(",", ":")).encode()
    else:
        body = str(ans.get("body", "")).encode()
    return (int(ans.get("status", 200)), body, ans.get("framing", "length"),
            int(ans.get("delay_ms", 0)))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vt-provisioning"
    sys_version = ""

    def log_message(self, fmt, *a):
        pass

    def do_any(self):
        srv = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 1 << 20)) if length > 0 else b""
        url = urllib.parse.urlsplit(self.path)
        uuid = url.path[len(PREFIX):] if url.path.startswith(PREFIX) else None
        srv.recorder.write({
            "event": "request", "method": self.command, "target": self.path,
            "path": url.path, "query": url.query, "uuid": uuid,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_length": len(body),
            "tls_version": self.connection.version(),
            "sni": getattr(self.connection, "vt_sni", None),
        })
        status, data, framing, delay = pick_answer(srv.args, uuid)
        if delay:
            time.sleep(delay / 1000.0)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(data) // 2
            for part in (data[:half], data[half:]):
                if part:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif framing == "close":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    served = 0

    def process_request(self, request, client_address):
        self.served += 1
        super().process_request(request, client_address)

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's thread, so a stalled
        # client never blocks accept().
        request.settimeout(10)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.recorder.write({"event": "tls_error", "error": str(e)})
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def make_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.tls_max in ("1.0", "1.1"):
        # Old protocols need the lowest security level in OpenSSL 3.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = (ssl.TLSVersion.TLSv1 if args.tls_max == "1.0"
                               else ssl.TLSVersion.TLSv1_1)

    def sni(sock, name, _ctx):
        try:
            sock.vt_sni = name
        except AttributeError:
            pass
    ctx.sni_callback = sni
    return ctx


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True, help="JSON-lines request record")
    p.add_argument("--answers", help="per-UUID answer map, re-read per request")
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--body")
    p.add_argument("--body-file")
    p.add_argument("--user", default=os.environ.get("E2E_SIP_USER", "tavona"))
    p.add_argument("--password", default=os.environ.get("E2E_SIP_PASSWORD", "s3cret-Pass"))
    p.add_argument("--domain", default=os.environ.get("E2E_SIP_DOMAIN", "sip.vt.test"))
    p.add_argument("--tls-max", choices=("1.0", "1.1"), help="offer only old TLS")
    p.add_argument("--max-requests", type=int, default=1000)
    p.add_argument("--lifetime", type=float, default=900)
    p.add_argument("--ready-file", help="written once the socket listens")
    args = p.parse_args()

    srv = Server(("127.0.0.1", args.port), Handler, bind_and_activate=True)
    srv.args = args
    srv.ctx = make_context(args)
    srv.recorder = Recorder(args.log)
    srv.timeout = 0.5
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("%d\n" % os.getpid())
    deadline = time.monotonic() + args.lifetime
    while srv.served < args.max_requests and time.monotonic() < deadline:
        srv.handle_request()
    srv.server_close()


if __name__ == "__main__":
    main()
