"""The status, option, session and system methods against the program as a
process: downloads from a local nginx given in an input file with fixed
GIDs, clients over JSON-RPC on HTTP, WebSocket and XML-RPC, the hook command
and the notifications; and shutdown over each transport."""
import asyncio
import http.client
import json
import os
import shutil
import stat
import tempfile
import unittest
import xmlrpc.client

import websockets

from harness import TIMEOUT, TulvexTestCase, free_port
from rpc_tables import FEATURES, METHODS, NOTIFICATIONS, VERSION
from servers import Nginx, pattern_bytes, wait_until

SECRET = "s3cret"
SMALL = 150_000
BIG = 4 * 1024 * 1024

# The one running download, held at 1 KiB/s, and five waiting ones.
RUNNING = "00000000000000a1"
WAITING = ["00000000000000b0", "00000000000000b1", "00000000000000b2", "00000000000000b3",
           "00000000000000b4"]


class RpcError(Exception):
    pass


class Client:
    """JSON-RPC over HTTP with the secret token in front of the parameters."""

    def __init__(self, port, token=SECRET):
        self.port = port
        self.token = token

    def envelope(self, method, *params):
        if self.token is not None:
            params = ("token:" + self.token,) + params
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            conn.request("POST", "/jsonrpc",
                         json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}))
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def __call__(self, method, *params):
        answer = self.envelope(method, *params)
        if "error" in answer:
            raise RpcError(answer["error"]["message"])
        return answer["result"]


class MethodsOnDownloads(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        cls.small = pattern_bytes(SMALL, seed=7)
        for name in ["small.bin"] + ["w%d.bin" % i for i in range(1, 5)]:
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(cls.small)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(pattern_bytes(BIG, seed=8))
        cls.nginx = Nginx(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.dl = self.path("dl")
        self.hooks = self.path("hooks")
        os.makedirs(self.hooks)
        hook = self.path("hook.sh")
        with open(hook, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n%%s\\n%%s\\n" "$1" "$2" "$3" > "%s/$1.tmp" && mv "%s/$1.tmp" "%s/$1"\n'
                    % (self.hooks, self.hooks, self.hooks))
        os.chmod(hook, stat.S_IRWXU)
        url = self.nginx.url
        entries = [(url("/big.bin"), RUNNING, " max-download-limit=1K\n http-passwd=pw\n split=2\n"),
                   (url("/small.bin"), WAITING[0], "")]
        entries += [(url("/w%d.bin" % i), WAITING[i], "") for i in range(1, 5)]
        inputs = self.path("input.txt")
        with open(inputs, "w") as f:
            for uri, gid, extra in entries:
                f.write("%s\n gid=%s\n%s" % (uri, gid, extra))
        self.port = free_port()
        self.session = self.path("session.txt")
        self.program = self.start_tulvex(
            "--enable-rpc", f"--rpc-listen-port={self.port}", f"--rpc-secret={SECRET}", "-j", "1",
            "-d", self.dl, f"--input-file={inputs}", f"--on-download-complete={hook}",
            f"--save-session={self.session}", "--http-user=someone")
        self.assertTrue(self.program.wait_for(f"RPC: listening on ::1 port {self.port}"), self.program.output())
        self.rpc = Client(self.port)
        wait_until(lambda: self.rpc("tulvo.tellActive", ["gid"]) == [{"gid": RUNNING}], what="the first download")

    def tearDown(self):
        # Ended by the shutdown method, not a signal: unfinished downloads
        # still give exit code 0.
        self.rpc("tulvo.shutdown")
        self.program.proc.wait(TIMEOUT)
        self.assertEqual(self.program.stop(), 0, self.program.output())
        super().tearDown()

    def test_waiting_windows(self):
        listed = [s["gid"] for s in self.rpc("tulvo.tellWaiting", 0, 100, ["gid"])]
        self.assertEqual(listed, WAITING)
        cases = [
            (0, 2, [0, 1]), (3, 10, [3, 4]), (5, 10, []), (-1, 2, [4, 3]), (-5, 10, [0]), (-6, 10, []),
            (0, 0, []), ("-2", "3", [3, 2, 1]), (None, 1, [0]), (2, 9223372036854775807, [2, 3, 4]),
        ]
        for offset, num, expected in cases:
            with self.subTest(offset=offset, num=num):
                answer = self.rpc("tulvo.tellWaiting", offset, num, ["gid", "status"])
                self.assertEqual(answer, [{"gid": WAITING[i], "status": "waiting"} for i in expected])
        with self.assertRaises(RpcError) as caught:
            self.rpc("tulvo.tellWaiting", 1.5, 2)
        self.assertEqual(str(caught.exception), "expected an integer")
        self.assertEqual(self.rpc("tulvo.tellStopped", 0, 10), [])
        self.assertEqual(self.rpc("tulvo.getGlobalStat")["numWaiting"], "5")

    def test_options_hide_secrets_and_change_live_ones_only(self):
        own = self.rpc("tulvo.getOption", RUNNING)
        self.assertEqual(list(own), sorted(own))
        self.assertEqual((own["split"], own["max-download-limit"], own["dir"]), ("2", "1024", self.dl))
        for secret in ("http-passwd", "http-user", "rpc-secret"):
            self.assertNotIn(secret, own)
        self.assertNotIn("enable-rpc", own)
        glob = self.rpc("tulvo.getGlobalOption")
        self.assertEqual(list(glob), sorted(glob))
        self.assertEqual((glob["enable-rpc"], glob["max-concurrent-downloads"]), ("true", "1"))
        self.assertNotIn("rpc-secret", glob)
        self.assertNotIn("http-user", glob)
        self.assertNotIn(SECRET, json.dumps(glob))

        failures = [
            ("tulvo.changeOption", (RUNNING, {"no-such-option": "1"}), "Unknown option no-such-option"),
            ("tulvo.changeGlobalOption", ({"no-such-option": "1"},), "Unknown option --no-such-option"),
            ("tulvo.changeOption", ("ffff", {"split": "1"}), "GID ffff is not found"),
        ]
        for method, params, message in failures:
            with self.subTest(method, params=params):
                with self.assertRaises(RpcError) as caught:
                    self.rpc(method, *params)
                self.assertEqual(str(caught.exception), message)

        # The running download was held at 1 KiB/s: lifting the limit, a live
        # option, lets it finish; split only applies when it starts again.
        self.assertEqual(self.rpc("tulvo.changeOption", RUNNING,
                                  {"max-download-limit": "0", "split": "3", "enable-rpc": "false"}), "OK")
        own = self.rpc("tulvo.getOption", RUNNING)
        self.assertEqual((own["split"], own["max-download-limit"]), ("3", "0"))
        wait_until(lambda: os.path.exists(os.path.join(self.hooks, RUNNING)), timeout=TIMEOUT,
                   what="the download to complete")
        status = self.rpc("tulvo.tellStatus", RUNNING, ["status", "totalLength", "completedLength"])
        self.assertEqual(status, {"status": "complete", "totalLength": str(BIG), "completedLength": str(BIG)})
        self.assertEqual(self.rpc("tulvo.getGlobalOption")["enable-rpc"], "true")

    def test_completed_download_status_hook_and_notification(self):
        async def client():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/jsonrpc") as ws:
                # One more slot: the first waiting download starts and completes.
                await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tulvo.changeGlobalOption",
                                          "params": ["token:" + SECRET, {"max-concurrent-downloads": "2"}]}))
                notes = []
                answered = False
                while not any(n["method"] == "tulvo.onDownloadComplete" for n in notes):
                    message = json.loads(await ws.recv())
                    if "method" in message:
                        notes.append(message)
                    else:
                        self.assertEqual(message, {"id": 1, "jsonrpc": "2.0", "result": "OK"})
                        answered = True
                self.assertTrue(answered)
                return notes
        notes = asyncio.run(asyncio.wait_for(client(), TIMEOUT))
        self.assertEqual(notes[0], {"jsonrpc": "2.0", "method": "tulvo.onDownloadStart",
                                    "params": [{"gid": WAITING[0]}]})
        self.assertEqual(notes[-1]["params"], [{"gid": WAITING[0]}])

        hook_file = os.path.join(self.hooks, WAITING[0])
        wait_until(lambda: os.path.exists(hook_file), what="the hook command")
        with open(hook_file) as f:
            self.assertEqual(f.read().split("\n"), [WAITING[0], "1", os.path.join(self.dl, "small.bin"), ""])
        with open(os.path.join(self.dl, "small.bin"), "rb") as f:
            self.assertEqual(f.read(), self.small)

        status = self.rpc("tulvo.tellStatus", WAITING[0])
        self.assertEqual((status["gid"], status["status"], status["totalLength"], status["completedLength"]),
                         (WAITING[0], "complete", str(SMALL), str(SMALL)))
        self.assertEqual(status["files"][0]["path"], os.path.join(self.dl, "small.bin"))
        self.assertEqual(status["files"][0]["length"], str(SMALL))
        self.assertEqual(status["errorCode"], "0")
        self.assertEqual(self.rpc("tulvo.tellStatus", WAITING[0].upper(), ["gid"]), {"gid": WAITING[0]})
        self.assertEqual(self.rpc("tulvo.getUris", WAITING[0]),
                         [{"uri": self.nginx.url("/small.bin"), "status": "used"}])
        stopped = self.rpc("tulvo.tellStopped", 0, 10, ["gid", "status"])
        self.assertEqual(stopped[0], {"gid": WAITING[0], "status": "complete"})
        stat_ = self.rpc("tulvo.getGlobalStat")
        self.assertGreaterEqual(int(stat_["numStoppedTotal"]), 1)
        self.assertEqual(list(stat_), ["downloadSpeed", "uploadSpeed", "numActive", "numWaiting", "numStopped",
                                       "numStoppedTotal"])

    def test_version_session_and_tables(self):
        answer = self.rpc("tulvo.getVersion")
        self.assertEqual(answer, VERSION)
        self.assertEqual(list(answer), list(VERSION))  # in this order
        version = self.run_tulvex("--version").stdout.decode()
        self.assertIn("\nEnabled Features: " + ", ".join(FEATURES) + "\n", version)
        session_id = self.rpc("tulvo.getSessionInfo")["sessionId"]
        self.assertRegex(session_id, "^[0-9a-f]{32}$")
        self.assertEqual(self.rpc("tulvo.getSessionInfo"), {"sessionId": session_id})
        self.assertEqual(Client(self.port, token=None)("system.listMethods"), METHODS)
        self.assertEqual(Client(self.port, token=None)("system.listNotifications"), NOTIFICATIONS)
        self.assertEqual(self.rpc("tulvo.saveSession"), "OK")
        with open(self.session) as f:
            saved = f.read()
        for gid in [RUNNING] + WAITING:
            self.assertIn(" gid=" + gid + "\n", saved)


class ShutdownOverEachTransport(TulvexTestCase):
    """Nothing runs, so the engine could end on the next turn of its loop:
    the answer must still reach the client."""

    def start(self, *extra):
        self.port = free_port()
        self.session = self.path("session.txt")
        if os.path.exists(self.session):
            os.remove(self.session)
        inputs = self.path("input.txt")
        with open(inputs, "w") as f:
            f.write("http://127.0.0.1:9/paused.bin\n gid=00000000000000c1\n pause=true\n")
        self.program = self.start_tulvex("--enable-rpc", f"--rpc-listen-port={self.port}",
                                         f"--input-file={inputs}", f"--save-session={self.session}", *extra)
        self.assertTrue(self.program.wait_for(f"RPC: listening on ::1 port {self.port}"), self.program.output())

    def assert_ended_with_session_saved(self):
        self.assertEqual(self.program.proc.wait(TIMEOUT), 0, self.program.output())
        with open(self.session) as f:
            saved = f.read()
        self.assertTrue(saved.startswith("http://127.0.0.1:9/paused.bin\n gid=00000000000000c1\n pause=true\n"),
                        saved)

    def test_over_http(self):
        for method in ("tulvo.shutdown", "tulvo.forceShutdown"):
            with self.subTest(method):
                self.start()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
                self.addCleanup(conn.close)
                conn.request("POST", "/jsonrpc", '{"jsonrpc":"2.0","id":"s","method":"%s"}' % method)
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.read(), b'{"id":"s","jsonrpc":"2.0","result":"OK"}')
                self.assert_ended_with_session_saved()

    def test_over_websocket(self):
        self.start()

        async def client():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/jsonrpc") as ws:
                await ws.send('{"jsonrpc":"2.0","id":3,"method":"tulvo.shutdown"}')
                return await ws.recv()
        reply = asyncio.run(asyncio.wait_for(client(), TIMEOUT))
        self.assertEqual(reply, '{"id":3,"jsonrpc":"2.0","result":"OK"}')
        self.assert_ended_with_session_saved()

    def test_over_xml_rpc(self):
        self.start("--rpc-secret=" + SECRET)
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{self.port}/rpc")
        self.addCleanup(proxy("close"))
        self.assertEqual(proxy.tulvo.shutdown("token:" + SECRET), "OK")  # a well-formed response
        self.assert_ended_with_session_saved()


if __name__ == "__main__":
    unittest.main()
