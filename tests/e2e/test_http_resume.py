"""Stopping a download with SIGINT and finishing it later: from the saved
session file, and by running the same command again with --continue. The
second run must fetch only what is missing, and the resume row must be gone
once the file is complete."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase, TULVEX
from servers import Nginx, file_sha256, pattern_bytes, sha256, touch_past, wait_until

SIZE = 4 * 1024 * 1024


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class ResumeAfterInterrupt(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        cls.content = pattern_bytes(SIZE, seed=7)
        path = os.path.join(cls.root, "big.bin")
        with open(path, "wb") as f:
            f.write(cls.content)
        touch_past(path)
        cls.nginx = Nginx(cls.root, slow_rate="300k").start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        subprocess.run(["rm", "-rf", cls.root])

    def rows(self):
        return self.stored_downloads()

    def sent_since(self, before):
        """Body bytes nginx sent for big.bin since the log had `before` lines."""
        lines = self.nginx.log()[before:]
        return lines, sum(int(m.group(1)) for m in (re.search(r"sent=(\d+)", l) for l in lines) if m)

    @staticmethod
    def sent_before(lines, end):
        """Body bytes of nginx's log lines that lie before byte `end`."""
        total = 0
        for line in lines:
            sent = re.search(r"sent=(\d+)", line)
            start = re.search(r"range=\[bytes=(\d+)-", line)
            if sent:
                first = int(start.group(1)) if start else 0
                total += max(0, min(end, first + int(sent.group(1))) - first)
        return total

    def interrupt(self, args, data_file):
        proc = subprocess.Popen([TULVEX, *args], env=self.env, cwd=self.tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Sparse data files: allocated blocks show the bytes written so far.
            wait_until(lambda: os.path.exists(data_file) and os.stat(data_file).st_blocks * 512 >= 600_000,
                       what="the first 600 KB on disk")
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        # The stopped run's request is logged once nginx notices it gone, and
        # must not count as a request of the next run.
        self.nginx.wait_idle()
        rows = self.rows()
        self.assertEqual(len(rows), 1, rows)
        gid, path, total, completed = rows[0]
        self.assertEqual(path, os.path.join(self.path("dl"), "big.bin"))
        self.assertEqual(total, SIZE)
        self.assertGreaterEqual(completed, 600_000)
        self.assertLess(completed, SIZE)
        return completed

    def finish(self, args, completed):
        before = len(self.nginx.log())
        r = self.run_tulvex(*args)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(self.path("dl", "big.bin")), sha256(self.content))
        lines, sent = self.sent_since(before)
        # Only the missing part travels again (a probe may see a few KB before it is cut).
        self.assertLessEqual(sent, SIZE - completed + 256 * 1024, lines)
        self.assertEqual(self.rows(), [])

    def test_restart_from_the_session_file(self):
        session = self.path("session.txt")
        url = self.nginx.url("/slow/big.bin")
        completed = self.interrupt(["-d", self.path("dl"), "-x1", "--save-session=" + session, url],
                                   self.path("dl", "big.bin"))
        with open(session) as f:
            self.assertIn(url, f.read())
        self.finish(["-d", self.path("dl"), "-x1", "--input-file=" + session], completed)
        # Finishing does not bring the row back, so a later run starts afresh.
        self.assertEqual(self.rows(), [])

    def test_same_command_again_with_continue(self):
        args = ["-d", self.path("dl"), "-x1", "--continue=true", "--incomplete-suffix=.part",
                self.nginx.url("/slow/big.bin")]
        completed = self.interrupt(args, self.path("dl", "big.bin.part"))
        self.finish(args, completed)
        self.assertEqual(sorted(os.listdir(self.path("dl"))), ["big.bin"])
        # A third run finds no stored progress and nothing to continue from a row.
        r = self.run_tulvex(*args)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(self.rows(), [])

    def test_killed_right_after_it_reports_complete(self):
        """The row that vouches for a file's bytes goes only once they are
        durable, after the report: killed the moment it reports complete, the
        same command with --continue still ends with the whole file."""
        for suffix in ("", ".part"):
            with self.subTest(incomplete_suffix=suffix):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                args = ["-d", self.path("dl"), "-x1", "--continue=true", "--state-save-interval=1",
                        "--incomplete-suffix=" + suffix, self.nginx.url("/big.bin")]
                running = self.start_tulvex(*args)
                self.assertTrue(running.wait_for("Download complete"), running.output())
                running.proc.kill()
                running.proc.wait(60)
                for gid, path, total, completed in self.rows():
                    self.assertEqual((path, total), (self.path("dl", "big.bin"), SIZE))
                r = self.run_tulvex(*args)
                self.assertEqual(r.returncode, 0, output(r))
                self.assertEqual(file_sha256(self.path("dl", "big.bin")), sha256(self.content))
                self.assertEqual(sorted(os.listdir(self.path("dl"))), ["big.bin"])
                self.assertEqual(self.rows(), [])

    def test_stored_progress_beyond_the_files_end_is_fetched_again(self):
        """A file cut after its run ended holds less than its row says: only
        the bytes inside the file count, the rest travels again."""
        data = self.path("dl", "big.bin")
        slow = ["-d", self.path("dl"), "-x1", "--continue=true", self.nginx.url("/slow/big.bin")]
        session = self.path("session.txt")
        cases = [
            ("interrupted, the same command again", signal.SIGINT, slow,
             ["-d", self.path("dl"), "-x1", "--continue=true", self.nginx.url("/big.bin")]),
            ("killed, restarted from the session file", signal.SIGKILL,
             ["--state-save-interval=1", "--save-session=" + session, "--save-session-interval=1", *slow],
             ["-d", self.path("dl"), "-x1", "--input-file=" + session]),
        ]
        for name, stop, first, again in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                proc = subprocess.Popen([TULVEX, *first], env=self.env, cwd=self.tmp,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    def stored():
                        rows = self.rows()
                        if not rows or rows[0][3] < 600_000:
                            return False
                        if stop == signal.SIGINT:
                            return True
                        # Killed: the session file must already name it.
                        if not os.path.exists(session):
                            return False
                        with open(session) as f:
                            return "big.bin" in f.read()
                    wait_until(stored, what="600 KB of stored progress")
                    proc.send_signal(stop)
                    proc.wait(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                [(gid, path, total, completed)] = self.rows()
                os.truncate(data, 100_000)
                r = self.run_tulvex(*again)
                text = output(r)
                self.assertEqual(r.returncode, 0, text)
                self.assertEqual(file_sha256(data), sha256(self.content), name)
                self.assertIn("%s ends at byte 100000; %d bytes of its stored progress lie beyond and are "
                              "fetched again" % (data, completed - 100_000), text)
                self.assertEqual(self.rows(), [])

    def test_a_resumed_download_asks_only_for_what_it_lacks(self):
        """Finished from a fast server, whose first answer would otherwise
        fill the socket buffers with bytes the file already holds."""
        fast = self.nginx.url("/big.bin")
        one = ["-s1", "-x1"]
        four = ["-s4", "-x4", "-k1M"]
        cases = [
            ("stored progress, same command with --continue, one connection", "row", one),
            ("stored progress, same command with --continue, four connections", "row", four),
            ("session file, one connection", "session", one),
            ("session file, four connections", "session", four),
            ("a partial file without stored progress, one connection", "file", one),
            ("a partial file without stored progress, four connections", "file", four),
            ("a complete file without stored progress", "complete", one),
        ]
        for name, kind, split in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                data = self.path("dl", "big.bin")
                args = ["-d", self.path("dl"), "--continue=true", "--console-log-level=debug", *split]
                if kind == "row":
                    have = self.interrupt(["-d", self.path("dl"), "-x1", "--continue=true",
                                           self.nginx.url("/slow/big.bin")], data)
                    args.append(fast)
                elif kind == "session":
                    session = self.path("session.txt")
                    have = self.interrupt(["-d", self.path("dl"), "-x1", "--save-session=" + session,
                                           self.nginx.url("/slow/big.bin")], data)
                    with open(session) as f:
                        text = f.read().replace("/slow/big.bin", "/big.bin")
                    with open(session, "w") as f:
                        f.write(text)
                    args.append("--input-file=" + session)
                else:
                    have = SIZE if kind == "complete" else 1_500_123
                    os.makedirs(self.path("dl"))
                    with open(data, "wb") as f:
                        f.write(self.content[:have])
                    args.append(fast)
                before = len(self.nginx.log())
                r = self.run_tulvex(*args)
                text = output(r)
                self.assertEqual(r.returncode, 0, text)
                self.assertEqual(file_sha256(data), sha256(self.content), name)
                # A request cut short is logged once nginx notices.
                self.nginx.wait_idle()
                lines, sent = self.sent_since(before)
                missing = SIZE - have
                self.assertGreaterEqual(sent, missing, (name, lines))
                # A file without stored progress gets its last byte again.
                self.assertLessEqual(self.sent_before(lines, have), 1, (name, lines))
                if split == one:
                    self.assertLessEqual(sent, missing + 1, (name, lines))
                # Else in the end game a connection that is done may fetch
                # again what a slower one is still receiving.
                self.assertEqual(self.rows(), [])


if __name__ == "__main__":
    unittest.main()
