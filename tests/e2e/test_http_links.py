"""A symbolic link already in the download folder under the name the program
picks (from Content-Disposition): dangling or naming a file outside, it is
never followed. Nothing outside --dir is written or changed; renaming picks
the next free name, and allow-overwrite replaces the link itself. A name the
user gave (--out) still leads where the user's own link points."""
import os
import unittest

from harness import TulvexTestCase
from servers import FaultServer, Resource, file_sha256, pattern_bytes, sha256

SMALL = pattern_bytes(70_000, seed=31)  # arrives whole, written in one job
LARGE = pattern_bytes(3 * 1024 * 1024, seed=32)  # opened, reserved, written in blocks
PRECIOUS = b"the user's own file, outside the download folder\n"


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class LinksInTheFolder(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FaultServer().start()
        cd = [("Content-Disposition", 'attachment; filename="link.bin"')]
        cls.server.add("/small", Resource(SMALL, headers=cd))
        cls.server.add("/large", Resource(LARGE, headers=cd))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def prepare(self, target_exists):
        outside = self.path("outside")
        os.makedirs(outside, exist_ok=True)
        os.makedirs(self.path("dl"), exist_ok=True)
        target = os.path.join(outside, "target.bin")
        if target_exists:
            with open(target, "wb") as f:
                f.write(PRECIOUS)
        os.symlink(target, self.path("dl", "link.bin"))
        return target

    def test_a_program_name_never_follows_a_link(self):
        for body, resource in ((SMALL, "/small"), (LARGE, "/large")):
            for target_exists in (False, True):
                for overwrite in (False, True):
                    for suffix in ("", ".part"):
                        case = dict(size=len(body), target_exists=target_exists, overwrite=overwrite,
                                    suffix=suffix)
                        with self.subTest(**case):
                            for d in ("dl", "outside"):
                                os.system("rm -rf '%s'" % self.path(d))
                            target = self.prepare(target_exists)
                            r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1",
                                                "--allow-overwrite=%s" % str(overwrite).lower(),
                                                "--incomplete-suffix=" + suffix, self.server.url(resource))
                            self.assertEqual(r.returncode, 0, output(r))
                            # Nothing outside the folder was written or made.
                            if target_exists:
                                with open(target, "rb") as f:
                                    self.assertEqual(f.read(), PRECIOUS)
                            else:
                                self.assertFalse(os.path.lexists(target))
                            self.assertEqual(os.listdir(self.path("outside")),
                                             ["target.bin"] if target_exists else [])
                            link = self.path("dl", "link.bin")
                            if overwrite:
                                # The link itself was replaced by the file.
                                self.assertFalse(os.path.islink(link))
                                self.assertEqual(file_sha256(link), sha256(body))
                                self.assertEqual(sorted(os.listdir(self.path("dl"))), ["link.bin"])
                            else:
                                self.assertEqual(os.readlink(link), target)
                                self.assertEqual(file_sha256(self.path("dl", "link.1.bin")), sha256(body))
                                self.assertEqual(sorted(os.listdir(self.path("dl"))), ["link.1.bin", "link.bin"])

    def test_continue_does_not_write_through_a_link(self):
        target = self.prepare(True)
        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "--continue=true", self.server.url("/large"))
        self.assertEqual(r.returncode, 0, output(r))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), PRECIOUS)
        self.assertEqual(file_sha256(self.path("dl", "link.1.bin")), sha256(LARGE))

    def test_the_users_own_name_follows_the_users_link(self):
        target = self.prepare(False)
        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "-o", "link.bin", self.server.url("/large"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertTrue(os.path.islink(self.path("dl", "link.bin")))
        self.assertEqual(file_sha256(target), sha256(LARGE))


if __name__ == "__main__":
    unittest.main()
