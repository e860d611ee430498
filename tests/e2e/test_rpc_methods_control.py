"""The download creation and control methods from outside: a WebSocket client
on loopback drives the program, with nginx serving the files, and checks the
answers, the notifications and the files on disk."""
import asyncio
import base64
import json
import os
import shutil
import tempfile
import threading
import unittest

import websockets

import test_rpc_http
from harness import TIMEOUT
from servers import Nginx, pattern_bytes, wait_until

NS = "urn:ietf:params:xml:ns:metalink"


class Client:
    """One WebSocket session: requests by id, and every message in arrival
    order so that a test can check what came before what."""

    def __init__(self, ws):
        self.ws = ws
        self.messages = []
        self.next_id = 0

    async def send(self, method, *params):
        self.next_id += 1
        await self.ws.send(json.dumps({"jsonrpc": "2.0", "id": self.next_id,
                                       "method": method, "params": list(params)}))
        return self.next_id

    async def _until(self, predicate):
        while True:
            for index, message in enumerate(self.messages):
                if predicate(message):
                    return index, message
            self.messages.append(json.loads(await self.ws.recv()))

    async def reply(self, request_id):
        """The whole envelope of the answer to the request."""
        return (await self._until(lambda m: m.get("id") == request_id))[1]

    async def call(self, method, *params):
        envelope = await self.reply(await self.send(method, *params))
        if "error" in envelope:
            raise RuntimeError(envelope["error"]["message"])
        return envelope["result"]

    async def failure(self, method, *params):
        envelope = await self.reply(await self.send(method, *params))
        assert "error" in envelope, envelope
        return envelope["error"]["message"]

    def index_of_reply(self, request_id):
        return next(i for i, m in enumerate(self.messages) if m.get("id") == request_id)

    async def event(self, name, gid, after=0):
        """Waits for the notification about the download, arriving after the
        message at index `after`; gives its index."""
        def match(index_message):
            index, message = index_message
            return (index >= after and message.get("method") == "tulvo." + name
                    and message["params"][0]["gid"] == gid)
        while True:
            for pair in enumerate(self.messages):
                if match(pair):
                    return pair[0]
            self.messages.append(json.loads(await self.ws.recv()))

    def count(self, name, gid):
        return sum(1 for m in self.messages
                   if m.get("method") == "tulvo." + name and m["params"][0]["gid"] == gid)


def metalink(files):
    body = "".join('<file name="%s"><url>%s</url></file>' % (name, url) for name, url in files)
    return '<?xml version="1.0" encoding="UTF-8"?><metalink xmlns="%s">%s</metalink>' % (NS, body)


class CreationAndControl(test_rpc_http.RpcTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        cls.files = {}
        for seed, (name, size) in enumerate([("small.bin", 200 * 1024), ("other.bin", 100 * 1024),
                                             ("big.bin", 8 * 1024 * 1024)]):
            cls.files[name] = pattern_bytes(size, seed=seed)
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(cls.files[name])
        cls.nginx = Nginx(cls.root, slow_rate="64k").start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def extra_args(self):
        return ("--max-concurrent-downloads=2",)

    def setUp(self):
        super().setUp()
        self.dl = self.path("downloads")
        os.makedirs(self.dl)
        status, _, body = self.post(b'{"id":1,"method":"system.listMethods"}')
        self.assertEqual(status, 200)
        if "tulvo.addUri" not in json.loads(body)["result"]:
            self.skipTest("the registrar does not register the creation and control methods yet")

    def run_client(self, body):
        async def session():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/jsonrpc",
                                          max_size=None) as ws:
                await body(Client(ws))
        asyncio.run(asyncio.wait_for(session(), TIMEOUT))

    def read(self, *parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read()

    def test_add_uri_answers_the_gid_before_the_download_starts(self):
        async def body(c):
            request = await c.send("tulvo.addUri", [self.nginx.url("/small.bin")], {"dir": self.dl})
            gid = (await c.reply(request))["result"]
            self.assertRegex(gid, "^[0-9a-f]{16}$")
            started = await c.event("onDownloadStart", gid)
            self.assertGreater(started, c.index_of_reply(request))
            await c.event("onDownloadComplete", gid, after=started)
            self.assertEqual(self.read(self.dl, "small.bin"), self.files["small.bin"])
        self.run_client(body)

    def test_two_mirrors_make_one_download(self):
        async def body(c):
            mirrors = [self.nginx.url("/other.bin"), self.nginx.base6 + "/other.bin"]
            gid = await c.call("tulvo.addUri", mirrors, {"dir": self.dl, "split": "2",
                                                         "min-split-size": "1M"})
            if "tulvo.getUris" in await c.call("system.listMethods"):
                uris = await c.call("tulvo.getUris", gid)
                self.assertEqual([u["uri"] for u in uris], mirrors)
            await c.event("onDownloadComplete", gid)
            self.assertEqual([m for m in c.messages if m.get("method") == "tulvo.onDownloadStart"],
                             [{"jsonrpc": "2.0", "method": "tulvo.onDownloadStart",
                               "params": [{"gid": gid}]}])
            self.assertEqual(os.listdir(self.dl), ["other.bin"])
            self.assertEqual(self.read(self.dl, "other.bin"), self.files["other.bin"])
        self.run_client(body)

    def paused(self, c, n):
        """n paused downloads of distinct names, in queue order."""
        async def make():
            gids = []
            for i in range(n):
                gids.append(await c.call("tulvo.addUri", [self.nginx.url("/small.bin")],
                                         {"dir": self.dl, "out": "p%d.bin" % i, "pause": "true"}))
            return gids
        return make()

    async def order(self, c, gids):
        """The gids sorted by their place in the waiting queue."""
        places = {}
        for gid in gids:
            places[gid] = await c.call("tulvo.changePosition", gid, 0, "POS_CUR")
        return sorted(gids, key=lambda g: places[g])

    def test_position_no_uri_and_changes_of_position(self):
        self.exit_code = 7  # paused downloads are left for the interrupt
        async def body(c):
            a, b, x = await self.paused(c, 3)
            new = await c.call("tulvo.addUri", [self.nginx.url("/small.bin")],
                               {"dir": self.dl, "out": "new.bin", "pause": "true"}, 1)
            self.assertEqual(await self.order(c, [a, b, x, new]), [a, new, b, x])
            last = await c.call("tulvo.addUri", [self.nginx.url("/small.bin")],
                                {"dir": self.dl, "out": "last.bin", "pause": True}, 10)
            self.assertEqual(await self.order(c, [a, b, x, new, last]), [a, new, b, x, last])
            self.assertEqual(await c.failure("tulvo.addUri", []), "No URI to download")
            self.assertEqual(await c.failure("tulvo.addUri"), "No URI to download")
            self.assertEqual(await c.failure("tulvo.addUri", [self.nginx.url("/small.bin")], {}, -1),
                             "position must not be negative")

            # The answers are JSON numbers, not texts.
            self.assertEqual(await c.call("tulvo.changePosition", x, 0, "POS_SET"), 0)
            self.assertEqual(await self.order(c, [a, b, x, new, last]), [x, a, new, b, last])
            self.assertEqual(await c.call("tulvo.changePosition", a, 2, "POS_CUR"), 3)
            self.assertEqual(await self.order(c, [a, b, x, new, last]), [x, new, b, a, last])
            self.assertEqual(await c.call("tulvo.changePosition", x, 0, "POS_END"), 4)
            self.assertEqual(await c.call("tulvo.changePosition", last, -10, "POS_CUR"), 0)
            self.assertEqual(await self.order(c, [a, b, x, new, last]), [last, new, b, a, x])
            self.assertEqual(await c.failure("tulvo.changePosition", a, 0, "pos_set"),
                             "how must be POS_SET, POS_CUR or POS_END")
        self.run_client(body)

    def test_pause_unpause_remove_and_force_remove(self):
        self.exit_code = 7  # paused downloads are left for the interrupt
        async def body(c):
            slow = self.nginx.url("/slow/big.bin")
            gid = await c.call("tulvo.addUri", [slow], {"dir": self.dl})
            start = await c.event("onDownloadStart", gid)
            self.assertEqual(await c.call("tulvo.pause", gid[:6]), gid)
            paused = await c.event("onDownloadPause", gid, after=start)
            self.assertEqual(await c.failure("tulvo.pause", gid), "GID %s cannot be paused now" % gid)
            self.assertEqual(await c.call("tulvo.unpause", gid.upper()), gid)
            again = await c.event("onDownloadStart", gid, after=paused)
            self.assertEqual(await c.failure("tulvo.unpause", gid), "GID %s cannot be unpaused now" % gid)
            self.assertEqual(await c.call("tulvo.remove", gid), gid)
            await c.event("onDownloadStop", gid, after=again)
            self.assertEqual(await c.failure("tulvo.remove", gid[:5]),
                             "Active download not found for GID %s" % gid)

            other = await c.call("tulvo.addUri", [slow], {"dir": self.dl, "out": "forced.bin"})
            start = await c.event("onDownloadStart", other)
            self.assertEqual(await c.call("tulvo.forcePause", other), other)
            paused = await c.event("onDownloadPause", other, after=start)
            self.assertEqual(await c.call("tulvo.forceRemove", other), other)
            await c.event("onDownloadStop", other, after=paused)

            waiting = await c.call("tulvo.addUri", [slow], {"dir": self.dl, "out": "w.bin", "pause": "true"})
            self.assertEqual(await c.call("tulvo.unpauseAll"), "OK")
            start = await c.event("onDownloadStart", waiting)
            self.assertEqual(await c.call("tulvo.forcePauseAll"), "OK")
            await c.event("onDownloadPause", waiting, after=start)
            self.assertEqual(await c.call("tulvo.removeDownloadResult", gid), "OK")
            self.assertEqual(await c.failure("tulvo.removeDownloadResult", gid), "GID %s is not found" % gid)
            self.assertEqual(await c.failure("tulvo.removeDownloadResult", waiting),
                             "Could not remove download result of GID %s" % waiting)
            self.assertEqual(await c.call("tulvo.purgeDownloadResult"), "OK")
            self.assertEqual(await c.failure("tulvo.remove", other), "GID %s is not found" % other)
        self.run_client(body)

    def test_add_metalink_of_two_files(self):
        async def body(c):
            document = metalink([("first.bin", self.nginx.url("/small.bin")),
                                 ("second.bin", self.nginx.url("/other.bin"))])
            gids = await c.call("tulvo.addMetalink", base64.b64encode(document.encode()).decode(),
                                {"dir": self.dl})
            self.assertEqual(len(gids), 2)
            for gid in gids:
                await c.event("onDownloadComplete", gid)
            self.assertEqual(self.read(self.dl, "first.bin"), self.files["small.bin"])
            self.assertEqual(self.read(self.dl, "second.bin"), self.files["other.bin"])
            self.assertEqual(await c.failure("tulvo.addMetalink", "@@@"), "metalink must be base64")
        self.run_client(body)

    def test_resolve_filename(self):
        def header(text):
            return list(text.encode())
        cases = [
            (["http://h/dir/report.pdf?x=1"], "report.pdf"),
            (["http://h/dir/"], "index.html"),
            (["http://h/a.bin", header('attachment; filename="real.txt"')], "real.txt"),
            (["http://h/a.bin", header('attachment; filename="../x"')], "x"),
            (["http://h/a.bin", header('attachment; filename="../../.."')], "a.bin"),
            (["http://h/a.bin", "attachment; filename=b.bin"], "a.bin"),
        ]

        async def body(c):
            for params, name in cases:
                self.assertEqual(await c.call("tulvo.resolveFilename", *params), name, params)
            self.assertEqual(await c.failure("tulvo.resolveFilename", "http://h/a", [256]),
                             "Content-Disposition must be an array of bytes")
            self.assertEqual(await c.failure("tulvo.resolveFilename", "http://h/a", [-1]),
                             "Content-Disposition must be an array of bytes")
        self.run_client(body)

    def test_move_download_of_a_paused_download(self):
        first_dir = self.path("first")
        second_dir = self.path("second")

        async def body(c):
            gid = await c.call("tulvo.addUri", [self.nginx.url("/slow/big.bin")], {"dir": first_dir})
            await c.event("onDownloadStart", gid)
            wait_until(lambda: os.path.exists(os.path.join(first_dir, "big.bin")), what="the partial file")
            await c.call("tulvo.pause", gid)
            await c.event("onDownloadPause", gid)
            self.assertEqual(await c.failure("tulvo.moveDownload", gid, ""), "dir must not be empty")
            self.assertEqual(await c.call("tulvo.moveDownload", gid, second_dir), "OK")
            self.assertFalse(os.path.exists(os.path.join(first_dir, "big.bin")))
            self.assertTrue(os.path.exists(os.path.join(second_dir, "big.bin")))

            # Hold the next move: its file becomes a FIFO and the target lies on
            # another file system, so the copy waits in open() until a writer
            # comes, and a second call surely meets the first one under way.
            other_fs = tempfile.mkdtemp(prefix="tulvex-move-", dir="/dev/shm") \
                if os.path.isdir("/dev/shm") else None
            if other_fs is None or os.stat(other_fs).st_dev == os.stat(second_dir).st_dev:
                self.skipTest("no second file system to hold a move on")
            self.addCleanup(shutil.rmtree, other_fs, ignore_errors=True)
            moved = os.path.join(second_dir, "big.bin")
            os.unlink(moved)
            os.mkfifo(moved)
            held = await c.send("tulvo.moveDownload", gid, other_fs)
            self.assertEqual(await c.failure("tulvo.moveDownload", gid, self.path("third")),
                             "This download is already being moved")
            self.assertEqual(await c.failure("tulvo.remove", gid), "Wait until the download has been moved")
            release = threading.Thread(target=lambda: open(moved, "wb").close(), daemon=True)
            release.start()
            answer = await c.reply(held)
            release.join(TIMEOUT)
            self.assertIn("error", answer)
            self.assertTrue(answer["error"]["message"].startswith("Cannot move "), answer)
            self.assertEqual(await c.call("tulvo.remove", gid), gid)
        self.run_client(body)


if __name__ == "__main__":
    unittest.main()
