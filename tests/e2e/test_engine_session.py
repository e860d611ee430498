"""The session file from outside: unfinished downloads listed with their
GIDs, paused ones marked, failed ones with their error, the file private and
LF-only; fed back with -i it restores the same downloads in the same states."""
import os
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import TIMEOUT, TULVEX, TulvexTestCase
from servers import Nginx, pattern_bytes, wait_until


def blocks(text):
    """Session entries as (first URI, {option: [values]}) in file order."""
    entries = []
    for line in text.split("\n"):
        if not line:
            continue
        if line.startswith(" "):
            name, _, value = line[1:].partition("=")
            entries[-1][1].setdefault(name, []).append(value)
        else:
            entries.append((line.split("\t")[0], {}))
    return entries


def states(text):
    """GID -> "paused", "error N" or "waiting", for every entry."""
    found = {}
    for _, opts in blocks(text):
        gid = opts["gid"][0]
        if "error-code" in opts:
            found[gid] = "error " + opts["error-code"][0]
        elif opts.get("pause") == ["true"]:
            found[gid] = "paused"
        else:
            found[gid] = "waiting"
    return found


class SessionRoundTrip(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        for name in ("big.bin", "paused.bin", "old.bin"):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(pattern_bytes(8 * 1024 * 1024, seed=len(name)))
        cls.nginx = Nginx(cls.root, slow_rate="64k").start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        subprocess.run(["rm", "-rf", cls.root])

    def run_until(self, args, session, ready):
        """Runs until the session file satisfies `ready`, then interrupts."""
        proc = subprocess.Popen([TULVEX, *args], env=self.env, cwd=self.tmp,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            def check():
                self.assertIsNone(proc.poll(), "the program ended early")
                if not os.path.exists(session):
                    return False
                with open(session, "rb") as f:
                    return ready(f.read().decode())
            wait_until(check, what="the session file")
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        with open(session, "rb") as f:
            data = f.read()
        return proc.returncode, out.decode(), data

    def test_saved_and_restored(self):
        url = self.nginx.url
        entries = (
            f"{url('/slow/big.bin')}\n gid=00000000000000a1\n dir={self.path('dl')}\n"
            f"{url('/slow/paused.bin')}\n gid=00000000000000a2\n pause=true\n"
            f"{url('/missing.bin')}\n gid=00000000000000a3\n"
            f"{url('/slow/old.bin')}\n gid=00000000000000a4\n error-code=7\n error-message=Earlier failure\n")
        with open(self.path("input.txt"), "w") as f:
            f.write(entries)
        first = self.path("first.session")
        code, out, data = self.run_until(
            ["-i", self.path("input.txt"), f"--save-session={first}", "--save-session-interval=1",
             f"--dir={self.path('dl')}"],
            first, lambda text: "gid=00000000000000a3\n error-code=3" in text)
        self.assertEqual(code, 3, out)  # the last download that failed
        self.assertEqual(out.count("Shutting down"), 1, out)
        self.assertNotIn(b"\r", data)
        self.assertEqual(stat.S_IMODE(os.stat(first).st_mode), 0o600)
        text = data.decode()
        saved = blocks(text)
        # Active first, then the queue, then the stopped results oldest first.
        self.assertEqual([opts["gid"][0] for _, opts in saved],
                         ["00000000000000a1", "00000000000000a2", "00000000000000a4", "00000000000000a3"], text)
        self.assertEqual(saved[0][0], url("/slow/big.bin"))
        self.assertEqual(saved[2][1]["error-message"], ["Earlier failure"])
        self.assertEqual(saved[0][1]["dir"], [self.path("dl")])
        expected = {"00000000000000a1": "waiting", "00000000000000a2": "paused",
                    "00000000000000a3": "error 3", "00000000000000a4": "error 7"}
        self.assertEqual(states(text), expected)

        # Fed back: the same GIDs in the same states.
        second = self.path("second.session")
        code, out, data = self.run_until(
            ["-i", first, f"--save-session={second}", "--save-session-interval=1"],
            second, lambda text: "gid=00000000000000a1" in text)
        self.assertEqual(code, 7, out)  # interrupted with a1 unfinished; restored failures do not count
        self.assertNotIn("Input file entry skipped", out)
        self.assertEqual(states(data.decode()), expected)


if __name__ == "__main__":
    unittest.main()
