"""A download killed with SIGKILL (as a crash or the OOM killer would) at
any moment, from the moment its file appears to just after it reports
complete; the same command with --continue then ends with the exact file,
fetches again only what the killed run had not recorded, never more than
one save interval behind what it had written, and fetches nothing when it
was killed after its report."""
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase
from servers import Nginx, Sshd, file_sha256, pattern_bytes, sha256, touch_past, wait_until

MiB = 1024 * 1024
SIZE = 8 * MiB
RATE = MiB  # --max-download-limit of the killed runs
# Bytes a killed run may have written after its last save: what arrives in
# one save interval (taken twice for a loaded machine) and the bytes held
# received and not written when the save was taken.
BEHIND = 2 * RATE + 2 * MiB


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def on_disk(path):
    """Bytes of a sparse file that hold data: the blocks it has."""
    try:
        return os.stat(path).st_blocks * 512
    except FileNotFoundError:
        return -1


class KilledAtAnyMoment(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        cls.content = pattern_bytes(SIZE, seed=78)
        for name, body in (("big.bin", cls.content), ("other.bin", pattern_bytes(SIZE, seed=79))):
            path = os.path.join(cls.root, name)
            with open(path, "wb") as f:
                f.write(body)
            touch_past(path)
        # /slow/ serves the companion download of each killed run.
        cls.nginx = Nginx(cls.root, slow_rate="16k").start()
        cls.sshd = Sshd().start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.sshd.stop()
        subprocess.run(["rm", "-rf", cls.root])

    def recorded(self):
        """Bytes the stored row of big.bin lists; None without one."""
        rows = self.stored_downloads("path, completed_length")
        for path, completed in rows:
            if path == self.path("dl", "big.bin"):
                return completed
        return None

    def sent_since(self, before):
        """Body bytes of big.bin nginx sent since its log had `before` lines."""
        self.nginx.wait_idle()
        lines = [l for l in self.nginx.log()[before:] if "/big.bin" in l.split(" ")[1]]
        return sum(int(m.group(1)) for m in (re.search(r"sent=(\d+)", l) for l in lines) if m)

    # Moments to kill at: a predicate on the running program and its file.
    MOMENTS = [
        ("the file appears", lambda run, data: os.path.exists(data)),
        ("a quarter on disk", lambda run, data: on_disk(data) >= SIZE // 4),
        ("three quarters on disk", lambda run, data: on_disk(data) >= SIZE * 3 // 4),
        ("reported complete", lambda run, data: any("Download complete: " + data in l for l in run.lines)),
    ]

    def kill_and_continue(self, url, split, moment, when, extra=()):
        shutil.rmtree(self.path("dl"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.env["XDG_STATE_HOME"]), ignore_errors=True)
        data = self.path("dl", "big.bin")
        common = ["-d", self.path("dl"), "--continue=true", "--state-save-interval=1", "--max-tries=1",
                  *split, *extra]
        before = len(self.nginx.log())
        # A slow download beside it keeps the program running once big.bin
        # is complete, so that the kill after its report finds it still there.
        running = self.start_tulvex(*common, "-Z", "--max-download-limit=%d" % RATE, url,
                                    self.nginx.url("/slow/other.bin"))
        wait_until(lambda: when(running, data) or running.proc.poll() is not None, what=moment)
        written = on_disk(data)
        running.proc.kill()
        self.assertEqual(running.proc.wait(60), -9, "%s: ended before it was killed\n%s" % (moment, running.output()))
        recorded = self.recorded()
        self.assertTrue(os.path.exists(data), moment)
        if os.path.getsize(data) > 0 and moment != "reported complete":
            # A file of ours with a length has a row that says what it holds.
            self.assertIsNotNone(recorded, "%s: a %d-byte file without a row" % (moment, os.path.getsize(data)))
        if recorded is not None:
            self.assertGreaterEqual(recorded, written - BEHIND, moment)
        sent_first = self.sent_since(before)

        before = len(self.nginx.log())
        r = self.run_tulvex(*common, url)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(file_sha256(data), sha256(self.content), moment)
        self.assertEqual(sorted(n for n in os.listdir(self.path("dl")) if n.startswith("big")), ["big.bin"])
        self.assertIsNone(self.recorded(), "the row goes once the file is whole")
        return recorded, sent_first, self.sent_since(before)

    def test_http(self):
        url = self.nginx.url("/big.bin")
        for split in (["-s1", "-x1"], ["-s16", "-x16", "-k1M"]):
            for moment, when in self.MOMENTS:
                with self.subTest(split=split[0], moment=moment):
                    recorded, sent_first, sent = self.kill_and_continue(url, split, moment, when)
                    if moment == "reported complete":
                        # The row listed every byte the moment the last was
                        # written, and goes once they are durable: the file
                        # is not fetched again, but for its last byte, asked
                        # for again to confirm it.
                        self.assertIn(recorded, (SIZE, None))
                        self.assertLessEqual(sent, 1)
                        continue
                    missing = SIZE - (recorded or 0)
                    # What the row lacks travels again, and little more: a
                    # first request cut short once the file's row is read, and
                    # with many connections a range fetched twice at the end.
                    slack = 256 * 1024 if split[0] == "-s1" else 2 * MiB
                    self.assertLessEqual(sent, missing + slack, (moment, recorded))
                    self.assertGreaterEqual(sent_first + sent, SIZE)

    def test_sftp(self):
        url = self.sshd.url(os.path.join(self.root, "big.bin"))
        for moment, when in self.MOMENTS:
            with self.subTest(moment=moment):
                recorded, _, _ = self.kill_and_continue(url, ["-s1", "-x1"], moment, when,
                                                        extra=self.sshd.options())
                if moment == "reported complete":
                    self.assertIn(recorded, (SIZE, None))


if __name__ == "__main__":
    unittest.main()
