"""eDonkey peers that try to make us hold memory, slots or transfers: frames
that announce megabytes and send little, frames together larger than what
all connections may buffer, a source whose data keeps failing the hash, a
liar beside an honest source, a source flooding blocks nobody asked for,
hundreds of silent connections from one address, and a peer that holds an
upload slot and never reads. Waits are on socket events, log lines and
answers, with bounds that only a hang reaches."""
import filecmp
import os
import re
import socket
import struct
import threading
import unittest

from ed2k_peers import PART, ScriptedSource, frame, read_frame
from harness import TulvexTestCase, free_port
from servers import wait_until
from test_ed2k_transfer import SIZE, WAIT, make_file
from test_ed2k_upload import ScriptedDownloader, ed2k_hash, link

MIB = 1 << 20


def vm(pid, key):
    """A /proc/PID/status figure (VmRSS, VmHWM) in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for %d" % (key, pid))


class HostilePeer:
    """A plain connection to our node that has said hello and had its answer,
    so that frames up to 8 MiB are read from it."""

    def __init__(self, port, hello_port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        hello = b"\x10" + os.urandom(16) + struct.pack("<IHI", 0x7F000001, hello_port, 0) + bytes(6)
        self.sock.sendall(frame(0xE3, 0x01, hello))
        while read_frame(self.sock)[:2] != (0xE3, 0x4C):
            pass
        self.closed = threading.Event()

    def send_then_watch(self, data):
        """Sends in a thread, then waits there until our node closes the connection."""
        def run():
            try:
                self.sock.sendall(data)
                self.sock.settimeout(None)
                while self.sock.recv(65536):
                    pass
            except OSError:
                pass
            self.closed.set()
        threading.Thread(target=run, daemon=True).start()

    def still_open(self):
        self.sock.setblocking(False)
        try:
            return self.sock.recv(1) != b""
        except BlockingIOError:
            return True
        except OSError:
            return False

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def closed_by_peer(sock):
    """True once the other side closed or reset the connection; never blocks."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class Ed2kHostilePeers(TulvexTestCase):
    def download_args(self, log_path, *more):
        return ("--dir", self.path("out"), "--state-dir", self.path("state"), "--seed-time=0",
                "--ed2k-listen-port", str(free_port()), "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false",
                "--log", log_path, "--log-level", "debug", *more)

    def read_log(self, log_path):
        with open(log_path, errors="replace") as f:
            return f.read()

    def start_node(self):
        """A node with nothing to download, kept running by RPC; it and its TCP port."""
        rpc_port = free_port()
        node = self.start_tulvex("--enable-rpc", "--rpc-listen-port", str(rpc_port), "--state-dir",
                                 self.path("state"), "--ed2k-listen-port", str(free_port()),
                                 "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false")
        self.assertTrue(node.wait_for("RPC: listening on"), node.output())
        return node, int(self.rpc(rpc_port, "tulvo.getEd2kStatus")["tcpPort"])

    def test_frames_hold_only_what_arrived_and_the_largest_goes_past_the_budget(self):
        node, port = self.start_node()
        before = vm(node.proc.pid, "VmRSS")
        peers = []
        self.addCleanup(lambda: [p.close() for p in peers])
        # Sixty peers announce 8 MiB each and send nothing of it.
        idle = [HostilePeer(port, 20000 + i) for i in range(60)]
        peers += idle
        for peer in idle:
            peer.sock.sendall(struct.pack("<BIB", 0xE3, 0x800001, 0x46))
        # Five send 5 MiB of 6: each buffer holds 6 MiB, and 10 MiB while it
        # grows from 4 MiB, each inbox up to 64 KiB: five are more than all
        # connections may hold together (32 MiB) and four are not.
        big = [HostilePeer(port, 21000 + i) for i in range(5)]
        peers += big
        body = struct.pack("<BIB", 0xE3, 0x600001, 0x46) + bytes(5 * MIB)
        for peer in big:
            peer.send_then_watch(body)
        wait_until(lambda: any(p.closed.is_set() for p in big), WAIT, "a connection dropped past the budget")
        grown = vm(node.proc.pid, "VmHWM") - before
        self.assertLess(grown, 200 * MIB, "480 MiB announced by the idle peers must not be held")
        self.assertEqual(sum(p.closed.is_set() for p in big), 1)
        self.assertTrue(all(p.still_open() for p in idle), "peers that sent nothing hold nothing")
        self.assertEqual(node.stop(), 0, node.output()[-3000:])

    def test_a_source_whose_parts_keep_failing_is_dropped_and_named(self):
        shared = self.path("source.bin")
        make_file(shared, SIZE)
        liar = ScriptedSource(shared, self.tmp, corrupt_part=1, corrupt_always=True)
        self.addCleanup(liar.close)
        rpc_port = free_port()
        gid = "00000000000000e3"
        log_path = self.path("tulvex.log")
        node = self.start_tulvex("--dir", self.path("out"), "--state-dir", self.path("state"), "--seed-time=0",
                                 "--ed2k-listen-port", str(free_port()), "--ed2k-udp-listen-port", "0",
                                 "--ed2k-port-mapping=false", "--log", log_path, "--log-level", "debug",
                                 "--enable-rpc", "--rpc-listen-port", str(rpc_port), "--gid", gid,
                                 liar.link("source.bin"))
        warning = ("ED2K source 127.0.0.1:%d alone sent 2 parts of source.bin that failed their hash; "
                   "not asking it again" % liar.port)

        def logged():
            with open(log_path, errors="replace") as f:
                return warning in f.read()
        wait_until(lambda: os.path.exists(log_path) and logged() or node.proc.poll() is not None, WAIT,
                   "the source to be dropped")
        self.assertTrue(logged(), node.output()[-3000:])
        status = self.rpc(rpc_port, "tulvo.tellStatus", gid, ["status", "ed2k", "bitfield"])
        self.assertEqual(status["status"], "active")
        self.assertFalse(int(status["bitfield"], 16) & 0x40, "part 1 never verified")
        self.assertEqual(status["ed2k"]["corruptPartCount"], "2")
        self.assertEqual(status["ed2k"]["peerCount"], "0", "the source is no longer asked")
        asked = liar.requested()
        self.assertEqual(sum(e - b for b, e in asked if b // PART == 1), 2 * PART, "part 1 fetched twice, no more")
        self.assertEqual(node.stop(), 7)

    def test_a_liar_beside_an_honest_source_is_named_and_dropped_and_the_file_completes(self):
        shared = self.path("source.bin")
        make_file(shared, SIZE)
        # The liar says it has part 1 only and damages every block of it: it
        # starts that part and the honest source joins it, so that every copy
        # of part 1 comes from both unless one is asked alone.
        liar = ScriptedSource(shared, self.tmp, corrupt_part=1, corrupt_always=True, has_parts=[1])
        self.addCleanup(liar.close)
        honest = ScriptedSource(shared, self.tmp)
        self.addCleanup(honest.close)
        log_path = self.path("tulvex.log")
        result = self.run_tulvex(*self.download_args(log_path, liar.link("source.bin", honest)), timeout=WAIT)
        log = self.read_log(log_path)
        self.assertEqual(result.returncode, 0, log[-4000:])
        self.assertTrue(filecmp.cmp(shared, self.path("out", "source.bin"), shallow=False))
        named = re.findall(r"ED2K source (127\.0\.0\.1:\d+) .* not asking it again", log)
        self.assertEqual(named, ["127.0.0.1:%d" % liar.port], log[-4000:])
        self.assertTrue(liar.corrupt_sent, "the liar sent damaged blocks")

    def test_a_source_flooding_unrequested_blocks_is_dropped_and_another_completes(self):
        shared = self.path("source.bin")
        make_file(shared, SIZE)
        flooder = ScriptedSource(shared, self.tmp, flood=True)
        self.addCleanup(flooder.close)
        honest = ScriptedSource(shared, self.tmp)
        self.addCleanup(honest.close)
        log_path = self.path("tulvex.log")
        tulvex = self.start_tulvex(*self.download_args(log_path, flooder.link("source.bin", honest)))
        self.assertEqual(tulvex.proc.wait(WAIT), 0, self.read_log(log_path)[-4000:])
        log = self.read_log(log_path)
        self.assertTrue(filecmp.cmp(shared, self.path("out", "source.bin"), shallow=False))
        self.assertRegex(log, r"ED2K source 127\.0\.0\.1:%d sent \d+ bytes of source\.bin we did not ask for; "
                              r"not asking it again" % flooder.port)
        self.assertNotRegex(log, r"ED2K source 127\.0\.0\.1:%d .*not asking it again" % honest.port)
        # The blocks it was asked for went to the honest source.
        for begin, end in flooder.requested():
            self.assertTrue(any(b <= begin and end <= e for b, e in honest.requested()), (begin, end))

    def test_stalled_connections_from_one_address_leave_room_for_another(self):
        node, port = self.start_node()
        # 300 connections from 127.0.0.1 that begin a frame and never end it.
        stalled = []
        self.addCleanup(lambda: [s.close() for s in stalled])
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(struct.pack("<BIB", 0xE3, 100, 0x01))
            stalled.append(s)
        wait_until(lambda: sum(closed_by_peer(s) for s in stalled) >= 150, WAIT, "most of the flood turned away")
        # An honest peer from another address says hello and is answered.
        honest = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(honest.close)
        honest.settimeout(WAIT)
        honest.bind(("127.0.0.2", 0))
        honest.connect(("127.0.0.1", port))
        hello = b"\x10" + os.urandom(16) + struct.pack("<IHI", 0, 4662, 0) + bytes(6)
        honest.sendall(frame(0xE3, 0x01, hello))
        while True:
            protocol, opcode, _ = read_frame(honest)  # EOFError when turned away
            if (protocol, opcode) == (0xE3, 0x4C):
                break
        self.assertLessEqual(sum(not closed_by_peer(s) for s in stalled), 4, "one address keeps four silent ones")
        self.assertEqual(node.stop(), 0, node.output()[-3000:])

    def test_a_peer_that_holds_a_slot_and_never_reads_loses_it(self):
        out = self.path("out")
        os.makedirs(out)
        shared = os.path.join(out, "shared.bin")
        make_file(shared, SIZE)
        port = free_port()
        log_path = self.path("tulvex.log")
        tulvex = self.start_tulvex("--dir", out, "--state-dir", self.path("state"), "--seed-ratio=0",
                                   "--ed2k-upload-slots=1", "--ed2k-listen-port", str(port),
                                   "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false", "--log", log_path,
                                   "--log-level", "debug", link(shared))
        wait_until(lambda: os.path.exists(log_path) and re.search(r"3 of 3 ED2K parts of .* verified",
                                                                  self.read_log(log_path))
                   or tulvex.proc.poll() is not None, WAIT, "the check of the shared file")
        file_hash = bytes.fromhex(ed2k_hash(shared))
        # The hog: takes the one slot, then asks for the file over and over
        # and reads nothing.
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(hog.close)
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.settimeout(WAIT)
        hog.connect(("127.0.0.1", port))
        hog.sendall(frame(0xE3, 0x01, b"\x10" + os.urandom(16) + struct.pack("<IHI", 0, 4662, 0) + bytes(6)))
        hog.sendall(frame(0xE3, 0x54, file_hash))
        while read_frame(hog)[:2] != (0xE3, 0x55):
            pass
        stop = threading.Event()
        self.addCleanup(stop.set)

        def ask_forever():
            at = 0
            while not stop.is_set():
                begins = [(at + i * 184320) % (SIZE - 184320) for i in range(3)]
                try:
                    hog.sendall(frame(0xE3, 0x47, file_hash + struct.pack("<III", *begins)
                                      + struct.pack("<III", *[b + 184320 for b in begins])))
                except OSError:
                    return
                at += 3 * 184320
                stop.wait(1)  # a peer's own pace, not a wait of the test
        threading.Thread(target=ask_forever, daemon=True).start()
        wait_until(lambda: "upload slot for 127.0.0.1" in self.read_log(log_path), WAIT, "the hog's slot")
        # A second peer waits its turn and gets the slot once the hog has
        # read nothing for a while, long before the slot's hour is up.
        waiter = ScriptedDownloader("127.0.0.1", port, file_hash.hex(), SIZE)
        self.addCleanup(waiter.close)
        self.assertTrue(waiter.wait(lambda: waiter.ranks or waiter.errors), waiter.errors)
        self.assertEqual(waiter.ranks[:1], [1])
        # Bounded well below the slot's hour; the hog's grace is 30 s.
        self.assertTrue(waiter.wait(lambda: waiter.slot_at is not None, timeout=120),
                        self.read_log(log_path)[-4000:])
        # The log reaches the file at the next second's flush.
        wait_until(lambda: "closing connection to 127.0.0.1:4662: it read nothing of its upload slot"
                   in self.read_log(log_path), WAIT, "the hog's slot to be taken back")
        stop.set()
        self.assertEqual(tulvex.stop(), 0, "a finished download interrupted while sharing counts as finished")


if __name__ == "__main__":
    unittest.main()
