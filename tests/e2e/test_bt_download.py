"""BitTorrent downloads and seeding against real peers on loopback:
opentracker as the tracker, transmission-daemon as seeder or leecher, and
torrents made with mktorrent. Every wait is on an event (a log line, a
tracker count, transmission's own progress) and bounded generously."""
import os
import shutil
import stat
import subprocess
import unittest

from bt_peers import (LOOPBACK_BT, Tracker, Transmission, info_hash, make_content, make_torrent,
                      wait_until)
from harness import TIMEOUT, TulvexTestCase, free_port

WAIT = 180  # a whole transfer on a loaded machine; fails only a hang


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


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
        # The hook is started, not waited for.
        wait_until(lambda: read_text(record).endswith("\n"), WAIT, "the hook")
        gid, count, first = read_text(record).split(" ", 2)
        self.assertEqual(len(gid), 16)
        self.assertEqual(count, str(len(self.contents)))
        self.assertTrue(first.startswith(os.path.join(self.out, "payload") + "/"), first)
        self.assertEqual(self.resume_files(), [gid + ".fastresume"])

    def test_magnet_link_takes_metadata_from_the_peer_and_a_restart_needs_none(self):
        self.seeder()
        link = "magnet:?xt=urn:btih:%s&dn=payload&tr=%s" % (self.hash, self.tracker.announce)
        session = self.path("session.txt")
        # First run: stop once the metadata is in; the session file keeps the download.
        first = self.start_tulvex(*self.args("--seed-time=0", "--save-session=" + session,
                                             "--max-download-limit=20K", link))
        self.assertTrue(first.wait_for("metadata of payload received", WAIT), first.output())
        self.assertEqual(first.stop(), 0, first.output())
        with open(session) as f:
            self.assertIn(link.split("&")[0], f.read())
        self.assertEqual(len(self.resume_files()), 1)

        second = self.run_tulvex(*self.args("--seed-time=0", "--input-file=" + session), timeout=WAIT)
        self.assertEqual(second.returncode, 0, output(second))
        self.assertNotIn("metadata of", output(second))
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

    def test_seeding_ends_at_seed_time(self):
        r = self.run_tulvex(*self.args("--seed-ratio=0", "--seed-time=0.05", self.torrent_path), timeout=WAIT)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertNotIn("Download complete", output(r))


if __name__ == "__main__":
    unittest.main()
