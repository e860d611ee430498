"""Media downloads running their pipeline against ffmpeg-made presentations
served by nginx: probing with media-pause-after-probe, track selection seen
in nginx's access log and in the output's streams, the segment journal
across a kill -9, and hostile manifests. The fixtures and helpers here serve
test_media_record as well."""
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import unittest

from harness import TIMEOUT, TULVEX, TulvexTestCase, free_port
from servers import Nginx, wait_until
from test_rpc_methods_status import Client

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media", "fixtures",
                        "make_fixtures.sh")
TRACK_ID = re.compile(r"^track-[0-9a-f]{64}$")
PRESENTATIONS = {
    "ts": "/ts/index.m3u8",
    "fmp4": "/fmp4/index.m3u8",
    "master": "/master/master.m3u8",
    "dash": "/dash/manifest.mpd",
}


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def state_rows(state, query):
    """The rows a query finds in the media state database; none before it exists."""
    path = os.path.join(state, "media", "state.db")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(path)
    try:
        return db.execute(query).fetchall()
    except sqlite3.OperationalError:
        return []  # no table yet
    finally:
        db.close()


def segment_rows(state):
    return state_rows(state, "SELECT number,path,digest,bytes,type FROM media_segments ORDER BY track,number")


def task_rows(state):
    """Every task row and pending publication left in the store."""
    return (state_rows(state, "SELECT gid,state FROM media_tasks") +
            state_rows(state, "SELECT gid,staging FROM media_publication"))


def probe(path):
    """ffprobe's reading of a file: its duration and its streams."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "format=duration:stream=codec_type,codec_name,width,height", "-of", "json", path],
                       capture_output=True, check=True, timeout=60)
    return json.loads(r.stdout)


def recorded_streams(path):
    """The picture size of each video stream and "audio" for each audio one."""
    return [(s["width"], s["height"]) if s["codec_type"] == "video" else s["codec_type"]
            for s in probe(path)["streams"]]


def packet_digests(path):
    """Per packet: stream, size and MD5 of the data, from ffmpeg's framemd5."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0", "-c", "copy",
                        "-f", "framemd5", "-"], capture_output=True, check=True, timeout=120)
    rows = []
    for line in r.stdout.decode().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        fields = [f.strip() for f in line.split(",")]
        rows.append((fields[0], fields[4], fields[5]))
    return rows


def decode_errors(path):
    """What a full decode of the file complains about; empty for a clean file."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"],
                       capture_output=True, timeout=120)
    return r.stderr.decode(errors="replace")


class Presentations(TulvexTestCase):
    SETS = ("ts", "fmp4", "master", "dash", "long")

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-media-")
        subprocess.run(["bash", FIXTURES, cls.root, *cls.SETS], check=True, timeout=300)
        cls.nginx = Nginx(cls.root, slow_rate="300k", extra=(
            "location = /loop.m3u8 { return 302 /loop.m3u8; }")).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def requested(self, prefix):
        """The paths under a prefix that nginx served, in order."""
        return [line.split(" ")[1] for line in self.nginx.log() if line.split(" ")[1].startswith(prefix)]


class Probing(Presentations):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.program = self.start_tulvex(
            "--enable-rpc", f"--rpc-listen-port={self.port}", "--rpc-secret=s3cret", "-d", self.path("dl"),
            f"--state-dir={self.path('state')}", "--max-tries=1")
        self.assertTrue(self.program.wait_for(f"RPC: listening on ::1 port {self.port}"), self.program.output())
        self.rpc = Client(self.port)

    def tearDown(self):
        self.assertIn(self.program.stop(), (0, 6, 7), self.program.output())
        super().tearDown()

    def probe(self, path, **options):
        gid = self.rpc("tulvo.addUri", [self.nginx.url(path)], {"media-pause-after-probe": "true", **options})
        def paused():
            status = self.rpc("tulvo.tellStatus", gid)
            if status["status"] == "error":
                raise AssertionError(status.get("errorMessage"))
            return status["status"] == "paused" and status["media"]["state"] == "awaiting-selection"
        wait_until(paused, what="the probe of " + path)
        return gid, self.rpc("tulvo.tellStatus", gid)["media"]["tracks"]

    def finished(self, gid):
        def ended():
            return self.rpc("tulvo.tellStatus", gid, ["status"])["status"] in ("error", "complete")
        wait_until(ended, what="the download")
        return self.rpc("tulvo.tellStatus", gid)

    def test_each_presentation_pauses_with_its_tracks(self):
        for name, path in PRESENTATIONS.items():
            with self.subTest(name):
                gid, tracks = self.probe(path)
                self.assertTrue(tracks)
                for track in tracks:
                    self.assertRegex(track["id"], TRACK_ID)
                _, again = self.probe(path)
                self.assertEqual([t["id"] for t in again], [t["id"] for t in tracks], "ids differ between probes")
                selected = [t for t in tracks if t["selected"] == "true"]
                self.assertTrue(selected)
                self.assertNotIn("subtitle", [t["type"] for t in selected])
                pictures = [t for t in tracks if t["type"] in ("video", "muxed")]
                if pictures:
                    best = max(pictures, key=lambda t: int(t["bandwidth"]))
                    self.assertIn(best, selected, "the highest-bandwidth picture is chosen")
                if name in ("master", "dash"):
                    videos = sorted((t for t in tracks if t["type"] == "video"), key=lambda t: int(t["bandwidth"]))
                    self.assertEqual([(v["width"], v["height"]) for v in videos], [("80", "48"), ("160", "96")])
                    self.assertIn("audio", [t["type"] for t in selected])
                if name == "master":
                    self.assertEqual([v["codec"] for v in videos], ["avc1.42c00b,mp4a.40.2", "avc1.42c00d,mp4a.40.2"])
                    self.assertEqual([v["bandwidth"] for v in videos], ["124107", "256107"])
                    self.assertIn("subtitle", [t["type"] for t in tracks])
                    self.assertIn("en", [t["language"] for t in tracks if t["type"] == "audio"])
                if name == "dash":
                    self.assertEqual([v["codec"] for v in videos], ["avc1.42c00b", "avc1.42c00d"])
                    self.assertEqual([v["bandwidth"] for v in videos], ["80000", "200000"])
                # Probing fetched no media segment.
                self.assertEqual([p for p in self.requested("/" + path.split("/")[1] + "/")
                                  if p.endswith((".ts", ".m4s")) and "init" not in p], [])

    def test_options_choose_what_is_fetched(self):
        _, tracks = self.probe("/dash/manifest.mpd")
        low = next(t for t in tracks if t["type"] == "video" and t["width"] == "80")
        cases = [
            ("a video id", {"media-video": low["id"]}, {"stream1", "stream2"}, [(80, 48), "audio"]),
            ("video none", {"media-video": "none"}, {"stream2"}, ["audio"]),
            ("audio none", {"media-audio": "none"}, {"stream0"}, [(160, 96)]),
        ]
        for name, options, streams, recorded in cases:
            with self.subTest(name):
                before = len(self.nginx.log())
                gid = self.rpc("tulvo.addUri", [self.nginx.url("/dash/manifest.mpd")], options)
                status = self.finished(gid)
                self.assertEqual(status["status"], "complete", status)
                self.assertEqual(recorded_streams(status["files"][0]["path"]), recorded)
                fetched = {re.sub(r".*chunk-(stream\d)-.*", r"\1", line.split(" ")[1])
                           for line in self.nginx.log()[before:] if "/dash/chunk-" in line}
                self.assertEqual(fetched, streams)

        # The master's segments: stream_0N.ts high video, stream_1N.ts low
        # video, stream_2N.ts audio, stream_0N.vtt subtitles.
        cases = [
            ("audio by language", {"media-audio": "en"}, {"0.ts", "2.ts"}),
            ("subtitles best", {"media-subtitles": "best", "media-format": "mkv"}, {"0.ts", "2.ts", "0.vtt"}),
        ]
        for name, options, streams in cases:
            with self.subTest(name):
                before = len(self.nginx.log())
                gid = self.rpc("tulvo.addUri", [self.nginx.url("/master/master.m3u8")], options)
                status = self.finished(gid)
                self.assertEqual(status["status"], "complete", status)
                fetched = set()
                for line in self.nginx.log()[before:]:
                    found = re.match(r"/master/stream_(\d)\d+\.(ts|vtt)$", line.split(" ")[1])
                    if found:
                        fetched.add(found.group(1) + "." + found.group(2))
                self.assertEqual(fetched, streams)

        gid = self.rpc("tulvo.addUri", [self.nginx.url("/dash/manifest.mpd")], {"media-audio": "xx"})
        status = self.finished(gid)
        self.assertEqual(status["media"]["error"], "Requested media track or language is unavailable: xx")
        self.assertEqual(status["media"]["errorCode"], "unsupported_selection")

    def test_time_range_fetches_only_its_segments(self):
        cases = [
            # name, presentation, start, end, duration, segments fetched
            ("HLS up to its end: seconds 1 to 2 of two", "/ts/index.m3u8", "1", "2", 1.0,
             ["/ts/seg002.ts", "/ts/seg003.ts"]),
            ("HLS with segments after the range: seconds 4 to 8 of twelve", "/long/index.m3u8", "4", "8", 4.0,
             ["/long/seg002.ts", "/long/seg003.ts"]),
        ]
        for name, path, start, end, duration, segments in cases:
            with self.subTest(name):
                before = len(self.nginx.log())
                gid = self.rpc("tulvo.addUri", [self.nginx.url(path)],
                               {"media-start-time": start, "media-end-time": end})
                status = self.finished(gid)
                self.assertEqual(status["status"], "complete", status)
                # Cut to the tracks' common end.
                self.assertAlmostEqual(float(probe(status["files"][0]["path"])["format"]["duration"]), duration,
                                       delta=0.5)
                fetched = [line.split(" ")[1] for line in self.nginx.log()[before:]
                           if line.split(" ")[1].endswith(".ts")]
                self.assertEqual(fetched, segments)


def cache_key(url, first=0, last=-1):
    """The name a fetched resource's cache file begins with."""
    return hashlib.sha256(("%s\n%d\n%d" % (url, first, last)).encode()).hexdigest()


def committed_urls(rows, urls):
    """Per committed row, in order, the URL among `urls` whose fetched file
    it names (None for none)."""
    by_key = {cache_key(url): url for url in urls}
    return [by_key.get(os.path.basename(path)[:64]) for _, path, *_ in rows]


def packets_by_kind(path):
    """packet_digests per stream kind ("video", "audio"), each in its order:
    files whose muxers number or interleave their streams otherwise compare
    frame for frame."""
    kinds = [s["codec_type"] for s in probe(path)["streams"]]
    found = {}
    for stream, size, md5 in packet_digests(path):
        found.setdefault(kinds[int(stream)], []).append((size, md5))
    return found


class Journal(Presentations):
    SETS = ("long", "longdash")
    # name, presentation, output, segment files, the source's frames
    CASES = {
        "hls": ("/slow/long/index.m3u8", "index.mp4", 6, "long"),
        "dash": ("/slow/longdash/manifest.mpd", "manifest.mp4", 12, "longdash"),
        "dash in two periods": ("/slow/longdash/periods.mpd", "periods.mp4", 12, "longdash"),
    }

    def kill_and_rerun(self, kind, first, again, between=lambda rows: ()):
        """Kills a download after two committed segments, while its output is
        being remuxed, calls `between` with the committed rows as (URL, file)
        pairs, runs it again with the options `again` instead of `first`, and
        checks that the rerun fetched no committed segment again but those
        whose URLs `between` returns and finished the recording frame for
        frame."""
        presentation, name, total, source = self.CASES[kind]
        state = self.path("state")
        # One connection: without prefetching the segments arrive one by one,
        # so the kill lands between commits.
        args = ["-d", self.path("dl"), f"--state-dir={state}", "--max-tries=1", "--max-connection-per-server=1",
                self.nginx.url(presentation)]
        before = len(self.nginx.log())
        program = self.start_tulvex(*first, *args)

        def staged():
            # The staging file is held from the start; bytes in it mean the remux began.
            folder = self.path("dl")
            return [n for n in os.listdir(folder) if n.endswith(".media-partial")
                    and os.path.getsize(os.path.join(folder, n)) > 0] if os.path.isdir(folder) else []
        wait_until(lambda: (len(segment_rows(state)) >= 2 and staged()) or program.proc.poll() is not None,
                   what="two committed segments and the output being remuxed")
        program.proc.send_signal(signal.SIGKILL)
        program.stop()
        self.assertTrue(staged(), "the output is remuxed while the segments are recorded")
        rows = segment_rows(state)
        self.assertGreaterEqual(len(rows), 2)
        self.assertLess(len(rows), total, "the download finished before it was killed")
        for number, path, digest, size, _ in rows:
            self.assertEqual(file_sha256(path), digest, path)
            self.assertEqual(os.path.getsize(path), size)
        committed = committed_urls(rows, {self.nginx.url(line.split(" ")[1]) for line in self.nginx.log()[before:]})
        self.assertNotIn(None, committed, "each committed row names a fetched segment")

        again_fetched = between([(url, row[1]) for url, row in zip(committed, rows)])
        r = self.run_tulvex(*again, *args)
        self.assertEqual(r.returncode, 0, output(r))
        requested = [self.nginx.url(line.split(" ")[1]) for line in self.nginx.log()[before:]]
        for url in committed:
            self.assertEqual(requested.count(url), 2 if url in again_fetched else 1, url)
        recorded = self.path("dl", name)
        self.assertAlmostEqual(float(probe(recorded)["format"]["duration"]), 12.0, delta=0.5)
        self.assertEqual(decode_errors(recorded), "")
        self.assertEqual(packets_by_kind(recorded), packets_by_kind(self.source_copy(source)))
        self.assertEqual([n for n in os.listdir(self.path("dl")) if n.endswith(".media-partial")], [])
        self.assertEqual(task_rows(state), [])
        return state

    def source_copy(self, source):
        """ffmpeg's copy of the presentation's source: for HLS its segments
        joined, for DASH the file it was cut from."""
        folder = os.path.join(self.root, source)
        joined = self.path(source + ".ts")
        if source == "longdash":
            joined = os.path.join(folder, "source.mp4")
        else:
            with open(joined, "wb") as out:
                for name in sorted(n for n in os.listdir(folder) if n.endswith(".ts")):
                    with open(os.path.join(folder, name), "rb") as f:
                        out.write(f.read())
        copy = self.path(source + "-copy.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", joined, "-map", "0", "-c", "copy", copy],
                       check=True, timeout=120)
        return copy

    def test_kill_9_resumes_without_fetching_committed_segments(self):
        for kind in self.CASES:
            with self.subTest(kind):
                # A recorded file cut short meanwhile is trusted no further
                # than it reaches: its segment alone is fetched again.
                def cut(rows):
                    url, path = rows[0]
                    os.truncate(path, 1000)
                    return {url}
                gid = {"hls": "00000000000000c1", "dash": "00000000000000c3"}.get(kind, "00000000000000c4")
                shutil.rmtree(self.path("state"), ignore_errors=True)
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                self.kill_and_rerun(kind, [f"--gid={gid}"], [f"--gid={gid}"], cut)

    def test_a_rerun_of_the_same_command_resumes_whatever_its_gid(self):
        # A folder left by a download that nothing records any more goes at
        # the next start; the resumed one's folder goes when it completes.
        tasks = os.path.join(self.path("state"), "media", "tasks")

        def orphan(rows):
            os.makedirs(os.path.join(tasks, "00000000000000ee"))
            with open(os.path.join(tasks, "00000000000000ee", "leftover"), "wb") as f:
                f.write(b"x" * 1000)
            return set()
        self.kill_and_rerun("hls", [], [], orphan)
        self.assertEqual(os.listdir(tasks), [])


class OutputContainers(Presentations):
    SETS = ("ts", "master")

    def test_the_output_name_picks_the_container(self):
        cases = [
            # name, options, presentation, file, ffprobe's format name
            ("Matroska", ["-o", "rec.mkv"], "/ts/index.m3u8", "rec.mkv", "matroska,webm"),
            ("MP4, letter case kept", ["-o", "Rec.MP4"], "/ts/index.m3u8", "Rec.MP4", "mov,mp4,m4a,3gp,3g2,mj2"),
            ("WebVTT", ["-o", "subs.vtt", "--media-subtitles=best"], "/master/master.m3u8", "subs.vtt", "webvtt"),
        ]
        for name, args, path, expected, container in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=1",
                                    *args, self.nginx.url(path))
                self.assertEqual(r.returncode, 0, output(r))
                self.assertEqual(os.listdir(self.path("dl")), [expected], output(r))
                self.assertNotIn("in place of", output(r))  # named as asked, nothing said
                found = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                        "default=nw=1:nk=1", self.path("dl", expected)],
                                       capture_output=True, check=True, timeout=60).stdout.decode().strip()
                self.assertEqual(found, container, name)


class HostileManifests(Presentations):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        bad = os.path.join(cls.root, "bad")
        os.makedirs(bad)
        with open(os.path.join(cls.root, "dash", "manifest.mpd"), "rb") as f:
            mpd = f.read()
        files = {
            "malformed.m3u8": b"#EXTM3U\n#EXT-X-TARGETDURATION:x\n#EXTINF:abc,\n\x00\xff\n",
            "truncated.mpd": mpd[:len(mpd) // 2],
            "entities.mpd": b'<?xml version="1.0"?>\n<!DOCTYPE MPD [<!ENTITY a "aaaaaaaaaa">'
                            b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>\n'
                            b'<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static">&b;</MPD>\n',
            "self.m3u8": b"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nself.m3u8\n",
            "repeats.mpd": mpd.replace(b'<S t="0" d="5120" r="3" />', b'<S t="0" d="1" r="2000000000" />'),
            "huge.m3u8": b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + b"#EXTINF:1,\nseg.ts\n" * 1_700_000,
        }
        for name, content in files.items():
            with open(os.path.join(bad, name), "wb") as f:
                f.write(content)

    def test_bad_manifests_fail_quickly_with_exit_6(self):
        # Each fails with its own reason as the download's error.
        cases = [
            ("malformed.m3u8", "Invalid EXT-X-TARGETDURATION value"),
            ("truncated.mpd", "Invalid DASH manifest: unclosed token"),
            ("entities.mpd", "The source is neither an HLS playlist nor a DASH manifest"),
            ("self.m3u8", "media playlist expected"),
            ("repeats.mpd", "DASH representation has more than 500,000 segments"),
            ("huge.m3u8", "Media inspection metadata exceeds 16 MiB"),
            ("../loop.m3u8", "Too many media redirects"),
        ]
        for name, reason in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=1",
                                    self.nginx.url("/bad/" + name if not name.startswith("..") else "/loop.m3u8"),
                                    timeout=120)  # fails only a hang
                self.assertEqual(r.returncode, 6, output(r))
                self.assertRegex(output(r), r"Download [0-9a-f]{16} failed: %s\n" % re.escape(reason))

    def peak_of_run(self, url):
        """Runs the program on one URL; its exit code, output and peak
        resident memory in bytes, from its own resource usage."""
        with open(self.path("out.txt"), "wb") as out:
            proc = subprocess.Popen([TULVEX, "-d", self.path("dl"), f"--state-dir={self.path('state')}",
                                     "--max-tries=1", url],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                    cwd=self.tmp)
            self.addCleanup(lambda: proc.poll() is None and proc.kill())
            waited = [None]

            def reap():
                waited[0] = os.wait4(proc.pid, 0)
            reaper = threading.Thread(target=reap, daemon=True)
            reaper.start()
            reaper.join(TIMEOUT)  # fails only a hang
            self.assertIsNotNone(waited[0], "the program did not end")
        _, status, usage = waited[0]
        proc.returncode = os.waitstatus_to_exitcode(status)
        with open(self.path("out.txt"), "rb") as f:
            return proc.returncode, f.read().decode(errors="replace"), usage.ru_maxrss * 1024

    def test_a_playlist_past_the_segment_limit_ends_clearly_in_bounded_memory(self):
        # A million segments in 15 MiB, each a short name: within the size
        # limit, past the segment limit. Nothing is built for its segments:
        # it is refused at once, and costs the program little more than its
        # text over what a one-segment playlist costs (the sanitized test
        # build's own memory is most of either figure).
        names = "0123456789abcdefghijklmnopqrstuvwxyz"

        def name(i):
            text = ""
            while True:
                text = names[i % 36] + text
                i //= 36
                if i == 0:
                    return text
        head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
        body = head + "".join("#EXTINF:1,\n%s\n" % name(i) for i in range(1_000_000)) + "#EXT-X-ENDLIST\n"
        self.assertLess(len(body), 16 << 20)
        for file, text in (("million.m3u8", body), ("one.m3u8", head + "#EXTINF:1,\nnone\n#EXT-X-ENDLIST\n")):
            with open(os.path.join(self.root, "bad", file), "w") as f:
                f.write(text)
        # The address sanitizer's quarantine keeps freed memory resident; the
        # program's own peak is what is measured.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"

        # Its one segment is missing: a 404, as for an HTTP download of it.
        code, text, baseline = self.peak_of_run(self.nginx.url("/bad/one.m3u8"))
        self.assertEqual(code, 3, text)
        code, text, peak = self.peak_of_run(self.nginx.url("/bad/million.m3u8"))
        self.assertEqual(code, 6, text)
        self.assertRegex(text, r"Download [0-9a-f]{16} failed: HLS playlist has more than 500,000 segments\n")
        self.assertLess(peak - baseline, 64 << 20, "peak resident memory over a one-segment playlist's")
        self.assertEqual([p for p in self.requested("/bad/") if p not in ("/bad/million.m3u8", "/bad/one.m3u8",
                                                                          "/bad/none")], [])

    def test_segments_naming_local_files_are_refused(self):
        bad = os.path.join(self.root, "bad", "local.m3u8")
        with open(bad, "wb") as f:
            f.write(b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n")
        r = self.run_tulvex("-d", self.path("dl"), f"--state-dir={self.path('state')}", "--max-tries=1",
                            self.nginx.url("/bad/local.m3u8"))
        self.assertEqual(r.returncode, 6, output(r))
        self.assertIn('failed: Media URLs must use http or https, not "file:"', output(r))
        with open("/etc/passwd", "rb") as f:
            secret = f.read()
        for folder, _, names in os.walk(self.path("state")):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotEqual(f.read(), secret, name)

    def test_segments_at_the_own_rpc_port_are_refused(self):
        port = free_port()
        bad = os.path.join(self.root, "bad", "rpc.m3u8")
        with open(bad, "wb") as f:
            f.write(b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1,\n"
                    b"http://127.0.0.1:%d/jsonrpc?method=tulvo.shutdown&id=1\n#EXT-X-ENDLIST\n" % port)
        program = self.start_tulvex("--enable-rpc", f"--rpc-listen-port={port}", "-d", self.path("dl"),
                                    f"--state-dir={self.path('state')}", "--max-tries=1")
        self.assertTrue(program.wait_for(f"RPC: listening on ::1 port {port}"), program.output())
        rpc = Client(port, token=None)
        gid = rpc("tulvo.addUri", [self.nginx.url("/bad/rpc.m3u8")])
        wait_until(lambda: rpc("tulvo.tellStatus", gid, ["status"])["status"] == "error", what="the refusal")
        self.assertEqual(rpc("tulvo.tellStatus", gid, ["errorCode"])["errorCode"], "6")
        self.assertIsNone(program.proc.poll(), "the program was shut down through its own RPC port")
        self.assertEqual(rpc("tulvo.getVersion")["version"] != "", True)
        self.assertIn(program.stop(), (0, 6))


if __name__ == "__main__":
    unittest.main()
