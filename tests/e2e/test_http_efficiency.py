"""What a split download costs the server: according to nginx's own log of
the bytes it sent, every byte of the file goes out about once, on a fast
server with many connections as under the program's own download limit."""
import os
import re
import shutil
import tempfile
import unittest

from harness import TulvexTestCase
from servers import Nginx, file_sha256, pattern_bytes, sha256

MiB = 1024 * 1024
SENT = re.compile(r" sent=(\d+) ")
REQUESTED = re.compile(r"connection \d+ requests ")


class BytesSentOnce(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        cls.files = {"fast.bin": pattern_bytes(64 * MiB + 12345, seed=41),
                     "limited.bin": pattern_bytes(3 * MiB + 321, seed=42)}
        for name, body in cls.files.items():
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(body)
        cls.nginx = Nginx(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_a_split_download_makes_the_server_send_each_byte_about_once(self):
        cases = [
            ("sixteen connections on a fast server", "fast.bin", ["-s16", "-x16", "-k1M"]),
            ("several connections under the download limit", "limited.bin",
             ["-s8", "-x8", "-k1M", "--max-download-limit=1M"]),
        ]
        for name, file, args in cases:
            with self.subTest(name):
                out = self.path("dl-" + file)
                r = self.run_tulvex("-d", out, "--console-log-level=debug", *args, self.nginx.url("/" + file))
                text = (r.stdout + r.stderr).decode(errors="replace")
                self.assertEqual(r.returncode, 0, text)
                body = self.files[file]
                self.assertEqual(file_sha256(os.path.join(out, file)), sha256(body), name)
                # nginx logs a request once it ended, which for one cut short
                # may come a little after the program exited; once no
                # connection of the program is left open at the server, every
                # request it received is logged. (A request the program logged
                # and dropped before sending never reaches the server.)
                made = len(REQUESTED.findall(text))
                self.assertGreaterEqual(made, 2, text)
                self.nginx.wait_idle()
                lines = self.nginx.requests_for("/" + file)
                sent = sum(int(SENT.search(line).group(1)) for line in lines)
                self.assertLessEqual(sent, len(body) * 1.05, (name, sent / len(body), lines))


if __name__ == "__main__":
    unittest.main()
