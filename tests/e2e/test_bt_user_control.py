"""BitTorrent under the user's word, against real peers on loopback: the
overall rate limits for a peer on a local address, a hash check asked of a
magnet link, a forced announce to a tracker that asked for a long pause and
a torrent stored for two downloads of it. Every wait is on an event and bounded generously."""
import base64
import json
import os
import shutil
import time
import unittest
import urllib.request

from bt_peers import RecordingTracker, Transmission, bencode, make_content, make_torrent, wait_until
from harness import TulvexTestCase, free_port
from test_bt_download import WAIT, BitTorrentCase, output, pieces_done

MIB = 1 << 20


def jsonrpc(port, method, *params):
    """(result, error message): the error is not a test failure here."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, data=body)
    with urllib.request.urlopen(request, timeout=WAIT) as r:
        answer = json.loads(r.read())
    return answer.get("result"), answer.get("error", {}).get("message")


class RpcBitTorrentCase(BitTorrentCase):
    def start(self, *more):
        self.rpc_port = free_port()
        running = self.start_tulvex(*self.args("--enable-rpc", "--rpc-listen-port=%d" % self.rpc_port, *more))
        self.assertTrue(running.wait_for("RPC: listening on", WAIT), running.output())
        return running

    def call(self, method, *params):
        return self.rpc(self.rpc_port, method, *params)

    def status(self, gid, *keys):
        return self.call("tulvo.tellStatus", gid, list(keys))

    def completed(self, gid):
        return int(self.status(gid, "completedLength")["completedLength"])


class OverallLimits(RpcBitTorrentCase):
    """32 MiB between the program and a transmission peer on 127.0.0.5, an
    address libtorrent counts as a local network's."""

    def setUp(self):
        super().setUp()
        self.big = self.path("big")
        self.big_contents = make_content(self.big, "bulk", [("bulk.bin", 32 * MIB)])
        # No reachable tracker: each side is given the other as a peer.
        self.big_torrent = make_torrent(os.path.join(self.big, "bulk"), self.path("bulk.torrent"),
                                        "http://127.0.0.1:1/announce", piece_exponent=18)

    def test_overall_limits_hold_for_a_peer_on_a_local_address(self):
        # The span from a quarter to seven eighths of the data: 20 MiB, 10 s
        # under the 2 MiB/s cap and 20 s under the 1 MiB/s one; at least a
        # third of that, so only a cap plainly ignored fails (loopback moves
        # 20 MiB in well under a second), and no burst at the start counts.
        cases = [
            ("download from a seeder", "--max-overall-download-limit=2M", 2 * MIB),
            ("upload to a leecher", "--max-overall-upload-limit=1M", MIB),
        ]
        low, high = 8 * MIB, 28 * MIB
        for name, limit, rate in cases:
            with self.subTest(name):
                peer = Transmission("127.0.0.5")
                self.addCleanup(peer.close)
                self.out = out = self.path("out-" + name.split()[0])
                downloading = name.startswith("download")
                if downloading:
                    peer_id = peer.add(self.big_torrent, download_dir=self.big)
                    peer.wait_seeding(peer_id, WAIT)
                else:
                    shutil.copytree(os.path.join(self.big, "bulk"), os.path.join(out, "bulk"))
                    peer_id = peer.add(self.big_torrent)
                running = self.start(limit, "--seed-ratio=0")
                gid = self.call("tulvo.addTorrent", base64.b64encode(self.big_torrent).decode())
                wait_until(lambda: self.status(gid, "bittorrent")["bittorrent"]["state"]
                           in ("downloading", "seeding"), WAIT, "the torrent running")
                self.assertEqual(self.call("tulvo.addBtPeers", gid, ["127.0.0.5:%d" % peer.peer_port]),
                                 {"added": 1, "failed": 0})
                if downloading:
                    moved = lambda: self.completed(gid)
                else:
                    moved = lambda: peer.get(peer_id, "haveValid")["haveValid"]
                wait_until(lambda: moved() >= low, WAIT, "a quarter of the data")
                started = time.monotonic()
                wait_until(lambda: moved() >= high, WAIT * 2, "seven eighths of the data")
                span = time.monotonic() - started
                self.assertGreater(span, (high - low) / rate / 3, "%d bytes in %.1f s" % (high - low, span))
                if downloading:
                    wait_until(lambda: self.status(gid, "bittorrent")["bittorrent"]["state"] == "seeding", WAIT,
                               "the whole download")
                    with open(os.path.join(out, "bulk", "bulk.bin"), "rb") as f:
                        self.assertEqual(f.read(), self.big_contents["bulk.bin"])
                else:
                    wait_until(lambda: peer.get(peer_id, "percentDone")["percentDone"] == 1, WAIT,
                               "the leecher's copy")
                self.assertEqual(running.stop(), 0, running.output())
                peer.close()


class MagnetHashCheck(RpcBitTorrentCase):
    def test_hash_check_of_a_magnet_link_is_refused_at_once(self):
        # A seeder the link names: fetching the metadata would be possible,
        # but it would join the swarm, which a local check does not.
        seeder, _ = self.seeder()
        link = "magnet:?xt=urn:btih:%s&dn=payload&tr=%s&x.pe=127.0.0.1:%d" % (
            self.hash, self.tracker.announce, seeder.peer_port)
        refusal = "hash-check-only needs the torrent's metadata: give the .torrent file, not a magnet link"
        started = time.monotonic()
        r = self.run_tulvex(*self.args("--hash-check-only=true", link), timeout=WAIT)
        self.assertEqual(r.returncode, 28, output(r))
        self.assertIn(refusal, output(r))
        self.assertLess(time.monotonic() - started, WAIT / 2)
        self.assertEqual(self.tracker.scrape(self.hash), (1, 0), "the check told the tracker")

        # Over RPC: per download, and from the global option. The torrent
        # file is still checked.
        self.start("--seed-ratio=0")
        for name, options in [("the download's option", {"hash-check-only": "true"}), ("the global option", {})]:
            with self.subTest(name):
                if not options:
                    self.call("tulvo.changeGlobalOption", {"hash-check-only": "true"})
                result, error = jsonrpc(self.rpc_port, "tulvo.addUri", [link], options)
                self.assertEqual((result, error), (None, refusal))
        self.assertEqual(self.call("tulvo.tellActive"), [])
        shutil.copytree(os.path.join(self.source, "payload"), os.path.join(self.out, "payload"))
        gid = self.call("tulvo.addTorrent", base64.b64encode(self.torrent).decode())
        wait_until(lambda: self.status(gid, "status")["status"] in ("complete", "error"), WAIT, "the check")
        self.assertEqual(self.status(gid, "status", "errorCode"), {"status": "complete", "errorCode": "0"})


class ForcedAnnounce(RpcBitTorrentCase):
    def test_forced_announce_goes_out_within_the_trackers_min_interval(self):
        # Each answer counts the announces so far among the seeds, so the
        # download's status tells which one it has heard.
        def answer(count):
            return bencode({"interval": 600, "min interval": 600, "complete": 10 + count, "incomplete": 0,
                            "peers": b""})
        tracker = RecordingTracker(answer)
        self.addCleanup(tracker.close)
        data = make_torrent(os.path.join(self.source, "payload"), self.path("told.torrent"), tracker.announce)
        self.start("--seed-ratio=0")
        gid = self.call("tulvo.addTorrent", base64.b64encode(data).decode())
        heard = lambda: self.status(gid, "bittorrent")["bittorrent"].get("numComplete")
        wait_until(lambda: heard() == "11", WAIT, "the first announce answered")
        for count in (2, 3):
            with self.subTest("forced announce %d" % (count - 1)):
                self.assertEqual(self.call("tulvo.forceBtAnnounce", gid), gid)
                wait_until(lambda: len(tracker.requests) >= count, 30, "the forced announce")
                wait_until(lambda: heard() == str(10 + count), 30, "its answer in the status")
                self.assertEqual(len(tracker.requests), count)
                tracked = self.call("tulvo.getBtTrackers", gid)[0]
                self.assertGreater(int(tracked["nextAnnounce"]), 500)
                self.assertEqual(tracked["status"], "working")


class StoredTorrentShared(RpcBitTorrentCase):
    # Each way of dropping the first result runs against its own seeder and
    # tracker: a seeder that served the previous process may hold back from
    # the next one on the same address for longer than the wait.
    def test_torrent_added_again_survives_a_purge_and_a_restart(self):
        self.check_shared("purged", lambda first: self.call("tulvo.purgeDownloadResult"))

    def test_torrent_added_again_survives_the_first_results_removal_and_a_restart(self):
        self.check_shared("its result removed", lambda first: self.call("tulvo.removeDownloadResult", first))

    def check_shared(self, name, drop):
        seeder, _ = self.seeder()
        encoded = base64.b64encode(self.torrent).decode()
        store = os.path.join(self.state, "bittorrent", "torrents")
        shutil.rmtree(self.out, ignore_errors=True)
        shutil.rmtree(self.state, ignore_errors=True)
        session = self.path("session-%s.txt" % name.split()[0])
        more = ("--seed-time=0", "--max-download-limit=20K", "--state-save-interval=1")
        running = self.start("--save-session=" + session, *more)
        first = self.call("tulvo.addTorrent", encoded)
        wait_until(lambda: self.completed(first) > 0, WAIT, "the first download's first pieces")
        self.assertEqual(self.call("tulvo.remove", first), first)
        wait_until(lambda: self.status(first, "status")["status"] == "removed", WAIT, "the removal")
        second = self.call("tulvo.addTorrent", encoded)
        self.assertNotEqual(second, first)
        stored = [n for n in os.listdir(store) if n.endswith(".torrent")]
        self.assertEqual(len(stored), 1, stored)
        resume = os.path.join(store, second + ".fastresume")
        wait_until(lambda: os.path.exists(resume) and pieces_done(resume) > 0, WAIT,
                   "the second download's resume data")
        drop(first)
        self.assertEqual([n for n in os.listdir(store) if n.endswith(".torrent")], stored)
        self.assertEqual(running.stop(), 7, running.output())
        saved = pieces_done(resume)
        self.assertGreater(saved, 0)

        again = self.start("--input-file=" + session, *more)
        wait_until(lambda: self.call("tulvo.tellActive"), WAIT, "the download back")
        self.assertEqual([d["gid"] for d in self.call("tulvo.tellActive")], [second])
        self.assertNotIn("Input file entry skipped", again.output())
        # It goes on from the pieces it had (the last one may be short).
        piece = int(self.status(second, "pieceLength")["pieceLength"])
        self.assertGreaterEqual(self.completed(second), (saved - 1) * piece)
        self.call("tulvo.changeOption", second, {"max-download-limit": "0"})
        wait_until(lambda: self.status(second, "status")["status"] == "complete", WAIT, "the completion")
        self.assert_files(self.out)
        self.assertEqual(again.stop(), 0, again.output())


if __name__ == "__main__":
    unittest.main()
