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
from test_inputs import bstr, metalink


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def multi_file_torrent(name, files):
    """files: (path components, length) -> torrent bytes with a files list."""
    entries = b"".join(b"d6:lengthi%de4:pathl" % length + b"".join(bstr(p.encode()) for p in path) + b"ee"
                       for path, length in files)
    total = sum(length for _, length in files)
    pieces = (total + 16383) // 16384
    info = (b"d5:filesl" + entries + b"e4:name" + bstr(name.encode()) + b"12:piece lengthi16384e6:pieces"
            + bstr(b"x" * 20 * pieces) + b"e")
    return b"d8:announce" + bstr(b"http://127.0.0.1:9/announce") + b"4:info" + info + b"e"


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

    def test_show_files_lists_torrents_and_metalinks_without_downloading(self):
        torrent = self.write("set.torrent", multi_file_torrent(
            "set", [(["a.bin"], 100), (["sub", "b.bin"], 20000), (["c.txt"], 5)]))
        doc = self.write("list.meta4", metalink([("one.bin", self.body, [self.server.url("/file.bin")]),
                                                 ("dir/two.bin", b"xy", [self.server.url("/file.bin")])]))
        cases = [
            ("torrent", ["-S", torrent],
             ['set.torrent: torrent "set", 3 file(s)', "1\tset/a.bin\t100", "2\tset/sub/b.bin\t20000",
              "3\tset/c.txt\t5"]),
            ("metalink", ["--show-files", doc],
             ["list.meta4: Metalink, 2 file(s)", "1\tone.bin\t3000", "2\tdir/two.bin\t2"]),
            ("both, by option", ["-S", "-T", torrent, "-M", doc],
             ["3\tset/c.txt\t5", "2\tdir/two.bin\t2"]),
        ]
        for name, args, lines in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), *args)
                self.assertNothingHappened(r, 0, name)
                listed = r.stdout.decode().splitlines()
                for line in lines:
                    self.assertTrue(any(l.endswith(line) for l in listed), (line, listed))

    def test_a_torrent_path_that_cannot_be_read_is_15_wherever_it_is_given(self):
        missing = self.path("missing.torrent")
        folder = self.path("folder.torrent")
        os.makedirs(folder)
        entries = self.write("input.txt", ("%s\n" % missing).encode())
        cases = [
            # name, arguments, the path the message names
            ("on the command line", [missing], missing),
            ("as a file: URI", ["file://" + missing], missing),
            ("as --torrent-file", ["-T", missing], missing),
            ("a folder named .torrent", [folder], folder),
            ("in an input file", ["-i", entries], missing),
            ("listed", ["-S", missing], missing),
        ]
        for name, args, path in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), "--state-dir=" + self.path("state"), *args)
                self.assertNothingHappened(r, 15, name)
                self.assertIn("Cannot read " + path, output(r))
                self.assertNotIn("Unsupported URI", output(r))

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

    def test_refused_entry_fails_the_run_even_when_the_others_finish(self):
        url = self.server.url("/file.bin")
        cases = [
            # The good entry still downloads, but the run reports the refusal.
            ("refused, then finished", "gopher://127.0.0.1/x\n%s\n  out=good.bin\n" % url, 28),
            ("finished, then a bad checksum", "%s\n  out=good.bin\n%s\n  checksum=sha-256=abc\n" % (url, url), 28),
            # Each entry's own output is checked, whatever the entries before passed.
            ("devices between plain outputs", "%s\n  out=good.bin\n%s\n  out=/dev/null\n%s\n%s\n  dir=/dev\n"
             % (url, url, url, url), 28),
            # A download that fails later is the last failure.
            ("refused, then not found", "gopher://127.0.0.1/x\n%s\n  out=good.bin\n%s\n"
             % (url, self.server.url("/missing.bin")), 3),
        ]
        for name, entries, code in cases:
            with self.subTest(name):
                dl = self.path(name.replace(" ", "-").replace(",", ""))
                inputs = self.write("inputs.txt", entries.encode())
                r = self.run_tulvex("-d", dl, "-j", "1", "-i", inputs)
                self.assertEqual(r.returncode, code, output(r))
                self.assertIn("Input file entry skipped", output(r))
                with open(os.path.join(dl, "good.bin"), "rb") as f:
                    self.assertEqual(sha256(f.read()), sha256(self.body))

    def test_malformed_magnets_are_refused_with_27_when_read(self):
        cases = [
            ("btih of 40 digits that are not hex", "magnet:?xt=urn:btih:" + "g" * 40),
            ("btmh with a bad digit", "magnet:?xt=urn:btmh:1220" + "ab" * 31 + "zz"),
            ("btmh of another hash function", "magnet:?xt=urn:btmh:1114" + "ab" * 20),
        ]
        for name, link in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), "--state-dir=" + self.path("state"), link)
                self.assertNothingHappened(r, 27, name)
                self.assertIn("Invalid magnet link: ", output(r), name)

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
