"""Servers that misbehave: the download must end with the right bytes, or
with the right error, and never hang."""
import os
import unittest

from harness import TulvexTestCase
from servers import FaultServer, Resource, pattern_bytes, sha256, file_sha256

SIZE = 2 * 1024 * 1024 + 4321


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class Faults(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)

    def fetch(self, path, *args):
        return self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "--max-tries=3", "-k1M",
                               *args, self.server.url(path))

    def downloaded(self, name):
        return file_sha256(self.path("dl", name))

    def test_recovers_with_the_right_bytes(self):
        body = pattern_bytes(SIZE, seed=11)

        def res(**kw):
            r = Resource(body)
            for k, v in kw.items():
                setattr(r, k, v)
            return r

        cases = [
            ("closes early once", res(fault="close_after", fault_arg=300_000, fault_times=1), ["-x1"]),
            ("closes every response early", res(cut_every=700_000), ["-x1"]),
            ("206 without Content-Range", res(fault="no_content_range"), ["-s4", "-x4"]),
            ("206 with a wrong Content-Range", res(fault="wrong_content_range"), ["-s4", "-x4"]),
            ("more bytes than announced once", res(fault="overrun", fault_times=1), ["-x1"]),
            ("new ETag per response", res(etag="per-response", rate=4_000_000), ["-s4", "-x4"]),
            ("slow first byte", res(first_waits_for_second=True), []),
        ]
        for name, resource, args in cases:
            with self.subTest(name):
                path = "/" + name.replace(" ", "-") + ".bin"
                self.server.add(path, resource)
                r = self.fetch(path, *args)
                self.assertEqual(r.returncode, 0, name + ": " + output(r))
                self.assertEqual(self.downloaded(path[1:]), sha256(body), name)
        # The slow first byte made a second probe from byte 0.
        probes = [q for q in self.server.requests_for("/slow-first-byte.bin") if (q[2] or "").startswith("bytes=0-")]
        self.assertEqual(len(probes), 2, self.server.requests_for("/slow-first-byte.bin"))

    def test_resource_swapped_mid_download_restarts_with_new_content(self):
        old, new = pattern_bytes(SIZE, seed=1), pattern_bytes(SIZE, seed=2)
        res = Resource(old, rate=2_000_000)
        res.versions.append(new)
        res.swap_after = 1
        self.server.add("/swap.bin", res)
        r = self.fetch("/swap.bin", "-s4", "-x4")
        self.assertEqual(r.returncode, 0, output(r))
        self.assertIn("restarting from the beginning", output(r))
        self.assertEqual(self.downloaded("swap.bin"), sha256(new))
        probes = [q for q in self.server.requests_for("/swap.bin") if (q[2] or "").startswith("bytes=0-")]
        self.assertGreaterEqual(len(probes), 2)

    def test_resource_that_keeps_changing_fails_with_8(self):
        res = Resource(pattern_bytes(SIZE, seed=5), rate=4_000_000)
        res.keep_changing = True
        res.cut_every = 200_000
        self.server.add("/changing.bin", res)
        r = self.fetch("/changing.bin", "-x1", "--max-tries=0")
        self.assertEqual(r.returncode, 8, output(r))
        self.assertIn("The remote file keeps changing", output(r))

    def test_server_that_stops_sending_fails_after_max_tries(self):
        # No byte ranges, so one connection; after the first response no
        # response brings data. The download must give up, never sit idle.
        res = Resource(pattern_bytes(SIZE, seed=8), ranges=False, cuts=[100_000, 0])
        self.server.add("/dying.bin", res)
        r = self.fetch("/dying.bin", "--max-tries=3")
        self.assertEqual(r.returncode, 6, output(r))
        self.assertGreaterEqual(len(self.server.requests_for("/dying.bin")), 3)

    def test_mirrors_of_one_file(self):
        body = pattern_bytes(SIZE, seed=13)
        self.server.add("/good.bin", Resource(body, rate=3_000_000))
        self.server.add("/also.bin", Resource(body, rate=3_000_000))
        r = self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "-s4", "-x2", "-k1M", "-o", "sub/out.bin",
                            self.server.url("/missing.bin"), self.server.url("/good.bin"),
                            self.server.url("/also.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(self.downloaded("sub/out.bin"), sha256(body))
        self.assertLessEqual(len(self.server.requests_for("/missing.bin")), 1)

    def test_refusals(self):
        cases = [
            ("416 to every request", Resource(pattern_bytes(5000), ), {"fault": "always_416"}, 22, "HTTP 416"),
            ("a media manifest goes to a media download",
             Resource(b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nmissing.ts\n#EXT-X-ENDLIST\n",
                      content_type="application/vnd.apple.mpegurl"), {}, 3,
             "missing.ts: HTTP 404"),
        ]
        for name, resource, attrs, code, text in cases:
            with self.subTest(name):
                for k, v in attrs.items():
                    setattr(resource, k, v)
                path = "/" + name.replace(" ", "-")
                self.server.add(path, resource)
                r = self.fetch(path, "--max-tries=2")
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                self.assertIn(text, output(r), name)

    def test_empty_resource(self):
        self.server.add("/empty.bin", Resource(b""))
        r = self.fetch("/empty.bin")
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(os.path.getsize(self.path("dl", "empty.bin")), 0)

    def test_request_headers(self):
        r = self.fetch("/echo", "-x1")
        self.assertEqual(r.returncode, 0, output(r))
        with open(self.path("dl", "echo.txt")) as f:
            headers = f.read().lower()
        self.assertIn("range: bytes=0-", headers)
        self.assertIn("accept-encoding: identity", headers)


    def test_each_download_sends_only_its_own_options(self):
        # One at a time: each request is made on what the download before it
        # left behind (its connection and its curl handle).
        listing = self.path("list.txt")
        with open(listing, "w") as f:
            f.write(self.server.url("/echo?1") + "\n  out=first.txt\n  header=X-First: 1\n"
                    "  user-agent=probe/1.0\n  referer=http://ref.example/\n  http-no-cache=true\n"
                    "  max-download-limit=1M\n")
            f.write(self.server.url("/echo?2") + "\n  out=second.txt\n")
            f.write(self.server.url("/echo?3") + "\n  out=third.txt\n  header=X-Third: 3\n")
        r = self.run_tulvex("-d", self.path("dl"), "-x1", "--max-concurrent-downloads=1",
                            "--input-file=" + listing)
        self.assertEqual(r.returncode, 0, output(r))
        first = ["x-first: 1", "user-agent: probe/1.0", "referer: http://ref.example/", "cache-control: no-cache"]
        cases = [
            ("first.txt", first, ["x-third"]),
            ("second.txt", ["user-agent: tulvex\n"], ["x-first", "probe/1.0", "referer", "no-cache", "x-third"]),
            ("third.txt", ["x-third: 3", "user-agent: tulvex\n"], ["x-first", "probe/1.0", "referer", "no-cache"]),
        ]
        for name, present, absent in cases:
            with open(self.path("dl", name)) as f:
                headers = f.read().lower()
            for text in present:
                self.assertIn(text, headers, name)
            for text in absent:
                self.assertNotIn(text, headers, name)


if __name__ == "__main__":
    unittest.main()
