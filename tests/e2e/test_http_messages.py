"""What a user reads when a transfer cannot even start: the program's own
words for the failure, the URL it concerns and, where an option mends it,
that option; never the library's figures of its last try alone."""
import os
import re
import shutil
import tempfile
import unittest

from harness import TulvexTestCase, free_port
from servers import Nginx, pattern_bytes


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class TransferMessages(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-messages-")
        with open(os.path.join(cls.root, "f.bin"), "wb") as f:
            f.write(pattern_bytes(10_000, seed=5))
        loop = "location /loop { return 302 /loop; }"
        cls.nginx = Nginx(cls.root, extra=loop).start()
        cls.tls = Nginx(cls.root, tls=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.tls.stop()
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
