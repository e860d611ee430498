"""Two tulvex processes with one state directory, as two terminals open at
once: a download that one process runs is refused by the other with code 11
and the holder's pid, without touching its file or its stored progress,
while different downloads run side by side and the state database stays
whole."""
import os
import signal
import sqlite3
import unittest

import test_media_record as media
from harness import TulvexTestCase
from servers import FaultServer, Resource, file_sha256, pattern_bytes, sha256, wait_until
from test_media_pipeline import Presentations

MiB = 1024 * 1024


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class TwoProcesses(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.dl = self.path("dl")
        # Progress saved every second: both processes write the database often.
        self.common = ["-d", self.dl, "-x1", "--state-save-interval=1", "--retry-wait=1"]

    def rows(self):
        return self.stored_downloads("gid, path, completed_length")

    def claims(self):
        directory = os.path.join(self.env["XDG_STATE_HOME"], "tulvex", "claims")
        return os.listdir(directory) if os.path.isdir(directory) else []

    def hold(self, body, *args):
        """A process downloading one.bin that cannot finish until the test
        lets it: the first answer stops after 1 MiB, every later one is 503."""
        held = self.server.add("/held/one.bin", Resource(body, fault="stall_after", fault_arg=MiB,
                                                          error_status=503, error_after=1))
        running = self.start_tulvex(*self.common, "--max-tries=0", *args, self.server.url("/held/one.bin"))
        wait_until(lambda: any(done > 0 for _, _, done in self.rows()), what="one.bin's stored progress")
        return held, running

    def test_one_download_is_written_by_one_process(self):
        one, two = pattern_bytes(3 * MiB, seed=1), pattern_bytes(3 * MiB, seed=2)
        held, first = self.hold(one, "--continue=true")
        [(holder, path, _)] = self.rows()
        self.assertEqual(path, os.path.join(self.dl, "one.bin"))
        self.server.add("/free/one.bin", Resource(one))
        # A different file beside it, running meanwhile.
        self.server.add("/two.bin", Resource(two, rate=2 * MiB))
        second = self.start_tulvex(*self.common, self.server.url("/two.bin"))

        refusal = "%s is being downloaded by another tulvex process (pid %d)" % (path, first.proc.pid)
        cases = [
            ("the same command with --continue", ["--continue=true"]),
            ("the same file named by --out", ["--continue=true", "-o", "one.bin"]),
            ("the same file with --allow-overwrite", ["--allow-overwrite=true"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                r = self.run_tulvex(*self.common, *args, self.server.url("/free/one.bin"))
                self.assertEqual(r.returncode, 11, output(r))
                self.assertIn(refusal, output(r))
                self.assertIn(holder, [gid for gid, _, _ in self.rows()], "the holder keeps its progress")

        held.error_status = None
        self.server.release.set()
        for running in (first, second):
            running.proc.wait(120)
            self.assertEqual(running.stop(), 0, running.output())
        self.assertEqual(file_sha256(os.path.join(self.dl, "one.bin")), sha256(one))
        self.assertEqual(file_sha256(os.path.join(self.dl, "two.bin")), sha256(two))
        # Nothing beside the files, no claim left, and a whole database.
        self.assertEqual(sorted(os.listdir(self.dl)), ["one.bin", "two.bin"])
        self.assertEqual(self.claims(), [])
        self.assertEqual(self.rows(), [])
        with sqlite3.connect(self.state_database()) as conn:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone(), ("ok",))

    def test_another_state_directory_meets_the_holder(self):
        """The hold is kept on the file itself: a process with a state
        directory of its own, which finds no claim and no stored progress,
        is refused all the same and leaves the holder's file alone."""
        one = pattern_bytes(3 * MiB, seed=1)
        held, first = self.hold(one, "--continue=true")
        path = os.path.join(self.dl, "one.bin")
        self.server.add("/free/one.bin", Resource(one))
        refusal = "%s is being downloaded by another tulvex process (pid %d)" % (path, first.proc.pid)
        cases = [
            ("--continue", ["--continue=true"]),
            ("--continue and the file named by --out", ["--continue=true", "-o", "one.bin"]),
            ("--allow-overwrite", ["--allow-overwrite=true"]),
            ("--continue and --allow-overwrite", ["--continue=true", "--allow-overwrite=true"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                other = ["--state-dir=" + self.path("other-state"), *args]
                r = self.run_tulvex(*self.common, *other, self.server.url("/free/one.bin"))
                self.assertEqual(r.returncode, 11, output(r))
                self.assertIn(refusal, output(r))
        # Without either, the file stays the holder's and another name is used.
        r = self.run_tulvex(*self.common, "--state-dir=" + self.path("other-state"), self.server.url("/free/one.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(os.path.join(self.dl, "one.1.bin")), sha256(one))

        held.error_status = None
        self.server.release.set()
        first.proc.wait(120)
        self.assertEqual(first.stop(), 0, first.output())
        self.assertEqual(file_sha256(path), sha256(one))

    def test_a_killed_holder_refuses_nothing(self):
        one = pattern_bytes(3 * MiB, seed=1)
        _, first = self.hold(one, "--continue=true")
        first.proc.kill()
        first.proc.wait(60)
        self.server.add("/free/one.bin", Resource(one))
        r = self.run_tulvex(*self.common, "--continue=true", self.server.url("/free/one.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(os.path.join(self.dl, "one.bin")), sha256(one))
        self.assertEqual(self.claims(), [])


class MediaRecordings(Presentations):
    """A media recording is published by renaming its staging file at the
    end: until then a process with a state directory of its own meets the
    hold on the staging file beside the output name."""
    SETS = ("ts",)
    HEAD = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        ts = os.path.join(self.root, "ts")
        self.segments = sorted(n for n in os.listdir(ts) if n.endswith(".ts"))
        for name in self.segments:
            with open(os.path.join(ts, name), "rb") as f:
                self.server.add("/ts/" + name, Resource(f.read(), content_type="video/mp2t"))
        self.server.add("/ts/index.m3u8", Resource(
            (self.HEAD + "".join("#EXTINF:0.500000,\n%s\n" % n for n in self.segments) + "#EXT-X-ENDLIST\n")
            .encode(), content_type="application/vnd.apple.mpegurl"))
        self.reference = media.copied_packets(self.path("reference.mkv"),
                                              [os.path.join(ts, n) for n in self.segments])
        self.dl = self.path("dl")
        self.url = self.server.url("/ts/index.m3u8")

    def record(self, state, *args):
        return ["-d", self.dl, "--state-dir=" + state, "--media-format=mkv", "--max-tries=3",
                "--max-connection-per-server=1", *args, self.url]

    def stalled(self, gid):
        """A recording that holds its third segment's transfer open until
        the test lets it go on."""
        self.server.release.clear()
        with open(os.path.join(self.root, "ts", "seg002.ts"), "rb") as f:
            stalled = self.server.add("/ts/seg002.ts", Resource(f.read(), content_type="video/mp2t",
                                                                fault="stall_after", fault_arg=1000, fault_times=1))
        first = self.start_tulvex(*self.record(self.path("first-state"), "--gid=" + gid))
        wait_until(lambda: stalled.responses or first.proc.poll() is not None, what="the stalled segment")
        self.assertIsNone(first.proc.poll(), first.output())
        return first

    def test_another_state_directory_meets_a_recording(self):
        gid = "00000000000000f1"
        first = self.stalled(gid)
        path = os.path.join(self.dl, "index.mkv")
        staging = "index.mkv.%s.media-partial" % gid
        self.assertEqual(os.listdir(self.dl), [staging], "held from the start, before any output")
        refusal = "%s is being downloaded by another tulvex process (pid %d)" % (path, first.proc.pid)
        cases = [
            ("--continue", ["--continue=true"]),
            ("--allow-overwrite", ["--allow-overwrite=true"]),
            ("--continue and --allow-overwrite", ["--continue=true", "--allow-overwrite=true"]),
            ("no other name allowed", ["--auto-file-renaming=false"]),
        ]
        for number, (name, args) in enumerate(cases):
            with self.subTest(name):
                before = len(self.server.requests)
                r = self.run_tulvex(*self.record(self.path("other-state%d" % number), *args))
                self.assertEqual(r.returncode, 11, output(r))
                self.assertIn(refusal, output(r))
                self.assertEqual(self.server.requests[before:], [], "refused before a request")
                self.assertEqual(os.listdir(self.dl), [staging])
        # Without any of them another name is recorded beside it.
        r = self.run_tulvex(*self.record(self.path("other-state")))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(media.packet_digests(os.path.join(self.dl, "index.1.mkv")), self.reference)

        self.assertIsNone(first.proc.poll(), first.output())
        self.server.release.set()
        first.proc.wait(120)
        self.assertEqual(first.stop(), 0, first.output())
        self.assertEqual(media.packet_digests(path), self.reference)
        self.assertEqual(sorted(os.listdir(self.dl)), ["index.1.mkv", "index.mkv"])

    def test_a_killed_recording_refuses_nothing(self):
        first = self.stalled("00000000000000f2")
        first.proc.send_signal(signal.SIGKILL)
        first.stop()
        self.server.release.set()
        for name, args in [("--continue", ["--continue=true"]), ("--allow-overwrite", ["--allow-overwrite=true"])]:
            with self.subTest(name):
                r = self.run_tulvex(*self.record(self.path("other-state"), *args))
                self.assertEqual(r.returncode, 0, output(r))
                self.assertEqual(media.packet_digests(os.path.join(self.dl, "index.mkv")), self.reference)


if __name__ == "__main__":
    unittest.main()
