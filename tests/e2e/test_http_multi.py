"""Many connections per download, seen from the servers: how a file is split
over connections, mirrors that share the work (and are first compared by a
few of their bytes), servers that allow only one connection, stalled and
throttled connections, a server that refuses extra connections, and servers
that always close early."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase
from servers import FaultServer, Nginx, Resource, file_sha256, pattern_bytes, sha256, touch_past

MiB = 1024 * 1024
BIG = 40 * MiB + 4321
SMALL = 6 * MiB + 777
MIRRORED = 17 * MiB + 333  # over 16 MiB: its mirrors' comparisons cost at most a thousandth
# nginx logs a request when it notices that its client went away, which with
# a rate limit can be up to a second after the client closed it.
LOG_LAG = 1.5

LINE = re.compile(r"^(\S+) (\S+) range=\[(?:bytes=(\d+)-(\d*)|-)?\] status=(\d+) sent=(\d+) proto=(\S+) "
                  r"conn=(\d+) end=([\d.]+) took=([\d.]+)")


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class Request:
    def __init__(self, match, size):
        self.uri = match.group(2)
        self.ranged = match.group(3) is not None
        self.start = int(match.group(3)) if self.ranged else 0
        self.end = int(match.group(4)) + 1 if self.ranged and match.group(4) else size
        self.status = int(match.group(5))
        self.sent = int(match.group(6))
        self.proto = match.group(7)
        self.connection = int(match.group(8))
        self.finished = float(match.group(9))
        self.began = self.finished - float(match.group(10))

    def __repr__(self):
        return "%s %d-%d %d sent=%d [%.3f, %.3f]" % (self.uri, self.start, self.end, self.status, self.sent,
                                                    self.began, self.finished)


def parse(lines, size):
    return [Request(m, size) for m in (LINE.match(line) for line in lines) if m]


def most_at_once(requests, lag=0.0):
    """The largest number of requests in progress at one moment; each end is
    taken `lag` seconds early (not before its start) to allow for late logs."""
    events = []
    for r in requests:
        events.append((r.began, 1))
        events.append((max(r.began, r.finished - lag), -1))
    events.sort(key=lambda e: (e[0], -e[1]))
    most = now = 0
    for _, step in events:
        now += step
        most = max(most, now)
    return most


def delivered(requests):
    """The union of the bytes the server sent, as merged [start, end) ranges."""
    spans = sorted((r.start, r.start + r.sent) for r in requests if r.sent > 0)
    merged = []
    for a, b in spans:
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return [tuple(m) for m in merged]


class NginxConnections(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        cls.big = pattern_bytes(BIG, seed=31)
        cls.small = pattern_bytes(SMALL, seed=32)
        files = {"big.bin": cls.big, "a.bin": cls.small, "b.bin": cls.small, "c.bin": cls.small,
                 "limited.bin": cls.small, "limited2.bin": cls.small, "plain.bin": cls.small}
        for name, body in files.items():
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(body)
            touch_past(os.path.join(cls.root, name))
        # One file under three folders, as three mirrors serve it.
        cls.mirrored = pattern_bytes(MIRRORED, seed=33)
        for n, folder in enumerate(("one", "two", "three")):
            os.makedirs(os.path.join(cls.root, folder))
            copy = os.path.join(cls.root, folder, "mirrored.bin")
            if n == 0:
                with open(copy, "wb") as f:
                    f.write(cls.mirrored)
                touch_past(copy)
            else:
                os.link(os.path.join(cls.root, "one", "mirrored.bin"), copy)
            os.link(os.path.join(cls.root, "big.bin"), os.path.join(cls.root, folder, "big.bin"))
        # A server that sends its stored gzip file whatever the client asks for.
        with gzip.open(os.path.join(cls.root, "plain.bin.gz"), "wb") as f:
            f.write(cls.small)
        root = cls.root
        cls.nginx = Nginx(root, slow_rate="512k",
                          http_extra="limit_conn_zone $server_name zone=perserver:1m;",
                          extra=f"""
    location /limited/ {{ alias {root}/; limit_conn perserver 3; limit_conn_status 503; limit_rate 512k; }}
    location /gzipped/ {{ alias {root}/; gzip_static always; gunzip off; }}
""").start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def download(self, *args):
        out = self.path("dl")
        os.makedirs(out, exist_ok=True)
        before = len(self.nginx.log())
        r = self.run_tulvex("-d", out, "--retry-wait=1", "--console-log-level=info", *args)
        return r, self.nginx.log()[before:]

    def test_sixteen_ranged_connections_share_the_file(self):
        r, lines = self.download("-s16", "-x16", "-k1M", self.nginx.url("/slow/big.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "big.bin")), sha256(self.big))
        requests = parse(lines, BIG)
        self.assertTrue(requests and all(q.ranged and q.proto == "HTTP/1.1" for q in requests), lines)
        self.assertTrue(all(q.status == 206 for q in requests), lines)
        self.assertGreaterEqual(most_at_once(requests, LOG_LAG), 16, requests)
        self.assertGreaterEqual(len({q.connection for q in requests}), 16, requests)
        # Together the responses carry the whole file...
        self.assertEqual(delivered(requests), [(0, BIG)], requests)
        # ...the first sixteen ask for distinct pieces, and any later request
        # either takes up the work where an earlier piece ended or races the
        # tail of one: it ends where an earlier one ends.
        requests.sort(key=lambda q: q.began)
        first = requests[:16]
        self.assertEqual(len({q.start for q in first}), 16, requests)
        for later in requests[16:]:
            # Requests logged as begun in the same millisecond come in any order.
            ends = {q.end for q in requests if q is not later and q.began <= later.began + 0.002}
            self.assertTrue(later.start in ends or later.end in ends, (later, requests))
        # No request is cut short, so the server sends the file about once.
        self.assertLessEqual(sum(q.sent for q in requests), BIG * 1.05, requests)

    def test_three_mirrors_get_one_connection_each_and_a_missing_one_is_dropped(self):
        mirrors = ["/slow/a.bin", "/missing.bin", "/slow/b.bin", "/slow/c.bin"]
        r, lines = self.download("-x1", "-k1M", "-o", "out.bin", *[self.nginx.url(m) for m in mirrors])
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "out.bin")), sha256(self.small))
        requests = parse(lines, SMALL)
        self.assertEqual(len([q for q in requests if q.uri == "/missing.bin"]), 1, requests)
        for path in ("/slow/a.bin", "/slow/b.bin", "/slow/c.bin"):
            served = [q for q in requests if q.uri == path]
            self.assertTrue(served and all(q.status == 206 for q in served), (path, requests))
            self.assertEqual(most_at_once(served, LOG_LAG), 1, (path, served))
        good = [q for q in requests if q.uri != "/missing.bin"]
        # One at a time on each mirror (above), so at most three; the pieces
        # are too short for the log's lag to be taken off their ends here.
        self.assertGreaterEqual(most_at_once(good), 3, good)
        self.assertEqual(delivered(good), [(0, SMALL)], good)

    def test_three_true_mirrors_send_the_file_about_once(self):
        # Each later mirror is first compared by a few bytes the file already
        # holds: over 16 MiB that costs at most a thousandth of the file.
        mirrors = ["/slow/one/mirrored.bin", "/slow/two/mirrored.bin", "/slow/three/mirrored.bin"]
        r, lines = self.download("-x1", *[self.nginx.url(m) for m in mirrors])
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "mirrored.bin")), sha256(self.mirrored))
        self.assertNotIn("[warn]", output(r))
        requests = parse(lines, MIRRORED)
        for path in mirrors:
            self.assertTrue([q for q in requests if q.uri == path], (path, requests))
        for path in mirrors[1:]:
            first = min((q for q in requests if q.uri == path), key=lambda q: q.began)
            self.assertLessEqual(first.end - first.start, 4096, (path, first))
        self.assertEqual(delivered(requests), [(0, MIRRORED)], requests)
        self.assertLessEqual(sum(q.sent for q in requests), MIRRORED * 1.01, requests)

    def test_connections_take_short_pieces_until_the_mirrors_are_compared(self):
        # Until the later mirrors are compared, which needs bytes of the file
        # written, the first mirror is the only one to serve: pieces of at
        # most 1 MiB bring its connections back soon to be shared out, where
        # the long pieces of a large file would keep all sixteen on it.
        mirrors = ["/slow/one/big.bin", "/slow/two/big.bin", "/slow/three/big.bin"]
        r, lines = self.download("-s16", "-x16", "-k1M", "-o", "big3.bin", *[self.nginx.url(m) for m in mirrors])
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "big3.bin")), sha256(self.big))
        requests = parse(lines, BIG)
        compared = min(q.began for q in requests if q.uri != mirrors[0])
        before = [q for q in requests if q.uri == mirrors[0] and q.began < compared - 0.2]
        self.assertGreaterEqual(len(before), 16, requests)
        self.assertTrue(all(q.end - q.start <= MiB for q in before), before)
        for path in mirrors[1:]:
            self.assertGreater(sum(q.sent for q in requests if q.uri == path), 0, (path, requests))

    def test_a_server_without_ranges_or_with_gzip_gets_one_connection(self):
        cases = [
            ("byte ranges ignored", "/noranges/a.bin", "a.bin", []),
            ("gzip whatever was asked", "/gzipped/plain.bin", "plain.bin", ["--http-accept-gzip=true"]),
        ]
        for name, path, saved, args in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r, lines = self.download("-s16", "-x16", "-k1M", *args, self.nginx.url(path))
                self.assertEqual(r.returncode, 0, name + ": " + output(r))
                self.assertEqual(file_sha256(self.path("dl", saved)), sha256(self.small), name)
                requests = sorted(parse(lines, SMALL), key=lambda q: q.began)
                self.assertTrue(requests, name)
                # The first answer may be dropped for one without a range;
                # after it, one connection fetches everything.
                self.assertLessEqual(len(requests), 2, (name, requests))
                self.assertEqual(requests[-1].status, 200, (name, requests))
                self.assertEqual(most_at_once(requests, LOG_LAG), 1, (name, requests))

    def test_a_server_that_refuses_extra_connections_is_given_fewer(self):
        cases = [
            ("one download", ["limited.bin"]),
            ("two downloads share the server", ["limited.bin", "limited2.bin"]),
        ]
        for name, files in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                urls = [self.nginx.url("/limited/" + f) for f in files]
                r, lines = self.download("-s16", "-x16", "-k1M", "--max-tries=2", "-Z", "-j2", *urls)
                self.assertEqual(r.returncode, 0, name + ": " + output(r))
                for f in files:
                    self.assertEqual(file_sha256(self.path("dl", f)), sha256(self.small), (name, f))
                requests = parse(lines, SMALL)
                refused = [q for q in requests if q.status == 503]
                served = [q for q in requests if q.status == 206]
                self.assertTrue(refused, (name, requests))
                self.assertLessEqual(most_at_once(served, LOG_LAG), 3, (name, served))
                # Every refusal is answered by a connection allowance of at
                # most what the server accepted.
                allowed = [int(n) for n in
                           re.findall(r"server overloaded \(HTTP 503\); (\d+) connection", output(r))]
                self.assertTrue(allowed, output(r))
                self.assertLessEqual(max(allowed), 3, output(r))
                # Once it learned the limit, the program stops knocking: the
                # refusals of the first round, then about one per back-off.
                self.assertLess(len(refused), 15 * len(files) + 10, (name, requests))


class FaultyServers(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)

    def fetch(self, path, *args):
        return self.run_tulvex("-d", self.path("dl"), "--retry-wait=1", "--console-log-level=info", "-k1M",
                               *args, self.server.url(path))

    def test_a_stalled_connection_is_replaced(self):
        body = pattern_bytes(2 * MiB + 5, seed=41)
        self.server.add("/stall.bin", Resource(body, fault="stall_after", fault_arg=500_000, fault_times=1))
        # Under a download limit no connection is replaced for being slow,
        # so the stall rule alone must act.
        r = self.fetch("/stall.bin", "-x1", "--max-download-limit=100M")
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "stall.bin")), sha256(body))
        self.assertIn("connection 0 stalled", output(r))
        first, second = self.server.requests_for("/stall.bin")[:2]
        # Eight seconds without data, then a new connection for the rest.
        self.assertGreaterEqual(second[4] - first[4], 8.0)
        self.assertRegex(second[2] or "", r"^bytes=\d+-")
        self.assertGreaterEqual(int(re.match(r"bytes=(\d+)", second[2]).group(1)), 400_000)

    def test_a_throttled_connection_is_relieved(self):
        body = pattern_bytes(4 * MiB + 9, seed=42)
        # The probe runs at 2 MB/s, the second connection crawls, later ones run.
        self.server.add("/crawl.bin", Resource(body, rates=[2_000_000, 30_000, 2_000_000]))
        r = self.fetch("/crawl.bin", "-s2", "-x2")
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "crawl.bin")), sha256(body))
        requests = self.server.requests_for("/crawl.bin")
        self.assertGreaterEqual(len(requests), 3, requests)
        crawling = re.match(r"bytes=(\d+)-(\d+)$", requests[1][2] or "")
        self.assertTrue(crawling, requests)
        start, end = int(crawling.group(1)), int(crawling.group(2))
        # Another connection took over the crawling one's remaining bytes.
        later = [re.match(r"bytes=(\d+)-(\d+)$", q[2] or "") for q in requests[2:]]
        self.assertTrue(any(m and start < int(m.group(1)) and int(m.group(2)) == end for m in later), requests)

    def test_uris_of_different_files_are_mirrors_told_apart_by_size(self):
        small, big = pattern_bytes(3 * MiB, seed=44), pattern_bytes(5 * MiB, seed=45)
        self.server.add("/small.bin", Resource(small, rate=4 * MiB))
        self.server.add("/big.bin", Resource(big, rate=4 * MiB))
        self.server.add("/again/small.bin", Resource(small, rate=4 * MiB))
        names = ("URIs of different files (%s, %s) are taken as mirrors of one file; to download each URI "
                 "separately, give -Z (--force-sequential)")
        dropped = "not using %s: %d bytes instead of %d"
        cases = [
            # name, paths, options, files expected, warnings expected
            ("a longer mirror", ["/small.bin", "/big.bin"], [], {"small.bin": small},
             [names % ("small.bin", "big.bin"), dropped % (self.server.url("/big.bin"), len(big), len(small))]),
            ("a shorter mirror", ["/big.bin", "/small.bin"], [], {"big.bin": big},
             [names % ("big.bin", "small.bin"), dropped % (self.server.url("/small.bin"), len(small), len(big))]),
            ("mirrors of one file", ["/small.bin", "/again/small.bin"], [], {"small.bin": small}, []),
            ("separate downloads", ["/small.bin", "/big.bin"], ["-Z"], {"small.bin": small, "big.bin": big}, []),
        ]
        for name, paths, args, files, warnings in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), "-s4", "-x4", "-k1M", *args,
                                    *[self.server.url(p) for p in paths])
                text = output(r)
                self.assertEqual(r.returncode, 0, text)
                self.assertEqual(sorted(os.listdir(self.path("dl"))), sorted(files), text)
                for file, body in files.items():
                    self.assertEqual(file_sha256(self.path("dl", file)), sha256(body), name)
                for warning in warnings:
                    self.assertEqual(text.count(warning), 1, (warning, text))
                self.assertEqual(text.count("[warn]"), len(warnings), text)
                self.assertNotIn("restarting from the beginning", text)

    def test_mirrors_are_told_apart_by_their_bytes(self):
        # Two different files of one length, and a true copy of the first;
        # paced, so every comparison is made long before the last byte.
        m1, m2 = pattern_bytes(4 * MiB, seed=46), pattern_bytes(4 * MiB, seed=47)
        self.server.add("/m1.bin", Resource(m1, rate=MiB))
        self.server.add("/m2.bin", Resource(m2, rate=MiB))
        self.server.add("/copy/m1.bin", Resource(m1, rate=MiB))
        url = self.server.url
        first, other = re.escape(url("/m1.bin")), re.escape(url("/m2.bin"))
        cases = [
            # name, mirrors, exit code, message
            ("two files: which is right cannot be told", ["/m1.bin", "/m2.bin"], 22,
             r"%s and %s serve different bytes at \d+: they are not mirrors of one file" % (first, other)),
            ("one of three differs from two that agree", ["/m1.bin", "/m2.bin", "/copy/m1.bin"], 0,
             r"\[warn\] [0-9a-f]{16}: not using %s: its bytes at \d+ differ from those of %s\n" % (other, first)),
        ]
        for name, paths, code, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), "-x1", "-k1M", "-o", "out.bin", "--retry-wait=1",
                                    *[url(p) for p in paths])
                text = output(r)
                self.assertEqual(r.returncode, code, text)
                self.assertEqual(len(re.findall(message, text)), 1, text)
                # Whatever reached the file came from the first mirror alone.
                with open(self.path("dl", "out.bin"), "rb") as f:
                    data = f.read()
                for offset in range(0, len(data), 4096):
                    block = data[offset:offset + 4096]
                    self.assertIn(block, (m1[offset:offset + 4096], bytes(len(block))), (name, offset))
                if code == 0:
                    self.assertEqual(data, m1, name)

    def test_a_server_that_always_closes_early_fails_after_max_tries(self):
        cases = [
            # name, resource behaviour
            ("with a length and byte ranges", dict(cuts=[0])),
            ("with a length, without byte ranges", dict(cuts=[0], ranges=False)),
            ("without a length", dict(cuts=[0], ranges=False, chunked=True)),
            ("without a length, sending a little each time", dict(cuts=[0, 50_000, 0], ranges=False, chunked=True)),
            # Every try starts again from byte 0 and gets no further: no progress.
            ("without byte ranges, always the same first bytes", dict(cuts=[50_000], ranges=False)),
        ]
        for name, behaviour in cases:
            with self.subTest(name):
                path = "/" + re.sub(r"\W+", "-", name) + ".bin"
                self.server.add(path, Resource(pattern_bytes(MiB, seed=43), **behaviour))
                # The harness's time bound fails a download that never ends.
                r = self.fetch(path, "-s4", "-x4", "--max-tries=3")
                self.assertEqual(r.returncode, 6, name + ": " + output(r))
                self.assertGreaterEqual(len(self.server.requests_for(path)), 3, name)


if __name__ == "__main__":
    unittest.main()
