"""A symbolic link in the download folder under the name a media recording
picks for its output (from the playlist's URL) or for its staging file:
dangling or naming a file outside, it is never followed. Nothing outside
--dir is written or changed; renaming picks the next free output name,
allow-overwrite replaces the link itself, and a link at the staging name
is replaced by the recording's own file."""
import os
import shutil
import unittest

from test_media_pipeline import Presentations, output

PRECIOUS = b"the user's own file, outside the download folder\n"


class MediaOutputLinks(Presentations):
    SETS = ("ts",)

    def test_the_output_name_never_follows_a_link(self):
        for target_exists in (False, True):
            for overwrite in (False, True):
                with self.subTest(target_exists=target_exists, overwrite=overwrite):
                    for d in ("dl", "outside", "state"):
                        shutil.rmtree(self.path(d), ignore_errors=True)
                    os.makedirs(self.path("outside"))
                    os.makedirs(self.path("dl"))
                    target = self.path("outside", "target.mp4")
                    if target_exists:
                        with open(target, "wb") as f:
                            f.write(PRECIOUS)
                    link = self.path("dl", "index.mp4")
                    os.symlink(target, link)
                    r = self.run_tulvex("-d", self.path("dl"), "--state-dir=" + self.path("state"),
                                        "--max-tries=1", "--allow-overwrite=%s" % str(overwrite).lower(),
                                        self.nginx.url("/ts/index.m3u8"), timeout=180)
                    self.assertEqual(r.returncode, 0, output(r))
                    if target_exists:
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), PRECIOUS)
                    self.assertEqual(os.listdir(self.path("outside")), ["target.mp4"] if target_exists else [])
                    if overwrite:
                        self.assertFalse(os.path.islink(link))
                        self.assertGreater(os.path.getsize(link), 0)
                        self.assertEqual(sorted(os.listdir(self.path("dl"))), ["index.mp4"])
                    else:
                        self.assertEqual(os.readlink(link), target)
                        self.assertGreater(os.path.getsize(self.path("dl", "index.1.mp4")), 0)
                        self.assertEqual(sorted(os.listdir(self.path("dl"))), ["index.1.mp4", "index.mp4"])

    def test_the_staging_name_never_follows_a_link(self):
        gid = "00000000000000a7"
        for target_exists in (False, True):
            with self.subTest(target_exists=target_exists):
                for d in ("dl", "outside", "state"):
                    shutil.rmtree(self.path(d), ignore_errors=True)
                os.makedirs(self.path("outside"))
                os.makedirs(self.path("dl"))
                target = self.path("outside", "target.mp4")
                if target_exists:
                    with open(target, "wb") as f:
                        f.write(PRECIOUS)
                os.symlink(target, self.path("dl", "index.mp4.%s.media-partial" % gid))
                r = self.run_tulvex("-d", self.path("dl"), "--state-dir=" + self.path("state"), "--gid=" + gid,
                                    "--max-tries=1", self.nginx.url("/ts/index.m3u8"), timeout=180)
                self.assertEqual(r.returncode, 0, output(r))
                self.assertEqual(os.listdir(self.path("outside")), ["target.mp4"] if target_exists else [])
                if target_exists:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), PRECIOUS)
                self.assertEqual(os.listdir(self.path("dl")), ["index.mp4"])
                self.assertFalse(os.path.islink(self.path("dl", "index.mp4")))
                self.assertGreater(os.path.getsize(self.path("dl", "index.mp4")), 0)


if __name__ == "__main__":
    unittest.main()
