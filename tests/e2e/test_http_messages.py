"""What a user reads when a transfer cannot even start: the program's own
words for the failure, the URL it concerns and, where an option mends it,
that option; never the library's figures of its last try alone."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import TULVEX, TulvexTestCase, free_port
from servers import Nginx, pattern_bytes


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class TransferMessages(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-messages-")
        with open(os.path.join(cls.root, "f.bin"), "wb") as f:
            f.write(pattern_bytes(10_000, seed=5))
        with open(os.path.join(cls.root, "show.m3u8"), "wb") as f:
            f.write(b"#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXT-X-ENDLIST\n")
        loop = "location /loop { return 302 /loop; }"
        cls.nginx = Nginx(cls.root, extra=loop).start()
        cls.tls = Nginx(cls.root, tls=True).start()
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(pattern_bytes(2_000_000, seed=6))
        # Takes connections (the system completes them) and never answers.
        cls.silent = socket.socket()
        cls.silent.bind(("127.0.0.1", 0))
        cls.silent.listen(16)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.tls.stop()
        cls.silent.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_failures_are_said_in_the_programs_words(self):
        closed = "http://127.0.0.1:%d/f.bin" % free_port()
        plain_as_tls = self.nginx.url("/f.bin").replace("http://", "https://")
        cases = [
            # (name, URL, options, exit code, the message after "URL: ")
            ("refused port", closed, ["--max-tries=3", "--retry-wait=1"], 6,
             r"cannot connect \(connection refused\); gave up after 3 tries over \d+(\.\d)? s"),
            ("untrusted certificate", self.tls.url("/f.bin"), ["--max-tries=1"], 6,
             r"the server's certificate cannot be verified \(self.signed certificate\); give the certificate "
             r"of the authority that signed it with --ca-certificate=FILE, or skip the check with "
             r"--check-certificate=false"),
            ("unreadable certificate file", self.tls.url("/f.bin"),
             ["--max-tries=1", "--ca-certificate=" + self.path("nosuch.pem")], 6,
             r"cannot read the certificate file %s given by --ca-certificate" % re.escape(self.path("nosuch.pem"))),
            ("plain HTTP behind an https URL", plain_as_tls, ["--max-tries=1"], 6,
             r"TLS handshake failed: the server did not answer in TLS \(is it plain HTTP\?\)"),
            ("unknown interface", self.nginx.url("/f.bin"), ["--max-tries=1", "--interface=nosuch0"], 6,
             r"cannot bind to the interface nosuch0 given by --interface"),
            ("redirect loop", self.nginx.url("/loop"), ["--max-tries=1"], 23,
             r"too many redirects \(more than 20\)"),
        ]
        for name, url, options, code, message in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), *options, url)
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                self.assertRegex(output(r), r"Download [0-9a-f]{16} failed: %s: %s\n" % (re.escape(url), message))
                # curl's own wording of the last try is gone.
                self.assertNotIn("after 0 ms", output(r))
                self.assertNotIn("Couldn't", output(r))
                self.assertNotIn("SSL routines", output(r))

    def test_a_connection_without_data_names_its_url_and_the_limit_that_ended_it(self):
        # A connection that brings nothing ends after 8 s, or sooner when
        # --timeout asks for less; the message says which and how long.
        url = "http://127.0.0.1:%d/stall.bin" % self.silent.getsockname()[1]
        cases = [
            # (name, options, the message after "URL: ", tries said)
            ("the stall limit below --timeout", ["--timeout=60"], r"Connection stalled: no data for 8 s", 1),
            ("--timeout below the stall limit", ["--timeout=3"], r"no data for 3 s \(--timeout=3\)", 1),
            ("two tries", ["--timeout=60", "--max-tries=2", "--retry-wait=1"], r"Connection stalled: no data for 8 s",
             2),
        ]
        for name, options, message, tries in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), "-s1", "--max-tries=1", *options, url)
                self.assertEqual(r.returncode, 2, name + ": " + output(r))
                gave_up = r"(; gave up after (\d+) tries over (\d+(\.\d)?) s)?"
                said = re.search(r"Download [0-9a-f]{16} failed: %s: %s%s\n" % (re.escape(url), message, gave_up),
                                 output(r))
                self.assertIsNotNone(said, name + ": " + output(r))
                self.assertNotIn("Operation too slow", output(r))
                if tries == 1:
                    self.assertIsNone(said.group(1), name)
                    continue
                # As many tries as were allowed, timed from the first try's
                # start: each waited out the stall limit.
                self.assertEqual(int(said.group(2)), tries, name)
                self.assertGreaterEqual(float(said.group(3)), tries * 8, name)

    def test_media_requests_fail_in_the_same_words(self):
        closed = "http://127.0.0.1:%d/show.m3u8" % free_port()
        cases = [
            # (name, URL, options, exit code, the message after "URL: ")
            ("refused port", closed, [], 6, r"cannot connect \(connection refused\)"),
            ("refused port, three tries", closed, ["--max-tries=3", "--retry-wait=1"], 6,
             r"cannot connect \(connection refused\); gave up after 3 tries over [2-9]\.\d s"),
            ("untrusted certificate", self.tls.url("/show.m3u8"), [], 6,
             r"the server's certificate cannot be verified \(self.signed certificate\); give the certificate "
             r"of the authority that signed it with --ca-certificate=FILE, or skip the check with "
             r"--check-certificate=false"),
            ("unreadable certificate file", self.tls.url("/show.m3u8"),
             ["--ca-certificate=" + self.path("nosuch.pem")], 6,
             r"cannot read the certificate file %s given by --ca-certificate" % re.escape(self.path("nosuch.pem"))),
        ]
        for name, url, options, code, message in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", *options, url)
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                self.assertRegex(output(r), r"Download [0-9a-f]{16} failed: %s: %s\n" % (re.escape(url), message))
                self.assertNotIn("Couldn't", output(r))
                self.assertNotIn("SSL certificate problem", output(r))

    def test_a_read_only_state_directory_is_named_with_its_reason(self):
        # Root writes into any folder whose mount allows it: the state
        # directory is made read-only by a mount of its own, in a mount
        # namespace of the program's own.
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -m is not permitted here")
        state = self.path("state")
        os.makedirs(state)
        read_only = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
        cases = [
            # (name, URL, exit code, what is said)
            ("media", self.nginx.url("/show.m3u8"), 17,
             "Download [0-9a-f]{16} failed: Cannot write the state directory %s: Read-only file system\n"
             % re.escape(state)),
            ("http", self.nginx.url("/big.bin"), 0,
             "Could not save resume data: Cannot write the state directory %s: Read-only file system\n"
             % re.escape(state)),
        ]
        for name, url, code, said in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = subprocess.run(["unshare", "-m", "sh", "-c", read_only, "sh", state, TULVEX, "-d",
                                    self.path("dl"), "--max-tries=1", "--state-dir=" + state, url],
                                   capture_output=True, env=self.env, cwd=self.tmp, timeout=120)
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                self.assertEqual(len(re.findall(said, output(r))), 1, name + ": " + output(r))
                self.assertNotIn("unable to open database file", output(r))
                self.assertNotIn("Cannot claim", output(r))
                self.assertEqual(os.listdir(state), [], name)

    def test_a_trusted_certificate_or_no_check_lets_the_download_through(self):
        # The options the message names do mend it.
        for options in (["--ca-certificate=" + self.tls.cert], ["--check-certificate=false"]):
            with self.subTest(options=options):
                dl = self.path("ok%d" % len(options[0]))
                r = self.run_tulvex("-d", dl, "--max-tries=1", *options, self.tls.url("/f.bin"))
                self.assertEqual(r.returncode, 0, output(r))
                self.assertTrue(os.path.exists(os.path.join(dl, "f.bin")))


if __name__ == "__main__":
    unittest.main()
