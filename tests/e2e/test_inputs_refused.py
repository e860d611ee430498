"""What a careless user or client gives the program: files listed instead of
downloaded, values that would split request headers or file names, and
input files whose every entry is refused. Nothing may reach the server or
the disk, and the exit code says why."""
import http.client
import json
import os
import unittest

from harness import TIMEOUT, TulvexTestCase, free_port
from servers import FaultServer, Resource, pattern_bytes, sha256


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class RefusedInputs(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.body = pattern_bytes(3000, seed=6)
        self.server.add("/file.bin", Resource(self.body))
        os.makedirs(self.path("dl"))

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def assertNothingHappened(self, r, code, what):
        self.assertEqual(r.returncode, code, what + ": " + output(r))
        self.assertEqual(self.server.requests, [], what)
        self.assertEqual(os.listdir(self.path("dl")), [], what)

    def test_line_breaks_in_header_and_path_values_are_refused_with_28(self):
        url = self.server.url("/file.bin")
        cases = [
            ("header with CR LF", ["--header=X-A: b\r\nX-Inject: 1"]),
            ("header with bare CR", ["--header=X-A: b\rX-Inject: 1"]),
            ("user agent with CR", ["--user-agent=agent\rX-Inject: 1"]),
            ("referer with LF", ["--referer=http://127.0.0.1/\nX-Inject: 1"]),
            ("out with LF", ["-o", "a\nb"]),
            ("dir with CR", ["-d", self.path("dl") + "/x\ry"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), *args, url)
                self.assertNothingHappened(r, 28, name)
                self.assertIn("line breaks", output(r), name)

    def test_input_file_whose_every_entry_is_refused_exits_with_the_refusal(self):
        url = self.server.url("/file.bin")
        cases = [
            ("out with CR", "%s\n  out=a\rb\n" % url, 28),
            ("header with CR", "%s\n  header=X-A: b\rX-Inject: 1\n" % url, 28),
            ("unsupported URIs", "gopher://127.0.0.1/x\nnothing-at-all\n", 28),
            ("an invalid option value", "%s\n  split=many\n" % url, 28),
        ]
        for name, entries, code in cases:
            with self.subTest(name):
                inputs = self.write("inputs.txt", entries.encode())
                r = self.run_tulvex("-d", self.path("dl"), "-i", inputs)
                self.assertNothingHappened(r, code, name)
                self.assertIn("Input file entry skipped", output(r), name)
        # One good entry among refused ones still runs and succeeds.
        inputs = self.write("inputs.txt", ("gopher://127.0.0.1/x\n%s\n  out=good.bin\n" % url).encode())
        r = self.run_tulvex("-d", self.path("dl"), "-i", inputs)
        self.assertEqual(r.returncode, 0, output(r))
        with open(self.path("dl", "good.bin"), "rb") as f:
            self.assertEqual(sha256(f.read()), sha256(self.body))

    def test_line_breaks_over_rpc_are_refused(self):
        port = free_port()
        server = self.start_tulvex("--enable-rpc", f"--rpc-listen-port={port}", "-d", self.path("dl"))
        self.assertTrue(server.wait_for(f"RPC: listening on ::1 port {port}"), server.output())
        url = self.server.url("/file.bin")

        def rpc(method, *params):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
            try:
                conn.request("POST", "/jsonrpc", body=json.dumps({"id": 1, "method": method, "params": list(params)}))
                return json.loads(conn.getresponse().read())
            finally:
                conn.close()

        cases = [
            ("out with LF", {"out": "a\nb"}),
            ("dir with NUL", {"dir": self.path("dl") + "/x\0y"}),
            ("header with CR LF", {"header": ["X-A: b\r\nX-Inject: 1"]}),
            ("user agent with CR", {"user-agent": "a\rb"}),
        ]
        for name, options in cases:
            with self.subTest(name):
                reply = rpc("tulvo.addUri", [url], options)
                self.assertIn("error", reply, name)
                self.assertIn("line breaks", reply["error"]["message"], name)
        stat = rpc("tulvo.getGlobalStat")["result"]
        self.assertEqual((stat["numActive"], stat["numWaiting"], stat["numStopped"]), ("0", "0", "0"), stat)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(os.listdir(self.path("dl")), [])


if __name__ == "__main__":
    unittest.main()
