"""Downloading one file from nginx as a user would: the bytes, the file name,
the exit codes, redirects, authentication, HTTPS with HTTP/2, gzip and a
server that ignores byte ranges."""
import os
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase, TULVEX
from servers import FaultServer, Nginx, Resource, file_sha256, pattern_bytes, sha256, touch_past, wait_until

SIZE = 3 * 1024 * 1024 + 12345


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class NginxDownload(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        cls.content = pattern_bytes(SIZE)
        for name in ("file.bin", "other.bin"):
            path = os.path.join(cls.root, name)
            with open(path, "wb") as f:
                f.write(cls.content)
            touch_past(path)
        cls.nginx = Nginx(cls.root, slow_rate="512k").start()
        cls.tls = Nginx(cls.root, tls=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.tls.stop()
        subprocess.run(["rm", "-rf", cls.root])

    def download(self, url, *args):
        out = self.path("dl")
        os.makedirs(out, exist_ok=True)
        return self.run_tulvex("-d", out, "--retry-wait=1", *args, url)

    def test_downloads_match_the_served_bytes(self):
        cases = [
            ("plain over IPv4", self.nginx.url("/file.bin"), []),
            ("over IPv6", self.nginx.base6 + "/file.bin", []),
            ("several connections", self.nginx.url("/slow/file.bin"), ["-s4", "-x4", "-k1M"]),
            ("server ignores byte ranges", self.nginx.url("/noranges/file.bin"), ["-s4", "-x4"]),
            ("gzip accepted", self.nginx.url("/gzip/file.bin"), ["--http-accept-gzip=true"]),
            ("HTTPS with HTTP/2", self.tls.url("/file.bin"), ["--ca-certificate=" + self.tls.cert]),
            ("basic auth", self.nginx.url("/private/file.bin"), ["--http-user=user", "--http-passwd=secret"]),
        ]
        for name, url, args in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.path("dl")])
                r = self.download(url, *args)
                self.assertEqual(r.returncode, 0, name + ": " + output(r))
                self.assertEqual(file_sha256(self.path("dl", "file.bin")), sha256(self.content), name)
                self.assertEqual(os.listdir(self.path("dl")), ["file.bin"], name)

    def test_a_proxy_from_the_environment_and_no_proxy(self):
        """curl takes a proxy from http_proxy and the others: no-proxy must
        bypass it as it bypasses one given as an option."""
        proxy = FaultServer().start()
        self.addCleanup(proxy.stop)
        url = self.nginx.url("/file.bin")
        proxy.add(url, Resource(b"from the proxy"))  # asked for in absolute form
        cases = [
            ("http_proxy is used", {"http_proxy": proxy.url("")}, [], True),
            ("no-proxy bypasses http_proxy", {"http_proxy": proxy.url("")}, ["--no-proxy=127.0.0.1"], False),
            ("no-proxy bypasses all_proxy", {"ALL_PROXY": proxy.url("")}, ["--no-proxy=localhost,127.0.0.*"],
             False),
            ("no-proxy for other hosts leaves it", {"http_proxy": proxy.url("")}, ["--no-proxy=example.org"],
             True),
        ]
        for name, variables, args, proxied in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.path("dl")])
                before = len(proxy.requests)
                saved = dict(self.env)
                self.env.update(variables)
                try:
                    r = self.download(url, *args)
                finally:
                    self.env = saved
                self.assertEqual(r.returncode, 0, name + ": " + output(r))
                with open(self.path("dl", "file.bin"), "rb") as f:
                    self.assertTrue(f.read() == (b"from the proxy" if proxied else self.content), name)
                self.assertEqual(len(proxy.requests) > before, proxied, name)

    def test_one_connection_over_https_uses_http2(self):
        before = len(self.tls.log())
        r = self.download(self.tls.url("/other.bin"), "-x1", "--ca-certificate=" + self.tls.cert)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "other.bin")), sha256(self.content))
        lines = self.tls.log()[before:]
        self.assertTrue(lines and all("proto=HTTP/2.0" in line for line in lines), lines)

    def test_incomplete_suffix_exists_only_while_downloading(self):
        out = self.path("dl")
        os.makedirs(out)
        proc = subprocess.Popen([TULVEX, "-d", out, "--incomplete-suffix=.part",
                                 self.nginx.url("/slow/other.bin")],
                                env=self.env, cwd=self.tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: os.path.exists(os.path.join(out, "other.bin.part")), what="other.bin.part")
            self.assertFalse(os.path.exists(os.path.join(out, "other.bin")))
            self.assertEqual(proc.wait(timeout=120), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
        self.assertEqual(os.listdir(out), ["other.bin"])
        self.assertEqual(file_sha256(os.path.join(out, "other.bin")), sha256(self.content))

    def test_later_requests_go_straight_to_the_redirect_target(self):
        before = len(self.nginx.log())
        r = self.download(self.nginx.url("/redirect/slow/file.bin"), "-s4", "-x4", "-k1M")
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "file.bin")), sha256(self.content))
        lines = self.nginx.log()[before:]
        redirected = [line for line in lines if " /redirect/" in line]
        direct = [line for line in lines if " /slow/file.bin " in line]
        self.assertEqual(len(redirected), 1, lines)
        self.assertGreaterEqual(len(direct), 2, lines)

    def test_exit_codes(self):
        blocker = self.path("blocker")
        with open(blocker, "w") as f:
            f.write("a regular file where a directory should be")
        cases = [
            ("404", [self.nginx.url("/missing.bin")], 3, "HTTP 404"),
            ("401 without credentials", [self.nginx.url("/private/file.bin")], 24, "authorization failed"),
            ("wrong password", ["--http-user=user", "--http-passwd=nope", self.nginx.url("/private/file.bin")],
             24, "authorization failed"),
            ("unwritable directory", ["-d", os.path.join(blocker, "sub"), self.nginx.url("/file.bin")],
             16, "Cannot open"),
            ("unsupported scheme", ["ftp://user:pw@127.0.0.1/x.bin?q=1"], 28, "Unsupported URI: ftp://127.0.0.1/x.bin"),
            ("magnet link under a refused BitTorrent setting",
             ["--bt-peer-id-prefix=" + "x" * 21, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"],
             28, "bt-peer-id-prefix must not exceed 20 bytes"),
            ("ed2k link into an unwritable directory",
             ["-d", os.path.join(blocker, "sub"), "--ed2k-port-mapping=false",
              "ed2k://|file|a.bin|10|0123456789abcdef0123456789abcdef|/"],
             16, "Cannot open"),
            ("media presentation", [self.nginx.url("/live/index.m3u8")], 3,
             "failed: %s: HTTP 404 Not Found" % self.nginx.url("/live/index.m3u8")),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                r = self.run_tulvex("--max-tries=1", "--retry-wait=1", *args)
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                self.assertIn(text, output(r), name)
                self.assertNotIn("user:pw", output(r))

    def test_full_file_system_is_exit_9(self):
        mnt = self.small_file_system("1m")
        data = os.path.join(mnt, "file.bin")
        # Reserved when the file is opened, or found full by a write.
        cases = [("none", "write"), ("trunc", "write"), ("prealloc", "open"), ("falloc", "open")]
        for allocation, failed in cases:
            with self.subTest(allocation):
                for name in os.listdir(mnt):
                    os.remove(os.path.join(mnt, name))
                r = self.run_tulvex("-d", mnt, "--file-allocation=" + allocation, self.nginx.url("/file.bin"))
                self.assertEqual(r.returncode, 9, output(r))
                self.assertIn("Cannot %s %s: No space left on device" % (failed, data), output(r))


if __name__ == "__main__":
    unittest.main()
