"""Media recordings against sources that pause, restart, are stopped or come
back from a session: ffmpeg-made segments served by the fault server, whose
playlists change as the test's sources would (a live playlist that stops
changing for a while, a server that counts its media sequence from 0 again,
segments served slowly, a live MPD that starts in an hour)."""
import os
import shutil
import signal
import time
import unittest

from harness import TulvexTestCase, free_port
from servers import FaultServer, Resource, wait_until
from test_media_pipeline import Presentations, cache_key, decode_errors, output, packet_digests, probe
from test_media_record import copied_packets
from test_rpc_methods_status import Client

PLAYLIST_TYPE = "application/vnd.apple.mpegurl"
STOPPED = "the live source stopped updating without an end tag"
RESTARTED = "started its media sequence again"


def media_playlist(target, sequence, names, durations, end=False):
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:%d" % target,
             "#EXT-X-MEDIA-SEQUENCE:%d" % sequence]
    for name in names:
        lines += ["#EXTINF:%s," % durations[name], name]
    if end:
        lines.append("#EXT-X-ENDLIST")
    return ("\n".join(lines) + "\n").encode()


class ChosenPlaylist(Resource):
    """A playlist whose body the test's source picks at each response."""

    def __init__(self, choose):
        super().__init__(b"", content_type=PLAYLIST_TYPE)
        self.choose = choose

    @property
    def body(self):
        return self.choose()


class LiveSources(Presentations):
    SETS = ("long", "discontinuity")

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.durations = {}
        for folder in ("long", "discontinuity"):
            directory = os.path.join(self.root, folder)
            for name in sorted(os.listdir(directory)):
                if name.endswith(".m3u8"):
                    self.read_durations(os.path.join(directory, name))
                if name.endswith(".ts") and not name.startswith("run-"):
                    with open(os.path.join(directory, name), "rb") as f:
                        self.server.add("/%s/%s" % (folder, name), Resource(f.read(), content_type="video/mp2t"))

    def read_durations(self, playlist):
        with open(playlist) as f:
            lines = f.read().splitlines()
        for extinf, name in zip(lines, lines[1:]):
            if extinf.startswith("#EXTINF:"):
                self.durations[name] = extinf[len("#EXTINF:"):].rstrip(",")

    def fetches(self, path):
        return len(self.server.requests_for(path))

    def segments(self, folder, prefix):
        return sorted(n for n in os.listdir(os.path.join(self.root, folder))
                      if n.startswith(prefix) and n.endswith(".ts"))

    def test_a_live_source_that_pauses_is_waited_for(self):
        # Three two-second segments, then 30 s without a change, then the
        # rest and the end tag: the recording holds all six, fetched once.
        names = self.segments("long", "seg")
        self.assertEqual(len(names), 6)
        began = []

        def choose():
            if not began:
                began.append(time.monotonic())
            if time.monotonic() - began[0] < 30:
                return media_playlist(2, 0, names[:3], self.durations)
            return media_playlist(2, 0, names, self.durations, end=True)
        self.server.add("/long/live.m3u8", ChosenPlaylist(choose))
        r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=2",
                            self.server.url("/long/live.m3u8"), timeout=240)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertNotIn(STOPPED, output(r))
        for name in names:
            self.assertEqual(self.fetches("/long/" + name), 1, name)
        recorded = self.path("dl", "live.mp4")
        self.assertAlmostEqual(float(probe(recorded)["format"]["duration"]), 12.0, delta=0.5)
        self.assertEqual(decode_errors(recorded), "")

    def test_a_media_sequence_that_goes_back_is_recorded_on(self):
        # The first run's segments as 10 to 13, then the source restarts and
        # lists the second run's from 0: first two of them, then all with
        # the end tag. Both runs are recorded whole, each segment fetched once.
        first, second = self.segments("discontinuity", "a"), self.segments("discontinuity", "b")

        def choose():
            if not self.fetches("/discontinuity/" + first[-1]):
                return media_playlist(1, 10, first, self.durations)
            if not self.fetches("/discontinuity/" + second[1]):
                return media_playlist(1, 0, second[:2], self.durations)
            return media_playlist(1, 0, second, self.durations, end=True)
        self.server.add("/discontinuity/live.m3u8", ChosenPlaylist(choose))
        runs = os.path.join(self.root, "discontinuity")
        reference = (copied_packets(self.path("a.mkv"), [os.path.join(runs, "run-a.ts")]) +
                     copied_packets(self.path("b.mkv"), [os.path.join(runs, "run-b.ts")]))
        r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=2",
                            "--media-format=mkv", self.server.url("/discontinuity/live.m3u8"), timeout=180)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertIn(RESTARTED, output(r))
        self.assertNotIn(STOPPED, output(r))
        for name in first + second:
            self.assertEqual(self.fetches("/discontinuity/" + name), 1, name)
        recorded = self.path("dl", "live.mkv")
        packets = packet_digests(recorded)
        for stream in ("0", "1"):
            got = [p for p in packets if p[0] == stream]
            expected = [p for p in reference if p[0] == stream]
            # Every packet of both runs in order; how a live recording ends
            # its last audio frame is not what this test is about.
            self.assertEqual(got, expected[:len(got)], stream)
            self.assertGreaterEqual(len(got), len(expected) - 1, stream)
        self.assertEqual(decode_errors(recorded), "")

    def test_a_stop_keeps_every_segment_that_arrived(self):
        # The second segment comes slowly; the third and fourth, fetched
        # ahead, arrive whole meanwhile. Stopped then, the same command run
        # again fetches none of the three that had arrived.
        names = self.segments("long", "seg")
        self.server.add("/long/vod.m3u8", Resource(media_playlist(2, 0, names, self.durations, end=True),
                                                   content_type=PLAYLIST_TYPE))
        slow = [names[1], names[4], names[5]]
        for name in slow:
            self.server.resources["/long/" + name].rate = 8000
        arrived = [names[0], names[2], names[3]]
        state = self.path("state")
        args = ["-d", self.path("dl"), f"--state-dir={state}", "--max-tries=2", self.server.url("/long/vod.m3u8")]

        def kept():
            found = [n for _, _, files in os.walk(os.path.join(state, "media", "tasks")) for n in files]
            return all(any(f.startswith(cache_key(self.server.url("/long/" + name)) + "-") for f in found)
                       for name in arrived)
        program = self.start_tulvex(*args)
        wait_until(lambda: kept() or program.proc.poll() is not None, timeout=90,
                   what="the segments that arrived kept under their names")
        self.assertIsNone(program.proc.poll(), program.output())
        self.assertEqual(self.fetches("/long/" + names[1]), 1)
        program.proc.send_signal(signal.SIGINT)
        self.assertEqual(program.stop(), 7, program.output())

        for name in slow:
            self.server.resources["/long/" + name].rate = 0
        self.server.release.set()
        r = self.run_tulvex(*args, timeout=180)
        self.assertEqual(r.returncode, 0, output(r))
        for name in arrived:
            self.assertEqual(self.fetches("/long/" + name), 1, name)
        recorded = self.path("dl", "vod.mp4")
        self.assertAlmostEqual(float(probe(recorded)["format"]["duration"]), 12.0, delta=0.5)
        self.assertEqual(decode_errors(recorded), "")

    def test_a_recording_a_session_brings_back_is_known_complete(self):
        # The session was saved while the recording ran; the recording then
        # finished and the process was killed before the next save. The
        # session run again finds the published output: nothing is fetched
        # and no second file is made.
        names = self.segments("long", "seg")
        self.server.add("/long/session.m3u8", Resource(media_playlist(2, 0, names, self.durations, end=True),
                                                       content_type=PLAYLIST_TYPE))
        for name in names:
            self.server.resources["/long/" + name].rate = 50000
        port = free_port()
        session = self.path("session.txt")
        common = ["-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=2"]
        program = self.start_tulvex("--enable-rpc", f"--rpc-listen-port={port}", "--rpc-secret=s3cret",
                                    f"--save-session={session}", "--save-session-interval=1",
                                    "--gid=00000000000000e4", *common, self.server.url("/long/session.m3u8"))
        self.assertTrue(program.wait_for(f"RPC: listening on ::1 port {port}"), program.output())

        def listed():
            if not os.path.exists(session):
                return False
            with open(session) as f:
                return "session.m3u8" in f.read()
        wait_until(listed, what="the session saved with the recording")
        saved = self.path("saved-session.txt")
        shutil.copyfile(session, saved)
        rpc = Client(port)
        wait_until(lambda: rpc("tulvo.tellStatus", "00000000000000e4", ["status"])["status"] in ("complete", "error"),
                   timeout=90, what="the end of the recording")
        self.assertEqual(rpc("tulvo.tellStatus", "00000000000000e4", ["status"])["status"], "complete")
        with open(saved) as f:
            self.assertIn("gid=00000000000000e4", f.read(), "the session was saved after the recording ended")
        program.proc.send_signal(signal.SIGKILL)
        program.stop()
        recorded = self.path("dl", "session.mp4")
        with open(recorded, "rb") as f:
            published = f.read()
        before = len(self.server.requests)

        r = self.run_tulvex(f"--input-file={saved}", "-c", f"--save-session={self.path('again.txt')}", *common,
                            timeout=120)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(self.server.requests[before:], [], "the network was used again")
        self.assertEqual(sorted(os.listdir(self.path("dl"))), ["session.mp4"])
        with open(recorded, "rb") as f:
            self.assertEqual(f.read(), published)


class LiveManifestNotStarted(TulvexTestCase):
    MPD = """<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT2S" minBufferTime="PT2S"
     timeShiftBufferDepth="PT30S" availabilityStartTime="{start}">
<Period id="p0" start="PT0S">
<AdaptationSet id="1" mimeType="video/mp4" codecs="avc1.42c00a">
<Representation id="v" bandwidth="1000" width="96" height="64">
<SegmentTemplate timescale="1000" startNumber="1" media="v-$Number$.m4s" initialization="v-init.mp4"
                 duration="2000"/>
</Representation>
</AdaptationSet>
</Period>
</MPD>
"""

    def test_a_live_mpd_that_has_not_started_says_when_and_is_read_again(self):
        server = FaultServer().start()
        self.addCleanup(server.stop)
        starts = time.time() + 3600
        text = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(starts))
        server.add("/live.mpd", Resource(self.MPD.format(start=text).encode(), content_type="application/dash+xml"))
        port = free_port()
        program = self.start_tulvex("--enable-rpc", f"--rpc-listen-port={port}", "--rpc-secret=s3cret",
                                    "--gid=00000000000000e6", "-d", self.path("dl"),
                                    f"--state-dir={self.path('state')}", server.url("/live.mpd"))
        self.assertTrue(program.wait_for("the live presentation starts at " + text), program.output())
        rpc = Client(port)
        wait_until(lambda: rpc("tulvo.tellStatus", "00000000000000e6", ["media"])["media"].get("liveStart") == text,
                   what="the start in the status")
        # Read again as minimumUpdatePeriod asks: every 2 s, not once.
        loads = len(server.requests_for("/live.mpd"))
        server.wait_for(lambda requests: len([r for r in requests if r[1] == "/live.mpd"]) >= loads + 3,
                        what="the MPD read again")
        self.assertEqual(server.requests_for("/v-init.mp4"), [])
        self.assertEqual(program.stop(), 7, program.output())


if __name__ == "__main__":
    unittest.main()
