"""The RPC server over HTTP, driven by curl and Python's http.client on
loopback: JSON-RPC envelopes, the GET form, CORS, limits, keep-alive, the
secret token, the Origin check and the listeners."""
import base64
import http.client
import json
import os
import socket
import subprocess
import unittest

from harness import TIMEOUT, TulvexTestCase, free_port
from rpc_tables import METHODS, compact

PARSE_ERROR = b'{"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}}'
TOO_LARGE = b"Request too large; see --rpc-max-request-size."


class RpcTestCase(TulvexTestCase):
    """Starts the program with RPC on a free loopback port."""

    def extra_args(self):
        return ()

    def setUp(self):
        super().setUp()
        # What tearDown's SIGTERM ends with: 7 when the test leaves
        # downloads unfinished.
        self.exit_code = 0
        # A port found free can be taken by a parallel test before the program
        # binds it; the program then listens on ::1 only while 127.0.0.1 leads
        # to the other server. Such a start is tried again on another port.
        for attempt in range(3):
            self.port = free_port()
            self.server = self.start_tulvex("--enable-rpc", f"--rpc-listen-port={self.port}",
                                            *self.extra_args())
            self.assertTrue(self.server.wait_for(f"RPC: listening on ::1 port {self.port}"),
                            self.server.output())
            if f"RPC: listening on 127.0.0.1 port {self.port}" in self.server.output():
                break
            self.server.stop()
        else:
            self.fail("no loopback port stayed free for the RPC server")
        self.url = f"http://127.0.0.1:{self.port}"

    def tearDown(self):
        self.assertEqual(self.server.stop(), self.exit_code, self.server.output())
        super().tearDown()

    def curl(self, *args, path="/jsonrpc"):
        """Runs curl; gives (status, headers as a lower-case dict, body)."""
        headers_file = self.path("headers.txt")
        r = subprocess.run(["curl", "-sS", "-D", headers_file, "-o", "-", *args, self.url + path],
                           capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(headers_file, "rb") as f:
            lines = f.read().decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        return status, headers, r.stdout

    def post(self, body, headers=None, path="/jsonrpc"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        self.addCleanup(conn.close)
        conn.request("POST", path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.getheader, response.read()


class JsonRpcOverHttp(RpcTestCase):
    def test_envelopes_by_post(self):
        cases = [
            ("lone brace", b"{", PARSE_ERROR),
            ("empty batch", b"[]", b"[]"),
            ("batch", b'[{"jsonrpc":"2.0","id":1,"method":"system.listNotifications"},{"id":"x","method":"nope"},7]',
             b'[{"id":1,"jsonrpc":"2.0","result":["tulvo.onDownloadStart","tulvo.onDownloadPause",'
             b'"tulvo.onDownloadStop","tulvo.onDownloadComplete","tulvo.onDownloadError",'
             b'"tulvo.onBtDownloadComplete"]},'
             b'{"id":"x","jsonrpc":"2.0","error":{"code":1,"message":"No such method: nope"}},'
             b'{"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}}]'),
            ("methods", b'{"id":2,"method":"system.listMethods"}',
             b'{"id":2,"jsonrpc":"2.0","result":' + compact(METHODS) + b'}'),
            ("byte-order mark", b'\xef\xbb\xbf{"id":2,"method":"system.listMethods"}', PARSE_ERROR),
            ("33 levels", b"[" * 33 + b"]" * 33, PARSE_ERROR),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                status, headers, reply = self.curl("--data-binary", body)
                self.assertEqual(status, 200)
                self.assertEqual(reply, expected)
                self.assertEqual(headers["content-type"], "application/json-rpc")
                self.assertEqual(headers["server"], "tulvex")
                self.assertNotIn("access-control-allow-origin", headers)

    def test_get_with_the_request_in_the_query(self):
        def b64(text):
            return base64.b64encode(text.encode()).decode()
        cases = [
            ("method and id", "?method=system.listNotifications&id=7",
             b'{"id":"7","jsonrpc":"2.0","result":["tulvo.onDownloadStart"'),
            ("params parsed from base64", f"?method=system.listMethods&id=a&params={b64('{}')}",
             b'{"id":"a","jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params."}}'),
            ("params not base64 are left out", "?method=system.listMethods&id=1&params=%%%",
             b'{"id":"1","jsonrpc":"2.0","result":["' + METHODS[0].encode()),
            ("a plus stays a plus", "?method=system.list+Methods&id=1",
             b'{"id":"1","jsonrpc":"2.0","error":{"code":1,"message":"No such method: system.list+Methods"}}'),
            ("no query", "", b'{"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}}'),
        ]
        for name, query, prefix in cases:
            with self.subTest(name):
                status, _, reply = self.curl("-g", path="/jsonrpc" + query)
                self.assertEqual(status, 200)
                self.assertTrue(reply.startswith(prefix), reply)

    def test_preflight_methods_and_paths(self):
        status, headers, body = self.curl("-X", "OPTIONS", "-H", "Access-Control-Request-Headers: x-token")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["access-control-allow-methods"], "POST, GET, OPTIONS")
        self.assertEqual(headers["access-control-allow-headers"], "x-token")
        self.assertEqual(headers["access-control-max-age"], "1728000")
        status, headers, _ = self.curl("-X", "OPTIONS", path="/rpc")
        self.assertEqual(status, 200)
        self.assertEqual(headers["access-control-allow-headers"], "")
        cases = [
            ("PUT on /jsonrpc", ["-X", "PUT", "--data", "{}"], "/jsonrpc", 405),
            ("GET on /rpc", [], "/rpc", 405),
            ("capitals", [], "/JSONRPC", 404),
            ("trailing slash", [], "/jsonrpc/", 404),
            ("root", [], "/", 404),
        ]
        for name, args, path, expected in cases:
            with self.subTest(name):
                status, headers, body = self.curl(*args, path=path)
                self.assertEqual((status, body), (expected, b""))
                self.assertEqual(headers["server"], "tulvex")

    def test_a_client_that_expects_100_continue_is_told_to_go_on(self):
        body = b'{"id":1,"method":"system.listMethods"}'
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(b"POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body))
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                chunk = s.recv(1)
                self.assertTrue(chunk, interim)
                interim += chunk
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            reply = s.makefile("rb").readline()
            self.assertEqual(reply, b"HTTP/1.1 200 OK\r\n")

    def test_keep_alive_reuses_one_connection(self):
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{num_connects}\\n",
                            "--data", '{"id":1,"method":"system.listMethods"}', self.url + "/jsonrpc",
                            "--next", "-o", "/dev/null", "-w", "%{num_connects}\\n",
                            "--data", '{"id":2,"method":"system.listMethods"}', self.url + "/jsonrpc"],
                           capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), [b"1", b"0"])


class RequestLimits(RpcTestCase):
    def extra_args(self):
        return ("--rpc-max-request-size=1024",)

    def test_a_body_one_byte_over_the_limit_gets_413_and_close(self):
        at_limit = b'{"id":1,"method":"system.listMethods","x":"' + b"a" * (1024 - 45) + b'"}'
        self.assertEqual(len(at_limit), 1024)
        status, _, reply = self.post(at_limit)
        self.assertEqual(status, 200)
        self.assertTrue(reply.startswith(b'{"id":1,'))
        over = at_limit[:-2] + b'a"}'
        for name, extra in [("length", []), ("chunked", ["-H", "Transfer-Encoding: chunked"])]:
            with self.subTest(name):
                body_file = self.path("body.json")
                with open(body_file, "wb") as f:
                    f.write(over)
                status, headers, body = self.curl("--data-binary", "@" + body_file, "-H", "Expect:", *extra)
                self.assertEqual(status, 413)
                self.assertEqual(headers["connection"], "close")
                self.assertNotIn("server", headers)
                self.assertEqual(body, TOO_LARGE)

    def test_an_oversized_header_is_answered_with_the_limit_and_closed(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(b"GET /jsonrpc HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer)
            self.assertTrue(answer.endswith(b"\r\n\r\nRequest header too large: at most 8192 bytes."), answer)


class SecretToken(RpcTestCase):
    def extra_args(self):
        self.log_file = self.path("tulvex.log")
        return ("--rpc-secret=s3cret", f"--log={self.log_file}")

    def test_token_cases(self):
        unauthorized = b'{"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}}'
        cases = [
            ("listMethods needs none", '{"id":1,"method":"system.listMethods"}', b'"result":'),
            ("unknown method without token", '{"id":1,"method":"tulvo.nope"}', unauthorized),
            ("wrong token", '{"id":1,"method":"tulvo.nope","params":["token:s3creT"]}', unauthorized),
            ("short token", '{"id":1,"method":"tulvo.nope","params":["token:s3cre"]}', unauthorized),
            ("long token", '{"id":1,"method":"tulvo.nope","params":["token:s3crets"]}', unauthorized),
            ("right token reaches the lookup", '{"id":1,"method":"tulvo.nope","params":["token:s3cret"]}',
             b'"message":"No such method: tulvo.nope"'),
            ("multicall inner calls need their own token",
             '{"id":1,"method":"system.multicall","params":[[{"methodName":"system.listNotifications"},'
             '{"methodName":"tulvo.nope"},{"methodName":"tulvo.nope","params":["token:s3cret"]}]]}',
             b'"result":[[["tulvo.onDownloadStart",'),
            ("multicall inner failures", '{"id":1,"method":"system.multicall","params":[[{"methodName":"tulvo.nope"},'
             '{"methodName":"tulvo.nope","params":["token:s3cret"]}]]}',
             b'"result":[{"code":1,"message":"Unauthorized"},{"code":1,"message":"No such method: tulvo.nope"}]'),
            ("multicall with a wrong token of its own", '{"id":1,"method":"system.multicall","params":["token:x",[]]}',
             unauthorized),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                status, _, reply = self.post(body)
                self.assertEqual(status, 200)
                self.assertIn(expected, reply)

    def test_the_secret_never_reaches_the_log(self):
        self.post('{"id":1,"method":"tulvo.s3cret\\n","params":["token:s3cret"]}')
        self.post('{"id":1,"method":"tulvo.nope","params":["token:bad"]}')
        self.assertEqual(self.server.stop(), 0)
        with open(self.log_file, "rb") as f:
            log = f.read()
        self.assertIn(b"RPC tulvo.***\\x0a failed: No such method: tulvo.***\\x0a", log)
        self.assertIn(b"RPC tulvo.nope failed: Unauthorized", log)
        self.assertNotIn(b"s3cret", log)


class OneLetterSecret(RpcTestCase):
    def extra_args(self):
        self.log_file = self.path("tulvex.log")
        return ("--rpc-secret=s", f"--log={self.log_file}")

    def test_the_secret_is_masked_as_a_token_never_as_a_letter(self):
        self.post('{"id":1,"method":"tulvo.is.s","params":["token:s"]}')
        self.assertEqual(self.server.stop(), 0)
        with open(self.log_file, "rb") as f:
            log = f.read()
        # "is" and "such" keep their letter; the secret standing alone is masked.
        self.assertIn(b"RPC tulvo.is.*** failed: No such method: tulvo.is.***", log)


class OriginCheck(RpcTestCase):
    def test_cross_site_requests_are_refused(self):
        cases = [
            ("foreign origin", {"Origin": "http://evil.example"}, 403),
            ("foreign origin naming localhost inside", {"Origin": "http://localhost.evil.example"}, 403),
            ("null origin", {"Origin": "null"}, 403),
            ("localhost with port", {"Origin": "http://localhost:8080"}, 200),
            ("loopback address", {"Origin": "http://127.1.2.3"}, 200),
            ("IPv6 loopback", {"Origin": "http://[::1]:3000"}, 200),
            ("no origin", {}, 200),
        ]
        for name, headers, expected in cases:
            with self.subTest(name):
                status, header, body = self.post('{"id":1,"method":"system.listMethods"}', headers)
                self.assertEqual(status, expected)
                self.assertIsNone(header("Access-Control-Allow-Origin"))
                if expected == 403:
                    self.assertEqual(body, b"")


class AllOriginsAllowed(RpcTestCase):
    def extra_args(self):
        return ("--rpc-allow-origin-all",)

    def test_every_origin_is_served_with_cors_headers(self):
        for origin in ["http://evil.example", "http://localhost:8080"]:
            with self.subTest(origin):
                status, header, body = self.post('{"id":1,"method":"system.listMethods"}', {"Origin": origin})
                self.assertEqual(status, 200)
                self.assertEqual(header("Access-Control-Allow-Origin"), "*")
                self.assertTrue(body.startswith(b'{"id":1,'))
        status, headers, _ = self.curl(path="/nowhere")
        self.assertEqual(status, 404)
        self.assertEqual(headers["access-control-allow-origin"], "*")


class Listeners(RpcTestCase):
    def test_only_loopback_listeners_by_default(self):
        r = subprocess.run(["ss", "-ltnH", f"sport = :{self.port}"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        addresses = sorted(line.split()[3].rsplit(":", 1)[0] for line in r.stdout.decode().splitlines())
        self.assertEqual(addresses, ["127.0.0.1", "[::1]"])

    def test_a_port_taken_on_both_addresses_ends_with_exit_code_1(self):
        r = self.run_tulvex("--enable-rpc", f"--rpc-listen-port={self.port}")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode().splitlines()[-1],
                         f"Exception caught: RPC: cannot listen on port {self.port}: Address already in use (::1)")


if __name__ == "__main__":
    unittest.main()
