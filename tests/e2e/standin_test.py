#!/usr/bin/env python3
"""The provisioning stand-in does what the provisioning tests rely on: it is
reached by the test build's host name through the namespace's DNS, trusted
through the test CA only, records each request, answers what it is told,
and its negative TLS set-ups fail in exactly one way each.
Runs inside scripts/e2e-net with the provisioning peer."""
import http.client
import json
import os
import socket
import ssl
import subprocess
import time
import unittest
import warnings

# The old-protocol client below is the point of one case.
warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1", DeprecationWarning)

ENV = os.environ
HOST = "provisioning.vt.test"
PORT = int(ENV.get("E2E_PROV_PORT", "443"))
CA = ENV["E2E_CA"]
CERTS = ENV["E2E_CERTS"]
PEER = os.path.join(ENV["E2E_TOP"], "scripts", "e2e-peer")
UUID = "8d1e4a52-3c5b-4f1e-9a7d-2b6c0e9f1a34"


def strict_context(cafile=CA):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def get(path, ctx=None, host=HOST):
    conn = http.client.HTTPSConnection(host, PORT, context=ctx or strict_context(), timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def records():
    with open(ENV["E2E_PROV_LOG"], encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def set_answers(table):
    with open(ENV["E2E_PROV_ANSWERS"], "w", encoding="utf-8") as f:
        json.dump(table, f)


def restart(extra_args):
    env = dict(ENV, E2E_PROV_ARGS=extra_args)
    subprocess.run([PEER, "restart", "provisioning"], env=env, check=True, timeout=30)


class Answers(unittest.TestCase):
    def setUp(self):
        set_answers({})

    def test_default_answer_is_an_account_at_the_sip_domain_and_request_is_recorded(self):
        before = len(records())
        status, _, body = get("/api/v1/provisioning/%s?version=4.13.0" % UUID)
        self.assertEqual(status, 200)
        account = json.loads(body)
        self.assertEqual(account, {"user": ENV["E2E_SIP_USER"], "password": ENV["E2E_SIP_PASSWORD"],
                                   "domain": ENV["E2E_SIP_DOMAIN"], "transport": "udp",
                                   "regint": "600"})
        new = records()[before:]
        self.assertEqual(len(new), 1, new)
        r = new[0]
        self.assertEqual((r["method"], r["target"], r["uuid"], r["query"], r["body_length"]),
                         ("GET", "/api/v1/provisioning/%s?version=4.13.0" % UUID, UUID,
                          "version=4.13.0", 0))
        self.assertIn(["Host", HOST], r["headers"])
        self.assertEqual(r["sni"], HOST)
        self.assertIn(r["tls_version"], ("TLSv1.2", "TLSv1.3"))

    def test_answer_map_is_per_uuid_and_reread_on_every_request(self):
        set_answers({UUID: {"status": 404, "json": {"user": "u", "domain": "sip.vt.test"}},
                     "*": {"status": 500, "body": "no object here"}})
        self.assertEqual(get("/api/v1/provisioning/%s?version=4.13.0" % UUID)[::2],
                         (404, b'{"user":"u","domain":"sip.vt.test"}'))
        self.assertEqual(get("/api/v1/provisioning/other?version=4.13.0")[::2],
                         (500, b"no object here"))
        set_answers({UUID: {"status": 200, "body": ""}})
        self.assertEqual(get("/api/v1/provisioning/%s?version=4.13.0" % UUID)[::2], (200, b""))

    def test_body_framings_and_exact_sizes(self):
        cases = [("length", 8191), ("length", 8192), ("chunked", 8191), ("chunked", 1), ("close", 40)]
        for framing, size in cases:
            with self.subTest(framing=framing, size=size):
                body = ("{" + "x" * (size - 2) + "}")[:size]
                set_answers({"*": {"body": body, "framing": framing}})
                status, headers, got = get("/api/v1/provisioning/%s?version=4.13.0" % UUID)
                self.assertEqual((status, len(got), got), (200, size, body.encode()))
                if framing == "chunked":
                    self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
                if framing == "close":
                    self.assertNotIn("Content-Length", headers)
                if framing == "length":
                    self.assertEqual(headers.get("Content-Length"), str(size))

    def test_delayed_answer_is_recorded_before_it_is_sent(self):
        set_answers({"*": {"json": {"user": "late"}, "delay_ms": 1500}})
        before = len(records())
        sock = socket.create_connection((HOST, PORT), timeout=10)
        tls = strict_context().wrap_socket(sock, server_hostname=HOST)
        tls.sendall(b"GET /api/v1/provisioning/x?version=4.13.0 HTTP/1.1\r\nHost: %s\r\n\r\n"
                    % HOST.encode())
        t0 = time.monotonic()
        while len(records()) == before and time.monotonic() - t0 < 5:
            time.sleep(0.05)
        self.assertEqual(len(records()), before + 1)
        self.assertLess(time.monotonic() - t0, 1.0, "request not recorded while the answer waits")
        tls.settimeout(10)
        data = b""
        while b'{"user":"late"}' not in data:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        self.assertGreaterEqual(time.monotonic() - t0, 1.4)
        self.assertIn(b'{"user":"late"}', data)
        tls.close()


class NegativeTls(unittest.TestCase):
    """Each bad server set-up must be refused by a strict client that trusts
    the test CA alone, and accepted once that one fault is forgiven, so the
    set-up is wrong in exactly the way it claims."""

    @classmethod
    def tearDownClass(cls):
        restart("")

    def refused_then_accepted(self, args, forgiving_ctx, reason):
        restart(args)
        before = len(records())
        with self.assertRaises(ssl.SSLError) as cm:
            get("/api/v1/provisioning/%s?version=4.13.0" % UUID)
        self.assertIn(reason, str(cm.exception))
        status, _, _ = get("/api/v1/provisioning/%s?version=4.13.0" % UUID, ctx=forgiving_ctx)
        self.assertEqual(status, 200)
        events = [r["event"] for r in records()[before:]]
        self.assertEqual(events, ["tls_error", "request"])
        return records()[-1]

    def test_certificate_from_a_ca_outside_the_bundle(self):
        self.refused_then_accepted(
            "--cert %s/rogue.pem --key %s/rogue.key" % (CERTS, CERTS),
            strict_context(os.path.join(CERTS, "rogue-ca.pem")), "CERTIFICATE_VERIFY_FAILED")

    def test_certificate_for_another_host_name(self):
        ctx = strict_context()
        ctx.check_hostname = False
        self.refused_then_accepted(
            "--cert %s/otherhost.pem --key %s/otherhost.key" % (CERTS, CERTS), ctx,
            "Hostname mismatch")

    def test_server_offering_only_tls_1_0_and_1_1(self):
        ctx = strict_context()
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        rec = self.refused_then_accepted("--tls-max 1.1", ctx, "PROTOCOL_VERSION")
        self.assertEqual(rec["tls_version"], "TLSv1.1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
