"""Media downloads recorded to one output file, checked with ffprobe: the
ffmpeg-made presentations of test_media_pipeline recorded to MP4 and
Matroska, AES-128 HLS against openssl, the container refusal, live
recordings of ffmpeg generating in real time, and the publication of the
output (a file put at the output path, a pending publication settled by the
next run without the network)."""
import json
import os
import re
import shutil
import signal
import subprocess
import unittest

from harness import TulvexTestCase, free_port
from servers import FaultServer, Nginx, Resource, wait_until
from test_rpc_methods_status import Client
from test_media_pipeline import (Presentations, committed_urls, decode_errors, output, packet_digests,
                                 packets_by_kind, probe, segment_rows, state_rows, task_rows)

CONTAINER = "Selected codec is not supported by the output container; choose another media-format"


def stream_kinds(info):
    return sorted((s["codec_type"], s["codec_name"]) for s in info["streams"])


class Recording(Presentations):
    SETS = ("ts", "fmp4", "master", "dash", "aes", "discontinuity")

    def reference(self, playlist):
        with open(os.path.join(self.root, playlist.lstrip("/") + ".duration")) as f:
            return float(f.read())

    def record(self, path, *args):
        target = self.path("dl")
        r = self.run_tulvex("-d", target, f"--state-dir={self.path('state')}", "--max-tries=1",
                            *args, self.nginx.url(path), timeout=180)
        return r, target

    def test_presentations_record_to_one_playable_file(self):
        h264, aac = ("video", "h264"), ("audio", "aac")
        cases = [
            # name, presentation, options, streams, picture, reference duration
            ("ts to mp4", "/ts/index.m3u8", ["--media-format=mp4"], [aac, h264], (160, 96), "/ts/index.m3u8"),
            ("ts to mkv", "/ts/index.m3u8", ["--media-format=mkv"], [aac, h264], (160, 96), "/ts/index.m3u8"),
            ("fmp4 byte ranges to mp4", "/fmp4/index.m3u8", ["--media-format=mp4"], [aac, h264], (160, 96),
             "/fmp4/index.m3u8"),
            ("fmp4 byte ranges to mkv", "/fmp4/index.m3u8", ["--media-format=mkv"], [aac, h264], (160, 96),
             "/fmp4/index.m3u8"),
            ("master to mp4: best video and the audio rendition", "/master/master.m3u8", [], [aac, h264],
             (160, 96), "/master/stream_0.m3u8"),
            ("master to mkv with subtitles", "/master/master.m3u8",
             ["--media-format=mkv", "--media-subtitles=best"], [aac, ("subtitle", "webvtt"), h264], (160, 96),
             "/master/stream_0.m3u8"),
            ("static DASH template and timeline", "/dash/manifest.mpd", [], [aac, h264], (160, 96),
             "/dash/manifest.mpd"),
            ("DASH without audio", "/dash/manifest.mpd", ["--media-audio=none"], [h264], (160, 96),
             "/dash/manifest.mpd"),
        ]
        for number, (name, path, options, streams, picture, reference) in enumerate(cases):
            with self.subTest(name):
                out = "out%d" % number
                r, target = self.record(path, f"--out={out}", *options)
                self.assertEqual(r.returncode, 0, output(r))
                fmt = "mkv" if "--media-format=mkv" in options else "mp4"
                file = os.path.join(target, out + "." + fmt)
                info = probe(file)
                self.assertEqual(stream_kinds(info), streams)
                video = next(s for s in info["streams"] if s["codec_type"] == "video")
                self.assertEqual((video["width"], video["height"]), picture)
                self.assertAlmostEqual(float(info["format"]["duration"]), self.reference(reference), delta=0.5)
                self.assertEqual(decode_errors(file), "")
                self.assertEqual([n for n in os.listdir(target) if n.endswith(".media-partial")], [])
                self.assertEqual(task_rows(self.path("state")), [], "the task's rows outlived it")

    def cue_times(self, file):
        r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "s", "-show_entries",
                            "packet=pts_time,duration_time", "-of", "csv=p=0", file],
                           capture_output=True, check=True, timeout=60)
        cues = []
        for line in r.stdout.decode().split():
            start, duration = (float(v) for v in line.split(",")[:2])
            cues.append((round(start, 1), round(start + duration, 1)))
        return cues

    def test_subtitle_cues_keep_their_times(self):
        # The source's cues run from 0 to 0.8 s and from 1.0 to 1.9 s: each
        # crosses the end of its half-second segment. A copy of the
        # presentation repeats each cue in the segment after its own, as
        # packagers that write a cue into every segment it overlaps do.
        repeat = os.path.join(self.root, "repeat")
        if not os.path.isdir(repeat):
            shutil.copytree(os.path.join(self.root, "master"), repeat)
            for own, next_ in (("stream_00.vtt", "stream_01.vtt"), ("stream_02.vtt", "stream_03.vtt")):
                with open(os.path.join(repeat, own)) as f:
                    cue = f.read().split("\n\n", 1)[1]
                with open(os.path.join(repeat, next_), "a") as f:
                    f.write("\n" + cue)
        cues = [(0.0, 0.8), (1.0, 1.9)]
        cases = [
            ("in Matroska", "/master/master.m3u8", "mkv"),
            ("in WebVTT", "/master/master.m3u8", "vtt"),
            ("repeated in the next segment, written once", "/repeat/master.m3u8", "mkv"),
        ]
        for number, (name, path, fmt) in enumerate(cases):
            with self.subTest(name):
                out = "cues%d" % number
                r, target = self.record(path, f"--out={out}", f"--media-format={fmt}", "--media-subtitles=best")
                self.assertEqual(r.returncode, 0, output(r))
                file = os.path.join(target, out + "." + fmt)
                self.assertEqual(self.cue_times(file), cues)
                if fmt == "vtt":
                    self.assertEqual(stream_kinds(probe(file)), [("subtitle", "webvtt")])

        # A WebVTT output holds subtitles only: without them it is refused.
        r, target = self.record("/master/master.m3u8", "--out=none.vtt", "--media-format=vtt")
        self.assertEqual(r.returncode, 28, output(r))
        self.assertIn("A WebVTT output holds subtitles only: choose them with media-subtitles", output(r))

    def test_a_discontinuity_keeps_every_frame_of_both_runs(self):
        # Two runs of one encoder's settings, each starting its timestamps
        # again: the recording holds every packet of both, in order.
        runs = os.path.join(self.root, "discontinuity")
        reference = (copied_packets(self.path("a.mkv"), [os.path.join(runs, "run-a.ts")]) +
                     copied_packets(self.path("b.mkv"), [os.path.join(runs, "run-b.ts")]))
        r, target = self.record("/discontinuity/index.m3u8", "--out=joined.mkv", "--media-format=mkv")
        self.assertEqual(r.returncode, 0, output(r))
        recorded = packet_digests(os.path.join(target, "joined.mkv"))
        for stream in ("0", "1"):
            self.assertEqual([p for p in recorded if p[0] == stream], [p for p in reference if p[0] == stream])
        self.assertEqual(decode_errors(os.path.join(target, "joined.mkv")), "")

    def packet_times(self, file):
        """Per stream kind, the presentation time of each packet in order."""
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time", "-of", "csv=p=0",
                            file], capture_output=True, check=True, timeout=60)
        times = {}
        for line in r.stdout.decode().split():
            kind, pts = line.split(",")[:2]
            times.setdefault(kind, []).append(float(pts))
        return times

    def test_runs_joined_without_a_tag_are_followed_as_at_a_discontinuity(self):
        # Ad insertion that leaves out the discontinuity tag: the second
        # run's timestamps start again where the first run's did. ffmpeg's
        # -c copy of the joined segments follows the restart; so must the
        # recording, frame for frame, never mixing the runs' frames.
        runs = os.path.join(self.root, "discontinuity")
        names = sorted(n for n in os.listdir(runs) if re.fullmatch(r"[ab]\d{3}\.ts", n))
        reference = self.path("untagged-reference.mkv")
        expected = copied_packets(reference, [os.path.join(runs, n) for n in names])
        r, target = self.record("/discontinuity/untagged.m3u8", "--out=untagged.mkv", "--media-format=mkv")
        self.assertEqual(r.returncode, 0, output(r))
        self.assertIn("start again without a discontinuity tag", output(r))
        recorded = os.path.join(target, "untagged.mkv")
        digests = packet_digests(recorded)
        for stream in ("0", "1"):
            self.assertEqual([p for p in digests if p[0] == stream], [p for p in expected if p[0] == stream])
        self.assertAlmostEqual(float(probe(recorded)["format"]["duration"]),
                               float(probe(reference)["format"]["duration"]), delta=0.1)
        ours, theirs = self.packet_times(recorded), self.packet_times(reference)
        for kind in ("video", "audio"):
            with self.subTest(kind):
                self.assertEqual(len(ours[kind]), len(theirs[kind]))
                for index, (mine, copied) in enumerate(zip(ours[kind], theirs[kind])):
                    self.assertAlmostEqual(mine, copied, delta=0.1, msg="packet %d" % index)
        self.assertEqual(decode_errors(recorded), "")

    def test_runs_of_other_codec_parameters_are_refused_tagged_or_not(self):
        # A run of another codec, or of the same codec with other parameters,
        # cannot join the first run's streams: the download fails and
        # nothing is published, whether a tag announces the change or not.
        cases = [
            # name, presentation, reason
            ("HEVC after H.264, untagged", "/discontinuity/hevc-untagged.m3u8",
             "yielded no media: another codec (hevc"),
            ("44.1 kHz audio after 22.05 kHz, untagged", "/discontinuity/rate-untagged.m3u8",
             "Media codec parameters changed without a discontinuity tag; lossless concatenation is unavailable"),
            ("HEVC after H.264 at a discontinuity", "/discontinuity/hevc-tagged.m3u8",
             "Media codec parameters changed at a discontinuity"),
            ("44.1 kHz audio at a discontinuity", "/discontinuity/rate-tagged.m3u8",
             "Media codec parameters changed at a discontinuity"),
        ]
        for number, (name, path, reason) in enumerate(cases):
            with self.subTest(name):
                shutil.rmtree(self.path("state"), ignore_errors=True)
                out = "changed%d" % number
                r, target = self.record(path, f"--out={out}", "--media-format=mkv", "--max-connection-per-server=1")
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn(reason, output(r))
                self.assertNotIn("between periods", output(r))
                left = os.listdir(target) if os.path.isdir(target) else []
                self.assertEqual([n for n in left if n.startswith(out)], [])

    def test_mp4_cannot_hold_subtitles(self):
        r, target = self.record("/master/master.m3u8", "--media-subtitles=best")
        self.assertEqual(r.returncode, 6, output(r))
        self.assertIn(CONTAINER, output(r))
        self.assertEqual([n for n in os.listdir(target) if n.endswith((".mp4", ".media-partial"))], [])

    def test_full_file_system_is_exit_9(self):
        mnt = self.small_file_system("16k")
        r = self.run_tulvex("-d", mnt, f"--state-dir={self.path('state')}", "--max-tries=1",
                            self.nginx.url("/ts/index.m3u8"), timeout=180)
        self.assertEqual(r.returncode, 9, output(r))
        self.assertIn("Cannot write %s: " % os.path.join(mnt, "index.mp4"), output(r))
        self.assertIn("No space left on device", output(r))

    def test_aes_128_segments_are_decrypted(self):
        r, target = self.record("/aes/index.m3u8", "--out=aes.mkv", "--media-format=mkv")
        self.assertEqual(r.returncode, 0, output(r))
        # The same segments decrypted by openssl and remuxed by ffmpeg.
        aes = os.path.join(self.root, "aes")
        with open(os.path.join(aes, "index.m3u8")) as f:
            names = [line.strip() for line in f if line.strip().endswith(".ts")]
        clear = self.path("clear.ts")
        with open(clear, "wb") as joined:
            for index, name in enumerate(names):
                joined.write(subprocess.run(
                    ["openssl", "aes-128-cbc", "-d", "-K", b"0123456789abcdef".hex(),
                     "-iv", "000102030405060708090a0b0c0d0e0f", "-in", os.path.join(aes, name)],
                    capture_output=True, check=True).stdout)
        reference = self.path("reference.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", clear, "-map", "0", "-c", "copy", reference],
                       check=True, timeout=120)
        self.assertEqual(packet_digests(os.path.join(target, "aes.mkv")), packet_digests(reference))

        wrong = os.path.join(aes, "wrong")
        os.makedirs(wrong, exist_ok=True)
        with open(os.path.join(wrong, "key.bin"), "wb") as f:
            f.write(b"fedcba9876543210")
        with open(os.path.join(aes, "index.m3u8")) as f:
            playlist = f.read()
        with open(os.path.join(wrong, "index.m3u8"), "w") as f:
            f.write("".join("../" + line if line.endswith(".ts\n") else line for line in playlist.splitlines(True)))
        r, _ = self.record("/aes/wrong/index.m3u8", "--out=wrong.mp4")
        self.assertEqual(r.returncode, 6, output(r))
        self.assertIn("Invalid HLS AES-128 padding", output(r))
        leftovers = [os.path.join(d, n) for d, _, names in os.walk(self.path("state")) for n in names
                     if ".clear" in n]
        self.assertEqual(leftovers, [])


class PageThenSegment(Resource):
    """A resource whose responses bring its versions in turn, each with its
    own content type: an error page, then the segment."""

    def __init__(self, versions, types):
        super().__init__(versions[0], swap_after=1)
        self.versions = list(versions)
        self.types = list(types)

    @property
    def content_type(self):
        # Read after the response counted itself.
        return self.types[min(max(self.responses - 1, 0), len(self.types) - 1)]

    @content_type.setter
    def content_type(self, value):
        pass


def packet_counts(path):
    """ffprobe's count of the packets of each stream kind."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_type,nb_read_packets",
                        "-of", "json", path], capture_output=True, check=True, timeout=60)
    counts = {}
    for stream in json.loads(r.stdout)["streams"]:
        counts[stream["codec_type"]] = counts.get(stream["codec_type"], 0) + int(stream["nb_read_packets"])
    return counts


def copied_packets(path, ts_files):
    """packet_digests of the TS files joined and remuxed by ffmpeg to Matroska."""
    joined = path + ".ts"
    with open(joined, "wb") as out:
        for name in ts_files:
            with open(name, "rb") as f:
                out.write(f.read())
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", joined, "-map", "0", "-c", "copy", path],
                   check=True, timeout=120)
    return packet_digests(path)


class MisbehavingSources(Presentations):
    """Sources as some packagers and servers leave them, served by the fault
    server from the ts presentation's segments: a live playlist whose last
    version has no final newline or never comes, a segment answered with an
    HTML page."""
    SETS = ("ts",)
    HEAD = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
    STOPPED = "the live source stopped updating without an end tag"
    HTML = b"<!DOCTYPE html><html><head><title>Not here</title></head><body>Try later</body></html>\n"
    # 16 KiB of paragraphs, which FFmpeg's probe takes for AMR-NB audio.
    AMR_PAGE = b"<p>x</p>" * 2048

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        ts = os.path.join(self.root, "ts")
        self.segments = sorted(n for n in os.listdir(ts) if n.endswith(".ts"))
        for name in self.segments:
            with open(os.path.join(ts, name), "rb") as f:
                self.server.add("/ts/" + name, Resource(f.read(), content_type="video/mp2t"))

    def playlist(self, count, end=""):
        return (self.HEAD + "".join("#EXTINF:0.500000,\n%s\n" % name for name in self.segments[:count]) +
                end).encode()

    def record(self, *args):
        target = self.path("dl")
        r = self.run_tulvex("-d", target, f"--state-dir={self.path('state')}", "--media-format=mkv", *args,
                            self.server.url("/ts/index.m3u8"), timeout=120)
        return r, os.path.join(target, "index.mkv")

    def fetches(self, name):
        return len([r for r in self.server.requests if r[1] == "/ts/" + name])

    def test_a_live_playlist_ends_with_its_end_tag_or_with_what_was_recorded(self):
        cases = [
            # name, playlist versions (each served once, the last from then on), exit, text, seconds
            ("the end tag on a last line without a newline", [self.playlist(2), self.playlist(4, "#EXT-X-ENDLIST")],
             0, None, 2.0),
            ("a source that stops without an end tag keeps what was recorded", [self.playlist(2)], 0,
             self.STOPPED + "; the recording ends with the 1.0 s", 1.0),
            ("a source that never listed a segment fails",
             [self.HEAD.encode()], 6, "Live source stopped updating without signaling the end of the recording",
             None),
        ]
        # A source is called stopped only after two minutes without a
        # change: the cases run side by side, each with its own playlist.
        runs = []
        for i, (name, versions, code, text, seconds) in enumerate(cases):
            path = "/ts/case%d.m3u8" % i
            playlist = self.server.add(path, Resource(versions[0], swap_after=1,
                                                      content_type="application/vnd.apple.mpegurl"))
            playlist.versions = versions
            program = self.start_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state%d' % i)}",
                                        "--media-format=mkv", "--max-tries=1", self.server.url(path))
            runs.append((program, self.path("dl", "case%d.mkv" % i)))
        for (name, versions, code, text, seconds), (program, recorded) in zip(cases, runs):
            with self.subTest(name):
                program.proc.wait(300)
                self.assertEqual(program.stop(), code, program.output())
                if text:
                    self.assertIn(text, program.output())
                else:
                    self.assertNotIn(self.STOPPED, program.output())
                if seconds is None:
                    self.assertFalse(os.path.exists(recorded))
                    continue
                self.assertAlmostEqual(float(probe(recorded)["format"]["duration"]), seconds, delta=0.3)
                self.assertEqual(decode_errors(recorded), "")

    def test_a_segment_answered_with_a_page_is_fetched_again_never_recorded_as_a_hole(self):
        vod = self.HEAD + "#EXT-X-PLAYLIST-TYPE:VOD\n"
        self.server.add("/ts/index.m3u8", Resource(
            (vod + "".join("#EXTINF:0.500000,\n%s\n" % n for n in self.segments) + "#EXT-X-ENDLIST\n").encode(),
            content_type="application/vnd.apple.mpegurl"))
        with open(os.path.join(self.root, "ts", "seg001.ts"), "rb") as f:
            segment = f.read()
        reference = copied_packets(self.path("reference.mkv"),
                                   [os.path.join(self.root, "ts", n) for n in self.segments])
        cases = [
            # name, page, its content type
            ("a page no demuxer takes", self.HTML, "text/html"),
            ("a page FFmpeg reads as AMR audio, served as a page", self.AMR_PAGE, "text/html"),
            ("a page FFmpeg reads as AMR audio, served as a segment", self.AMR_PAGE, "video/mp2t"),
        ]
        for name, html, content_type in cases:
            with self.subTest(name):
                # Once: the next try brings the segment, and the recording is whole.
                self.server.add("/ts/seg001.ts", PageThenSegment([html, segment], [content_type, "video/mp2t"]))
                before = self.fetches("seg001.ts")
                shutil.rmtree(self.path("state"), ignore_errors=True)
                r, recorded = self.record("--max-tries=2", "--max-connection-per-server=1")
                self.assertEqual(r.returncode, 0, output(r))
                self.assertEqual(self.fetches("seg001.ts") - before, 2)
                self.assertEqual(packet_digests(recorded), reference)
                os.remove(recorded)

                # Always: the download fails with the segment and the reason.
                self.server.add("/ts/seg001.ts", Resource(html, content_type=content_type))
                before = self.fetches("seg001.ts")
                shutil.rmtree(self.path("state"))
                r, recorded = self.record("--max-tries=2", "--max-connection-per-server=1")
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn("failed: Media segment %s yielded no media: " % self.server.url("/ts/seg001.ts"),
                              output(r))
                self.assertEqual(self.fetches("seg001.ts") - before, 2)
                self.assertFalse(os.path.exists(recorded))

    def test_another_stream_layout_is_refused_unless_a_discontinuity_announces_it(self):
        # The third segment carries the audio alone. Announced by a
        # discontinuity it is the group's new layout, which the output
        # cannot take in (the remux names it); unannounced it is a segment
        # that is not the group's, fetched again and refused.
        with open(os.path.join(self.root, "ts", "seg002.ts"), "rb") as f:
            whole = f.read()
        audio = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "mpegts", "-i", "pipe:0", "-map", "0:a",
                                "-c", "copy", "-f", "mpegts", "pipe:1"], input=whole, capture_output=True,
                               check=True, timeout=60).stdout
        self.server.add("/ts/audio002.ts", Resource(audio, content_type="video/mp2t"))
        vod = self.HEAD + "#EXT-X-PLAYLIST-TYPE:VOD\n"
        cases = [
            # name, tag before the audio segment, fetches of it, reason
            ("announced", "#EXT-X-DISCONTINUITY\n", 1, "Media track layout changed at a discontinuity"),
            ("unannounced", "", 2, "Media segment %s yielded no media: another stream layout (audio, the "
                                   "group's is video,audio)" % self.server.url("/ts/audio002.ts")),
        ]
        for name, tag, fetches, reason in cases:
            with self.subTest(name):
                self.server.add("/ts/index.m3u8", Resource(
                    (vod + "#EXTINF:0.500000,\nseg000.ts\n#EXTINF:0.500000,\nseg001.ts\n" + tag +
                     "#EXTINF:0.500000,\naudio002.ts\n#EXT-X-ENDLIST\n").encode(),
                    content_type="application/vnd.apple.mpegurl"))
                before = self.fetches("audio002.ts")
                shutil.rmtree(self.path("state"), ignore_errors=True)
                r, recorded = self.record("--max-tries=2", "--max-connection-per-server=1")
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn(reason, output(r))
                self.assertEqual(self.fetches("audio002.ts") - before, fetches)
                self.assertFalse(os.path.exists(recorded))

    def test_a_second_process_refuses_what_the_first_records(self):
        # The first process holds its third segment's transfer open until the
        # cases are through.
        self.server.add("/ts/index.m3u8", Resource(
            (self.HEAD + "#EXT-X-PLAYLIST-TYPE:VOD\n" + "".join("#EXTINF:0.500000,\n%s\n" % n for n in self.segments)
             + "#EXT-X-ENDLIST\n").encode(), content_type="application/vnd.apple.mpegurl"))
        with open(os.path.join(self.root, "ts", "seg002.ts"), "rb") as f:
            self.server.add("/ts/seg002.ts", Resource(f.read(), content_type="video/mp2t", fault="stall_after",
                                                      fault_arg=1000, fault_times=1))
        gid = "00000000000000c2"
        target = self.path("dl")
        base = ["-d", target, f"--state-dir={self.path('state')}", "--max-tries=3", "--max-connection-per-server=1"]
        url = self.server.url("/ts/index.m3u8")
        first = self.start_tulvex(*base, f"--gid={gid}", url)
        wait_until(lambda: self.fetches("seg002.ts") or first.proc.poll() is not None, what="the stalled segment")
        refused = "is being downloaded by another tulvex process (pid %d)" % first.proc.pid
        cases = [
            ("the same GID into another file", [f"--gid={gid}", "--out=other.mp4", url], 11,
             "The media recording %s %s" % (gid, refused)),
            ("the same output under another GID", [url], 11, "%s %s" % (os.path.join(target, "index.mp4"), refused)),
            ("another output beside it", ["--out=beside.mp4", url], 0, None),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                r = self.run_tulvex(*base, *args)
                self.assertEqual(r.returncode, code, output(r))
                if text:
                    self.assertIn(text, output(r))
        self.assertIsNone(first.proc.poll(), first.output())
        self.server.release.set()
        first.proc.wait(120)
        self.assertEqual(first.stop(), 0, first.output())
        self.assertEqual(decode_errors(os.path.join(target, "index.mp4")), "")


class Publication(Presentations):
    SETS = ("long",)

    def test_a_file_at_the_output_is_kept_and_the_next_run_publishes_without_the_network(self):
        state = self.path("state")
        target = self.path("dl")
        gid = "00000000000000e1"
        args = ["-d", target, f"--state-dir={state}", f"--gid={gid}", "--max-tries=1",
                "--max-connection-per-server=1", "--allow-overwrite=false", self.nginx.url("/slow/long/index.m3u8")]
        program = self.start_tulvex(*args)
        wait_until(lambda: segment_rows(state) or program.proc.poll() is not None,
                   what="a committed segment")
        placed = os.path.join(target, "index.mp4")
        with open(placed, "wb") as f:
            f.write(b"the user's own file")
        program.proc.wait(180)
        self.assertEqual(program.stop(), 6, program.output())
        self.assertIn("Cannot publish media output", program.output())
        with open(placed, "rb") as f:
            self.assertEqual(f.read(), b"the user's own file")
        staged = os.path.join(target, "index.mp4.%s.media-partial" % gid)
        self.assertTrue(os.path.exists(staged), os.listdir(target))
        self.assertIn((gid, staged), task_rows(state))

        # Another output name while the publication is pending is refused.
        r = self.run_tulvex(*args[:-1], "--out=other.mp4", args[-1])
        self.assertEqual(r.returncode, 6, output(r))
        self.assertIn("Media output options changed during finalization", output(r))
        self.assertTrue(os.path.exists(staged))

        # The pending publication is all the next run needs.
        os.remove(placed)
        before = len(self.nginx.log())
        r = self.run_tulvex(*args)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(self.nginx.log()[before:], [], "the network was used again")
        self.assertFalse(os.path.exists(staged))
        self.assertAlmostEqual(float(probe(placed)["format"]["duration"]), 12.0, delta=0.5)
        self.assertEqual(decode_errors(placed), "")
        self.assertFalse(os.path.exists(os.path.join(state, "media", "tasks", gid)))


class LiveRecording(TulvexTestCase):
    """ffmpeg generating HLS and DASH in real time; nginx serves them."""

    GENERATORS = {
        "hls": (["-f", "hls", "-hls_time", "2", "-hls_list_size", "6", "-hls_flags", "delete_segments+temp_file"],
                "live.m3u8"),
        "dash": (["-f", "dash", "-seg_duration", "2", "-window_size", "6", "-extra_window_size", "4",
                  "-use_template", "1", "-use_timeline", "1", "-streaming", "0"], "live.mpd"),
    }

    def start_generator(self, kind, seconds=120, keep_segments=False):
        root = self.path("www-" + kind)
        os.makedirs(root)
        muxer, name = self.GENERATORS[kind]
        if keep_segments:
            # Segments that left the playlist stay on disk, for comparing frames.
            muxer = [arg.replace("delete_segments+", "") for arg in muxer]
        generator = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=160x96:rate=10", "-f", "lavfi", "-i", "sine=frequency=440",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-keyint_min", "20", "-sc_threshold", "0",
             "-pix_fmt", "yuv420p", "-threads", "1", "-c:a", "aac", "-b:a", "32k", "-t", str(seconds), *muxer,
             os.path.join(root, name)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def end():
            generator.kill()
            generator.wait()
        self.addCleanup(end)
        nginx = Nginx(root).start()
        self.addCleanup(nginx.stop)
        wait_until(lambda: os.path.exists(os.path.join(root, name)), what="the live " + kind + " manifest")
        return nginx, nginx.url("/" + name)

    def test_live_streams_are_recorded_for_the_record_time(self):
        for kind in ("hls", "dash"):
            with self.subTest(kind):
                _, url = self.start_generator(kind)
                state = self.path("state-" + kind)
                r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={state}", "--max-tries=3",
                                    "--media-record-time=10", url, timeout=120)
                self.assertNotIn("gap", output(r))
                self.assertEqual(r.returncode, 0, output(r))
                recorded = os.path.join(self.path("dl"), "live.mp4")
                info = probe(recorded)
                self.assertEqual(sorted(s["codec_type"] for s in info["streams"]), ["audio", "video"])
                self.assertGreaterEqual(float(info["format"]["duration"]), 10.0)
                # At most one segment past the record time; the audio track may
                # end up to one AAC frame (1024 samples, 23 ms) after the video.
                self.assertLessEqual(float(info["format"]["duration"]), 12.0 + 0.025)
                self.assertEqual(decode_errors(recorded), "")
                os.remove(recorded)

    def test_finish_media_ends_a_running_recording_with_its_file(self):
        _, url = self.start_generator("hls")
        port = free_port()
        program = self.start_tulvex("--enable-rpc", f"--rpc-listen-port={port}", "--rpc-secret=s3cret",
                                    "-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=3")
        self.assertTrue(program.wait_for(f"RPC: listening on ::1 port {port}"), program.output())
        rpc = Client(port)
        gid = rpc("tulvo.addUri", [url])
        wait_until(lambda: int(rpc("tulvo.tellStatus", gid)["media"]["completedDuration"]) >= 4000,
                   timeout=90, what="four recorded seconds")
        self.assertEqual(rpc("tulvo.finishMedia", gid), gid)
        wait_until(lambda: rpc("tulvo.tellStatus", gid, ["status"])["status"] in ("complete", "error"),
                   timeout=90, what="the end of the recording")
        status = rpc("tulvo.tellStatus", gid)
        self.assertEqual(status["status"], "complete", status)
        recorded = status["files"][0]["path"]
        info = probe(recorded)
        self.assertEqual(sorted(s["codec_type"] for s in info["streams"]), ["audio", "video"])
        self.assertGreaterEqual(float(info["format"]["duration"]), 3.5)
        self.assertEqual(decode_errors(recorded), "")
        self.assertIn(program.stop(), (0, 7), program.output())

    def test_a_generator_ending_with_its_trailer_ends_the_recording(self):
        _, url = self.start_generator("hls", seconds=8)
        r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=3", url,
                            timeout=120)
        self.assertEqual(r.returncode, 0, output(r))
        recorded = self.path("dl", "live.mp4")
        info = probe(recorded)
        self.assertEqual(sorted(s["codec_type"] for s in info["streams"]), ["audio", "video"])
        self.assertGreater(float(info["format"]["duration"]), 1.5)
        self.assertLessEqual(float(info["format"]["duration"]), 8.5)
        self.assertEqual(decode_errors(recorded), "")

    def test_a_live_recording_keeps_every_frame_of_its_segments(self):
        # A segment's audio runs a frame or two past the end its playlist
        # duration gives; the recording's last segment keeps it all, as an
        # on-demand recording of the same segments does.
        nginx, url = self.start_generator("hls", seconds=8, keep_segments=True)
        r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=3", url,
                            timeout=120)
        self.assertEqual(r.returncode, 0, output(r))
        names = sorted({line.split(" ")[1].rsplit("/", 1)[1] for line in nginx.log()
                        if line.split(" ")[1].endswith(".ts")}, key=lambda n: int(re.sub(r"\D", "", n)))
        self.assertGreaterEqual(len(names), 2, nginx.log())
        joined = self.path("fetched.ts")
        with open(joined, "wb") as out:
            for name in names:
                with open(os.path.join(nginx.root, name), "rb") as f:
                    out.write(f.read())
        recorded = self.path("dl", "live.mp4")
        self.assertEqual(packet_counts(recorded), packet_counts(joined))
        self.assertEqual(decode_errors(recorded), "")

    def test_kill_9_while_recording_resumes_with_every_frame_once(self):
        nginx, url = self.start_generator("hls", keep_segments=True)
        state = self.path("state")
        target = self.path("dl")
        args = ["-d", target, f"--state-dir={state}", "--gid=00000000000000d2", "--max-tries=3",
                "--media-record-time=8", url]
        program = self.start_tulvex(*args)

        def staged():
            # The staging file is held from the start; bytes in it mean the remux began.
            return [n for n in os.listdir(target) if n.endswith(".media-partial")
                    and os.path.getsize(os.path.join(target, n)) > 0] if os.path.isdir(target) else []
        wait_until(lambda: (len(segment_rows(state)) >= 2 and staged()) or program.proc.poll() is not None,
                   timeout=90, what="two committed segments and the output being remuxed")
        program.proc.send_signal(signal.SIGKILL)
        program.stop()
        self.assertTrue(staged(), "the output is remuxed while the segments are recorded")
        (recorded_ms,), = state_rows(state, "SELECT MAX(completed_duration) FROM media_tasks")
        self.assertLess(recorded_ms, 8000, "the recording had ended before it was killed")
        rows = segment_rows(state)
        committed = committed_urls(rows, {nginx.url(line.split(" ")[1]) for line in nginx.log()})
        self.assertNotIn(None, committed)

        r = self.run_tulvex(*args, timeout=120)
        self.assertEqual(r.returncode, 0, output(r))
        requested = [line.split(" ")[1] for line in nginx.log()]
        for committed_url in committed:
            self.assertEqual([nginx.url(p) for p in requested].count(committed_url), 1, committed_url)
        self.assertEqual([n for n in os.listdir(target) if n.endswith(".media-partial")], [])
        self.assertEqual(task_rows(state), [])
        recorded = os.path.join(target, "live.mp4")
        self.assertGreaterEqual(float(probe(recorded)["format"]["duration"]), 7.5)
        self.assertEqual(decode_errors(recorded), "")

        # The recording is the fetched segments' frames from the first on,
        # each once and in order, up to where its tracks end together.
        names = sorted({p.rsplit("/", 1)[1] for p in requested if p.endswith(".ts")},
                       key=lambda n: int(re.sub(r"\D", "", n)))
        joined = self.path("fetched.ts")
        with open(joined, "wb") as out:
            for name in names:
                with open(os.path.join(nginx.root, name), "rb") as f:
                    out.write(f.read())
        reference = self.path("fetched.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", joined, "-map", "0", "-c", "copy", reference],
                       check=True, timeout=120)
        expected = packets_by_kind(reference)
        for kind, packets in packets_by_kind(recorded).items():
            self.assertEqual(packets, expected[kind][:len(packets)], kind)
            self.assertGreater(len(packets), len(expected[kind]) // 2, kind)

    def test_a_pause_longer_than_the_window_fails_on_resume_with_the_gap(self):
        nginx, url = self.start_generator("hls")
        state = self.path("state")
        args = ["-d", self.path("dl"), f"--state-dir={state}", "--gid=00000000000000d1", "--max-tries=3", url]
        program = self.start_tulvex(*args)
        wait_until(lambda: segment_rows(state) or program.proc.poll() is not None, what="a committed segment")
        self.assertEqual(program.stop(), 7, program.output())
        last = max(number for number, *_ in segment_rows(state))

        def window_moved_past():
            with open(os.path.join(nginx.root, "live.m3u8"), "rb") as f:
                sequence = re.search(rb"#EXT-X-MEDIA-SEQUENCE:(\d+)", f.read())
            return sequence is not None and int(sequence.group(1)) > last + 1
        wait_until(window_moved_past, timeout=90, what="the live window to move past the recording")
        r = self.run_tulvex(*args, timeout=120)
        self.assertEqual(r.returncode, 6, output(r))
        self.assertIn("Live media left the server's retention window; the recording has a gap", output(r))



if __name__ == "__main__":
    unittest.main()
