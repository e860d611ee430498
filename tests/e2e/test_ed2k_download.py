"""eDonkey downloads without any peer: links made by rhash for files already
in the download directory are checked part by part and end when complete;
progress is stored in ed2k/state.db and trusted on the next run only while
the file is unchanged; existing files are refused or renamed as for other
downloads, and a second download of the same file is refused."""
import os
import signal
import sqlite3
import subprocess
import time
import unittest

from harness import TulvexTestCase, free_port
from servers import pattern_bytes, wait_until

PART = 9_728_000
GID = "00000000000ed2e1"


def rhash_link(path):
    r = subprocess.run(["rhash", "--ed2k-link", path], capture_output=True, check=True)
    return r.stdout.decode().strip()


def md4_hex(data):
    r = subprocess.run(["rhash", "--md4", "-"], input=data, capture_output=True, check=True)
    return r.stdout.decode().split()[0]


class Ed2kDownload(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.dl = self.path("dl")
        self.state = self.path("statedir")
        os.makedirs(self.dl)

    def write(self, name, data):
        path = os.path.join(self.dl, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def args(self, *more):
        return ["--dir=" + self.dl, "--state-dir=" + self.state, "--log=" + self.path("log.txt"),
                "--console-log-level=debug", "--ed2k-port-mapping=false", *more]

    def log(self):
        with open(self.path("log.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_complete_files_are_checked_and_the_run_ends_without_a_peer(self):
        for size, parts in ((9_727_999, 1), (PART, 1), (2 * PART, 2), (3 * PART + 1, 4)):
            with self.subTest(size=size):
                path = self.write("f%d.bin" % size, pattern_bytes(size, seed=size))
                r = self.run_tulvex(*self.args("--seed-time=0", rhash_link(path)))
                out = (r.stdout + r.stderr).decode("utf-8", "replace")
                self.assertEqual(r.returncode, 0, out)
                log = self.log()
                self.assertIn("%d of %d ED2K parts of %s verified" % (parts, parts, path), log)
                self.assertNotIn("Download complete", log + out)
                self.assertEqual(os.path.getsize(path), size)

    def test_interrupted_while_sharing_it_is_a_finished_download(self):
        path = self.write("shared.bin", pattern_bytes(PART + 5, seed=12))
        program = self.start_tulvex(*self.args(rhash_link(path)))  # shares until interrupted
        verified = "2 of 2 ED2K parts of %s verified" % path
        wait_until(lambda: os.path.exists(self.path("log.txt")) and verified in self.log(), what="the check of the file")
        program.proc.send_signal(signal.SIGINT)
        code = program.stop()
        out = program.output()
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"\n[0-9a-f]{6}\|OK  \|")
        self.assertNotIn("INPR", out)
        self.assertNotIn("unfinished", out)

    def test_part_hashes_verify_good_parts_and_progress_survives_restarts(self):
        size = 3 * PART
        data = bytearray(pattern_bytes(PART, 1) + pattern_bytes(PART, 2) + pattern_bytes(PART, 3))
        path = self.write("p.bin", bytes(data))
        plain = rhash_link(path)
        hashes = [md4_hex(bytes(data[i:i + PART])) for i in range(0, size, PART)] + [md4_hex(b"")]
        fields = plain.split("|")
        with_parts = "|".join(fields[:5] + ["p=" + ":".join(hashes), "/"])
        data[PART + 12345] ^= 0xFF
        self.write("p.bin", bytes(data))

        # Without part hashes a root that does not match verifies nothing.
        running = self.start_tulvex(*self.args("--gid=00000000000ed2e0", plain))
        self.assertTrue(running.wait_for("0 of 3 ED2K parts of"), running.output())
        running.stop()

        port = free_port()
        session = self.path("session.txt")
        with open(session, "w") as f:
            f.write(with_parts + "\n  gid=" + GID + "\n")
        saved = self.path("saved-session.txt")
        rpc = ("--enable-rpc", "--rpc-listen-port=%d" % port)
        running = self.start_tulvex(*self.args(*rpc, "--input-file=" + session, "--save-session=" + saved))
        self.assertTrue(running.wait_for("2 of 3 ED2K parts of " + path + " verified"), running.output())
        self.assertTrue(running.wait_for("RPC: listening on"), running.output())
        status = self.rpc(port, "tulvo.tellStatus", GID, ["numPieces", "bitfield", "verifyIntegrityPending",
                                                          "completedLength", "status"])
        self.assertEqual(status["numPieces"], "3")
        self.assertEqual(status["bitfield"], "a0", "parts 0 and 2, most significant bit first")
        self.assertNotIn("verifyIntegrityPending", status)
        self.assertEqual(status["completedLength"], str(2 * PART))
        self.assertEqual(running.stop(), 7, "stopped unfinished")

        db = sqlite3.connect(os.path.join(self.state, "ed2k", "state.db"))
        try:
            row = db.execute("SELECT bitfield, link, path, complete FROM downloads WHERE gid = ?",
                             (GID,)).fetchone()
        finally:
            db.close()
        self.assertIsNotNone(row)
        self.assertEqual(bytes(row[0]), b"\xa0")
        self.assertIn("p=" + ":".join(hashes), row[1])
        self.assertEqual(row[2], path)
        self.assertEqual(row[3], 0)

        # The session file the run saved brings the download back under its GID.
        with open(saved) as f:
            text = f.read()
        self.assertIn(with_parts, text)
        self.assertIn("gid=" + GID, text)
        rpc_args = rpc + ("--input-file=" + saved,)

        # Same GID, file unchanged: the stored parts show before the start and
        # nothing is hashed again.
        os.remove(self.path("log.txt"))
        running = self.start_tulvex(*self.args(*rpc_args, "--pause=true"))
        self.assertTrue(running.wait_for("RPC: listening on"), running.output())
        status = self.rpc(port, "tulvo.tellStatus", GID, ["status", "completedLength", "bitfield"])
        self.assertEqual(status, {"status": "paused", "completedLength": str(2 * PART), "bitfield": "a0"})
        self.rpc(port, "tulvo.unpause", GID)
        self.assertTrue(running.wait_for("ED2K p.bin -> " + path), running.output())
        self.assertEqual(running.stop(), 7, "stopped unfinished")
        self.assertNotIn("ED2K parts of", self.log())

        # A new modification time means unknown content: checked again.
        os.utime(path, (time.time() - 7200, time.time() - 7200))
        os.remove(self.path("log.txt"))
        running = self.start_tulvex(*self.args(*rpc_args))
        self.assertTrue(running.wait_for("2 of 3 ED2K parts of " + path + " verified"), running.output())
        running.stop()
        self.assertIn("checking 3 ED2K parts of", self.log())

    def test_progress_of_a_file_cut_short_after_a_crash_is_not_trusted(self):
        path = self.write("t.bin", pattern_bytes(3 * PART, 7))
        port = free_port()
        db = os.path.join(self.state, "ed2k", "state.db")
        args = self.args("--enable-rpc", "--rpc-listen-port=%d" % port, "--gid=" + GID, "--seed-ratio=0",
                         rhash_link(path))

        def stored_complete():
            if not os.path.exists(db):
                return False
            conn = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
            try:
                row = conn.execute("SELECT complete FROM downloads WHERE gid = ?", (GID,)).fetchone()
            except sqlite3.Error:
                return False
            finally:
                conn.close()
            return row is not None and row[0] == 1

        # Checked complete and sharing when the process dies.
        running = self.start_tulvex(*args)
        wait_until(lambda: stored_complete() or running.proc.poll() is not None, what="the stored progress")
        self.assertTrue(stored_complete(), running.output())
        running.proc.kill()
        running.proc.wait()
        os.truncate(path, 100000)

        running = self.start_tulvex(*args, "--pause=true")
        self.assertTrue(running.wait_for("RPC: listening on"), running.output())
        status = self.rpc(port, "tulvo.tellStatus", GID, ["status", "completedLength", "bitfield"])
        self.assertEqual(status, {"status": "paused", "completedLength": "0", "bitfield": "00"})
        self.rpc(port, "tulvo.unpause", GID)
        self.assertTrue(running.wait_for("%s changed since its progress was stored (100000 of %d bytes now): %d "
                                         "stored bytes are checked or fetched again" % (path, 3 * PART, 3 * PART)),
                        running.output())
        status = self.rpc(port, "tulvo.tellStatus", GID, ["status", "completedLength"])
        self.assertEqual(status, {"status": "active", "completedLength": "0"})
        self.assertEqual(running.stop(), 7, "stopped unfinished")

    def test_existing_files_are_refused_or_renamed(self):
        data = pattern_bytes(1000, 5)
        link = rhash_link(self.write("e.bin", data))
        cases = [
            ("continue with a larger file", 1500, ["--continue=true"], 8, " is larger than the ED2K file"),
            ("another file without renaming", 500, ["--auto-file-renaming=false"], 13, " already exists"),
        ]
        for name, size, options, code, message in cases:
            with self.subTest(name):
                path = self.write("e.bin", pattern_bytes(size, 6))
                r = self.run_tulvex(*self.args(*options, link))
                out = (r.stdout + r.stderr).decode("utf-8", "replace")
                self.assertEqual(r.returncode, code, out)
                self.assertIn(path + message, out)
                self.assertEqual(os.path.getsize(path), size)

        running = self.start_tulvex(*self.args(link))
        renamed = os.path.join(self.dl, "e.1.bin")
        self.assertTrue(running.wait_for("-> " + renamed), running.output())
        running.stop()
        self.assertEqual(os.path.getsize(renamed), 1000)
        self.assertEqual(os.path.getsize(os.path.join(self.dl, "e.bin")), 500)

    def test_a_second_download_of_the_same_file_fails_with_11(self):
        link = "ed2k://|file|d.bin|5000|0123456789abcdef0123456789abcdef|/"
        inputs = self.path("inputs.txt")
        with open(inputs, "w") as f:
            f.write(link + "\n" + link + "\n  out=other.bin\n")
        running = self.start_tulvex(*self.args("--input-file=" + inputs))
        text = "The ED2K file 0123456789abcdef0123456789abcdef is already being downloaded"
        self.assertTrue(running.wait_for(text), running.output())
        self.assertTrue(running.wait_for("ED2K d.bin -> " + os.path.join(self.dl, "d.bin")), running.output())
        self.assertEqual(running.stop(), 11)
        self.assertFalse(os.path.exists(os.path.join(self.dl, "other.bin")))


    def test_another_process_with_the_same_state_directory_is_refused_the_same_file(self):
        link = "ed2k://|file|d.bin|5000|0123456789abcdef0123456789abcdef|/"
        first = self.start_tulvex(*self.args(link))
        self.assertTrue(first.wait_for("ED2K d.bin -> " + os.path.join(self.dl, "d.bin")), first.output())
        # The same file under another name: refused before it touches anything.
        r = self.run_tulvex(*self.args("--out=other.bin", link))
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(r.returncode, 11, out)
        self.assertIn("The ED2K file 0123456789abcdef0123456789abcdef is being downloaded by another tulvex "
                      "process (pid %d)" % first.proc.pid, out)
        self.assertFalse(os.path.exists(os.path.join(self.dl, "other.bin")))
        # Another file beside it runs as usual.
        other = self.start_tulvex(*self.args("ed2k://|file|e.bin|5000|00112233445566778899aabbccddeeff|/"))
        self.assertTrue(other.wait_for("ED2K e.bin -> " + os.path.join(self.dl, "e.bin")), other.output())
        self.assertEqual(other.stop(), 7)
        self.assertEqual(first.stop(), 7)

if __name__ == "__main__":
    unittest.main()
