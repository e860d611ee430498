"""What the user sees on standard output: average speeds in the results
table that are each download's own, a readout that fits a narrow terminal
(speed and time left kept, less useful fields dropped whole) and never has a
log line glued to it nor stays on screen above one, no colour under
NO_COLOR, and in a pipe plain "\\n" lines with progress once per summary."""
import fcntl
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from harness import TIMEOUT, TulvexTestCase, TULVEX
from servers import FaultServer, Nginx, Resource, file_sha256, pattern_bytes, sha256, wait_until
from test_media_pipeline import Presentations

KIB = 1024
MIB = 1024 * 1024
UNITS = {"B": 1, "KiB": KIB, "MiB": MIB, "GiB": 1024 * MIB}
ANSI = re.compile(r"\x1b\[[0-9;]*m")
LOG_LINE = re.compile(r"^\d\d/\d\d \d\d:\d\d:\d\d \[(debug|info|notice|warn|error)\] ")


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def screen_lines(text):
    """The lines a terminal shows: what follows a carriage return overwrites
    the line from its first column."""
    shown = []
    for line in text.replace("\r\n", "\n").split("\n"):
        screen = ""
        for piece in line.split("\r"):
            screen = piece + screen[len(piece):]
        shown.append(screen.rstrip())
    return shown


def on_terminal(args, env, cwd):
    """Runs the program with standard output on a pseudo-terminal of 80
    columns; gives what it wrote and its exit code."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen([TULVEX, *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env, cwd=cwd)
    os.close(slave)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the program has gone
                break
            if not chunk:
                break
            shown += chunk
        return shown, proc.wait(TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def speeds(out):
    """Average speed in bytes per second by file name, from the results table."""
    found = {}
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]{6}\|(OK  |ERR |INPR|RM  )\|\s*([0-9.]+)(B|KiB|MiB|GiB)/s\|(.*)$", line)
        if m:
            found[os.path.basename(m.group(4))] = float(m.group(2)) * UNITS[m.group(3)]
    return found


class ConsoleTest(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-console-")
        cls.files = {"slow.bin": 1 * MIB, "fast.bin": 4 * MIB, "big.bin": 4 * MIB, "small.bin": 2 * MIB}
        cls.content = {}
        for n, (name, size) in enumerate(cls.files.items()):
            cls.content[name] = pattern_bytes(size, seed=70 + n)
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(cls.content[name])
        cls.nginx = Nginx(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        subprocess.run(["rm", "-rf", cls.root])

    def assert_near(self, measured, true_rate, what, out):
        self.assertIsNotNone(measured, what + "\n" + out)
        self.assertGreater(measured, true_rate / 2, what + "\n" + out)
        self.assertLess(measured, true_rate * 2, what + "\n" + out)

    def test_each_download_shows_its_own_average_speed(self):
        # The fast one finishes in about a second while the slow one goes on
        # for eight: its figure must not decay over the slow one's time.
        inputs = self.path("input.txt")
        with open(inputs, "w") as f:
            f.write("%s\n max-download-limit=128K\n" % self.nginx.url("/slow.bin"))
            f.write("%s\n max-download-limit=4M\n" % self.nginx.url("/fast.bin"))
        started = time.monotonic()
        r = self.run_tulvex("-j", "2", "-d", self.path("dl"), "-i", inputs)
        whole_run = time.monotonic() - started
        out = output(r)
        self.assertEqual(r.returncode, 0, out)
        found = speeds(out)
        self.assert_near(found.get("slow.bin"), 128 * KIB, "slow.bin", out)
        # On a loaded machine the fast one may take several seconds; its
        # figure decayed over the slow one's time would be about its size over
        # the whole run.
        fast = found.get("fast.bin")
        self.assertIsNotNone(fast, out)
        self.assertGreater(fast, 1.25 * self.files["fast.bin"] / whole_run, out)
        self.assertLess(fast, 4 * MIB * 2, out)

    def test_resumed_download_counts_only_this_runs_bytes(self):
        # The first run gets 3 MiB, then its connection stalls until the
        # interrupt; the second run fetches the last MiB at 256 KiB/s.
        content = self.content["big.bin"]
        server = FaultServer().start()
        self.addCleanup(server.stop)
        server.add("/big.bin", Resource(content, fault="stall_after", fault_arg=3 * MIB, fault_times=1))
        dl = self.path("dl")
        data = os.path.join(dl, "big.bin")
        program = self.start_tulvex("-s1", "-d", dl, server.url("/big.bin"))
        wait_until(lambda: os.path.exists(data) and os.stat(data).st_blocks * 512 >= 5 * MIB // 2,
                   what="most of the file on disk")
        program.proc.send_signal(signal.SIGINT)
        self.assertEqual(program.stop(), 7, program.output())

        r = self.run_tulvex("-c", "-s1", "-d", dl, "--max-download-limit=256K", server.url("/big.bin"))
        out = output(r)
        self.assertEqual(r.returncode, 0, out)
        self.assertEqual(file_sha256(data), sha256(content))
        self.assert_near(speeds(out).get("big.bin"), 256 * KIB, "resumed big.bin", out)

    def test_piped_output_has_plain_line_ends(self):
        r = self.run_tulvex("-d", self.path("dl"), "--max-download-limit=1M", self.nginx.url("/small.bin"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertIn(b"[#", r.stdout)  # the readout was there, a line each
        self.assertIn(b"Download complete", r.stdout)
        self.assertNotIn(b"\r", r.stdout)

    def test_piped_progress_comes_once_per_summary_interval(self):
        # Paced to take minutes until released: the run lasts until two
        # summaries were printed, however loaded the machine is.
        server = FaultServer().start()
        self.addCleanup(server.stop)
        server.add("/held.bin", Resource(self.content["small.bin"], rate=16 * KIB))
        program = self.start_tulvex("-s1", "--summary-interval=2", "-d", self.path("dl"), server.url("/held.bin"))
        summary = "*** Download Progress Summary ***"
        wait_until(lambda: program.output().count(summary) >= 2, what="two summaries")
        server.release.set()
        self.assertEqual(program.proc.wait(TIMEOUT), 0)
        program.stop()
        out = program.output()
        self.assertEqual(file_sha256(self.path("dl", "held.bin")), sha256(self.content["small.bin"]))
        readouts = [line for line in out.splitlines() if line.startswith("[#")]
        # The line of the download's start, then only each summary's own.
        self.assertLessEqual(len(readouts), out.count(summary) + 1, out)

    def test_terminal_without_colour_and_log_lines_in_place_of_the_readout(self):
        env = dict(self.env, TERM="xterm", NO_COLOR="1")
        raw, code = on_terminal(["-d", self.path("dl"), "--max-download-limit=1M", "--console-log-level=info",
                                 self.nginx.url("/small.bin")], env, self.tmp)
        self.assertEqual(code, 0, raw)
        self.assertNotIn(b"\x1b", raw)
        text = raw.decode(errors="replace")
        self.assertRegex(text, r"\r\[#[0-9a-f]{6} ")  # the readout was there, rewritten in place
        lines = screen_lines(text)
        logged = [i for i, line in enumerate(lines) if LOG_LINE.match(line)]
        self.assertTrue(any("Download complete" in lines[i] for i in logged), text)
        for i in logged:
            # The log line took the readout's place: none is left above it,
            # nor any of its figures beside it.
            self.assertFalse(i > 0 and lines[i - 1].startswith("[#"), lines[:i + 1])
            self.assertNotIn("[#", lines[i], lines[i])

    def test_narrow_terminal(self):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
        proc = subprocess.Popen([TULVEX, "-d", self.path("dl"), "--max-download-limit=160K",
                                 self.nginx.url("/small.bin")],
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=self.env, cwd=self.tmp)
        os.close(slave)
        chunks = []
        changed = threading.Condition()

        def read():
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO once the program has gone
                    data = b""
                with changed:
                    if not data:
                        chunks.append(None)
                        changed.notify_all()
                        return
                    chunks.append(data)
                    changed.notify_all()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def text():
            return ANSI.sub("", b"".join(c for c in chunks if c).decode(errors="replace"))

        def readouts(start=0):
            return [p for p in re.split(r"[\r\n]", text()[start:]) if p.startswith("[")]

        def timed(start=0):
            """Readouts that show the speed and the time left."""
            return [p for p in readouts(start) if re.search(r"DL:[0-9.]+[KM]?i?B ETA:[0-9hms]+\]", p)]

        try:
            with changed:
                self.assertTrue(changed.wait_for(lambda: timed() or None in chunks, TIMEOUT), text())
                # Narrower still: the program reads the new width on SIGWINCH.
                fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))
                proc.send_signal(signal.SIGWINCH)
                mark = len(text())
                self.assertTrue(changed.wait_for(lambda: len(timed(mark)) >= 3 or None in chunks, TIMEOUT),
                                text())
            self.assertEqual(proc.wait(TIMEOUT), 0, text())
            reader.join(TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)

        out = text()
        self.assertIn("Download complete", out)
        # At 40 columns the GID and percentage stay beside speed and ETA.
        self.assertRegex(timed()[0], r"^\[#[0-9a-f]{6} \d+% DL:", out)
        lines = out.replace("\r\n", "\n").split("\n")
        for line in lines:
            pieces = line.split("\r")
            for piece in pieces:
                if piece.startswith("["):
                    self.assertLessEqual(len(piece), 39, repr(line))
            # A log line starts a line of its own, never after a readout.
            visible = pieces[-1]
            if "Download complete" in line:
                self.assertRegex(visible, LOG_LINE, repr(line))
        # Readouts printed well after the resize (the last ones) fit 30 columns.
        late = readouts(mark)[2:]
        self.assertTrue(late, out)
        for piece in late:
            self.assertLessEqual(len(piece), 29, repr(piece))
        self.assertTrue(timed(mark)[2:], out)
        # The results table's rule fits the narrowed terminal too.
        rules = [line for line in lines if line.startswith("======")]
        self.assertEqual(len(rules), 1, out)
        self.assertLessEqual(len(rules[0]), 29, out)



class ResultPaths(Presentations):
    """The results table and the completion line name a file as the folder
    option spells it, the same for a media recording as for a file over HTTP."""
    SETS = ("ts",)

    def test_every_kind_shows_its_path_as_the_folder_option_gives_it(self):
        row = re.compile(r"^[0-9a-f]{6}\|OK  \|[^|]*\|(.*)$", re.M)
        downloads = [
            # kind, arguments, file name
            ("media", ["-o", "rec.mkv", self.nginx.url("/ts/index.m3u8")], "rec.mkv"),
            ("http", [self.nginx.url("/ts/seg000.ts")], "seg000.ts"),
        ]
        folders = [
            # the folder option, how the row starts
            ([], "./"),
            (["-d", "dl"], "dl/"),
            (["-d", "dl/"], "dl/"),
            (["-d", self.path("abs")], self.path("abs") + "/"),
        ]
        for kind, args, name in downloads:
            for folder, shown in folders:
                with self.subTest(kind=kind, folder=folder):
                    shutil.rmtree(self.path("dl"), ignore_errors=True)
                    shutil.rmtree(self.path("abs"), ignore_errors=True)
                    shutil.rmtree(self.path("state"), ignore_errors=True)
                    for left in ("rec.mkv", "seg000.ts"):
                        if os.path.exists(self.path(left)):
                            os.remove(self.path(left))
                    r = self.run_tulvex("--max-tries=1", f"--state-dir={self.path('state')}", *folder, *args)
                    self.assertEqual(r.returncode, 0, output(r))
                    self.assertEqual(row.findall(output(r)), [shown + name], output(r))
                    self.assertEqual(re.findall(r"Download complete: (.*)\n", r.stdout.decode()), [shown + name],
                                     output(r))


if __name__ == "__main__":
    unittest.main()
