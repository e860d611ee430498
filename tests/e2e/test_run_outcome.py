"""What a script sees of a run: the exit code of an interrupted run (7 while
downloads are unfinished, a failed download's code winning), and a bad
checksum value refused before anything is fetched."""
import http.client
import json
import os
import signal
import unittest

from harness import TIMEOUT, TulvexTestCase, free_port
from servers import FaultServer, Nginx, Resource, file_sha256, pattern_bytes, sha256, wait_until

SIZE = 4 * 1024 * 1024
STALL_AT = 1_000_000


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class RunOutcome(TulvexTestCase):
    """The first response of a stalling resource stops after STALL_AT bytes
    until the server stops, so an interrupted download is surely unfinished."""

    def setUp(self):
        super().setUp()
        self.content = pattern_bytes(SIZE, seed=19)
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)

    def stalling(self, path, times=1):
        self.server.add(path, Resource(self.content, fault="stall_after", fault_arg=STALL_AT, fault_times=times))
        return self.server.url(path)

    def on_disk(self, path, least):
        # Sparse data file: allocated blocks show the bytes written so far.
        return lambda: os.path.exists(path) and os.stat(path).st_blocks * 512 >= least

    def test_interrupted_run_exits_7_and_a_second_run_finishes_it(self):
        for index, signum in enumerate((signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)):
            with self.subTest(signal=signum.name):
                dl = self.path("dl%d" % index)
                data = os.path.join(dl, "big.bin")
                url = self.stalling("/%d/big.bin" % index)
                program = self.start_tulvex("-s1", "-d", dl, url)
                wait_until(self.on_disk(data, STALL_AT // 2), what="the first bytes on disk")
                program.proc.send_signal(signum)
                # The signal alone ends the run: no second one from stop().
                program.proc.wait(TIMEOUT)
                code = program.stop()
                out = program.output()
                self.assertEqual(code, 7, out)
                self.assertIn("|INPR|", out)
                # The last line says what to do about it.
                self.assertRegex(out, r"1 download unfinished; run the same command again with -c to finish it$")

                again = self.run_tulvex("-c", "-d", dl, url)
                self.assertEqual(again.returncode, 0, output(again))
                self.assertEqual(file_sha256(data), sha256(self.content))

    def test_failed_download_code_wins_over_the_interruption(self):
        inputs = self.path("input.txt")
        with open(inputs, "w") as f:
            f.write("%s\n%s\n" % (self.server.url("/missing.bin"), self.stalling("/big.bin", times=None)))
        program = self.start_tulvex("-j", "2", "-s1", "-d", self.path("dl"), "-i", inputs)
        self.assertTrue(program.wait_for("failed"), program.output())
        wait_until(self.on_disk(self.path("dl", "big.bin"), STALL_AT // 2), what="bytes of the other download")
        program.proc.send_signal(signal.SIGINT)
        code = program.stop()
        out = program.output()
        self.assertEqual(code, 3, out)
        self.assertIn("|ERR |", out)
        self.assertIn("|INPR|", out)
        self.assertIn("1 download unfinished; run the same command again with -c", out)

    def test_finished_run_and_stop_condition_keep_0(self):
        self.server.add("/whole.bin", Resource(self.content))
        done = self.run_tulvex("-d", self.path("done"), self.server.url("/whole.bin"))
        self.assertEqual(done.returncode, 0, output(done))
        # Ended by --stop, not by a signal: the unfinished download is no failure.
        stopped = self.run_tulvex("--stop=1", "-s1", "-d", self.path("stopped"), self.stalling("/stop.bin", None))
        self.assertEqual(stopped.returncode, 0, output(stopped))
        self.assertIn("|INPR|", output(stopped))
        self.assertNotIn("with -c", output(stopped))  # no interrupt, no advice


class ChecksumRefusedBeforeFetching(TulvexTestCase):
    """A checksum that can never match is refused when the download is made,
    so nothing is fetched: the server's log stays empty."""

    BAD = [
        ("colon instead of =, unknown algorithm", "sha256:abc"),
        ("digest too short", "sha-256=abc"),
        ("no digest", "md5"),
    ]

    def setUp(self):
        super().setUp()
        root = self.path("www")
        os.mkdir(root)
        with open(os.path.join(root, "f.bin"), "wb") as f:
            f.write(pattern_bytes(100_000))
        self.nginx = Nginx(root).start()
        self.addCleanup(self.nginx.stop)

    def test_command_line(self):
        for name, value in self.BAD:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), "--checksum=" + value, self.nginx.url("/f.bin"))
                self.assertEqual(r.returncode, 28, output(r))
                self.assertIn("Invalid value for --checksum: '%s'" % value, output(r))
        self.assertEqual(self.nginx.log(), [])

    def test_input_file(self):
        inputs = self.path("input.txt")
        with open(inputs, "w") as f:
            f.write("%s\n checksum=sha256:abc\n" % self.nginx.url("/f.bin"))
        r = self.run_tulvex("-d", self.path("dl"), "-i", inputs)
        self.assertIn("Input file entry skipped: %s:1: Invalid value for --checksum: 'sha256:abc'" % inputs, output(r))
        self.assertEqual(self.nginx.log(), [])

    def test_rpc(self):
        port = free_port()
        program = self.start_tulvex("--enable-rpc", "--rpc-listen-port=%d" % port, "-d", self.path("dl"))
        self.assertTrue(program.wait_for("RPC: listening"), program.output())
        request = {"jsonrpc": "2.0", "id": 1, "method": "tulvo.addUri",
                   "params": [[self.nginx.url("/f.bin")], {"checksum": "sha-256=abc"}]}
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("POST", "/jsonrpc", json.dumps(request))
            answer = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        self.assertIn("Invalid value for --checksum: 'sha-256=abc'", answer["error"]["message"], answer)
        self.assertEqual(program.stop(), 0, program.output())
        self.assertEqual(self.nginx.log(), [])


if __name__ == "__main__":
    unittest.main()
