"""SFTP downloads from OpenSSH's sshd on loopback, with a pinned host key."""
import os
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase
from servers import Sshd, file_sha256, pattern_bytes, sha256


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class SftpDownload(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="tulvex-sftp-")
        cls.content = pattern_bytes(1_500_000, seed=21)
        with open(os.path.join(cls.files, "data.bin"), "wb") as f:
            f.write(cls.content)
        open(os.path.join(cls.files, "empty.bin"), "wb").close()
        cls.sshd = Sshd().start()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()
        subprocess.run(["rm", "-rf", cls.files])

    def test_files_arrive_whole(self):
        cases = [("data.bin", self.content, []), ("data.bin", self.content, ["-s4", "-x4", "-k1M"]),
                 ("empty.bin", b"", [])]
        for name, content, args in cases:
            with self.subTest(name=name, args=args):
                subprocess.run(["rm", "-rf", self.path("dl")])
                r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", *self.sshd.options(), *args,
                                    self.sshd.url(os.path.join(self.files, name)))
                self.assertEqual(r.returncode, 0, output(r))
                self.assertEqual(file_sha256(self.path("dl", name)), sha256(content))

    def test_wrong_host_key_is_refused(self):
        options = [o for o in self.sshd.options() if not o.startswith("--ssh-host-key")]
        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", *options,
                            "--ssh-host-key-sha256=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                            self.sshd.url(os.path.join(self.files, "data.bin")))
        self.assertNotEqual(r.returncode, 0, output(r))
        self.assertFalse(os.path.exists(self.path("dl", "data.bin")))


if __name__ == "__main__":
    unittest.main()
