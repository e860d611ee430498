"""eDonkey keyword searches over RPC against the fake eD2k server: the
expression bytes the server receives, results as a front end reads them over
HTTP, WebSocket and XML-RPC, more results, a search started before the login,
the refusals, and the status object with and without a logged-in server."""
import asyncio
import hashlib
import json
import os
import struct
import unittest
import urllib.request
import xmlrpc.client

import websockets

from ed2k_peers import SERVER_ADDRESS, Amuled, rhash, run_isolated
from fake_ed2k_server import FakeEd2kServer, search_result, server_met, string_tag
from harness import TIMEOUT, TulvexTestCase, free_port
from servers import wait_until

WAIT = 120  # a login and an answer on a loaded, sanitised build; fails only a hang
TRANSFER_WAIT = 300  # a login and a whole transfer from amuled

RESULT_KEYS = ["hash", "name", "length", "sourceCount", "completeSourceCount", "fileType", "extension",
               "mediaArtist", "mediaAlbum", "mediaTitle", "mediaLength", "mediaBitrate", "mediaCodec",
               "sourceNetwork", "ed2kLink"]
# Keys and JSON types of the status object; the server's own keys only while logged in.
STATUS_KEYS = [("serverCount", str), ("connectedServerCount", str), ("server", str), ("serverName", str),
               ("lowId", bool), ("serverUsers", str), ("serverFiles", str), ("kadNodeCount", str),
               ("kadRouterCount", str), ("kadFirewalled", bool), ("kadObservedAddressCount", str),
               ("searchActive", bool), ("searchMoreResults", bool), ("searchResultCount", str),
               ("uploadingPeerCount", str), ("waitingUploadPeerCount", str), ("peerCreditCount", str),
               ("tcpPort", str), ("udpPort", str), ("portMapping", str), ("userHash", str), ("clientId", str)]
LOGGED_IN_ONLY = {"server", "serverName", "lowId", "serverUsers", "serverFiles"}


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def file_hash(name):
    return hashlib.md5(name.encode()).digest()


def keyword_term(text):
    data = text.encode()
    return b"\x01" + struct.pack("<H", len(data)) + data


def string_term(text, tag_id):
    data = text.encode()
    return b"\x02" + struct.pack("<H", len(data)) + data + struct.pack("<HB", 1, tag_id)


def numeric_term(value, operator, tag_id):
    return b"\x03" + struct.pack("<IBHB", value, operator, 1, tag_id)


class SearchCase(TulvexTestCase):
    """The program with RPC on a free loopback port and the fake server as
    its only eD2k server; nothing else of eDonkey or UPnP is reached."""

    def setUp(self):
        super().setUp()
        self.program = None
        self.exit_code = 0

    def start(self, host="127.0.0.1", *extra):
        self.fake = FakeEd2kServer(host)
        self.addCleanup(self.fake.close)
        self.port = free_port()
        self.program = self.start_tulvex(
            "--enable-rpc", "--rpc-listen-port=%d" % self.port, "--ed2k-listen-port=%d" % free_port(),
            "--ed2k-udp-listen-port=0", "--ed2k-port-mapping=false", "--ed2k-server=%s:%d" % (host, self.fake.port),
            "--dir", self.path("out"), "--log", self.path("tulvex.log"), "--log-level", "debug", *extra)
        self.assertTrue(self.program.wait_for("RPC: listening on ::1 port %d" % self.port), self.program.output())

    def tearDown(self):
        if self.program is not None:
            self.assertEqual(self.program.stop(), self.exit_code, self.program.output())
        super().tearDown()

    def log(self):
        with open(self.path("tulvex.log"), errors="replace") as f:
            return f.read()

    def call(self, method, *params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
        request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % self.port, data=body)
        with urllib.request.urlopen(request, timeout=TIMEOUT) as r:
            answer = json.loads(r.read())
        if "error" in answer:
            raise RpcError(answer["error"]["code"], answer["error"]["message"])
        return answer["result"]

    def failure(self, method, *params):
        with self.assertRaises(RpcError) as caught:
            self.call(method, *params)
        self.assertEqual(caught.exception.code, 1)
        return str(caught.exception)

    def results_when(self, gid, predicate, what, timeout=WAIT):
        seen = []

        def check():
            seen[:] = [self.call("tulvo.getEd2kSearchResults", gid)]
            return predicate(seen[0])
        wait_until(check, timeout, what)
        return seen[0]

    def check_status_shape(self, status, logged_in):
        expected = [(k, t) for k, t in STATUS_KEYS if logged_in or k not in LOGGED_IN_ONLY]
        self.assertEqual(list(status), [k for k, _ in expected])
        for key, kind in expected:
            self.assertIsInstance(status[key], kind, key)


class SearchesOverHttp(SearchCase):
    def setUp(self):
        super().setUp()
        self.start()

    def test_search_results_more_and_a_link_that_adds_a_download(self):
        big = 3 << 20
        self.fake.search_pages = [
            [search_result(file_hash("Some Song.MP3"), "Some Song.MP3", big, sources=4, complete=2),
             search_result(file_hash("small song.mp3"), "small song.mp3", 1000)],
            [search_result(file_hash("Other Song.ogg"), "Other Song.ogg", big + 1, sources=1)],
        ]
        # Started before any login: the server side logs in for it and sends it then.
        gid = self.call("tulvo.ed2kSearch", "  some song  ",
                        {"fileType": "Audio", "minSize": "1.5M", "timeout": 120})
        self.assertRegex(gid, "^[0-9a-f]{16}$")
        status = self.call("tulvo.getEd2kStatus")
        self.assertTrue(status["searchActive"])
        first = self.call("tulvo.getEd2kSearchResults", gid)
        self.assertEqual(first["status"], "active")

        search = self.fake.wait_for("search", timeout=WAIT)
        # Keyword, file type, minimum size: AND operators before the terms they join.
        self.assertEqual(search["payload"], b"\x00\x00" + keyword_term("some song") + b"\x00\x00"
                         + string_term("Audio", 0x03) + numeric_term(1572864, 0x01, 0x02))

        answer = self.results_when(gid, lambda r: r["results"], "the server's answer")
        self.assertEqual(answer["gid"], gid)
        self.assertEqual(list(answer), ["gid", "status", "moreResults", "results"])
        self.assertEqual(answer["status"], "active")
        self.assertIs(answer["moreResults"], True)
        # The small file is below the minimum size and left out.
        self.assertEqual(len(answer["results"]), 1)
        result = answer["results"][0]
        self.assertEqual(list(result), RESULT_KEYS)
        self.assertEqual(result["hash"], file_hash("Some Song.MP3").hex())
        self.assertEqual(result["name"], "Some Song.MP3")
        self.assertEqual(result["length"], str(big))
        self.assertEqual((result["sourceCount"], result["completeSourceCount"]), ("4", "2"))
        self.assertEqual(result["extension"], "mp3")
        self.assertEqual(result["mediaBitrate"], "0")
        self.assertEqual(result["sourceNetwork"], "server")
        self.assertEqual(result["ed2kLink"], "ed2k://|file|Some%%20Song.MP3|%d|%s|/"
                         % (big, file_hash("Some Song.MP3").hex()))
        status = self.call("tulvo.getEd2kStatus")
        self.assertIs(status["searchMoreResults"], True)
        self.assertEqual(status["searchResultCount"], "1")

        self.assertIs(self.call("tulvo.ed2kSearchMore", gid), True)
        self.fake.wait_for("more", timeout=WAIT)
        more = self.results_when(gid, lambda r: len(r["results"]) == 2, "the second page")
        self.assertEqual(more["results"][1]["name"], "Other Song.ogg")
        self.assertIs(more["moreResults"], False)  # the last page says so
        self.assertIs(self.call("tulvo.ed2kSearchMore", gid), False)
        self.assertEqual(self.fake.count("more"), 1)
        self.assertEqual(self.fake.count("search"), 1)

        # A front end turns a hit into a download with one click.
        download = self.call("tulvo.addUri", [result["ed2kLink"]], {"pause": "true"})
        self.assertEqual(self.call("tulvo.tellStatus", download, ["status"])["status"], "paused")
        self.assertEqual(self.call("tulvo.removeEd2kSearch", gid), "OK")
        self.assertEqual(self.failure("tulvo.getEd2kSearchResults", gid), "No ED2K search with GID " + gid)
        self.exit_code = 7

    def test_results_with_overlong_texts_are_dropped_or_cut_as_they_arrive(self):
        # Names longer than a file name can be drop their results; other texts are cut.
        page = [search_result(file_hash("junk %d" % i), "junk %d " % i + "x" * 20000, 1000) for i in range(100)]
        page[50:50] = [search_result(file_hash("song.mp3"), "song.mp3", 1000,
                                     extra_tags=[string_tag(0xD1, "album " + "y" * 60000)]),
                       search_result(file_hash("n" * 251 + ".mp3"), "n" * 251 + ".mp3", 1000)]
        self.fake.search_pages = [page]
        gid = self.call("tulvo.ed2kSearch", "song")
        answer = self.results_when(gid, lambda r: r["results"], "the server's answer")
        names = [r["name"] for r in answer["results"]]
        self.assertEqual(len(names), 2, [name[:20] for name in names])
        self.assertEqual(names, ["song.mp3", "n" * 251 + ".mp3"])
        self.assertEqual(answer["results"][0]["mediaAlbum"], ("album " + "y" * 60000)[:128])
        self.assertIs(answer["moreResults"], False)
        self.assertEqual(self.call("tulvo.getEd2kStatus")["searchResultCount"], "2")

    def test_a_search_ends_at_its_deadline(self):
        gid = self.call("tulvo.ed2kSearch", "song", {"timeout": 1})  # clamped to 5 seconds
        self.results_when(gid, lambda r: r["status"] == "complete", "the deadline")
        self.assertFalse(self.call("tulvo.getEd2kStatus")["searchActive"])

    def test_refusals(self):
        unknown = "00000000000000ab"
        cases = [
            ("tulvo.ed2kSearch", [""], "The ED2K search keyword is empty"),
            ("tulvo.ed2kSearch", [" \t "], "The ED2K search keyword is empty"),
            ("tulvo.ed2kSearch", [42], "keyword must be a string"),
            ("tulvo.ed2kSearch", ["k", {"minSize": -1}], "minSize must be a non-negative number"),
            ("tulvo.ed2kSearch", ["k", {"minSize": "abc"}], "minSize must be a non-negative number"),
            ("tulvo.ed2kSearch", ["a" * 451], "ED2K search keyword is too long."),
            ("tulvo.getEd2kSearchResults", [unknown[1:]], "Invalid GID"),
            ("tulvo.getEd2kSearchResults", [unknown], "No ED2K search with GID " + unknown),
        ]
        for method, params, message in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.failure(method, *params), message)
        self.assertEqual(self.call("tulvo.removeEd2kSearch", unknown), "OK")
        self.assertIs(self.call("tulvo.ed2kSearchMore", unknown), False)
        # The refused long keyword left no search behind that would keep the server side busy.
        status = self.call("tulvo.getEd2kStatus")
        self.assertIs(status["searchActive"], False)
        self.assertEqual(status["searchResultCount"], "0")
        self.assertEqual(self.fake.count("connect"), 0)

    def test_status_with_and_without_a_server_over_json_and_xml(self):
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/rpc" % self.port, allow_none=True)
        self.addCleanup(proxy("close"))
        status = self.call("tulvo.getEd2kStatus")
        self.check_status_shape(status, logged_in=False)
        self.assertEqual(status["connectedServerCount"], "0")
        self.assertEqual(status["serverCount"], "1")
        self.assertEqual(proxy.tulvo.getEd2kStatus(), status)

        # A search makes the server side log in.
        gid = self.call("tulvo.ed2kSearch", "song")
        self.fake.wait_for("search", timeout=WAIT)
        status = self.call("tulvo.getEd2kStatus")
        self.check_status_shape(status, logged_in=True)
        self.assertEqual(status["connectedServerCount"], "1")
        self.assertEqual(status["serverName"], "tulvex test server")
        self.assertIs(status["lowId"], False)
        self.assertEqual((status["serverUsers"], status["serverFiles"]), ("1234", "56789"))
        self.assertEqual(proxy.tulvo.getEd2kStatus(), status)
        self.assertEqual(proxy.tulvo.getEd2kSearchResults(gid), self.call("tulvo.getEd2kSearchResults", gid))
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            proxy.tulvo.getEd2kSearchResults("0123")
        self.assertEqual((caught.exception.faultCode, caught.exception.faultString), (1, "Invalid GID"))


class SearchesOverWebSocket(SearchCase):
    def setUp(self):
        super().setUp()
        self.start()

    def test_a_front_end_on_one_socket(self):
        self.fake.search_pages = [[search_result(file_hash("clip.avi"), "clip.avi", 5000, sources=2)]]

        async def client():
            async with websockets.connect("ws://127.0.0.1:%d/jsonrpc" % self.port) as ws:
                serial = 0

                async def call(method, *params):
                    nonlocal serial
                    serial += 1
                    await ws.send(json.dumps({"jsonrpc": "2.0", "id": serial, "method": method,
                                              "params": list(params)}))
                    answer = json.loads(await ws.recv())
                    self.assertEqual(answer["id"], serial)
                    return answer
                gid = (await call("tulvo.ed2kSearch", "clip", {"extension": "AVI"}))["result"]
                for _ in range(WAIT * 10):
                    results = (await call("tulvo.getEd2kSearchResults", gid))["result"]
                    if results["results"]:
                        break
                    await asyncio.sleep(0.1)
                self.assertEqual([r["name"] for r in results["results"]], ["clip.avi"])
                self.assertEqual(results["results"][0]["sourceCount"], "2")
                self.assertTrue((await call("tulvo.getEd2kStatus"))["result"]["searchActive"])
                error = (await call("tulvo.getEd2kSearchResults", gid[:15]))["error"]
                self.assertEqual(error, {"code": 1, "message": "Invalid GID"})
                self.assertEqual((await call("tulvo.removeEd2kSearch", gid))["result"], "OK")
        asyncio.run(asyncio.wait_for(client(), 2 * WAIT))
        # The extension travels to the server as the last term.
        payload = self.fake.wait_for("search")["payload"]
        self.assertEqual(payload, b"\x00\x00" + keyword_term("clip") + string_term("AVI", 0x04))


class AmuledOffer(SearchCase):
    """amuled offers a file to the fake server in a network namespace of the
    test's own; a search finds it by a word of its name and its link downloads it."""

    def test_an_offered_file_is_found_and_downloaded_from_amuled(self):
        if run_isolated(self, __file__, 3 * TRANSFER_WAIT):
            return
        self.start(SERVER_ADDRESS, "--seed-time=0")
        shared = self.path("Holiday Pictures.bin")
        with open(shared, "wb") as f:
            f.write(os.urandom(1000 * 1000 + 77))
        root = rhash(shared, "%{ed2k}").lower()
        amuled = Amuled(self.path("amule-home"), shared,
                        server_met=server_met([{"ip": SERVER_ADDRESS, "port": self.fake.port, "name": "fake"}]))
        self.addCleanup(amuled.close)
        self.fake.wait_for("offer", lambda d: bytes.fromhex(root) in d["files"], TRANSFER_WAIT)

        gid = self.call("tulvo.ed2kSearch", "pictures", {"timeout": 600})
        found = self.results_when(gid, lambda r: r["results"], "the offered file", TRANSFER_WAIT)["results"]
        self.assertEqual([(r["name"], r["hash"]) for r in found], [("Holiday Pictures.bin", root)])
        self.assertEqual(found[0]["length"], str(os.path.getsize(shared)))
        download = self.call("tulvo.addUri", [found[0]["ed2kLink"]])
        wait_until(lambda: self.call("tulvo.tellStatus", download, ["status"])["status"] == "complete",
                   TRANSFER_WAIT, "the download from amuled")
        out = self.path("out", "Holiday Pictures.bin")
        self.assertEqual(rhash(out, "%{ed2k}"), root)


if __name__ == "__main__":
    unittest.main()
