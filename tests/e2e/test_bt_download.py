"""BitTorrent downloads and seeding against real peers on loopback:
opentracker as the tracker, transmission-daemon as seeder or leecher, and
torrents made with mktorrent. Every wait is on an event (a log line, a
tracker count, transmission's own progress) and bounded generously."""
import base64
import os
import re
import shutil
import signal
import stat
import time
import unittest

from bt_peers import (LOOPBACK_BT, RecordingTracker, Tracker, Transmission, bdecode, info_hash, make_content,
                      make_torrent, wait_until)
from harness import TulvexTestCase, free_port

WAIT = 180  # a whole transfer on a loaded machine; fails only a hang
# From a magnet link's metadata to its first piece: a few seconds even on a
# loaded machine, where a dropped seeder would be tried again only after a minute.
METADATA_TO_PIECE = 30


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def torrent_file_order(torrent_bytes):
    """Relative paths in the torrent's own file order (1-based indexes)."""
    meta, _ = bdecode(torrent_bytes)
    return [b"/".join(f[b"path"]).decode() for f in meta[b"info"][b"files"]]


def pieces_done(resume_path):
    """Pieces a resume file records as present."""
    with open(resume_path, "rb") as f:
        data, _ = bdecode(f.read())
    return sum(1 for b in data.get(b"pieces", b"") if b & 1)


def all_pieces(count):
    """The bitfield text of a download that has all of its pieces."""
    bits = "1" * count + "0" * (-count % 8)
    return "".join("%02x" % int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class BitTorrentCase(TulvexTestCase):
    """Content with its torrent, announced to a tracker that tracks it."""

    def setUp(self):
        super().setUp()
        self.source = self.path("source")
        self.contents = make_content(self.source)
        # The info hash does not depend on the announce URL, so the tracker
        # can be started for it before the real torrent names its port.
        draft = make_torrent(os.path.join(self.source, "payload"), self.path("draft.torrent"),
                             "http://127.0.0.1:1/announce")
        self.hash = info_hash(draft)
        self.tracker = Tracker([self.hash])
        self.addCleanup(self.tracker.close)
        self.torrent_path = self.path("t.torrent")
        self.torrent = make_torrent(os.path.join(self.source, "payload"), self.torrent_path,
                                    self.tracker.announce)
        self.state = self.path("state")
        self.out = self.path("out")

    def transmission(self, address="127.0.0.1"):
        peer = Transmission(address)
        self.addCleanup(peer.close)
        return peer

    def seeder(self):
        peer = self.transmission()
        torrent_id = peer.add(self.torrent, download_dir=self.source)
        peer.wait_seeding(torrent_id, WAIT)
        wait_until(lambda: self.tracker.scrape(self.hash)[0] >= 1, WAIT, "the seeder's announce")
        return peer, torrent_id

    def args(self, *more):
        return ["-d", self.out, "--state-dir=" + self.state, "--listen-port=%d" % free_port(),
                *LOOPBACK_BT, *more]

    def assert_files(self, directory, names=None):
        for relative, data in self.contents.items():
            if names is not None and relative not in names:
                continue
            with open(os.path.join(directory, "payload", relative), "rb") as f:
                self.assertEqual(f.read(), data, relative)

    def hook(self, name):
        """A hook program that appends its arguments to a file."""
        record = self.path(name + ".txt")
        script = self.path(name + ".sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\necho "$1 $2 $3" >> %s\n' % record)
        os.chmod(script, stat.S_IRWXU)
        return script, record

    def resume_files(self):
        directory = os.path.join(self.state, "bittorrent", "torrents")
        return sorted(n for n in os.listdir(directory) if n.endswith(".fastresume")) \
            if os.path.isdir(directory) else []


class Download(BitTorrentCase):
    def test_multi_file_torrent_from_a_transmission_seeder(self):
        self.seeder()
        hook, record = self.hook("bt-complete")
        r = self.run_tulvex(*self.args("--seed-time=0", "--on-bt-download-complete=" + hook,
                                       self.torrent_path), timeout=WAIT)
        self.assertEqual(r.returncode, 0, output(r))
        self.assert_files(self.out)
        # The results table comes after the session has gone, from what the
        # download last knew.
        self.assertRegex(output(r), r"Download Results:[\s\S]*\n[0-9a-f]{6}\|OK  \|")
        # The hook is started, not waited for.
        wait_until(lambda: read_text(record).endswith("\n"), WAIT, "the hook")
        gid, count, first = read_text(record).split(" ", 2)
        self.assertEqual(len(gid), 16)
        self.assertEqual(count, str(len(self.contents)))
        self.assertTrue(first.startswith(os.path.join(self.out, "payload") + "/"), first)
        self.assertEqual(self.resume_files(), [gid + ".fastresume"])

    def test_interrupted_while_seeding_it_is_a_finished_download(self):
        # Every byte is in: "tulvex x.torrent && next-step" goes on.
        self.seeder()
        program = self.start_tulvex(*self.args(self.torrent_path))
        self.assertTrue(program.wait_for("Download complete"), program.output())
        program.proc.send_signal(signal.SIGINT)
        code = program.stop(WAIT)
        out = program.output()
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"\n[0-9a-f]{6}\|OK  \|")
        self.assertNotIn("INPR", out)
        self.assertNotIn("unfinished", out)
        self.assert_files(self.out)

    def test_magnet_link_takes_metadata_from_the_peer_and_a_restart_needs_none(self):
        peer, torrent_id = self.seeder()
        link = "magnet:?xt=urn:btih:%s&dn=payload&tr=%s" % (self.hash, self.tracker.announce)
        session = self.path("session.txt")
        # First run: stop once the first piece is in; the session file keeps the download.
        first = self.start_tulvex(*self.args("--seed-time=0", "--save-session=" + session,
                                             "--max-download-limit=20K", link))
        self.assertTrue(first.wait_for("metadata of payload received", WAIT), first.output())
        # The download goes on with the seeder that gave the metadata: were
        # that connection dropped, it would be tried again only a minute
        # later (transmission never connects out to a loopback peer).
        piece = bdecode(self.torrent)[0][b"info"][b"piece length"]
        wait_until(lambda: peer.get(torrent_id, "uploadedEver")["uploadedEver"] >= piece, METADATA_TO_PIECE,
                   "the first piece after the metadata")
        # Interrupted with the download unfinished.
        self.assertEqual(first.stop(), 7, first.output())
        with open(session) as f:
            self.assertIn(link.split("&")[0], f.read())
        self.assertEqual(len(self.resume_files()), 1)

        # From another address: transmission closes connections from an
        # address it has just seen go, and libtorrent tries a peer that
        # closed on it again only a minute later.
        second = self.run_tulvex(*self.args("--seed-time=0", "--input-file=" + session, "--bt-interface=127.0.0.3"),
                                 timeout=WAIT)
        self.assertEqual(second.returncode, 0, output(second))
        self.assertNotIn("metadata of", output(second))
        self.assert_files(self.out)

    def test_selected_files_priorities_and_index_out(self):
        self.seeder()
        names = torrent_file_order(self.torrent)
        # select-file takes 1 and 3; the priorities then add 2 and drop 3.
        r = self.run_tulvex(*self.args("--seed-time=0", "--select-file=1,3", "--bt-file-priority=2=high,3=off",
                                       "--index-out=1=top/renamed.txt", "--download-result=full",
                                       self.torrent_path), timeout=WAIT)
        self.assertEqual(r.returncode, 0, output(r))
        self.assert_files(self.out, [names[1]])
        with open(os.path.join(self.out, "top", "renamed.txt"), "rb") as f:
            self.assertEqual(f.read(), self.contents[names[0]])
        self.assertFalse(os.path.exists(os.path.join(self.out, "payload", names[0])))
        # The full results table lists the two fetched files, each done.
        table = output(r)[output(r).index("Download Results:"):]
        self.assertEqual(len(re.findall(r"\|100\|", table)), 2, table)
        self.assertIn("top/renamed.txt", table)
        self.assertIn(names[1], table)
        # A left-out file gets no bytes at all, not even those of a piece it
        # shares with a chosen one (libtorrent keeps those in its part file).
        for left_out in (names[2], names[3]):
            self.assertFalse(os.path.exists(os.path.join(self.out, "payload", left_out)), left_out)

    def test_index_out_leaving_the_directory_fails_with_code_28(self):
        r = self.run_tulvex(*self.args("--index-out=2=../escape.bin", self.torrent_path), timeout=WAIT)
        self.assertEqual(r.returncode, 28, output(r))
        self.assertIn("index-out path ../escape.bin must stay inside the download directory", output(r))
        self.assertFalse(os.path.exists(self.path("escape.bin")))

    def test_a_file_that_cannot_be_opened_is_named_as_the_folder_option_spells_it(self):
        # A folder where the first file belongs: libtorrent reports the file
        # by its absolute path; the message names it as the results table does.
        relative = sorted(self.contents)[0]
        os.makedirs(os.path.join(self.out, "payload", relative))
        r = self.run_tulvex("-d", "out", *self.args(self.torrent_path)[2:], timeout=WAIT)
        self.assertNotEqual(r.returncode, 0, output(r))
        self.assertRegex(output(r), r"Download [0-9a-f]{16} failed: %s: Is a directory\n"
                         % re.escape("out/payload/" + relative))
        self.assertNotIn(self.out, output(r))

    def test_full_file_system_is_exit_9(self):
        mnt = self.small_file_system("128k")
        self.seeder()
        r = self.run_tulvex("-d", mnt, *self.args(self.torrent_path)[2:], timeout=WAIT)
        self.assertEqual(r.returncode, 9, output(r))
        self.assertRegex(output(r), re.escape(os.path.join(mnt, "payload")) + r"/[^\n]+: No space left on device")

    def test_blocklist_keeps_the_seeder_out_until_the_rule_goes(self):
        peer, torrent_id = self.seeder()
        blocklist = self.path("blocklist.txt")
        with open(blocklist, "w") as f:
            f.write("# the seeder\n127.0.0.1\n")
        running = self.start_tulvex(*self.args("--seed-time=0", "--bt-peer-blocklist=" + blocklist,
                                               "--console-log-level=info", self.torrent_path))
        self.assertTrue(running.wait_for("Peer blocklist %s: 1 rules, 0 lines skipped" % blocklist, WAIT),
                        running.output())
        # The program has announced and holds the seeder's address from the tracker.
        wait_until(lambda: self.tracker.scrape(self.hash)[1] >= 1, WAIT, "the program's announce")
        # Past transmission's rechoke: a connection would have moved bytes by now.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            self.assertEqual(peer.get(torrent_id, "peers")["peers"], [])
            time.sleep(0.5)
        self.assertEqual(running.stop(), 7, running.output())
        self.assertEqual(peer.get(torrent_id, "uploadedEver")["uploadedEver"], 0)

        r = self.run_tulvex(*self.args("--seed-time=0", self.torrent_path), timeout=WAIT)
        self.assertEqual(r.returncode, 0, output(r))
        self.assert_files(self.out)

    def test_killed_mid_download_resumes_from_the_session_file(self):
        peer, torrent_id = self.seeder()
        session = self.path("session.txt")
        total = sum(len(d) for d in self.contents.values())
        args = self.args("--seed-time=0", "--save-session=" + session, "--save-session-interval=1",
                         "--state-save-interval=1", "--max-download-limit=30K")
        running = self.start_tulvex(*args, self.torrent_path)
        # Killed once a resume file records a third of the pieces or more.
        pieces = len(bdecode(self.torrent)[0][b"info"][b"pieces"]) // 20
        def resume():
            files = self.resume_files()
            return os.path.join(self.state, "bittorrent", "torrents", files[0]) if files else ""
        wait_until(lambda: resume() and os.path.exists(session) and pieces_done(resume()) * 3 >= pieces,
                   WAIT, "a third of the pieces saved")
        self.assertLess(pieces_done(resume()), pieces, "the rate limit let the download finish")
        running.proc.kill()
        running.stop()

        r = self.run_tulvex(*self.args("--seed-time=0", "--input-file=" + session), timeout=WAIT)
        self.assertEqual(r.returncode, 0, output(r))
        self.assert_files(self.out)
        uploaded = peer.get(torrent_id, "uploadedEver")["uploadedEver"]
        self.assertLess(uploaded, total * 1.3, "the restart fetched again what it had")

    def test_another_process_sharing_the_state_directory_is_refused_the_same_torrent(self):
        # Nothing seeds: each process holds its download until it is stopped.
        def hold(source):
            return self.start_tulvex(*self.args("--console-log-level=info", source))
        first = hold(self.torrent_path)
        self.assertTrue(first.wait_for("BitTorrent %s added" % self.hash, WAIT), first.output())
        refusal = "The torrent payload is being downloaded by another tulvex process (pid %d)" % first.proc.pid
        link = "magnet:?xt=urn:btih:%s&dn=payload&tr=%s" % (self.hash, self.tracker.announce)
        for name, source in [("the torrent file", self.torrent_path), ("its magnet link", link)]:
            with self.subTest(name):
                r = self.run_tulvex(*self.args(source), timeout=WAIT)
                self.assertEqual(r.returncode, 11, output(r))
                self.assertIn(refusal, output(r))
        # Another torrent beside it runs as usual.
        make_content(self.path("other"), "other")
        other_torrent = make_torrent(self.path("other", "other"), self.path("other.torrent"), self.tracker.announce)
        other = hold(self.path("other.torrent"))
        self.assertTrue(other.wait_for("BitTorrent %s added" % info_hash(other_torrent), WAIT), other.output())
        self.assertEqual(other.stop(), 7, other.output())
        # A killed holder refuses nothing: the next run takes the download.
        first.proc.kill()
        first.stop()
        again = hold(self.torrent_path)
        self.assertTrue(again.wait_for("BitTorrent %s added" % self.hash, WAIT), again.output())
        self.assertEqual(again.stop(), 7, again.output())

    def test_pause_and_unpause_over_rpc(self):
        self.seeder()
        port = free_port()
        running = self.start_tulvex(*self.args("--seed-time=0", "--enable-rpc", "--rpc-listen-port=%d" % port,
                                               "--max-download-limit=30K", self.torrent_path))
        self.assertTrue(running.wait_for("RPC: listening on", WAIT), running.output())
        wait_until(lambda: self.rpc(port, "tulvo.tellActive"), WAIT, "the active download")
        gid = self.rpc(port, "tulvo.tellActive")[0]["gid"]
        status = lambda: self.rpc(port, "tulvo.tellStatus", gid, ["status", "completedLength", "infoHash"])
        wait_until(lambda: int(status()["completedLength"]) > 0, WAIT, "the first pieces")
        self.assertEqual(status()["infoHash"], self.hash)
        # The BitTorrent keys while it downloads.
        pieces = len(bdecode(self.torrent)[0][b"info"][b"pieces"]) // 20
        full = self.rpc(port, "tulvo.tellStatus", gid)
        self.assertEqual(full["numPieces"], str(pieces))
        self.assertEqual(len(full["bitfield"]), (pieces + 7) // 8 * 2)
        self.assertNotEqual(full["bitfield"], all_pieces(pieces))
        bt = full["bittorrent"]
        self.assertEqual(bt["announceList"], [[self.tracker.announce]])
        self.assertEqual((bt["mode"], bt["state"], bt["infoHashV1"]), ("multi", "downloading", self.hash))
        self.assertEqual(bt["info"], {"name": "payload"})

        self.assertEqual(self.rpc(port, "tulvo.pause", gid), gid)
        wait_until(lambda: status()["status"] == "paused", WAIT, "the pause")
        self.assertEqual(self.resume_files(), [gid + ".fastresume"])
        done = int(status()["completedLength"])
        total = sum(len(d) for d in self.contents.values())
        self.assertLess(done, total)

        self.assertEqual(self.rpc(port, "tulvo.unpause", gid), gid)
        wait_until(lambda: status()["status"] == "complete", WAIT, "the completion")
        # Out of the session now: the figures are those it last had.
        full = self.rpc(port, "tulvo.tellStatus", gid)
        self.assertEqual((full["completedLength"], full["totalLength"]), (str(total), str(total)))
        self.assertEqual(full["bitfield"], all_pieces(pieces))
        self.assertEqual(full["bittorrent"]["state"], "stopped")
        files = self.rpc(port, "tulvo.getFiles", gid)
        self.assertEqual(len(files), len(self.contents))
        for entry in files:
            self.assertEqual(entry["completedLength"], entry["length"], entry)
        self.assertEqual(running.stop(), 0, running.output())
        self.assert_files(self.out)


class Seeding(BitTorrentCase):
    def setUp(self):
        super().setUp()
        shutil.copytree(os.path.join(self.source, "payload"), os.path.join(self.out, "payload"))

    def leecher(self, address="127.0.0.1"):
        peer = self.transmission(address)
        torrent_id = peer.add(self.torrent)
        # transmission only accepts loopback peers: it must have announced
        # before the program looks for it at the tracker.
        wait_until(lambda: self.tracker.scrape(self.hash)[1] >= 1, WAIT, "the leecher's announce")
        return peer, torrent_id

    def test_seeds_to_a_transmission_leecher_until_the_ratio(self):
        peer, torrent_id = self.leecher()
        hook, record = self.hook("bt-complete")
        r = self.run_tulvex(*self.args("--seed-ratio=1.0", "--on-bt-download-complete=" + hook,
                                       self.torrent_path), timeout=WAIT)
        self.assertEqual(r.returncode, 0, output(r))
        wait_until(lambda: peer.get(torrent_id, "percentDone")["percentDone"] == 1, WAIT, "the leecher's copy")
        self.assert_files(os.path.join(peer.downloads))
        # Data complete on disk from the start: seeding raises no completion.
        self.assertFalse(os.path.exists(record))
        self.assertNotIn("Download complete", output(r))
        # Nothing was fetched: the results row shows no speed, whatever the
        # check of the data on disk found.
        self.assertRegex(output(r), r"\n[0-9a-f]{6}\|OK  \|        n/a\|")

    def test_hash_check_only_completes_only_when_every_piece_is_there(self):
        info = bdecode(self.torrent)[0][b"info"]
        piece, pieces = info[b"piece length"], len(info[b"pieces"]) // 20
        lengths = [f[b"length"] for f in info[b"files"]]
        names = torrent_file_order(self.torrent)
        starts = [sum(lengths[:i]) for i in range(len(lengths))]
        # Pieces the second file touches: its own and those it shares.
        second = range(starts[1] // piece, (starts[1] + lengths[1] - 1) // piece + 1)
        # The piece that holds byte 1000 of the third file.
        third = range((starts[2] + 1000) // piece, (starts[2] + 1000) // piece + 1)

        def failure(failed):
            """The message of a check that failed these pieces: it names
            every file that holds one of them."""
            holding = [os.path.join(self.out, "payload", name) for name, start, length in zip(names, starts, lengths)
                       if any(start // piece <= p <= (start + length - 1) // piece for p in failed)]
            return "%d of %d pieces failed the hash check, in %s" % (len(failed), pieces, ", ".join(holding))

        def restore():
            shutil.rmtree(self.out)
            shutil.copytree(os.path.join(self.source, "payload"), os.path.join(self.out, "payload"))

        def change_one_byte():
            with open(os.path.join(self.out, "payload", names[2]), "r+b") as f:
                f.seek(1000)
                byte = f.read(1)
                f.seek(1000)
                f.write(bytes([byte[0] ^ 0xFF]))

        def remove_a_file():
            os.remove(os.path.join(self.out, "payload", names[1]))

        def remove_everything():
            shutil.rmtree(os.path.join(self.out, "payload"))

        cases = [
            ("clean", None, 0, None),
            ("one changed byte", change_one_byte, 32, failure(third)),
            ("a file missing", remove_a_file, 32, failure(second)),
            # Nothing on disk failed a check: the files are missing.
            ("no data at all", remove_everything, 15,
             "No data to check: none of the %d files was found (%s, ...)" % (
                 len(names), os.path.join(self.out, "payload", names[0]))),
        ]
        for name, damage, code, message in cases:
            with self.subTest(name):
                restore()
                if damage:
                    damage()
                r = self.run_tulvex(*self.args("--hash-check-only=true", "--seed-ratio=0", self.torrent_path),
                                    timeout=WAIT)
                self.assertEqual(r.returncode, code, output(r))
                self.assertNotIn("Download complete", output(r))
                if message:
                    self.assertIn(message, output(r))
                    self.assertIn("|ERR |", output(r))
                else:
                    self.assertIn("|OK  |", output(r))
                    self.assert_files(self.out)

        # A front end sees the same outcome.
        port = free_port()
        running = self.start_tulvex(*self.args("--hash-check-only=true", "--enable-rpc",
                                               "--rpc-listen-port=%d" % port))
        self.assertTrue(running.wait_for("RPC: listening on"), running.output())
        encoded = base64.b64encode(self.torrent).decode()
        for name, damage, expected in [
                ("one changed byte", change_one_byte,
                 {"status": "error", "errorCode": "32", "errorMessage": failure(third)}),
                ("clean", None, {"status": "complete", "errorCode": "0"})]:
            with self.subTest("tellStatus, " + name):
                restore()
                if damage:
                    damage()
                gid = self.rpc(port, "tulvo.addTorrent", encoded)
                wait_until(lambda: self.rpc(port, "tulvo.tellStatus", gid, ["status"])["status"]
                           in ("complete", "error"), WAIT, "the check's end")
                self.assertEqual(self.rpc(port, "tulvo.tellStatus", gid, list(expected)), expected)
        self.assertEqual(running.stop(), 32, running.output())

    def test_hash_check_only_tells_no_tracker(self):
        # The program bound to a loopback address of its own, as bench/bt
        # binds each client: a check that ends at once had announced itself
        # as a seed before the end of the check stopped the torrent.
        tracker = RecordingTracker()
        self.addCleanup(tracker.close)
        torrent = self.path("told.torrent")
        make_torrent(os.path.join(self.source, "payload"), torrent, tracker.announce)
        damaged = os.path.join(self.out, "payload", "readme.txt")
        for name, code in [("clean", 0), ("damaged", 32)]:
            with self.subTest(name):
                if code:
                    with open(damaged, "r+b") as f:
                        f.write(b"X")
                r = self.run_tulvex(*self.args("--hash-check-only=true", "--seed-ratio=0", torrent), timeout=WAIT)
                self.assertEqual(r.returncode, code, output(r))
                # The program has exited: whatever it would have sent is in.
                self.assertEqual(tracker.requests, [])

    def test_seeds_to_a_transmission_leecher_until_the_seed_time(self):
        peer, torrent_id = self.leecher()
        # Half a minute: far more than the leecher needs for its copy; only
        # the time ends it, as no ratio is set.
        started = time.monotonic()
        r = self.run_tulvex(*self.args("--seed-ratio=0", "--seed-time=0.5", self.torrent_path), timeout=WAIT)
        self.assertEqual(r.returncode, 0, output(r))
        # libtorrent counts the finished time in whole seconds of its own clock.
        self.assertGreaterEqual(time.monotonic() - started, 28)
        self.assertNotIn("Download complete", output(r))
        wait_until(lambda: peer.get(torrent_id, "percentDone")["percentDone"] == 1, WAIT, "the leecher's copy")
        self.assert_files(os.path.join(peer.downloads))


if __name__ == "__main__":
    unittest.main()
