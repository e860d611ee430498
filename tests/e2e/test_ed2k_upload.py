"""eDonkey uploads to real peers: amuled downloads files that tulvex shares,
in a private network namespace, Kad-connected through a second amuled so
that it contacts link sources at all; a scripted Python client queues for
the one upload slot while amuled holds it. Waits are on log lines, files
and answers, with bounds that only a hang reaches."""
import filecmp
import os
import socket
import sqlite3
import struct
import subprocess
import threading
import time
import unittest

from ed2k_peers import (DOWNLOADER_ADDRESS, KAD_PARTNER_ADDRESS, OUR_ADDRESS, RELAY_ADDRESS, Amuled, Relay,
                        frame, read_frame, run_isolated)
from harness import TulvexTestCase, free_port
from servers import wait_until

WAIT = 400  # a whole transfer on a loaded, sanitised build; fails only a hang
BIG = 19456000  # exactly two parts: the hash set ends with the empty-data MD4
SMALL = 200000
PACKABLE = 8000000  # packs to about a seventeenth
LIMIT = 256 * 1024


def make_file(path, size, packable=False):
    with open(path, "wb") as f:
        if packable:
            line = b"".join(b"%08d the same few words again and again\n" % i for i in range(1000))
            while f.tell() < size:
                f.write(line[:size - f.tell()])
            return
        f.write(os.urandom(size))


def ed2k_hash(path):
    return subprocess.run(["rhash", "--printf", "%{ed2k}", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def link(path, source=None):
    name = os.path.basename(path)
    text = "ed2k://|file|%s|%d|%s|/" % (name, os.path.getsize(path), ed2k_hash(path))
    return text + ("|sources,%s|/" % source if source else "")


def frames(stream):
    """(protocol, opcode, payload) of every whole frame of a plain stream."""
    at = 0
    while at + 6 <= len(stream):
        protocol, length, opcode = struct.unpack_from("<BIB", stream, at)
        if protocol not in (0xE3, 0xC5, 0xD4) or length == 0 or at + 5 + length > len(stream):
            return
        yield protocol, opcode, stream[at + 6:at + 5 + length]
        at += 5 + length


class ScriptedDownloader:
    """A plain eD2k client without option tags (so ranks come as 0xE3 0x5C)
    that asks tulvex to upload one file: it says hello, sends the upload
    request, notes the rank, and once given the slot, on its connection or on
    one tulvex opens to its listening port, requests the whole file and keeps
    what arrives; then it cancels."""

    def __init__(self, host, port, file_hash, size):
        self.target = (host, port)
        self.file_hash = bytes.fromhex(file_hash)
        self.size = size
        self.data = bytearray(size)
        self.got = 0
        self.ranks = []
        self.slot_at = None
        self.done = False
        self.errors = []
        self.changed = threading.Condition()
        raw = bytearray(os.urandom(16))
        raw[5], raw[14] = 0x0E, 0x6F
        self.user_hash = bytes(raw)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("0.0.0.0", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.next = 0  # the next offset to request
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._run, args=(None,), daemon=True).start()

    def close(self):
        self.listener.close()

    def _hello(self, with_size):
        body = self.user_hash + struct.pack("<IHI", 0, self.port, 0) + bytes(6)
        return (b"\x10" if with_size else b"") + body

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _note(self, **changes):
        with self.changed:
            for key, value in changes.items():
                setattr(self, key, value)
            self.changed.notify_all()

    def _request(self, conn):
        ranges = []
        while len(ranges) < 3 and self.next < self.size:
            end = min(self.next + 184320, self.size)
            ranges.append((self.next, end))
            self.next = end
        if not ranges:
            return
        ranges += [(0, 0)] * (3 - len(ranges))
        conn.sendall(frame(0xE3, 0x47, self.file_hash + struct.pack("<III", *[b for b, _ in ranges])
                           + struct.pack("<III", *[e for _, e in ranges])))

    def _run(self, conn):
        try:
            if conn is None:
                conn = socket.create_connection(self.target, timeout=WAIT)
                conn.sendall(frame(0xE3, 0x01, self._hello(True)))
                conn.sendall(frame(0xE3, 0x54, self.file_hash))
            conn.settimeout(WAIT)
            with conn:
                while not self.done:
                    protocol, opcode, payload = read_frame(conn)
                    if protocol == 0xE3 and opcode == 0x01:
                        conn.sendall(frame(0xE3, 0x4C, self._hello(False)))
                    elif protocol == 0xE3 and opcode == 0x5C:
                        with self.changed:
                            self.ranks.append(struct.unpack("<I", payload)[0])
                            self.changed.notify_all()
                    elif protocol == 0xE3 and opcode == 0x55:
                        self._note(slot_at=time.monotonic())
                        self.next = self.got  # blocks asked before are asked again
                        self._request(conn)
                    elif protocol == 0xE3 and opcode == 0x46:
                        begin, end = struct.unpack("<II", payload[16:24])
                        self.data[begin:end] = payload[24:]
                        # Ranges are served in order: a batch is done when
                        # its last byte is here.
                        with self.changed:
                            self.got = max(self.got, end)
                            self.changed.notify_all()
                        if self.got >= self.size:
                            conn.sendall(frame(0xE3, 0x56, b""))
                            self._note(done=True)
                        elif self.got >= self.next:
                            self._request(conn)
        except (EOFError, OSError) as e:
            with self.changed:
                self.errors.append(str(e))
                self.changed.notify_all()

    def wait(self, predicate, timeout=WAIT):
        with self.changed:
            return self.changed.wait_for(predicate, timeout)


class UploadCase(TulvexTestCase):
    def credits(self, user_hash):
        db = self.path("state", "ed2k", "state.db")
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30) as conn:
            row = conn.execute("SELECT uploaded, downloaded FROM credits WHERE user_hash = ?",
                               (user_hash,)).fetchone()
        return row

    def log(self, name):
        if not os.path.exists(self.path(name)):
            return ""
        with open(self.path(name), errors="replace") as f:
            return f.read()

    def arrived(self, downloader, path):
        """Waits until amuled has completed the file; True when it is identical."""
        done = os.path.join(downloader.incoming, os.path.basename(path))
        wait_until(lambda: os.path.exists(done) and os.path.getsize(done) == os.path.getsize(path), WAIT,
                   "amuled completing " + os.path.basename(path))
        return filecmp.cmp(path, done, shallow=False)

    def test_amuled_downloads_what_we_share_in_turn_and_credits_persist(self):
        if run_isolated(self, __file__, 3 * WAIT):
            return
        partner = Amuled(self.path("partner-home"), address=KAD_PARTNER_ADDRESS, port=4663, udp_port=4673,
                         ec_port=4713, kad=True)
        self.addCleanup(partner.close)
        downloader = Amuled(self.path("downloader-home"), address=DOWNLOADER_ADDRESS, port=4664, udp_port=4674,
                            ec_port=4714, kad_partner=partner)
        self.addCleanup(downloader.close)
        out = self.path("out")
        os.makedirs(out)

        # Run 1: a complete file is checked and shared under a 256 KiB/s
        # limit; amuled downloads it and tulvex ends on its own at ratio 1.0.
        big = os.path.join(out, "big.bin")
        make_file(big, BIG)
        port = free_port()
        started = time.monotonic()
        tulvex = self.start_tulvex(*self.common(port, "run1.log"), "--max-overall-upload-limit=256K", link(big))
        self.wait_log("run1.log", "ED2K parts of", tulvex)
        downloader.command("add " + link(big, "%s:%d" % (OUR_ADDRESS, port)))
        self.assertEqual(tulvex.proc.wait(WAIT), 0, self.log("run1.log")[-4000:])
        elapsed = time.monotonic() - started
        self.assertIn("sharing of big.bin finished", self.log("run1.log"))
        self.assertTrue(self.arrived(downloader, big))
        # Nothing went out faster than the limit (give or take its half-second bucket).
        self.assertGreaterEqual(elapsed, BIG / LIMIT - 1)
        first = self.credits(downloader.user_hash)
        self.assertIsNotNone(first, "no credits row for amuled's user hash")
        self.assertGreaterEqual(first[0], BIG)

        # Run 2, on the same state, one upload slot: a file that packs well
        # goes to amuled in packed blocks (seen through a relay); a scripted
        # client asking for another file meanwhile is told rank 1 and gets the
        # slot once amuled's download ends. The credits only grow.
        packable, small = os.path.join(out, "packable.txt"), os.path.join(out, "small.bin")
        make_file(packable, PACKABLE, packable=True)
        make_file(small, SMALL)
        port = free_port()
        relay = Relay((OUR_ADDRESS, port))
        self.addCleanup(relay.close)
        tulvex = self.start_tulvex(*self.common(port, "run2.log"), "--ed2k-upload-slots=1",
                                   "--max-overall-upload-limit=32K", "-Z", link(packable), link(small))
        # Both links are downloads of their own (-Z) and both files are checked.
        self.wait_log("run2.log", "ED2K parts of", tulvex, count=2, verified=True)
        downloader.command("add " + link(packable, "%s:%d" % (RELAY_ADDRESS, relay.port)))
        self.wait_log("run2.log", "upload slot for", tulvex)
        scripted = ScriptedDownloader(OUR_ADDRESS, port, ed2k_hash(small), SMALL)
        self.addCleanup(scripted.close)
        self.assertTrue(scripted.wait(lambda: scripted.ranks or scripted.errors), self.log("run2.log")[-3000:])
        self.assertEqual(scripted.ranks[:1], [1], (scripted.errors, self.log("run2.log")[-4000:]))
        self.assertTrue(scripted.wait(lambda: scripted.done), (scripted.errors, self.log("run2.log")[-4000:]))
        with open(small, "rb") as f:
            self.assertEqual(bytes(scripted.data), f.read())
        self.assertEqual(tulvex.proc.wait(WAIT), 0, self.log("run2.log")[-4000:])
        log = self.log("run2.log")
        self.assertTrue(self.arrived(downloader, packable))
        # The scripted client's slot (the second) came after amuled's ended.
        slots = [i for i, line in enumerate(log.splitlines()) if "ED2K: upload slot for" in line]
        ended = [i for i, line in enumerate(log.splitlines()) if "ED2K: ending the upload slot of" in line]
        self.assertGreaterEqual(len(slots), 2, log[-4000:])
        self.assertTrue(ended and ended[0] < slots[1], log[-4000:])
        with relay.lock:
            streams = [bytes(s) for s in relay.downstream]
        sent = [(proto, op, len(p)) for s in streams for (proto, op, p) in frames(s)]
        self.assertIn((0xC5, 0x40), [(proto, op) for proto, op, _ in sent], "no packed block went to amuled")
        plain = sum(n for proto, op, n in sent if (proto, op) == (0xE3, 0x46))
        self.assertLess(plain, PACKABLE // 10)
        second = self.credits(downloader.user_hash)
        self.assertGreaterEqual(second[0], first[0] + PACKABLE)

    def common(self, port, log):
        return ("--dir", self.path("out"), "--state-dir", self.path("state"), "--ed2k-listen-port", str(port),
                "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false", "--log", self.path(log),
                "--log-level", "debug")

    def wait_log(self, name, text, tulvex, count=1, verified=False):
        def seen():
            lines = [line for line in self.log(name).splitlines() if text in line]
            return len([line for line in lines if line.endswith(" verified")] if verified else lines)
        wait_until(lambda: seen() >= count or tulvex.proc.poll() is not None, WAIT, "%r in %s" % (text, name))
        self.assertGreaterEqual(seen(), count, self.log(name)[-3000:])


if __name__ == "__main__":
    unittest.main()
