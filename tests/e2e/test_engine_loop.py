"""The engine's loop seen from outside: interrupts, stop conditions, session
saving and the input file read from standard input."""
import os
import signal
import stat
import subprocess
import time
import unittest

from harness import TIMEOUT, TULVEX, TulvexTestCase, free_port


class EngineLoopTest(TulvexTestCase):
    def start(self, *args):
        proc = subprocess.Popen(
            [TULVEX, "--enable-rpc", f"--rpc-listen-port={free_port()}", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, cwd=self.tmp)
        self.addCleanup(self.reap, proc)
        return proc

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def wait_for_file(self, path, proc):
        # The periodic session save shows that the loop runs with its
        # signal handler armed.
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(path):
            self.assertIsNone(proc.poll(), "the program ended early")
            self.assertLess(time.monotonic(), deadline, "no session file")
            time.sleep(0.05)

    def finish(self, proc):
        out, err = proc.communicate(timeout=TIMEOUT)
        return proc.returncode, out.decode(), err.decode()

    def test_interrupt_shuts_down_once_and_saves_private_session(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum):
                session = self.path(f"session-{int(signum)}.txt")
                proc = self.start(f"--save-session={session}", "--save-session-interval=1")
                self.wait_for_file(session, proc)
                os.remove(session)
                proc.send_signal(signum)
                code, out, err = self.finish(proc)
                self.assertEqual(code, 0, err)
                self.assertEqual(out.count("Shutting down"), 1, out)
                # Written again at shutdown, private to the user.
                self.assertEqual(stat.S_IMODE(os.stat(session).st_mode), 0o600)
                with open(session, "rb") as f:
                    self.assertEqual(f.read(), b"")

    def test_stop_conditions_end_the_run(self):
        watched = subprocess.Popen(["sleep", "600"])
        self.addCleanup(self.reap, watched)
        cases = [
            ("time limit", ["--stop=1"], None),
            ("watched process", [f"--stop-with-process={watched.pid}"], watched),
        ]
        for index, (name, args, child) in enumerate(cases):
            with self.subTest(name):
                session = self.path(f"session-{index}.txt")
                proc = self.start(f"--save-session={session}", "--save-session-interval=1", *args)
                if child is not None:
                    self.wait_for_file(session, proc)
                    child.kill()
                    child.wait()
                code, out, err = self.finish(proc)
                self.assertEqual(code, 0, err)
                self.assertIn("Shutting down", out)
                if child is not None:
                    self.assertIn(f"Process {child.pid} ended; shutting down", out)

    def test_unwritable_session_path_ends_the_start(self):
        target = self.path("missing", "dir", "session")
        code, out, err = self.finish(self.start(f"--save-session={target}", "--stop=1"))
        self.assertEqual(code, 28, err)
        self.assertIn(f"Cannot write the session file {target}: No such file or directory", err)
        self.assertNotIn("Shutting down", out)

    def test_input_file_from_standard_input_skips_refused_entries(self):
        entries = b"ftp://user:secret@127.0.0.1/a?token=1\n split=2\ngopher://127.0.0.1/b\n"
        result = self.run_tulvex("-i", "-", input=entries)
        out = result.stdout.decode()
        # Nothing was left to do: the run ends with the last refusal's code.
        self.assertEqual(result.returncode, 28, result.stderr)
        # Each refusal points at its line.
        self.assertIn("Input file entry skipped: standard input:1: Unsupported URI: ftp://127.0.0.1/a", out)
        self.assertIn("Input file entry skipped: standard input:3: Unsupported URI: gopher://127.0.0.1/b", out)
        self.assertNotIn("secret", out)

    def test_unreadable_input_file_is_an_error(self):
        result = self.run_tulvex("-i", self.path("no-such-file"))
        self.assertEqual(result.returncode, 28)
        self.assertIn("Cannot read input file", result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
