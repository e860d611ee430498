"""Media downloads as users and front ends meet them: which URIs become media
downloads, the refusals and output names of the command line, the HTTP
hand-over of a manifest response with the same GID, the "media" status
object, the media RPC methods and what removing a failed result discards.
The playlists served here name a segment nginx does not have, so every
started media download fails with the same clear error once its tracks are
known, which is what these tests lean on."""
import json
import os
import re
import shutil
import sqlite3
import stat
import tempfile
import unittest

from harness import TulvexTestCase, free_port
from servers import Nginx, pattern_bytes, wait_until
from test_rpc_methods_status import Client, RpcError


def not_found(url):
    """How a presentation fails when url is missing, as an HTTP download of
    it would: the URL, the status with its reason phrase."""
    return url + ": HTTP 404 Not Found"

PLAYLIST = b"#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXT-X-ENDLIST\n"
MEDIA_KEYS = ["state", "protocol", "live", "duration", "completedDuration", "downloadedLength",
              "lengthKnown", "error", "errorCode", "tracks"]


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class MediaServer:
    """nginx with playlists under their own names and, below /hls/, files
    served as application/vnd.apple.mpegurl whatever their name."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        for name in ("show.m3u8", "show.mpd", "stream", "plain.bin"):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(PLAYLIST if name != "plain.bin" else pattern_bytes(20_000, seed=5))
        cls.nginx = Nginx(cls.root, extra=(
            "location /hls/ { alias %s/; types { } default_type application/vnd.apple.mpegurl; }" % cls.root))
        cls.nginx.start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)


class MediaCommandLine(MediaServer, TulvexTestCase):
    def fetch(self, *args, cwd=None):
        return self.run_tulvex("-d", self.path("dl"), "--max-tries=1", *args, cwd=cwd)

    def test_media_uris_make_media_downloads(self):
        url = self.nginx.url
        cases = [
            # name, arguments, exit code (an HTTP download's for the same answer), message
            ("HLS playlist by name", [url("/show.m3u8")], 3, not_found(url("/seg0.ts"))),
            ("DASH manifest by name, any case", [url("/show.MPD")], 3, not_found(url("/show.MPD"))),
            # Media requests refuse a login in the URL; the message names it without.
            ("a login in the URL", [url("/show.m3u8").replace("://", "://user:secret@", 1)], 24,
             url("/show.m3u8") + ": Login denied"),
            ("any URI with --media=hls", ["--media=hls", url("/plain.bin")], 6, " failed: "),
            ("any URI with --media=dash", ["--media=dash", url("/plain.bin")], 6, " failed: "),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                r = self.fetch(*args)
                self.assertEqual(r.returncode, code, output(r))
                self.assertIn(text, output(r))
                self.assertNotIn("secret", output(r))
        self.assertFalse(os.path.exists(os.path.join(self.path("dl"), "plain.bin")), "a media download fetched as HTTP")
        r = self.fetch(url("/plain.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(os.listdir(self.path("dl")), ["plain.bin"])

    def test_a_missing_manifest_fails_as_an_http_download_of_it_would(self):
        url = self.nginx.url("/missing.m3u8")
        r = self.fetch(url)
        out = output(r)
        self.assertEqual(r.returncode, 3, out)
        # Said once, as an HTTP download says it, without curl's own code.
        self.assertEqual(out.count("HTTP 404"), 1, out)
        self.assertRegex(out, r"Download [0-9a-f]{16} failed: %s\n" % re.escape(not_found(url)))
        self.assertNotIn("curl", out)
        # The results table names it by its URL: it never had a file.
        self.assertRegex(out, r"\n[0-9a-f]{6}\|ERR \|[^|\n]+\|%s\n" % re.escape(url))
        self.assertEqual(os.listdir(self.path("dl")) if os.path.exists(self.path("dl")) else [], [])

    def test_refusals(self):
        cases = [
            ("dry run", ["--dry-run=true"], "Use media-pause-after-probe to inspect media"),
            ("checksum", ["--checksum=sha-1=0123456789abcdef0123456789abcdef01234567"],
             "A source checksum cannot validate a remuxed presentation; use media=file to download the "
             "source unchanged"),
            ("out's container against media-format", ["--out=rec.mkv", "--media-format=mp4"],
             "The output name rec.mkv asks for mkv but media-format is mp4"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                r = self.fetch(*args, self.nginx.url("/show.m3u8"))
                self.assertEqual(r.returncode, 28, output(r))
                self.assertIn(text, output(r))
                self.assertFalse(os.path.exists(self.path("dl")))

    def test_output_names(self):
        dl = self.path("dl")
        cases = [
            # out names no container: the format's extension replaces its own, and says so
            ("out's extension becomes the format's", [], None, 3, "clip.mp4"),
            ("taken, renaming off", ["--auto-file-renaming=false"], "clip.mp4", 13, None),
            ("taken, dot style", [], "clip.mp4", 3, "clip.1.mp4"),
            ("taken, parentheses style", ["--auto-file-renaming-style=parentheses"], "clip.mp4", 3,
             "clip (1).mp4"),
            ("Matroska", ["--media-format=mkv"], None, 3, "clip.mkv"),
        ]
        for name, args, existing, code, expected in cases:
            with self.subTest(name):
                shutil.rmtree(dl, ignore_errors=True)
                if existing:
                    os.makedirs(dl)
                    with open(os.path.join(dl, existing), "wb") as f:
                        f.write(b"keep")
                r = self.fetch("--out=clip.ts", *args, self.nginx.url("/show.m3u8"))
                self.assertEqual(r.returncode, code, output(r))
                if expected is None:
                    self.assertIn(os.path.join(dl, existing) + " already exists", output(r))
                else:
                    self.assertIn("media: writing %s in place of clip.ts" % os.path.join(dl, expected), output(r))
                if existing:
                    with open(os.path.join(dl, existing), "rb") as f:
                        self.assertEqual(f.read(), b"keep")


class MediaRpc(MediaServer, TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.state = self.path("state")
        self.port = free_port()
        self.program = self.start_tulvex(
            "--enable-rpc", f"--rpc-listen-port={self.port}", "--rpc-secret=s3cret", "-d", self.path("dl"),
            f"--state-dir={self.state}", "--max-tries=1")
        self.assertTrue(self.program.wait_for(f"RPC: listening on ::1 port {self.port}"), self.program.output())
        self.rpc = Client(self.port)

    def tearDown(self):
        # The exit code is that of the last failed download.
        self.assertIn(self.program.stop(), (0, 3, 6), self.program.output())
        super().tearDown()

    def failure(self, method, *params):
        with self.assertRaises(RpcError) as caught:
            self.rpc(method, *params)
        return str(caught.exception)

    def failed(self, gid):
        wait_until(lambda: self.rpc("tulvo.tellStatus", gid, ["status"])["status"] == "error",
                   what="the media download to fail")
        return self.rpc("tulvo.tellStatus", gid)

    def test_manifest_response_hands_over_with_the_same_gid(self):
        gid = self.rpc("tulvo.addUri", [self.nginx.url("/hls/stream")])
        status = self.failed(gid)
        self.assertEqual(status["gid"], gid)
        missing = not_found(self.nginx.url("/hls/seg0.ts"))
        self.assertEqual((status["errorCode"], status["errorMessage"]), ("3", missing))
        media = status["media"]
        self.assertEqual(list(media), MEDIA_KEYS + ["progress"])  # the duration is known
        self.assertEqual(media["state"], "error")
        self.assertEqual(media["protocol"], "hls")
        self.assertEqual(media["error"], missing)
        self.assertEqual(media["errorCode"], "probe_failed")
        self.assertEqual([(t["type"], t["selected"]) for t in media["tracks"]], [("muxed", "true")])
        for key in MEDIA_KEYS[:-1]:
            self.assertIsInstance(media[key], str, key)
        self.assertEqual(self.rpc("tulvo.getUris", gid), [{"uri": self.nginx.url("/hls/stream"),
                                                            "status": "waiting"}])
        self.assertNotIn("media", self.rpc("tulvo.tellStatus", gid, ["gid", "status"]))
        # The HTTP download that found the playlist, then the media download reading it.
        self.assertEqual(len(self.nginx.requests_for("/hls/stream")), 2)

    def test_media_methods_refuse_what_they_cannot_do(self):
        http_gid = self.rpc("tulvo.addUri", [self.nginx.url("/plain.bin")])
        wait_until(lambda: self.rpc("tulvo.tellStatus", http_gid, ["status"])["status"] == "complete",
                   what="the HTTP download")
        paused = self.rpc("tulvo.addUri", [self.nginx.url("/show.m3u8")], {"pause": "true"})
        failed = self.rpc("tulvo.addUri", [self.nginx.url("/show.mpd")])
        self.failed(failed)
        for method in ("tulvo.finishMedia", "tulvo.retryMedia"):
            with self.subTest(method):
                self.assertEqual(self.failure(method, http_gid), f"GID {http_gid} is not a media download")
                self.assertEqual(self.failure(method, http_gid[:12]),
                                 f"GID {http_gid[:12]} is not a media download")
                self.assertEqual(self.failure(method, "00000000000000ff"), "GID 00000000000000ff is not found")
        for gid in (paused, failed):
            self.assertEqual(self.failure("tulvo.finishMedia", gid), "The task is not an active live recording")
        self.assertEqual(self.failure("tulvo.retryMedia", paused), "Only failed media tasks can be retried")

    def test_retry_applies_per_download_options_and_runs_again(self):
        gid = self.rpc("tulvo.addUri", [self.nginx.url("/show.m3u8")])
        self.failed(gid)
        self.assertEqual(self.failure("tulvo.retryMedia", gid, {"max-download-limit": "2K", "no-such-option": "1",
                                                                 "split": "3"}),
                         "Unknown option no-such-option")
        self.assertEqual(self.rpc("tulvo.getOption", gid)["max-download-limit"], "2048")
        self.assertNotEqual(self.rpc("tulvo.getOption", gid).get("split"), "3")
        self.failure("tulvo.retryMedia", gid, {"max-download-limit": "-5"})
        self.assertEqual(self.rpc("tulvo.getOption", gid)["max-download-limit"], "2048")
        before = self.rpc("tulvo.getGlobalOption")["max-concurrent-downloads"]
        self.assertEqual(self.rpc("tulvo.retryMedia", gid, {"max-download-limit": "1K",
                                                            "max-concurrent-downloads": "7"}), gid)
        self.assertEqual(self.rpc("tulvo.getOption", gid)["max-download-limit"], "1024")
        self.assertEqual(self.rpc("tulvo.getGlobalOption")["max-concurrent-downloads"], before)
        # It ran again: a second failure is logged.
        failure = not_found(self.nginx.url("/seg0.ts"))
        wait_until(lambda: self.program.output().count(f"Download {gid} failed: {failure}") == 2,
                   what="the retried download to fail again")
        self.assertEqual(self.failed(gid)["media"]["state"], "error")
        self.assertEqual(self.rpc("tulvo.retryMedia", gid), gid)

    def test_removing_a_failed_result_discards_its_media_state(self):
        gid = self.rpc("tulvo.addUri", [self.nginx.url("/show.m3u8")])
        other = "00000000000000aa"
        self.failed(gid)
        media = os.path.join(self.state, "media")
        os.makedirs(os.path.join(media, "tasks", gid), exist_ok=True)
        with open(os.path.join(media, "tasks", gid, "seg.partial"), "wb") as f:
            f.write(b"cached")
        db = sqlite3.connect(os.path.join(media, "state.db"))
        with db:
            db.executescript(
                "CREATE TABLE IF NOT EXISTS media_tasks(gid TEXT PRIMARY KEY,path TEXT NOT NULL,protocol TEXT "
                "NOT NULL,live INTEGER NOT NULL,duration INTEGER NOT NULL,completed_duration INTEGER NOT NULL,"
                "completed INTEGER NOT NULL,state TEXT NOT NULL); PRAGMA user_version=4;")
            for row in (gid, other):
                db.execute("INSERT OR REPLACE INTO media_tasks VALUES(?,'/x.mp4','hls',0,0,0,0,'error')", (row,))
        db.close()
        self.assertEqual(self.rpc("tulvo.removeDownloadResult", gid), "OK")
        self.assertFalse(os.path.exists(os.path.join(media, "tasks", gid)))
        db = sqlite3.connect(os.path.join(media, "state.db"))
        rows = [r[0] for r in db.execute("SELECT gid FROM media_tasks")]
        db.close()
        self.assertEqual(rows, [other])
        self.assertEqual(stat.S_IMODE(os.stat(media).st_mode) & 0o077, 0)


if __name__ == "__main__":
    unittest.main()
