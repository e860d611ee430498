"""eDonkey peers that would take more than their share: a source on the
local network under the overall download limit, a source that claims every
part and sends nothing beside an honest one, three hundred waiters from one
address that cannot be called back, and a Kad node that answers a source
search with ten thousand addresses nobody can reach. Waits are on socket
events, log lines and the program's exit, with bounds that only a hang (or
the old behaviour, far beyond them) reaches."""
import filecmp
import os
import re
import resource
import socket
import struct
import threading
import time
import unittest

from ed2k_peers import (KAD_PARTNER_ADDRESS, OUR_ADDRESS, PROBE_ADDRESS, ScriptedSource, frame, read_frame,
                        run_isolated, write_nodes_dat)
from harness import TulvexTestCase, free_port
from servers import wait_until
from test_ed2k_transfer import SIZE, WAIT, make_file
from test_ed2k_upload import ed2k_hash, link

MIB = 1 << 20


def user_hash():
    raw = bytearray(os.urandom(16))
    raw[5], raw[14] = 0x0E, 0x6F  # as eMule marks its hashes
    return bytes(raw)


def hello(port, answer=False):
    """A plain hello (or hello answer) without option tags, naming port as ours."""
    body = user_hash() + struct.pack("<IHI", 0, port, 0) + bytes(6)
    return frame(0xE3, 0x4C if answer else 0x01, body if answer else b"\x10" + body)


def never_accepting_listener():
    """A listening socket whose one-place accept queue is already full:
    connections to it are neither refused nor taken, and time out."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    filler = socket.create_connection(listener.getsockname(), timeout=WAIT)
    return listener, filler


class Ed2kFairness(TulvexTestCase):
    def download_args(self, *more, udp_port=0):
        return ("--dir", self.path("out"), "--state-dir", self.path("state"), "--seed-time=0",
                "--ed2k-listen-port", str(free_port()), "--ed2k-udp-listen-port", str(udp_port),
                "--ed2k-port-mapping=false",
                "--log", self.path("tulvex.log"), "--log-level", "debug", *more)

    def read_log(self):
        with open(self.path("tulvex.log"), errors="replace") as f:
            return f.read()

    def test_the_overall_download_limit_holds_for_a_source_on_a_loopback_address(self):
        # 8 MiB at 512 KiB/s is 16 s; the bucket's burst and what waits in
        # the socket's buffers count only once they are read.
        limit, size = 512 * 1024, 8 * MIB
        shared = self.path("local.bin")
        make_file(shared, size)
        source = ScriptedSource(shared, self.tmp, host="127.0.0.5")
        self.addCleanup(source.close)
        started = time.monotonic()
        result = self.run_tulvex(*self.download_args("--max-overall-download-limit=512K", source.link("local.bin")),
                                 timeout=WAIT)
        took = time.monotonic() - started
        self.assertEqual(result.returncode, 0, self.read_log()[-4000:])
        self.assertTrue(filecmp.cmp(shared, self.path("out", "local.bin"), shallow=False))
        self.assertGreaterEqual(took, 0.7 * size / limit, "the limit holds for a peer on a loopback address")

    def test_a_silent_source_beside_an_honest_one_does_not_hold_up_the_file(self):
        shared = self.path("source.bin")
        make_file(shared, SIZE)
        silent = ScriptedSource(shared, self.tmp, silent=True)
        self.addCleanup(silent.close)
        honest = ScriptedSource(shared, self.tmp)
        self.addCleanup(honest.close)
        started = time.monotonic()
        result = self.run_tulvex(*self.download_args(silent.link("source.bin", honest)), timeout=WAIT)
        took = time.monotonic() - started
        log = self.read_log()
        self.assertEqual(result.returncode, 0, log[-4000:])
        self.assertTrue(filecmp.cmp(shared, self.path("out", "source.bin"), shallow=False))
        asked = silent.requested()
        self.assertTrue(asked, "the silent source was asked for blocks")
        # What it left unanswered went to the honest source, long before the
        # silent one's transfer time-out or a retry a minute later.
        for begin, end in asked:
            self.assertTrue(any(b <= begin and end <= e for b, e in honest.requested()), (begin, end))
        self.assertLess(took, 40, log[-4000:])
        self.assertNotIn("closing connection to 127.0.0.1:%d: idle" % honest.port, log,
                         "the honest source is not sent away while the silent one holds blocks")

    def test_three_hundred_waiters_from_one_address_leave_a_slot_for_another(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096 and hard > soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        out = self.path("out")
        os.makedirs(out)
        shared = os.path.join(out, "shared.bin")
        make_file(shared, SIZE)
        port = free_port()
        # Seeding without end: --seed-ratio=0 and no --seed-time.
        tulvex = self.start_tulvex("--dir", out, "--state-dir", self.path("state"), "--seed-ratio=0",
                                   "--ed2k-max-connections=400", "--ed2k-listen-port", str(port),
                                   "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false", "--log",
                                   self.path("tulvex.log"), "--log-level", "debug", link(shared))
        wait_until(lambda: os.path.exists(self.path("tulvex.log")) and "3 of 3 ED2K parts of" in self.read_log()
                   or tulvex.proc.poll() is not None, WAIT, "the check of the shared file")
        file_hash = bytes.fromhex(ed2k_hash(shared))

        # Each waiter has its own user hash and names a port of its own that
        # never accepts, so that calling it back runs into the connect
        # time-out. It stays connected until all are in line, then leaves.
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        waiters = []
        for _ in range(300):
            listener, filler = never_accepting_listener()
            held += [listener, filler]
            conn = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            held.append(conn)
            try:
                conn.sendall(hello(listener.getsockname()[1]) + frame(0xE3, 0x54, file_hash))
                while read_frame(conn)[:2] not in ((0xE3, 0x5C), (0xE3, 0x55)):
                    pass
            except (EOFError, OSError):
                continue  # turned away at the door: it holds nothing
            waiters.append(conn)
        self.assertGreater(len(waiters), 200, "the connections themselves were let in")
        for conn in waiters:
            conn.close()

        # An honest peer from another address asks and gets a slot within a
        # minute (three calls of 20 s at a time for each three waiters ahead
        # of it would take more than half an hour).
        honest = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(honest.close)
        honest.bind(("127.0.0.2", 0))
        honest.settimeout(60)
        honest.connect(("127.0.0.1", port))
        honest.sendall(hello(4662) + frame(0xE3, 0x54, file_hash))
        ranks = []
        while True:
            protocol, opcode, payload = read_frame(honest)  # times out when no slot comes
            if (protocol, opcode) == (0xE3, 0x5C):
                ranks.append(struct.unpack("<I", payload)[0])
            elif (protocol, opcode) == (0xE3, 0x55):
                break
        self.assertLessEqual(max(ranks, default=0), 10, "one address holds a few places in line")
        self.assertEqual(tulvex.stop(), 0)


    def test_a_kad_node_naming_ten_thousand_dead_sources_does_not_hide_the_real_one(self):
        # 2,000 entries a datagram, all at once: the real source is in the first.
        self.kad_node_with_dead_sources(per_datagram=2000, later=0)

    def test_the_real_source_in_a_later_datagram_of_a_kad_answer_is_found(self):
        # 300 entries a datagram, as Kad nodes answer, the real source in the
        # sixth; the datagrams after the first come a moment later, as a busy
        # machine or a slow path delivers them, after the lookup's next tick.
        self.kad_node_with_dead_sources(per_datagram=300, later=1.5)

    def kad_node_with_dead_sources(self, per_datagram, later):
        """A Kad node answers the source search with 10,000 addresses nobody
        can reach and the real source, per_datagram entries a datagram, the
        datagrams after the first `later` seconds after it: the file completes."""
        if run_isolated(self, __file__, 3 * WAIT):
            return
        shared = self.path("kad.bin")
        make_file(shared, MIB)
        real = ScriptedSource(shared, self.tmp, host=KAD_PARTNER_ADDRESS)
        self.addCleanup(real.close)
        target = b"".join(real.root[i:i + 4][::-1] for i in range(0, 16, 4))  # the file's Kad id
        node = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(node.close)
        node.bind((PROBE_ADDRESS, 0))
        # The node's id is the target's, so that it is the one searched;
        # version 5, so that our requests reach it plain.
        nodes = self.path("nodes.dat")
        write_nodes_dat(nodes, [(target, 5, PROBE_ADDRESS, node.getsockname()[1], 4662)])

        def entry(address, port):
            ip = struct.unpack(">I", socket.inet_aton(address))[0]
            tags = b"\x89\xFF\x01" + b"\x83\xFE" + struct.pack("<I", ip) + b"\x88\xFD" + struct.pack("<H", port)
            return os.urandom(16) + b"\x03" + tags

        # Addresses nothing in this namespace answers for, and the real
        # source the 1,601st, beyond the thousand a download holds at once.
        listed = [entry("203.0.113.%d" % (1 + i % 250), 1024 + i // 250) for i in range(10000)]
        listed.insert(1600, entry(KAD_PARTNER_ADDRESS, real.port))
        answered = threading.Event()

        def serve():
            while True:
                try:
                    data, sender = node.recvfrom(65536)
                except OSError:
                    return
                opcode = data[1] if len(data) >= 2 and data[0] == 0xE4 else None
                if opcode == 0x01:  # bootstrap: no contacts
                    node.sendto(b"\xE4\x09" + target + struct.pack("<HBH", 4662, 5, 0), sender)
                elif opcode == 0x11:  # hello
                    node.sendto(b"\xE4\x19" + target + struct.pack("<HBB", 4662, 5, 0), sender)
                elif opcode == 0x21 and len(data) >= 19:  # nearer contacts: none, it is the nearest
                    node.sendto(b"\xE4\x29" + data[3:19] + b"\x00", sender)
                elif opcode == 0x60:
                    node.sendto(b"\xE4\x61" + struct.pack("<H", sender[1]), sender)
                elif opcode == 0x34 and data[2:18] == target and not answered.is_set():
                    answered.set()
                    datagrams = [b"\xE4\x3B" + target + target + struct.pack("<H", len(chunk)) + b"".join(chunk)
                                 for chunk in (listed[at:at + per_datagram]
                                               for at in range(0, len(listed), per_datagram))]
                    node.sendto(datagrams[0], sender)
                    threading.Timer(later, send_rest, (datagrams[1:], sender)).start()

        def send_rest(datagrams, to):
            try:
                for datagram in datagrams:
                    node.sendto(datagram, to)
            except OSError:
                pass  # the test is over
        threading.Thread(target=serve, daemon=True).start()

        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("0.0.0.0", 0))
        udp_port = udp.getsockname()[1]
        udp.close()
        tulvex = self.start_tulvex(*self.download_args(
            "--ed2k-node-list", nodes, "ed2k://|file|kad.bin|%d|%s|/" % (MIB, real.root.hex()), udp_port=udp_port))
        wait_until(lambda: answered.is_set() or tulvex.proc.poll() is not None, WAIT, "the source search")
        self.assertTrue(answered.is_set(), self.read_log()[-4000:])
        answered_at = time.monotonic()
        self.assertEqual(tulvex.proc.wait(WAIT), 0, self.read_log()[-4000:])
        self.assertLess(time.monotonic() - answered_at, 60, self.read_log()[-4000:])
        self.assertTrue(filecmp.cmp(shared, self.path("out", "kad.bin"), shallow=False))
        # Of the node's ten thousand, a lookup takes its cap, the real one among them.
        found = sum(int(n) for n in re.findall(r"ED2K: Kad found (\d+) sources of kad\.bin", self.read_log()))
        self.assertGreater(found, 1600)
        self.assertLessEqual(found, 2000)


if __name__ == "__main__":
    unittest.main()
