"""Shared helpers for the end-to-end tests: run the built program as a
process, in a private home and state directory, on loopback only."""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import signal
import tempfile
import threading
import unittest
import urllib.request

TULVEX = os.environ.get("TULVEX") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-test", "tulvex")
TIMEOUT = 120  # generous: fails only a hang


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Running:
    """The program running in the background. Its output is read as it comes,
    so a test can wait for a log line instead of sleeping."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.code = None
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(pipe,), daemon=True)
                        for pipe in (proc.stdout, proc.stderr)]
        for reader in self.readers:
            reader.start()

    def _read(self, pipe):
        for raw in pipe:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, text, timeout=TIMEOUT):
        """True once a line holding the text was printed; false when the
        program ended (or the bound passed) without it."""
        def seen():
            return any(text in line for line in self.lines) or self.proc.poll() is not None
        with self.changed:
            self.changed.wait_for(seen, timeout)
            return any(text in line for line in self.lines)

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def stop(self, timeout=TIMEOUT):
        """Asks for a normal shutdown and gives the exit code."""
        if self.code is None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            self.code = self.proc.wait(timeout)
            for reader in self.readers:
                reader.join(timeout)
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.code


class TulvexTestCase(unittest.TestCase):
    """A scratch directory used as HOME, XDG folders and working directory."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tulvex-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.env = dict(os.environ)
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                    "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
            self.env.pop(var, None)
        self.env["HOME"] = self.tmp
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.tmp, "config")
        self.env["XDG_STATE_HOME"] = os.path.join(self.tmp, "state")
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=1:halt_on_error=1")
        self.env.setdefault("LSAN_OPTIONS", "suppressions=%s:print_suppressions=0" % os.path.join(
            os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lsan-suppressions.txt"))

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def state_database(self):
        """The database that holds the stored progress of HTTP downloads."""
        return os.path.join(self.env["XDG_STATE_HOME"], "tulvex", "stream", "state.db")

    def stored_downloads(self, columns="gid, path, total_length, completed_length"):
        """The stored progress rows, by path; none before the program made
        the database and its table."""
        if not os.path.exists(self.state_database()):
            return []
        with sqlite3.connect(self.state_database()) as conn:
            try:
                return conn.execute("SELECT %s FROM downloads ORDER BY path" % columns).fetchall()
            except sqlite3.OperationalError as e:
                if "no such table" not in str(e):
                    raise
                return []  # made a moment ago, its table not yet

    def small_file_system(self, size):
        """A tmpfs of `size` (as mount takes it, "1m") mounted for the test;
        the test is skipped where mounting is not permitted."""
        mnt = self.path("small")
        os.makedirs(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mnt],
                          capture_output=True).returncode != 0:
            self.skipTest("mounting a small tmpfs is not permitted here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        return mnt

    def run_tulvex(self, *args, input=None, timeout=TIMEOUT, cwd=None):
        return subprocess.run([TULVEX, *args], input=input, capture_output=True,
                              timeout=timeout, env=self.env, cwd=cwd or self.tmp)

    def rpc(self, port, method, *params):
        """One JSON-RPC call without a secret; an error answer fails the test."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
        request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, data=body)
        with urllib.request.urlopen(request, timeout=TIMEOUT) as r:
            answer = json.loads(r.read())
        self.assertNotIn("error", answer, answer)
        return answer["result"]

    def start_tulvex(self, *args):
        proc = subprocess.Popen([TULVEX, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env, cwd=self.tmp)
        running = Running(proc)
        def end():
            if proc.poll() is None:
                proc.kill()
            running.stop()
        self.addCleanup(end)
        return running
