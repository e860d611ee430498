"""SIGINT while HTTP transfers are in flight: the program ends at once and
cleanly (no sanitizer report, exit code 7 for the unfinished downloads), over stalled HTTP/1.1
connections and over slow HTTP/2 connections with TLS."""
import os
import queue
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import TulvexTestCase, TULVEX
from servers import WAIT, Nginx, pattern_bytes, wait_until

STALL_SERVER = os.path.join(os.path.dirname(__file__), "..", "http", "http_servers.py")


class StallServer:
    """http_servers.py in stall mode on a socket bound here; reports each
    connection it starts stalling on standard output, which a thread reads
    so that every wait for a line has a bound."""

    def __enter__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        fd = self.listener.fileno()
        self.proc = subprocess.Popen(["python3", "-u", STALL_SERVER, "stall", "--fd", str(fd)],
                                     pass_fds=(fd,), stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.next_line() == "READY"
        return self

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def next_line(self):
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError("the stall server said nothing for %d s" % WAIT) from None
        if line is None:
            raise AssertionError("the stall server ended")
        return line

    def wait_stalling(self, count):
        seen = 0
        while seen < count:
            seen += self.next_line() == "STALLING"

    def url(self, n):
        return "http://127.0.0.1:%d/stall?size=5000000&first=4000&seconds=120&n=%d" % (self.port, n)

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(WAIT)  # ends at the pipe's end
        self.proc.stdout.close()
        self.listener.close()


class InterruptInFlight(TulvexTestCase):
    def interrupt(self, args, wait_in_flight):
        proc = subprocess.Popen([TULVEX, *args], env=self.env, cwd=self.tmp,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_in_flight()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        self.assertEqual(proc.returncode, 7, err)  # unfinished downloads
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)
        self.assertEqual(out.count("Shutting down"), 1, out)
        return out

    def test_stalled_http1_connections(self):
        with StallServer() as server:
            uris = [server.url(n) for n in range(12)]
            out = self.interrupt(["-Z", "-j", "12", "-d", self.path("dl"), *uris],
                                 lambda: server.wait_stalling(12))
        self.assertEqual(out.count("|INPR|"), 12, out)
        self.assertIn("12 downloads unfinished; run the same command again with -c to finish them", out)

    def test_slow_tls_connections_http2_streams_and_http1_ranges(self):
        # A download on one connection may use HTTP/2 (its streams share one
        # TLS connection); one split over four connections uses HTTP/1.1.
        root = tempfile.mkdtemp(prefix="tulvex-www-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        for n in range(4):
            with open(os.path.join(root, "big%d.bin" % n), "wb") as f:
                f.write(pattern_bytes(8 * 1024 * 1024, seed=n))
        with Nginx(root, tls=True, slow_rate="200k") as nginx:
            dl = self.path("dl")
            opts = self.path("input.txt")
            with open(opts, "w") as f:
                for n in range(3):
                    f.write("%s\n split=1\n" % nginx.url("/slow/big%d.bin" % n))
                f.write("%s\n split=4\n min-split-size=1M\n" % nginx.url("/slow/big3.bin"))

            def some_bytes_of_each():
                for n in range(4):
                    for name in ("big%d.bin" % n, "big%d.bin.part" % n):
                        p = os.path.join(dl, name)
                        if os.path.exists(p) and os.stat(p).st_blocks * 512 >= 64 * 1024:
                            break
                    else:
                        return False
                return True

            out = self.interrupt(["-j", "4", "-i", opts, "--ca-certificate=" + nginx.cert, "-d", dl],
                                 lambda: wait_until(some_bytes_of_each, what="bytes of every download"))
            # nginx logs each request when its client goes away.
            wait_until(lambda: len(nginx.log()) >= 7, what="the aborted requests in the access log")
            log = nginx.log()
        self.assertEqual(out.count("|INPR|"), 4, out)
        for n in range(3):
            self.assertTrue(any("big%d.bin" % n in line and "proto=HTTP/2.0" in line for line in log), log)
        self.assertGreaterEqual(sum("big3.bin" in line and "proto=HTTP/1.1" in line for line in log), 2, log)


if __name__ == "__main__":
    unittest.main()
