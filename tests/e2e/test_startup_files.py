"""What start-up refuses before any request goes out, with 28 and a message
naming the path and the reason: an output name that is a folder, a log or
session file that cannot be written, and a session file that another
process writes, whose pid the message names. Several processes on one state
directory, each with its own session file, still run side by side."""
import os
import subprocess

from harness import TulvexTestCase, free_port
from servers import FaultServer, Resource, file_sha256, pattern_bytes, sha256, wait_until

MiB = 1024 * 1024
GID = "00000000000078b3"


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class StartupFiles(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.body = pattern_bytes(64 * 1024, seed=7)
        self.server.add("/one.bin", Resource(self.body))
        self.dl = self.path("dl")
        os.makedirs(self.dl)

    def read_only_folder(self):
        """A folder no one may write in, root included: a read-only tmpfs.
        None where mounting is not permitted."""
        mnt = self.path("read-only")
        os.makedirs(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", mnt],
                          capture_output=True).returncode != 0:
            return None
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        return mnt

    def assert_refused(self, result, message, before):
        """Exit 28 with the message, no request sent, nothing made in dl."""
        self.assertEqual(result.returncode, 28, output(result))
        self.assertIn(message, output(result))
        self.assertEqual(self.server.requests_for("/one.bin"), [], "a request went out")
        self.assertEqual(sorted(os.listdir(self.dl)), before)

    def test_out_naming_a_folder_is_refused_before_any_request(self):
        os.makedirs(os.path.join(self.dl, "there"))
        os.symlink(os.path.join(self.dl, "there"), os.path.join(self.dl, "linked"))
        before = sorted(os.listdir(self.dl))
        entry = self.path("input.txt")
        with open(entry, "w") as f:
            f.write(self.server.url("/one.bin") + "\n out=there\n")
        cases = [
            ("a trailing slash", ["-o", "sub/"], os.path.join(self.dl, "sub/")),
            ("a trailing slash on a folder", ["-o", "there/"], os.path.join(self.dl, "there/")),
            ("the folder itself", ["-o", "."], os.path.join(self.dl, ".")),
            ("the folder above", ["-o", "there/.."], os.path.join(self.dl, "there/..")),
            ("an existing folder", ["-o", "there"], os.path.join(self.dl, "there")),
            ("a link to a folder", ["-o", "linked"], os.path.join(self.dl, "linked")),
            ("an absolute folder", ["-o", self.dl], self.dl),
        ]
        for name, args, shown in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.dl, *args, self.server.url("/one.bin"))
                self.assert_refused(r, "%s is a folder; --out (-o) takes the name of a file" % shown, before)
        with self.subTest("an input file entry"):
            r = self.run_tulvex("-d", self.dl, "-i", entry)
            self.assert_refused(r, "Input file entry skipped: %s:1: %s is a folder" % (entry, os.path.join(self.dl, "there")),
                                before)
        # A file inside the folder is what -o is for.
        r = self.run_tulvex("-d", self.dl, "-o", "there/one.bin", self.server.url("/one.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(os.path.join(self.dl, "there", "one.bin")), sha256(self.body))

    def test_a_log_or_session_file_that_cannot_be_written_is_refused(self):
        with open(self.path("plain"), "w") as f:
            f.write("a file where a folder is named")
        read_only = self.read_only_folder()
        before = sorted(os.listdir(self.dl))
        cases = [
            ("log under a file", "--log", self.path("plain", "run.log"), "log", "Not a directory"),
            ("log is a folder", "--log", self.dl, "log", "Is a directory"),
            ("session in a missing folder", "--save-session", self.path("missing", "s.txt"), "session",
             "No such file or directory"),
            ("session under a file", "--save-session", self.path("plain", "s.txt"), "session", "Not a directory"),
            ("session is a folder", "--save-session", self.dl, "session", "Is a directory"),
        ]
        if read_only:
            cases += [
                ("log in a read-only folder", "--log", os.path.join(read_only, "run.log"), "log",
                 "Read-only file system"),
                ("session in a read-only folder", "--save-session", os.path.join(read_only, "s.txt"), "session",
                 "Read-only file system"),
            ]
        for name, option, path, kind, reason in cases:
            for daemon in ([], ["--daemon=true"]):
                with self.subTest(name, daemon=bool(daemon)):
                    r = self.run_tulvex("-d", self.dl, *daemon, "%s=%s" % (option, path),
                                        self.server.url("/one.bin"))
                    self.assert_refused(r, "Cannot write the %s file %s: %s" % (kind, path, reason), before)
        self.assertFalse(os.path.exists(self.path("missing")))

        # A log into a missing folder makes the folder, as log folders are.
        log = self.path("logs", "deep", "run.log")
        session = self.path("s.txt")
        r = self.run_tulvex("-d", self.dl, "--log=" + log, "--save-session=" + session, self.server.url("/one.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        with open(log, encoding="utf-8") as f:
            self.assertIn("Download complete: " + os.path.join(self.dl, "one.bin"), f.read())
        self.assertEqual(sorted(os.listdir(self.tmp)).count("s.txt.lock"), 0, "the lock went with the process")
        self.assertTrue(os.path.exists(session))

    def test_a_session_file_is_written_by_one_process(self):
        """Two daemons named one session file: the second is refused and the
        first's entries survive it; the first's download comes back."""
        body = pattern_bytes(3 * MiB, seed=11)
        held = self.server.add("/held.bin", Resource(body, fault="stall_after", fault_arg=MiB,
                                                     error_status=503, error_after=1))
        session = self.path("session.txt")
        entries = "%s\n gid=%s\n" % (self.server.url("/held.bin"), GID)
        with open(session, "w") as f:
            f.write(entries)
        port = free_port()
        common = ["-d", self.dl, "-x1", "--max-tries=0", "--retry-wait=1", "--state-save-interval=1"]
        first = self.start_tulvex(*common, "--enable-rpc", "--rpc-listen-port=%d" % port, "-i", session,
                                  "--save-session=" + session)
        self.assertTrue(first.wait_for("RPC: listening on"), first.output())
        wait_until(lambda: int(self.rpc(port, "tulvo.tellStatus", GID, ["completedLength"])["completedLength"]) > 0,
                   what="the first's progress")

        refusal = "The session file %s is in use by another tulvex process (pid %d)" % (session, first.proc.pid)
        for name, more in [("a second daemon", ["--enable-rpc", "--rpc-listen-port=%d" % free_port()]),
                           ("a second daemon detaching", ["--enable-rpc", "--rpc-listen-port=%d" % free_port(),
                                                          "--daemon=true"]),
                           ("a second plain run", [])]:
            with self.subTest(name):
                r = self.run_tulvex(*common, *more, "-i", session, "--save-session=" + session)
                self.assertEqual(r.returncode, 28, output(r))
                self.assertIn(refusal, output(r))
                with open(session) as f:
                    self.assertEqual(f.read(), entries, "the first's entries as they were")
                self.assertEqual(self.rpc(port, "tulvo.tellStatus", GID, ["status"])["status"], "active")

        # Another download on the same state directory, with its own session file.
        other = self.path("other.txt")
        r = self.run_tulvex("-d", self.dl, "--save-session=" + other, self.server.url("/one.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(os.path.join(self.dl, "one.bin")), sha256(self.body))
        self.assertTrue(os.path.exists(other))

        # The first saves its own download, unfinished and without a failure.
        self.assertEqual(first.stop(), 7, first.output())
        with open(session) as f:
            saved = f.read()
        self.assertIn(" gid=%s\n" % GID, saved)
        self.assertNotIn("error-code", saved)
        self.assertFalse(os.path.exists(session + ".lock"))

        held.error_status = None
        self.server.release.set()
        r = self.run_tulvex(*common, "-c", "-i", session, "--save-session=" + session)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(os.path.join(self.dl, "held.bin")), sha256(body))
        with open(session) as f:
            self.assertNotIn(GID, f.read())
