"""The BitTorrent RPC methods: their refusals over curl and xmlrpc.client
without any peer, and one download from a transmission seeder on loopback
(opentracker as the tracker) that is steered through all of them: peers,
trackers, the peer blocklist, added peers, recheck, tracker and web-seed
replacement, and a magnet link paused for its file selection."""
import base64
import json
import os
import threading
import time
import unittest
import urllib.parse
import urllib.request
import xmlrpc.client

import test_rpc_http
from bt_peers import LOOPBACK_BT, RecordingTracker, make_content, make_torrent, wait_until
from harness import TIMEOUT, free_port
from test_bt_download import WAIT, BitTorrentCase, torrent_file_order

# From unpausing a magnet paused for its file selection to its first piece:
# the download keeps the seeder's connection through its pause, and
# transmission unchokes it at its 10-second round. A connection closed at the
# pause and made anew at once would be refused as a duplicate of the old one,
# and libtorrent would try the seeder again only a minute later.
UNPAUSE_TO_PIECE = 30
# transmission unchokes only at that round, interested peers or not, offers no
# piece to a choked peer and sends its unchoke about a second after it decides:
# what the download answers for is the time from the later of the unpause and
# that decision to the first piece.
UNCHOKE_TO_PIECE = 5


class RpcError(Exception):
    pass


def jsonrpc(port, method, *params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, data=body)
    with urllib.request.urlopen(request, timeout=TIMEOUT) as r:
        answer = json.loads(r.read())
    if "error" in answer:
        raise RpcError(answer["error"]["message"])
    return answer["result"]


class Refusals(test_rpc_http.RpcTestCase):
    """The methods' refusals as clients see them, with no peer anywhere."""

    def extra_args(self):
        return (*LOOPBACK_BT, "--listen-port=%d" % free_port(host="127.0.0.2"))

    def setUp(self):
        super().setUp()
        root = self.path("content")
        make_content(root, "pack", [("a.bin", 5000), ("sub/b.bin", 7000)])
        self.torrent = make_torrent(os.path.join(root, "pack"), self.path("pack.torrent"),
                                    "http://127.0.0.1:1/announce")
        self.encoded = base64.b64encode(self.torrent).decode()

    def curl_call(self, method, *params):
        """The answer's result, or the error message, through curl."""
        body = json.dumps({"jsonrpc": "2.0", "id": "c", "method": method, "params": list(params)})
        status, _, answer = self.curl("--data-binary", body)
        self.assertEqual(status, 200)
        answer = json.loads(answer)
        if "error" in answer:
            self.assertEqual(answer["error"]["code"], 1, answer)
            return "error: " + answer["error"]["message"]
        return answer["result"]

    def fault(self, call):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call()
        self.assertEqual(caught.exception.faultCode, 1)
        return caught.exception.faultString

    def test_inspect_torrent_and_refusals_over_curl_and_xmlrpc(self):
        proxy = xmlrpc.client.ServerProxy(self.url + "/rpc", allow_none=True)
        self.addCleanup(proxy("close"))

        info = self.curl_call("tulvo.inspectTorrent", self.encoded)
        self.assertEqual(info["name"], "pack")
        self.assertEqual(info["mode"], "multi")
        self.assertEqual(info["totalLength"], "12000")
        self.assertEqual(sorted((f["path"], f["length"]) for f in info["files"]),
                         [("pack/a.bin", "5000"), ("pack/sub/b.bin", "7000")])
        self.assertEqual(proxy.tulvo.inspectTorrent(self.encoded), info)
        self.assertEqual(proxy.tulvo.tellActive() + proxy.tulvo.tellWaiting(0, 10), [], "nothing added")

        # A paused torrent download and a paused HTTP download to name.
        self.exit_code = 7
        torrent = proxy.tulvo.addTorrent(self.encoded, [], {"pause": "true"})
        http = proxy.tulvo.addUri(["http://127.0.0.1:1/f"], {"pause": "true"})
        tracker_rule = "Each tracker needs a string url and an integer tier"
        cases = [
            ("tulvo.inspectTorrent", [], "torrent must be a string"),
            ("tulvo.inspectTorrent", [5], "torrent must be a string"),
            ("tulvo.inspectTorrent", ["ab*c"], "torrent must be base64"),
            ("tulvo.getBtTrackers", [http[:10]], "GID %s is not a BitTorrent download" % http[:10]),
            ("tulvo.getBtTrackers", [torrent], "The torrent of GID %s is not running" % torrent),
            ("tulvo.getBtTrackers", ["ffffffffffffffff"], "GID ffffffffffffffff is not found"),
            ("tulvo.forceBtRecheck", [torrent], "The torrent of GID %s is not running" % torrent),
            ("tulvo.replaceBtTrackers", [torrent, {"url": "http://a/", "tier": 0}], "trackers must be an array"),
            ("tulvo.replaceBtTrackers", [torrent], "trackers must be an array"),
            ("tulvo.replaceBtTrackers", [torrent, [{"url": "http://a/", "tier": "1"}]], tracker_rule),
            ("tulvo.replaceBtTrackers", [torrent, [{"url": "http://a/", "tier": 1.5}]], tracker_rule),
            ("tulvo.replaceBtTrackers", [torrent, [{"url": "http://b/", "tier": 300}]],
             "The torrent of GID %s is not running" % torrent),
            ("tulvo.addBtPeers", [torrent, "127.0.0.3:6881"], "expected an array of strings"),
            ("tulvo.setBtPeerBlocklist", [["# comment"]], "Invalid blocklist rule: # comment"),
            ("tulvo.setBtPeerBlocklist", [["10.0.0.1", ""]], "Invalid blocklist rule: "),
            ("tulvo.setBtPeerBlocklist", [["1.2.3.4 - 1.2.3.9 , 127 , allowed"]],
             "Invalid blocklist rule: 1.2.3.4 - 1.2.3.9 , 127 , allowed"),
            ("tulvo.setBtPeerBlocklist", [["1.2.3.4\n1.2.3.5"]], "Invalid blocklist rule: 1.2.3.4\n1.2.3.5"),
        ]
        for method, params, message in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.curl_call(method, *params), "error: " + message)
                self.assertEqual(self.fault(lambda: getattr(proxy, method)(*params)), message)
        refused = self.curl_call("tulvo.inspectTorrent", base64.b64encode(b"d4:infoi1ee").decode())
        self.assertTrue(refused.startswith("error: Invalid torrent file: "), refused)

        # Peers of downloads that do not run: none, and no error.
        self.assertEqual(proxy.tulvo.getPeers(http), [])
        self.assertEqual(proxy.tulvo.getPeers(torrent), [])
        # Peers wait for the start; texts that are no address and port fail.
        self.assertEqual(self.curl_call("tulvo.addBtPeers", torrent,
                                        ["127.0.0.3:6881", "[::1]:6881", "peer-one:6881", "127.0.0.3"]),
                         {"added": 2, "failed": 2})
        # A refused replacement leaves the stored trackers as they were.
        status = proxy.tulvo.tellStatus(torrent, ["bittorrent"])["bittorrent"]
        self.assertEqual(status["announceList"], [["http://127.0.0.1:1/announce"]])

        # The blocklist over XML-RPC: integers in the answer, the session made on first use.
        first = proxy.tulvo.setBtPeerBlocklist(["10.0.0.0/8", "::1"])
        self.assertEqual(first["ruleCount"], 2)
        self.assertEqual(proxy.tulvo.setBtPeerBlocklist(["10.0.0.0/8", "::1"]), first)
        self.assertEqual(proxy.tulvo.getBtSessionStatus()["blocklistRules"], "2")
        self.assertEqual(self.curl_call("tulvo.setBtPeerBlocklist"),
                         {"ruleCount": 0, "revision": first["revision"] + 1})


def full_bitfield(pieces):
    """The hex bitfield of a torrent whose every piece is present."""
    bits = "1" * pieces + "0" * (-pieces % 8)
    return "".join("%02x" % int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


class Steering(BitTorrentCase):
    """One download from a transmission seeder, steered over RPC."""

    def start(self, *more):
        self.rpc_port = free_port()
        args = self.args("--enable-rpc", "--rpc-listen-port=%d" % self.rpc_port, *more)
        self.listen_port = next(a.split("=")[1] for a in args if a.startswith("--listen-port="))
        running = self.start_tulvex(*args)
        self.assertTrue(running.wait_for("RPC: listening on", WAIT), running.output())
        return running

    def call(self, method, *params):
        return jsonrpc(self.rpc_port, method, *params)

    def status(self, gid, *keys):
        return self.call("tulvo.tellStatus", gid, list(keys))

    def bt_state(self, gid):
        return self.status(gid, "bittorrent")["bittorrent"]["state"]

    def status_rounds(self, count):
        """Returns once the session has taken in `count` more rounds of
        download status than when called."""
        rounds = lambda: int(self.call("tulvo.getBtSessionStatus")["statusUpdates"])
        start = rounds()
        wait_until(lambda: rounds() >= start + count, WAIT, "%d rounds of status" % count)

    def test_peers_trackers_blocklist_added_peers_recheck_and_replacements(self):
        seeder, seeder_id = self.seeder()
        running = self.start("--seed-ratio=0")
        total = sum(len(d) for d in self.contents.values())
        gid = self.call("tulvo.addTorrent", base64.b64encode(self.torrent).decode(), [],
                        {"max-download-limit": "20K"})

        # The seeder as the tracker gave it, and the tracker as it answered.
        # The client name arrives with the handshake.
        connected = lambda: [p for p in self.call("tulvo.getPeers", gid) if p["peerClientName"]]
        wait_until(connected, WAIT, "the seeder's handshake")
        peer = connected()[0]
        self.assertEqual((peer["ip"], peer["port"]), (seeder.address, str(seeder.peer_port)))
        self.assertIn("Transmission", peer["peerClientName"])
        self.assertIn("tracker", peer["sources"])
        self.assertEqual(peer["incoming"], "false")
        wait_until(lambda: self.call("tulvo.getBtTrackers", gid)[0]["status"] == "working", WAIT,
                   "the announce")
        tracker = self.call("tulvo.getBtTrackers", gid)[0]
        self.assertEqual((tracker["url"], tracker["tier"], tracker["seeders"]), (self.tracker.announce, "0", "1"))

        # The seeder's address blocked: the connection goes and nothing more arrives.
        wait_until(lambda: int(self.status(gid, "completedLength")["completedLength"]) > 0, WAIT,
                   "the first pieces")
        unblocked = self.call("tulvo.setBtPeerBlocklist", [])
        blocked = self.call("tulvo.setBtPeerBlocklist", [seeder.address])
        self.assertEqual(blocked, {"ruleCount": 1, "revision": unblocked["revision"] + 1})
        self.assertEqual(self.call("tulvo.setBtPeerBlocklist", [seeder.address]), blocked)
        wait_until(lambda: not self.call("tulvo.getPeers", gid)
                   and not seeder.get(seeder_id, "peers")["peers"], WAIT, "the seeder's disconnection")
        # A piece whose last block came before the cut may still be counted
        # at the next status rounds (one each 500 ms); after that nothing
        # grows. The session counts the rounds it has taken in.
        self.status_rounds(4)
        done = self.status(gid, "completedLength")["completedLength"]
        self.status_rounds(6)
        self.assertEqual(self.status(gid, "completedLength")["completedLength"], done)
        self.assertLess(int(done), total)
        session = self.call("tulvo.getBtSessionStatus")
        self.assertEqual(session["blocklistRules"], "1")
        # The port asked for, unless another process took it between the
        # test's choice and the bind: the session then tries the next twenty.
        self.assertIn(int(session["listenPort"]), range(int(self.listen_port), int(self.listen_port) + 21))

        # An empty list lets the seeder back. libtorrent waits a while before
        # it calls again on a peer it dropped, so the seeder is added at once.
        self.assertEqual(self.call("tulvo.setBtPeerBlocklist", []),
                         {"ruleCount": 0, "revision": blocked["revision"] + 1})
        self.assertEqual(self.call("tulvo.forceBtAnnounce", gid), gid)
        self.assertEqual(self.call("tulvo.addBtPeers", gid, ["%s:%d" % (seeder.address, seeder.peer_port)]),
                         {"added": 1, "failed": 0})
        self.call("tulvo.changeOption", gid, {"max-download-limit": "0"})
        wait_until(lambda: self.bt_state(gid) == "seeding", WAIT, "the whole download")
        self.assert_files(self.out)
        pieces = int(self.status(gid, "numPieces")["numPieces"])
        self.assertEqual(self.status(gid, "bitfield")["bitfield"], full_bitfield(pieces))

        # A leecher that never announced (its torrent names no reachable
        # tracker) gets the data once it is added as a peer.
        leecher = self.transmission("127.0.0.3")
        with open(self.path("draft.torrent"), "rb") as f:
            leecher_id = leecher.add(f.read())
        self.assertEqual(self.call("tulvo.addBtPeers", gid, ["127.0.0.3:%d" % leecher.peer_port]),
                         {"added": 1, "failed": 0})
        self.assertEqual(self.call("tulvo.addBtPeers", gid, ["127.0.0.3", "leecher:%d" % leecher.peer_port]),
                         {"added": 0, "failed": 2})
        wait_until(lambda: leecher.get(leecher_id, "percentDone")["percentDone"] == 1, WAIT,
                   "the leecher's copy")
        self.assert_files(leecher.downloads)

        # A recheck reads what is on disk: a damaged piece goes missing, and
        # once the byte is put back a second recheck finds every piece. No
        # peer is needed for that; transmission keeps choked an address it
        # last saw as a seed, so fetching the piece again would hang on it.
        self.call("tulvo.changeOption", gid, {"max-download-limit": "4K"})
        damaged = os.path.join(self.out, "payload", "docs", "deep", "nested", "data.bin")
        with open(damaged, "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 0xFF]))
        self.assertEqual(self.call("tulvo.forceBtRecheck", gid), gid)
        # While checking, the bitfield fills from nothing; once done, the damaged piece stays missing.
        def rechecked():
            status = self.status(gid, "bitfield", "bittorrent")
            return status["bittorrent"]["state"] == "downloading" and status["bitfield"] != full_bitfield(pieces)
        wait_until(rechecked, WAIT, "the damaged piece found")
        # A peer may be sending that piece meanwhile: it writes the same byte.
        with open(damaged, "r+b") as f:
            f.seek(1000)
            f.write(byte)
        self.call("tulvo.changeOption", gid, {"max-download-limit": "0"})
        self.assertEqual(self.call("tulvo.forceBtRecheck", gid), gid)
        wait_until(lambda: self.status(gid, "bitfield")["bitfield"] == full_bitfield(pieces)
                   and self.bt_state(gid) == "seeding", WAIT, "the restored piece found")
        self.assert_files(self.out)

        # Replaced trackers: the live tier is clamped, the announce list keeps the given one.
        dead = "http://127.0.0.1:1/announce"
        self.assertEqual(self.call("tulvo.replaceBtTrackers", gid, [{"url": self.tracker.announce, "tier": 0},
                                                                   {"url": dead, "tier": 300}]), gid)
        self.assertEqual([(t["url"], t["tier"]) for t in self.call("tulvo.getBtTrackers", gid)],
                         [(self.tracker.announce, "0"), (dead, "255")])
        bittorrent = self.status(gid, "bittorrent")["bittorrent"]
        self.assertEqual(bittorrent["announceList"], [[self.tracker.announce], [dead]])
        seed = "http://127.0.0.1:1/seed/"
        self.assertEqual(self.call("tulvo.replaceBtWebSeeds", gid, [seed]), gid)
        self.assertEqual(self.status(gid, "bittorrent")["bittorrent"]["webSeeds"], [seed])
        self.assertEqual(self.call("tulvo.replaceBtWebSeeds", gid, []), gid)
        self.assertEqual(self.status(gid, "bittorrent")["bittorrent"]["webSeeds"], [])

        # Seeding ends by its time limit, and the download completes.
        self.call("tulvo.changeOption", gid, {"seed-time": "0"})
        wait_until(lambda: self.status(gid, "status")["status"] == "complete", WAIT, "the end of seeding")
        self.assertEqual(self.call("tulvo.getPeers", gid), [])
        with self.assertRaises(RpcError) as caught:
            self.call("tulvo.getBtTrackers", gid)
        self.assertEqual(str(caught.exception), "The torrent of GID %s is not running" % gid)
        self.assertEqual(running.stop(), 0, running.output())

    def test_magnet_paused_for_its_files_fetches_only_the_chosen_one(self):
        seeder, seeder_id = self.seeder()
        running = self.start("--seed-time=0")
        link = "magnet:?xt=urn:btih:%s&dn=payload&tr=%s" % (self.hash, self.tracker.announce)
        gid = self.call("tulvo.addUri", [link], {"pause-metadata": "true"})
        selection = lambda: self.status(gid, "status", "bittorrent")
        wait_until(lambda: selection()["bittorrent"]["fileSelectionState"] == "awaiting", WAIT,
                   "the metadata")
        self.assertEqual(selection()["status"], "paused")
        names = torrent_file_order(self.torrent)
        files = self.call("tulvo.getFiles", gid)
        self.assertEqual([f["path"] for f in files], [os.path.join(self.out, "payload", n) for n in names])

        self.call("tulvo.changeOption", gid, {"select-file": "3"})
        self.assertEqual(selection()["bittorrent"]["fileSelectionState"], "ready")
        # Unpaused the moment it paused, as a front end that chose at once:
        # the seeder has barely let go of the connection that gave the metadata.
        unpaused = time.monotonic()
        self.assertEqual(self.call("tulvo.unpause", gid), gid)
        # When the seeder let the download have pieces, as it tells over its RPC.
        unchoked = []
        def first_piece():
            if not unchoked and any(p["address"] == "127.0.0.2" and not p["peerIsChoked"]
                                    for p in seeder.get(seeder_id, "peers")["peers"]):
                unchoked.append(time.monotonic())
            return int(self.status(gid, "completedLength")["completedLength"]) > 0
        wait_until(first_piece, WAIT, "the first piece")
        arrived = time.monotonic()
        self.assertLess(arrived - unpaused, UNPAUSE_TO_PIECE, running.output())
        self.assertTrue(unchoked, "a piece from a seeder that kept the download choked")
        self.assertLess(arrived - max(unpaused, unchoked[0]), UNCHOKE_TO_PIECE, running.output())
        wait_until(lambda: self.status(gid, "status")["status"] == "complete", WAIT, "the chosen file")
        self.assert_files(self.out, [names[2]])
        for left_out in (names[0], names[1], names[3]):
            self.assertFalse(os.path.exists(os.path.join(self.out, "payload", left_out)), left_out)
        self.assertEqual(running.stop(), 0, running.output())

    def test_magnet_paused_for_its_files_keeps_its_seeder_until_removed(self):
        seeder, seeder_id = self.seeder()
        running = self.start("--seed-time=0")
        link = "magnet:?xt=urn:btih:%s&dn=payload&tr=%s" % (self.hash, self.tracker.announce)
        gid = self.call("tulvo.addUri", [link], {"pause-metadata": "true"})
        wait_until(lambda: self.status(gid, "bittorrent")["bittorrent"]["fileSelectionState"] == "awaiting",
                   WAIT, "the metadata")
        ours = lambda: [p for p in seeder.get(seeder_id, "peers")["peers"] if p["address"] == "127.0.0.2"]
        # Paused, the download keeps the connection that gave the metadata,
        # fetching nothing: a seeder that saw it close would refuse or keep
        # choking the next run's. Several status rounds (two seconds at
        # least) are far more than transmission takes to drop a closed one.
        self.status_rounds(4)
        self.assertEqual(len(ours()), 1, running.output())
        self.assertEqual(self.status(gid, "completedLength", "status"), {"completedLength": "0", "status": "paused"})
        # Removed while paused, it lets go of the seeder.
        self.assertEqual(self.call("tulvo.remove", gid), gid)
        wait_until(lambda: not ours(), WAIT, "the seeder's disconnection")
        self.assertEqual(self.status(gid, "status")["status"], "removed")
        self.assertEqual(running.stop(), 0, running.output())


class AnnouncedPort(BitTorrentCase):
    def test_session_status_names_the_port_the_tracker_is_told(self):
        tracker = RecordingTracker()
        self.addCleanup(tracker.close)
        torrent = self.path("told.torrent")
        make_torrent(os.path.join(self.source, "payload"), torrent, tracker.announce)
        rpc_port = free_port()
        args = self.args("--bt-external-port=4242", "--enable-rpc", "--rpc-listen-port=%d" % rpc_port, torrent)
        listen = next(a.split("=", 1)[1] for a in args if a.startswith("--listen-port="))
        running = self.start_tulvex(*args)
        first = tracker.first_request(WAIT)
        told = first["port"][0] if first else None
        self.assertEqual(told, listen, running.output())
        status = self.rpc(rpc_port, "tulvo.getBtSessionStatus")
        self.assertEqual((status["listenPort"], status["announcePort"]), (listen, told))
        self.assertIn("bt-external-port 4242 is not announced", running.output())
        self.assertEqual(running.stop(), 7, running.output())


if __name__ == "__main__":
    unittest.main()
