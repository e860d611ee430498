"""BitTorrent's code and libtorrent are a module beside the program, loaded
by the first request that needs them: a run that downloads over HTTP never
maps them, and a program without its module still does everything else and
refuses BitTorrent alone, saying why."""
import base64
import functools
import http.server
import os
import shutil
import subprocess
import threading
import unittest

from bt_peers import make_torrent
from harness import TIMEOUT, TULVEX, TulvexTestCase, free_port

MODULE = "tulvex-bt.so"


def mapped(pid):
    with open("/proc/%d/maps" % pid) as f:
        return f.read()


class Module(TulvexTestCase):
    def test_only_a_bittorrent_request_loads_it(self):
        port = free_port()
        running = self.start_tulvex("--no-conf", "--enable-rpc", "--rpc-listen-port=%d" % port,
                                    "--dir=" + self.path("out"))
        self.assertTrue(running.wait_for("RPC: listening on", TIMEOUT), running.output())
        maps = mapped(running.proc.pid)
        self.assertNotIn(MODULE, maps)
        self.assertNotIn("libtorrent", maps)

        os.makedirs(self.path("source"))
        with open(self.path("source", "payload.bin"), "wb") as f:
            f.write(os.urandom(40000))
        torrent = make_torrent(self.path("source", "payload.bin"), self.path("t.torrent"),
                               "http://127.0.0.1:1/announce")
        info = self.rpc(port, "tulvo.inspectTorrent", base64.b64encode(torrent).decode())
        self.assertEqual(info["name"], "payload.bin")
        maps = mapped(running.proc.pid)
        self.assertIn(MODULE, maps)
        self.assertIn("libtorrent", maps)
        self.assertEqual(running.stop(), 0, running.output())

    def test_without_its_module_the_program_refuses_bittorrent_alone(self):
        # A copy of the program in a folder of its own: the module is looked
        # for beside the program itself, not beside a link to it.
        program = self.path("bin", "tulvex")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(TULVEX, program)

        r = self.run_program(program, "--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"BitTorrent", r.stdout)

        magnet = "magnet:?xt=urn:btih:" + "ab" * 20
        r = self.run_program(program, "--no-conf", "--dir=" + self.path("out"), magnet)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(("BitTorrent is unavailable: " + os.path.join(self.path("bin"), MODULE)).encode(),
                      r.stdout + r.stderr)

        os.makedirs(self.path("www"))
        with open(self.path("www", "file.bin"), "wb") as f:
            f.write(b"x" * 5000)
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=self.path("www")))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/file.bin" % server.server_address[1]
        r = self.run_program(program, "--no-conf", "--dir=" + self.path("out"), url)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.path("out", "file.bin"), "rb") as f:
            self.assertEqual(f.read(), b"x" * 5000)

    def run_program(self, program, *args):
        return subprocess.run([program, *args], capture_output=True, timeout=TIMEOUT, env=self.env,
                              cwd=self.tmp)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    unittest.main()
