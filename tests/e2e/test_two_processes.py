"""Two tulvex processes with one state directory, as two terminals open at
once: a download that one process runs is refused by the other with code 11
and the holder's pid, without touching its file or its stored progress,
while different downloads run side by side and the state database stays
whole."""
import os
import sqlite3
import unittest

from harness import TulvexTestCase
from servers import FaultServer, Resource, file_sha256, pattern_bytes, sha256, wait_until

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


if __name__ == "__main__":
    unittest.main()
