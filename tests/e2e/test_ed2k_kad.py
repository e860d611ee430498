"""The Kad node among real amuled Kad nodes, in a private network namespace:
joining from a node list, being found by a node that knows only our
address, obfuscated datagrams both ways, the firewall check with our public
address, what a prober or a forger gets from us, and a scripted node whose
answers try to fill our table from one network. Waits are on log
lines, RPC answers and datagrams, with bounds that only a hang reaches."""
import os
import socket
import struct
import unittest

from ed2k_peers import (FORGER_ADDRESS, KAD_NODE_ADDRESSES, OUR_ADDRESS, PROBE_ADDRESS, Amuled, KadNetwork,
                        UdpCapture, kad_id, run_isolated, write_nodes_dat)
from harness import TulvexTestCase, free_port
from servers import wait_until

WAIT = 240  # amuled start-ups and Kad rounds on a loaded machine; fails only a hang


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def mode(datagram):
    """How a Kad datagram travels: plain, or obfuscated with the receiver's
    node id or with the verify key the receiver gave."""
    first = datagram[0] if datagram else 0
    if first in (0xE4, 0xE5):
        return "plain"
    return {0: "node id", 2: "receiver key"}.get(first & 3, "other")


class Ed2kKad(TulvexTestCase):
    def start(self, *more):
        rpc = free_port()
        tulvex = self.start_tulvex(
            "--dir", self.path("out"), "--state-dir", self.path("state"), "--log", self.path("tulvex.log"),
            "--log-level", "debug", "--enable-rpc", "--rpc-listen-port", str(rpc), "--ed2k-port-mapping=false",
            *more)
        self.assertTrue(tulvex.wait_for("RPC: listening on"), tulvex.output())
        status = lambda: self.rpc(rpc, "tulvo.getEd2kStatus")
        status()  # the first call makes the eDonkey node
        return tulvex, status

    def log(self):
        with open(self.path("tulvex.log"), errors="replace") as f:
            return f.read()

    def wait_log(self, text, tulvex):
        wait_until(lambda: text in self.log() or tulvex.proc.poll() is not None, WAIT, repr(text))
        self.assertIn(text, self.log(), self.log()[-3000:])

    def test_joins_from_a_node_list_obfuscated_and_learns_its_address_in_the_firewall_check(self):
        if run_isolated(self, __file__, 4 * WAIT):
            return
        capture = UdpCapture()
        self.addCleanup(capture.close)
        kad = KadNetwork(self.path("kad"), 5)
        self.addCleanup(kad.close)
        nodes = self.path("nodes.dat")
        write_nodes_dat(nodes, kad.contacts()[:2])
        udp = free_udp_port()
        tulvex, status = self.start("--ed2k-node-list", nodes, "--ed2k-listen-port", str(free_port()),
                                    "--ed2k-udp-listen-port", str(udp))
        self.wait_log("ED2K: 2 Kad nodes in %s, 2 new" % nodes, tulvex)
        wait_until(lambda: int(status()["kadNodeCount"]) >= 3, WAIT, "bootstrap answers filling the table")

        # amuled nodes reach our TCP port, say 0xA8 there and tell us our address.
        our_id = str(struct.unpack("<I", socket.inet_aton(OUR_ADDRESS))[0])
        def checked():
            s = status()
            return s["kadFirewalled"] is False and s["kadObservedAddressCount"] == "1" and s["clientId"] == our_id
        wait_until(checked, WAIT, "the firewall check: " + repr(status()))
        self.assertEqual(status()["kadRouterCount"], "2")

        # We ask in node-id mode (amuled speaks version 8) and amuled answers
        # with the key we gave it; what amuled asks us in node-id mode we
        # answer with the key it gave us.
        ours = (OUR_ADDRESS, udp)
        seen = capture.seen()
        sent = {mode(p) for src, dst, p in seen if src == ours and dst[0] in kad.addresses}
        got = {mode(p) for src, dst, p in seen if dst == ours and src[0] in kad.addresses}
        self.assertIn("node id", sent, (sent, got))
        self.assertIn("receiver key", got, (sent, got))
        if "node id" in got:
            self.assertIn("receiver key", sent, (sent, got))
        self.assertNotIn("other", sent | got)
        tulvex.stop()
        log = self.log()
        self.assertIn("ED2K: Kad reports our TCP port open", log)
        self.assertIn("ED2K: our public address is %s" % OUR_ADDRESS, log)
        self.assertNotIn("bad Kad packet", log)

    def test_a_node_knowing_only_our_address_fills_our_table_and_probers_and_forgers_get_little(self):
        if run_isolated(self, __file__, 4 * WAIT):
            return
        udp, tcp = free_udp_port(), free_port()
        tulvex, status = self.start("--ed2k-listen-port", str(tcp), "--ed2k-udp-listen-port", str(udp))
        self.assertEqual(status()["kadNodeCount"], "0")
        # Our id and version, as our bootstrap answer gives them, go into
        # amuled's nodes.dat beside our address.
        answer = kad_id(OUR_ADDRESS, udp, WAIT, source=PROBE_ADDRESS)
        self.assertIsNotNone(answer)
        self.assertEqual(answer[1], 8)
        node = Amuled(self.path("node"), address=KAD_NODE_ADDRESSES[0], port=4700, udp_port=4800, ec_port=4900,
                      kad_node_id=os.urandom(16), kad_nodes=[(answer[0], 8, OUR_ADDRESS, udp, tcp)])
        self.addCleanup(node.close)
        # amuled says hello to the contacts of its table once a minute or so.
        wait_until(lambda: int(status()["kadNodeCount"]) >= 1, 2 * WAIT, "amuled contacting us")
        self.assertEqual(status()["kadRouterCount"], "0")

        # Fifty bootstrap requests within a second from one address: only
        # the budget of a second is answered (its window slides, so a probe
        # that straddles two seconds may see up to twice that). A ping
        # behind them is always answered and ends the wait.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((PROBE_ADDRESS, 0))
            probe.settimeout(WAIT)
            for _ in range(50):
                probe.sendto(b"\xE4\x01", (OUR_ADDRESS, udp))
            probe.sendto(b"\xE4\x60", (OUR_ADDRESS, udp))
            answers = []
            while True:
                data, _ = probe.recvfrom(65536)
                if data[:2] == b"\xE4\x61":
                    break
                answers.append(data[:2])
        self.assertTrue(answers and set(answers) == {b"\xE4\x09"}, answers)
        self.assertLessEqual(len(answers), 8)

        # A firewall check from an address no node of ours has: the 4-byte
        # answer names the sender's address, and nothing connects to it.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as forger:
            listener.bind((FORGER_ADDRESS, 0))
            listener.listen(4)
            forger.bind((FORGER_ADDRESS, 0))
            forger.settimeout(WAIT)
            forger.sendto(b"\xE4\x53" + struct.pack("<H", listener.getsockname()[1]) + os.urandom(16) + b"\x01",
                          (OUR_ADDRESS, udp))
            data, _ = forger.recvfrom(65536)
            self.assertEqual(data, b"\xE4\x58" + socket.inet_aton(FORGER_ADDRESS)[::-1])
            self.wait_log("ED2K: Kad firewall check from %s:%d not acted on" % forger.getsockname(), tulvex)
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError):
                listener.accept()
        tulvex.stop()
        self.assertNotIn("bad Kad packet", self.log())

    def test_one_answer_cannot_fill_the_table_from_one_network(self):
        if run_isolated(self, __file__, 4 * WAIT):
            return
        udp = free_udp_port()
        node = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(node.close)
        node.bind((PROBE_ADDRESS, 0))
        node.settimeout(WAIT)
        nodes = self.path("nodes.dat")
        # Version 5: our requests reach the scripted node plain.
        write_nodes_dat(nodes, [(os.urandom(16), 5, PROBE_ADDRESS, node.getsockname()[1], 4662)])
        tulvex, status = self.start("--ed2k-node-list", nodes, "--ed2k-listen-port", str(free_port()),
                                    "--ed2k-udp-listen-port", str(udp))
        ours = kad_id(OUR_ADDRESS, udp, WAIT, source=FORGER_ADDRESS)[0]

        def contact(node_id, address, port):
            ip = struct.unpack(">I", socket.inet_aton(address))[0]
            return node_id + struct.pack("<IHHB", ip, port, 4662, 8)

        def request(opcode):
            while True:
                data, sender = node.recvfrom(65536)
                if data[:2] == b"\xE4" + bytes([opcode]):
                    return data, sender

        def first_count_above(floor):
            seen = []
            wait_until(lambda: seen.append(int(status()["kadNodeCount"])) or seen[-1] > floor, WAIT, "the table")
            return seen[-1]

        # A bootstrap answer of 2,600 contacts of one /24, all for the same
        # bucket of ours (the distance's top four bits 0001): the answering
        # node and two of them get in.
        _, sender = request(0x01)
        listed = []
        for i in range(2600):
            distance = bytearray(os.urandom(16))
            distance[3] = 0x10 | distance[3] & 0x0F
            listed.append(contact(bytes(a ^ b for a, b in zip(ours, distance)), "203.0.113.%d" % (i % 256), 4000 + i))
        node.sendto(b"\xE4\x09" + os.urandom(16) + struct.pack("<HBH", 4662, 5, len(listed)) + b"".join(listed),
                    sender)
        self.assertEqual(first_count_above(0), 3)

        # A contact answer naming 255 contacts, each of a network of its own:
        # only as many as our request asked for count (contacts that did not
        # answer our hellos may have left meanwhile).
        data, sender = request(0x21)
        asked = data[2] & 0x1F
        named = b"".join(contact(os.urandom(16), "198.18.%d.1" % i, 4672) for i in range(255))
        node.sendto(b"\xE4\x29" + data[3:19] + bytes([255]) + named, sender)
        self.assertLessEqual(first_count_above(3), 3 + asked)
        tulvex.stop()
        self.assertNotIn("bad Kad packet", self.log())


if __name__ == "__main__":
    unittest.main()
