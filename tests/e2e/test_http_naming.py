"""Which name a downloaded file gets, what happens when it is taken (and
when its stored progress could have been continued), and the outputs that
are no file of the download's own: standard output and devices."""
import os
import signal
import socket
import subprocess
import unittest

from harness import TulvexTestCase, TULVEX
from servers import FaultServer, Resource, pattern_bytes, wait_until

BODY = pattern_bytes(70_000, seed=3)


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class Naming(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FaultServer().start()
        cd = "Content-Disposition"
        for path, headers, ctype in [
            ("/cd-plain", [(cd, 'attachment; filename="plain name.bin"')], None),
            ("/cd-utf8", [(cd, "attachment; filename=\"fallback.bin\"; filename*=UTF-8''na%C3%AFve.bin")], None),
            ("/cd-latin1", [(cd, "attachment; filename*=ISO-8859-1''caf%E9.bin")], None),
            ("/cd-climb", [(cd, 'attachment; filename="../../climbed.bin"')], None),
            ("/cd-absolute", [(cd, 'attachment; filename="/tmp/absolute.bin"')], None),
            ("/get", [], None),
            ("/report", [], "text/plain; charset=utf-8"),
            ("/", [], "application/x-unknown"),
            ("/file.bin", [], None),
        ]:
            cls.server.add(path, Resource(BODY, headers=headers,
                                          content_type=ctype or "application/octet-stream"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def fetch(self, path, *args):
        return self.run_tulvex("-d", self.path("dl"), "--max-tries=1", *args, self.server.url(path))

    def test_name_sources(self):
        cases = [
            ("Content-Disposition plain", "/cd-plain", "plain name.bin"),
            ("Content-Disposition RFC 5987 UTF-8", "/cd-utf8", "na\u00efve.bin"),
            ("Content-Disposition Latin-1", "/cd-latin1", "caf\u00e9.bin"),
            ("Content-Disposition with ../ stays inside", "/cd-climb", "climbed.bin"),
            ("Content-Disposition with / stays inside", "/cd-absolute", "absolute.bin"),
            ("query parameter", "/get?id=3&filename=from-query.bin", "from-query.bin"),
            ("content-type extension", "/report", "report.txt"),
            ("no name at all", "/", "index.html"),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.path("dl")])
                r = self.fetch(path)
                self.assertEqual(r.returncode, 0, name + ": " + output(r))
                self.assertEqual(os.listdir(self.path("dl")), [expected], name)
                with open(self.path("dl", expected), "rb") as f:
                    self.assertEqual(f.read(), BODY, name)
        self.assertFalse(os.path.exists(self.path("climbed.bin")))
        self.assertFalse(os.path.exists("/tmp/absolute.bin"))

    def test_existing_file(self):
        cases = [
            ("dot style", ["--auto-file-renaming-style=dot"], 0, "file.1.bin"),
            ("parentheses style", ["--auto-file-renaming-style=parentheses"], 0, "file (1).bin"),
            ("renaming off", ["--auto-file-renaming=false"], 13, None),
            ("overwrite allowed", ["--allow-overwrite=true"], 0, "file.bin"),
        ]
        for name, args, code, expected in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.path("dl")])
                os.makedirs(self.path("dl"))
                with open(self.path("dl", "file.bin"), "wb") as f:
                    f.write(b"already here")
                r = self.fetch("/file.bin", *args)
                self.assertEqual(r.returncode, code, name + ": " + output(r))
                self.assertNotIn("stored progress", output(r))  # there is none
                if expected is None:
                    self.assertIn("already exists", output(r))
                    self.assertEqual(os.listdir(self.path("dl")), ["file.bin"])
                    continue
                with open(self.path("dl", expected), "rb") as f:
                    self.assertEqual(f.read(), BODY, name)
                if expected != "file.bin":
                    with open(self.path("dl", "file.bin"), "rb") as f:
                        self.assertEqual(f.read(), b"already here", name)

    def test_standard_output_and_devices_are_refused_before_anything_is_fetched(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(self.path("socket"))
        redirected = self.path("redirected.txt")
        regular = "; a download is written only to a regular file"
        cases = [
            # name, options, standard output to a file, what the refusal says
            ("-o -", ["-o", "-"], False, "-: writing to standard output or a device is not offered"),
            ("/dev/stdout on a pipe", ["-o", "/dev/stdout"], False, "/dev/stdout is a FIFO" + regular),
            ("/dev/stdout on a file", ["-o", "/dev/stdout"], True,
             "/dev/stdout lies in the system's device folder /dev" + regular),
            ("/dev/null", ["-o", "/dev/null"], False, "/dev/null is a device" + regular),
            ("a FIFO", ["-o", fifo], False, fifo + " is a FIFO" + regular),
            ("a socket", ["-o", self.path("socket")], False, self.path("socket") + " is a socket" + regular),
            ("into /dev", ["-d", "/dev", "-o", "tulvex-test.bin"], False,
             "/dev/tulvex-test.bin lies in the system's device folder /dev" + regular),
            ("a file under /proc", ["-d", "/proc/self", "-o", "status"], False,
             "/proc/self/status lies in the system's process folder /proc" + regular),
        ]
        devices = sorted(os.listdir("/dev"))
        for name, args, to_file, refusal in cases:
            with self.subTest(name):
                before = len(self.server.requests_for("/file.bin"))
                subprocess.run(["rm", "-rf", self.path("dl")])
                command = [TULVEX, "--max-tries=1", *args, self.server.url("/file.bin")]
                if "-d" not in args:
                    command[1:1] = ["-d", self.path("dl")]
                with open(redirected, "wb") as out:
                    r = subprocess.run(command, stdout=out if to_file else subprocess.PIPE,
                                       stderr=subprocess.STDOUT, env=self.env, cwd=self.tmp, timeout=120)
                with open(redirected, "rb") as f:
                    text = ((f.read() if to_file else b"") + (r.stdout or b"")).decode(errors="replace")
                self.assertEqual(r.returncode, 28, name + ": " + text)
                self.assertIn(refusal, text, name)
                self.assertEqual(len(self.server.requests_for("/file.bin")), before, name)
                self.assertFalse(os.path.exists(self.path("dl")), name)
                self.assertFalse(os.path.exists(self.path("-")), name)
                self.assertEqual(sorted(os.listdir("/dev")), devices, name)

    def test_a_rerun_without_continue_names_the_stored_progress(self):
        body = pattern_bytes(2_000_000, seed=8)
        self.server.add("/stored.bin", Resource(body, fault="stall_after", fault_arg=500_000, fault_times=1))
        dl = self.path("dl")
        program = subprocess.Popen([TULVEX, "-s1", "-d", dl, self.server.url("/stored.bin")], env=self.env,
                                   cwd=self.tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            data = os.path.join(dl, "stored.bin")
            wait_until(lambda: os.path.exists(data) and os.stat(data).st_blocks * 512 >= 250_000,
                       what="the first bytes on disk")
            program.send_signal(signal.SIGINT)
            self.assertEqual(program.wait(120), 7)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        notice = "%s has stored progress; run with -c to resume it" % data
        again = self.run_tulvex("-d", dl, self.server.url("/stored.bin"))
        self.assertEqual(again.returncode, 0, output(again))
        self.assertEqual(output(again).count(notice), 1, output(again))
        with open(os.path.join(dl, "stored.1.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        resumed = self.run_tulvex("-c", "-d", dl, self.server.url("/stored.bin"))
        self.assertEqual(resumed.returncode, 0, output(resumed))
        self.assertNotIn("stored progress", output(resumed))
        with open(data, "rb") as f:
            self.assertEqual(f.read(), body)

    def test_second_number_when_first_is_taken(self):
        os.makedirs(self.path("dl"))
        for name in ("file.bin", "file.1.bin.part"):
            with open(self.path("dl", name), "wb") as f:
                f.write(b"x")
        r = self.fetch("/file.bin", "--incomplete-suffix=.part")
        self.assertEqual(r.returncode, 0, output(r))
        with open(self.path("dl", "file.2.bin"), "rb") as f:
            self.assertEqual(f.read(), BODY)

    def test_file_appearing_at_the_final_name_is_not_replaced(self):
        body = pattern_bytes(600_000, seed=4)
        self.server.add("/late.bin", Resource(body, rate=200_000))
        os.makedirs(self.path("dl"))
        cases = [("renamed", [], "late.1.bin"), ("refused", ["--auto-file-renaming=false"], None)]
        for name, args, expected in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.path("dl")])
                os.makedirs(self.path("dl"))
                proc = subprocess.Popen([TULVEX, "-d", self.path("dl"), "--incomplete-suffix=.part", *args,
                                         self.server.url("/late.bin")], env=self.env, cwd=self.tmp,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                try:
                    wait_until(lambda: os.path.exists(self.path("dl", "late.bin.part")), what="late.bin.part")
                    with open(self.path("dl", "late.bin"), "wb") as f:
                        f.write(b"made meanwhile")
                    out, _ = proc.communicate(timeout=120)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                with open(self.path("dl", "late.bin"), "rb") as f:
                    self.assertEqual(f.read(), b"made meanwhile", name)
                if expected:
                    self.assertEqual(proc.returncode, 0, out)
                    with open(self.path("dl", expected), "rb") as f:
                        self.assertEqual(f.read(), body, name)
                else:
                    self.assertEqual(proc.returncode, 13, out)
                    self.assertIn(b"already exists", out)


if __name__ == "__main__":
    unittest.main()
