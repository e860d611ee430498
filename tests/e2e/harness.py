"""Shared helpers for the end-to-end tests: run the built program as a
process, in a private home and state directory, on loopback only."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

TULVEX = os.environ.get("TULVEX") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-test", "tulvex")
TIMEOUT = 120  # generous: fails only a hang


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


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

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def run_tulvex(self, *args, input=None, timeout=TIMEOUT, cwd=None):
        return subprocess.run([TULVEX, *args], input=input, capture_output=True,
                              timeout=timeout, env=self.env, cwd=cwd or self.tmp)
