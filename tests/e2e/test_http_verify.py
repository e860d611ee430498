"""Checking and publishing a finished HTTP download: whole-file checksums,
Metalink piece hashes with a corrupt mirror, the incomplete suffix dropped,
the server's modification time, and finishing after kill -9 without
fetching from byte zero."""
import hashlib
import os
import re
import signal
import sqlite3
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase, TULVEX
from servers import (FaultServer, Nginx, Resource, file_sha256, pattern_bytes, sha256, touch_past,
                     wait_until)

NS = "urn:ietf:params:xml:ns:metalink"
SIZE = 4 * 1024 * 1024
PIECE = 256 * 1024


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def piece_metalink(name, content, urls, piece=PIECE):
    hashes = "".join("<hash>%s</hash>" % hashlib.sha256(content[i:i + piece]).hexdigest()
                     for i in range(0, len(content), piece))
    mirrors = "".join('<url priority="%d">%s</url>' % (n, url) for n, url in enumerate(urls, 1))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<metalink xmlns="%s"><file name="%s"><size>%d</size>'
            '<hash type="sha-256">%s</hash><pieces type="sha-256" length="%d">%s</pieces>%s</file></metalink>'
            % (NS, name, len(content), sha256(content), piece, hashes, mirrors)).encode()


def corrupted(content, seed):
    """The same length with a few bytes changed in every piece."""
    out = bytearray(content)
    for i in range(seed % 97, len(out), PIECE // 3):
        out[i] ^= 0x5a
    return bytes(out)


class Verify(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-verify-")
        cls.content = pattern_bytes(SIZE, seed=41)
        cls.file = os.path.join(cls.root, "big.bin")
        with open(cls.file, "wb") as f:
            f.write(cls.content)
        touch_past(cls.file, seconds=5 * 86400)
        cls.nginx = Nginx(cls.root, slow_rate="400k").start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        subprocess.run(["rm", "-rf", cls.root])

    def rows(self):
        db = os.path.join(self.env["XDG_STATE_HOME"], "tulvex", "stream", "state.db")
        if not os.path.exists(db):
            return []
        try:
            with sqlite3.connect(db, timeout=30) as conn:
                return conn.execute("SELECT gid, path, total_length, completed_length FROM downloads").fetchall()
        except sqlite3.OperationalError:
            return []  # read while the program is still creating the table

    def test_whole_file_checksum(self):
        right = sha256(self.content)
        wrong = "0" * 64
        cases = [
            # name, checksum option, exit code, text
            ("right digest", "sha-256=" + right, 0, None),
            ("right digest in upper case", "sha-256=" + right.upper(), 0, None),
            ("wrong digest", "sha-256=" + wrong, 32, "Checksum mismatch: expected %s, got %s" % (wrong, right)),
        ]
        for n, (name, checksum, code, text) in enumerate(cases):
            with self.subTest(name):
                out = self.path("dl%d" % n)
                r = self.run_tulvex("-d", out, "--incomplete-suffix=.part", "--checksum=" + checksum,
                                    self.nginx.url("/big.bin"))
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                if text:
                    self.assertIn(text, output(r))
                    self.assertNotIn("big.bin", os.listdir(out))  # never published
                else:
                    self.assertEqual(os.listdir(out), ["big.bin"])
                    self.assertEqual(file_sha256(os.path.join(out, "big.bin")), right)

    def test_remote_time(self):
        served = int(os.stat(self.file).st_mtime)
        for n, (flag, from_server) in enumerate([("--remote-time=true", True), ("--remote-time=false", False)]):
            with self.subTest(flag):
                out = self.path("rt%d" % n)
                r = self.run_tulvex("-d", out, "--incomplete-suffix=.part", flag, self.nginx.url("/big.bin"))
                self.assertEqual(r.returncode, 0, output(r))
                mtime = int(os.stat(os.path.join(out, "big.bin")).st_mtime)
                if from_server:
                    self.assertEqual(mtime, served)
                else:
                    self.assertGreater(mtime, served + 86400)

    def run_metalink(self, server, bodies):
        urls = []
        for name, body in bodies:
            server.add("/" + name, Resource(body))
            urls.append(server.url("/" + name))
        doc = self.path("file.meta4")
        with open(doc, "wb") as f:
            f.write(piece_metalink("file.bin", self.content, urls))
        return self.run_tulvex("-d", self.path("ml"), "--retry-wait=1", "-s2", "-x2", "-k1M",
                               "--metalink-file=" + doc), urls

    def test_corrupt_mirror_is_disabled_and_the_file_ends_right(self):
        with FaultServer() as server:
            # The corrupt mirror comes first, so it surely delivers pieces alone.
            r, urls = self.run_metalink(server, [("bad.bin", corrupted(self.content, 1)),
                                                 ("good.bin", self.content)])
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("ml", "file.bin")), sha256(self.content))
        self.assertIn("failed their hash; downloading them again", output(r))
        self.assertIn("%s delivered a corrupt piece; not using it" % urls[0], output(r))
        self.assertNotIn("%s delivered a corrupt piece" % urls[1], output(r))

    def test_all_mirrors_corrupt_is_32(self):
        with FaultServer() as server:
            r, urls = self.run_metalink(server, [("bad1.bin", corrupted(self.content, 1)),
                                                 ("bad2.bin", corrupted(self.content, 2))])
        self.assertEqual(r.returncode, 32, output(r))
        self.assertRegex(output(r), r"\d+ piece\(s\) failed their hash")
        self.assertEqual(len(re.findall("failed their hash; downloading them again", output(r))), 3)

    def kill_midway(self, args, data_file, session=None):
        """Runs the download, kills it with SIGKILL once its row holds progress
        (and the session file, when one is asked for, has been written)."""
        proc = subprocess.Popen([TULVEX, *args], env=self.env, cwd=self.tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def stored():
                rows = self.rows()
                return (rows and rows[0][3] >= 600_000 and os.path.exists(data_file)
                        and (session is None or os.path.exists(session)))
            wait_until(stored, what="a resume row with 600 KB")
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        rows = self.rows()
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0][2], SIZE)
        self.assertLess(rows[0][3], SIZE)
        return rows[0][3]

    def test_killed_download_finishes_without_starting_over(self):
        url = self.nginx.url("/slow/big.bin")
        dl = self.path("k")
        session = self.path("session.txt")
        common = ["-d", dl, "-x1", "--state-save-interval=1"]
        cases = [
            # name, first run, second run, data file while running, session file
            ("same command with --continue",
             common + ["--continue=true", "--incomplete-suffix=.part", url],
             common + ["--continue=true", "--incomplete-suffix=.part", url], "big.bin.part", None),
            ("from the session file",
             common + ["--save-session=" + session, "--save-session-interval=1", url],
             common + ["--input-file=" + session], "big.bin", session),
        ]
        for name, first, second, data, saved in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", dl, session])
                completed = self.kill_midway(first, os.path.join(dl, data), saved)
                if saved:
                    with open(saved) as f:
                        self.assertIn(url, f.read())
                # The killed run's request is logged once nginx notices it gone.
                self.nginx.wait_idle()
                before = len(self.nginx.log())
                r = self.run_tulvex(*second)
                self.assertEqual(r.returncode, 0, name + ": " + output(r))
                self.assertEqual(file_sha256(os.path.join(dl, "big.bin")), sha256(self.content))
                self.assertEqual(os.listdir(dl), ["big.bin"])
                lines = self.nginx.log()[before:]
                self.assertTrue(lines, name)
                # The rest is asked for from where the stored progress ends; a
                # probe from byte 0 may only see a little before it is cut.
                starts = [int(m.group(1)) for m in (re.search(r"range=\[bytes=(\d+)-", l) for l in lines) if m]
                self.assertTrue(starts and max(starts) >= completed, lines)
                sent = sum(int(m.group(1)) for m in (re.search(r"sent=(\d+)", l) for l in lines) if m)
                self.assertLessEqual(sent, SIZE - completed + 256 * 1024, lines)
                self.assertEqual(self.rows(), [])


if __name__ == "__main__":
    unittest.main()
