"""Where an eDonkey download's file goes when its name is taken by what the
download did not make: a symbolic link under the link's name is never
followed (renaming picks the next free name, allow-overwrite replaces the
link itself), and a file another process downloads, whatever that
process's state directory, is refused with 11 naming its pid."""
import os
import shutil
import unittest

from harness import TulvexTestCase

PRECIOUS = b"the user's own file, outside the download folder\n"
LINK = "ed2k://|file|link.bin|5000|0123456789abcdef0123456789abcdef|/"


class Ed2kOutput(TulvexTestCase):
    def args(self, state, *more):
        return ["--dir=" + self.path("dl"), "--state-dir=" + self.path(state), "--console-log-level=debug",
                "--ed2k-port-mapping=false", *more]

    def test_a_link_under_the_name_is_not_followed(self):
        for target_exists in (False, True):
            for overwrite in (False, True):
                with self.subTest(target_exists=target_exists, overwrite=overwrite):
                    for d in ("dl", "outside", "state"):
                        shutil.rmtree(self.path(d), ignore_errors=True)
                    os.makedirs(self.path("outside"))
                    os.makedirs(self.path("dl"))
                    target = self.path("outside", "target.bin")
                    if target_exists:
                        with open(target, "wb") as f:
                            f.write(PRECIOUS)
                    link = self.path("dl", "link.bin")
                    os.symlink(target, link)
                    running = self.start_tulvex(*self.args("state", "--allow-overwrite=%s" % str(overwrite).lower(),
                                                           LINK))
                    chosen = link if overwrite else self.path("dl", "link.1.bin")
                    self.assertTrue(running.wait_for("ED2K link.bin -> " + chosen), running.output())
                    running.stop()
                    if target_exists:
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), PRECIOUS)
                    self.assertEqual(os.listdir(self.path("outside")), ["target.bin"] if target_exists else [])
                    self.assertFalse(os.path.islink(chosen))
                    self.assertEqual(os.path.getsize(chosen), 5000)
                    if not overwrite:
                        self.assertEqual(os.readlink(link), target)

    def test_another_state_directory_is_refused_the_file(self):
        first = self.start_tulvex(*self.args("state", LINK))
        path = self.path("dl", "link.bin")
        self.assertTrue(first.wait_for("ED2K link.bin -> " + path), first.output())
        for name, more in (("as it is", []), ("--continue", ["--continue=true"]),
                           ("--allow-overwrite", ["--allow-overwrite=true"])):
            with self.subTest(name):
                r = self.run_tulvex(*self.args("other-state", *more, LINK))
                out = (r.stdout + r.stderr).decode("utf-8", "replace")
                self.assertEqual(r.returncode, 11, out)
                self.assertIn("%s is being downloaded by another tulvex process (pid %d)" % (path, first.proc.pid),
                              out)
        self.assertEqual(first.stop(), 7)


if __name__ == "__main__":
    unittest.main()
