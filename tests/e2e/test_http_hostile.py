"""Servers that lie: the download ends with the right bytes or with a failure,
never hangs and never reports a wrong file as complete."""
import os
import unittest

from harness import TulvexTestCase
from servers import FaultServer, Resource, pattern_bytes

BOUND = 90  # seconds; generous, only a hang fails


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class HostileServers(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)

    def fetch(self, path, *args):
        return self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "-k1M", *args, self.server.url(path),
                               timeout=BOUND)

    def test_server_that_advertises_ranges_it_ignores_and_closes_early_fails_with_6(self):
        # Every answer is a 200 for the whole resource that closes long before
        # its stated end; once the download falls back to one connection and
        # that one has used its tries, nothing may leave it waiting.
        cases = [
            ("half the stated length", 4_194_304, 2_000_000),
            ("10 GB stated, 1 byte sent", 10_000_000_000, 1),
        ]
        for name, stated, sent in cases:
            for tries in ("1", "2"):
                with self.subTest(name, max_tries=tries):
                    path = "/%s-%s.bin" % (name.replace(" ", "-").replace(",", ""), tries)
                    self.server.add(path, Resource(pattern_bytes(sent, seed=3), ignores_ranges=True,
                                                   stated_length=stated, headers=[("Connection", "close")]))
                    r = self.fetch(path, "-s4", "-x4", "--max-tries=" + tries)
                    self.assertEqual(r.returncode, 6, output(r))
                    self.assertGreaterEqual(len(self.server.requests_for(path)), 1)

    def test_gzip_forced_on_an_identity_request_saves_the_same_file_whatever_the_timing(self):
        text = b"".join(b"line %d of a text the server compresses anyway\n" % i for i in range(20000))
        for name, delay in (("fast first byte", 0), ("slow first byte", 2.5)):
            with self.subTest(name):
                path = "/%s.txt" % name.replace(" ", "-")
                self.server.add(path, Resource(text, gzip=True, ranges=False, first_byte_delay=delay,
                                               content_type="text/plain"))
                r = self.fetch(path)
                self.assertEqual(r.returncode, 0, output(r))
                with open(self.path("dl", path[1:]), "rb") as f:
                    saved = f.read()
                self.assertFalse(saved.startswith(b"\x1f\x8b"), name + ": the raw gzip stream was saved")
                self.assertEqual(saved, text, name)

    def test_responses_whose_length_cannot_be_told_fail_with_22(self):
        cases = [
            ("two Content-Length values", Resource(b"abc", headers=[("Content-Length", "5")])),
            ("negative Content-Range total", Resource(b"abc", range_total="-5")),
            ("Content-Range total beyond 64 bits", Resource(b"abc", range_total="99999999999999999999")),
        ]
        for name, resource in cases:
            with self.subTest(name):
                path = "/" + name.replace(" ", "-")
                self.server.add(path, resource)
                r = self.fetch(path, "--max-tries=2")
                self.assertEqual(r.returncode, 22, output(r))
                self.assertEqual(os.listdir(self.path("dl")) if os.path.isdir(self.path("dl")) else [], [], name)
                self.assertGreaterEqual(len(self.server.requests_for(path)), 2, name)


if __name__ == "__main__":
    unittest.main()
