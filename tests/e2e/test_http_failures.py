"""How HTTP error statuses end a download, seen from outside: the exit code
and message per status, Retry-After honoured (and capped), and max-tries
ending the download with the last error's code."""
import os
import re
import unittest

from harness import TulvexTestCase
from servers import FaultServer, Resource, pattern_bytes, sha256, file_sha256

SIZE = 300_000


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class Failures(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.body = pattern_bytes(SIZE, seed=21)

    def add(self, name, status=None, times=None, headers=()):
        res = Resource(self.body, error_status=status, error_times=times, error_headers=list(headers))
        self.server.add("/" + name, res)
        return self.server.url("/" + name)

    def test_status_ends_the_download_with_its_code(self):
        cases = [
            # name, status, max-tries, exit code, message, requests made
            ("404", 404, 5, 3, "HTTP 404 Not Found", 1),
            ("410", 410, 5, 3, "HTTP 410 Gone", 1),
            ("401", 401, 5, 24, "HTTP 401 Unauthorized: authorization failed", 1),
            ("403", 403, 5, 22, "HTTP 403 Forbidden", 1),
            ("500 until max-tries", 500, 2, 6, "HTTP 500 Internal Server Error", 2),
            ("400 until max-tries", 400, 3, 22, "HTTP 400 Bad Request", 3),
            ("429 until max-tries", 429, 2, 29, "HTTP 429 Too Many Requests", 2),
            ("503 until max-tries", 503, 2, 29, "HTTP 503 Service Unavailable", 2),
        ]
        for name, status, tries, code, text, requests in cases:
            with self.subTest(name):
                path = name.replace(" ", "-") + ".bin"
                url = self.add(path, status)
                # The message names the URL, without the credentials it was given with.
                with_login = url.replace("http://", "http://user:pw@")
                r = self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "--max-tries=%d" % tries, with_login)
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                # A failure after retries says how many tries over how long.
                gave_up = r"; gave up after %d tries over [0-9.]+ s" % requests if requests > 1 else ""
                self.assertRegex(output(r), r"Download [0-9a-f]{16} failed: %s: %s%s\n" % (re.escape(url),
                                                                                          re.escape(text), gave_up), name)
                self.assertNotIn("user:pw", output(r), name)
                self.assertEqual(len(self.server.requests_for("/" + path)), requests, name)
                self.assertFalse(os.path.exists(self.path("dl", path)), name)

    def test_retry_after_is_honoured_then_the_download_succeeds(self):
        url = self.add("busy.bin", 503, times=1, headers=[("Retry-After", "3")])
        r = self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "--max-tries=3", url)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "busy.bin")), sha256(self.body))
        first, second = self.server.requests_for("/busy.bin")[:2]
        self.assertEqual(first[3], 503)
        # retry-wait alone would have waited 1 s.
        self.assertGreaterEqual(second[4] - first[4], 2.9)

    def test_changed_file_statuses_restart_the_download(self):
        cases = [("412", 412, "precondition failed"), ("416", 416, "range not satisfiable")]
        for name, status, reason in cases:
            with self.subTest(name):
                body = pattern_bytes(2 * 1024 * 1024, seed=status)
                # The probe is answered; the next ranged request gets the status once.
                self.server.add("/changed%d.bin" % status,
                                Resource(body, rate=2_000_000, error_status=status, error_times=1, error_after=1))
                r = self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "-s2", "-x2", "-k1M",
                                    self.server.url("/changed%d.bin" % status))
                self.assertEqual(r.returncode, 0, output(r))
                self.assertIn("%s; restarting from the beginning" % reason, output(r))
                self.assertEqual(file_sha256(self.path("dl", "changed%d.bin" % status)), sha256(body))

    def test_long_retry_after_is_capped_and_another_mirror_serves_meanwhile(self):
        busy = self.add("capped.bin", 503, headers=[("Retry-After", "3600")])
        good = self.add("good.bin")
        r = self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "--console-log-level=info",
                            "-o", "out.bin", busy, good)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "out.bin")), sha256(self.body))
        self.assertIn("server overloaded (HTTP 503)", output(r))
        self.assertIn("retry in 600000 ms", output(r))
        self.assertEqual(len(self.server.requests_for("/capped.bin")), 1)


if __name__ == "__main__":
    unittest.main()
