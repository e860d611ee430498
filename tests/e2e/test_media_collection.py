"""Captured media collections (media=collection): a video-only and an
audio-only MP4 made by ffmpeg, served by nginx and named in media-input, are
recorded into one file that ffprobe reads; nginx's access log shows which
files were only inspected (their first 64 KiB) and which were fetched in
full; and the refusals a collection answers with."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase
from servers import Nginx, wait_until
from test_media_pipeline import FIXTURES, output

INSPECTED = 65536
KEY = "000102030405060708090a0b0c0d0e0f"


def streams(path):
    """ffprobe's (codec type, codec name, start time) of each stream."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,start_time",
                        "-of", "json", path], capture_output=True, check=True, timeout=60)
    return [(s["codec_type"], s["codec_name"], float(s.get("start_time", "0")))
            for s in json.loads(r.stdout)["streams"]]


class Collections(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-media-")
        subprocess.run(["bash", FIXTURES, cls.root, "collection"], check=True, timeout=300)
        # The same files as a capture of AES-128 protected media would hold
        # them: each the only file of its track, so its IV is 0.
        for name in ("video.mp4", "audio.mp4"):
            folder = os.path.join(cls.root, "collection")
            subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", KEY, "-iv", "0" * 32, "-in",
                            os.path.join(folder, name), "-out", os.path.join(folder, "locked-" + name)],
                           check=True, timeout=60)
        # The video as two consecutive pieces, as a player fetches it in ranges.
        with open(os.path.join(cls.root, "collection", "video.mp4"), "rb") as f:
            video = f.read()
        for number, piece in enumerate((video[:200_000], video[200_000:])):
            with open(os.path.join(cls.root, "collection", "piece%d.mp4" % number), "wb") as f:
                f.write(piece)
        cls.nginx = Nginx(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def size(self, name):
        return os.path.getsize(os.path.join(self.root, "collection", name))

    def plan(self, video="video.mp4", audio="audio.mp4", offset=0, keys=()):
        videos = video if isinstance(video, list) else [video]
        tracks = [{"id": "cam", "type": "video", "urls": [self.nginx.url("/collection/" + v) for v in videos]},
                  {"id": "mic", "type": "audio", "urls": [self.nginx.url("/collection/" + audio)]}]
        if offset:
            tracks[1]["offsetMs"] = offset
        return json.dumps({"manifests": [], "tracks": tracks,
                           "keys": [{"url": "", "key": key, "iv": ""} for key in keys]})

    def collect(self, plan, *options, name="both.mp4"):
        return self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=1",
                               "--media=collection", f"--media-input={plan}", f"--out={name}", *options,
                               self.nginx.url("/collection/page"))

    def served(self, before, name):
        """(range, bytes sent) of each answered request for a fixture."""
        uri = "/collection/" + name
        lines = [line for line in self.nginx.log()[before:] if line.split(" ")[1] == uri]
        return [(line.split("range=[")[1].split("]")[0], int(line.split(" sent=")[1].split(" ")[0]))
                for line in lines]

    def wait_served(self, before, name, count):
        wait_until(lambda: len(self.served(before, name)) >= count, what="nginx's log of " + name)
        return self.served(before, name)

    def test_video_and_audio_files_record_into_one_file(self):
        before = len(self.nginx.log())
        r = self.collect(self.plan())
        self.assertEqual(r.returncode, 0, output(r))
        out = self.path("dl", "both.mp4")
        found = streams(out)
        self.assertEqual(sorted((kind, codec) for kind, codec, _ in found), [("audio", "aac"), ("video", "h264")])
        # Each file was inspected from its first bytes, then fetched whole.
        for name in ("video.mp4", "audio.mp4"):
            self.assertEqual(self.wait_served(before, name, 2),
                             [("bytes=0-65535", INSPECTED), ("-", self.size(name))], name)
        self.assertEqual(os.listdir(self.path("dl")), ["both.mp4"], "the staging file was left behind")

    def test_audio_none_fetches_only_the_video_in_full(self):
        before = len(self.nginx.log())
        r = self.collect(self.plan(), "--media-audio=none")
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual([kind for kind, _, _ in streams(self.path("dl", "both.mp4"))], ["video"])
        self.assertEqual(self.wait_served(before, "video.mp4", 2),
                         [("bytes=0-65535", INSPECTED), ("-", self.size("video.mp4"))])
        self.assertEqual(self.wait_served(before, "audio.mp4", 1), [("bytes=0-65535", INSPECTED)],
                         "the audio file was fetched beyond its inspection")

    def test_a_track_of_several_pieces_is_recorded_as_one_composition(self):
        # A track of two pieces is not inspected: the composition stands for
        # the collection, every piece and file is fetched whole, once, and
        # the audio offset of 1.5 s puts the audio that much later.
        before = len(self.nginx.log())
        r = self.collect(self.plan(video=["piece0.mp4", "piece1.mp4"], offset=1500))
        self.assertEqual(r.returncode, 0, output(r))
        found = {kind: start for kind, _, start in streams(self.path("dl", "both.mp4"))}
        self.assertEqual(sorted(found), ["audio", "video"])
        self.assertAlmostEqual(found["audio"] - found["video"], 1.5, delta=0.1)
        for name in ("piece0.mp4", "piece1.mp4", "audio.mp4"):
            self.assertEqual(self.wait_served(before, name, 1), [("-", self.size(name))], name)

    def test_encrypted_files_are_decrypted_with_the_supplied_key(self):
        # Encrypted bytes cannot be inspected: the composition is fetched and
        # each file decrypted before it is recorded.
        r = self.collect(self.plan(video="locked-video.mp4", audio="locked-audio.mp4", keys=[KEY]))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(sorted(kind for kind, _, _ in streams(self.path("dl", "both.mp4"))), ["audio", "video"])

        r = self.collect(self.plan(video="locked-video.mp4", audio="locked-audio.mp4", keys=["f" * 32]),
                         name="wrong.mp4")
        self.assertEqual(r.returncode, 6, output(r))
        self.assertIn("Invalid HLS AES-128 padding", output(r))
        self.assertFalse(os.path.exists(self.path("dl", "wrong.mp4")))

    def test_refusals(self):
        cases = [
            ("a time range", self.plan(), ["--media-start-time=10"],
             "Time ranges require an HLS or DASH presentation"),
            ("an unknown video id", self.plan(), ["--media-video=nope"], "Requested media track is unavailable: nope"),
            ("nothing selected", self.plan(), ["--media-video=none", "--media-audio=none"], "Select output content"),
            ("a plan without tracks", json.dumps({"manifests": [{"url": self.nginx.url("/x.m3u8"),
                                                                 "content": "#EXTM3U\n"}],
                                                  "tracks": [], "keys": []}), [],
             "No captured media tracks"),
        ]
        for name, plan, options, text in cases:
            with self.subTest(name):
                before = len(self.nginx.log())
                r = self.collect(plan, *options)
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn(text, output(r))
                self.assertFalse(os.path.exists(self.path("dl", "both.mp4")))
                if name in ("a time range", "a plan without tracks"):
                    self.assertEqual([line for line in self.nginx.log()[before:] if "/collection/" in line], [])


if __name__ == "__main__":
    unittest.main()
