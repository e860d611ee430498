"""The eDonkey node as the program runs it: its status keys in the "ed2k"
object of a download's status, its listening ports with the move to the
next port when one is busy, and a clean end on SIGTERM."""
import os
import socket
import unittest

from harness import TIMEOUT, TulvexTestCase, free_port
from servers import wait_until

# A file nobody offers: the download stays active while the test looks.
LINK = "ed2k://|file|nobody.bin|1000|0123456789abcdef0123456789abcdef|/"
GID = "0000000000000ed1"
NODE_KEYS = [
    "serverCount", "connectedServerCount", "kadNodeCount", "kadRouterCount", "kadFirewalled",
    "kadObservedAddressCount", "searchActive", "searchMoreResults", "searchResultCount", "uploadingPeerCount",
    "waitingUploadPeerCount", "peerCreditCount", "tcpPort", "udpPort", "portMapping", "userHash", "clientId",
]


def free_pair(kind):
    """A port free for this kind of socket together with the next one."""
    for _ in range(100):
        port = free_port()
        if port >= 65535:
            continue
        try:
            with socket.socket(socket.AF_INET, kind) as a, socket.socket(socket.AF_INET, kind) as b:
                a.bind(("0.0.0.0", port))
                b.bind(("0.0.0.0", port + 1))
                return port
        except OSError:
            continue
    raise AssertionError("no two free ports in a row")


class Ed2kNode(TulvexTestCase):
    def start(self, *more):
        rpc = free_port()
        tulvex = self.start_tulvex(
            "--dir", self.path("out"), "--state-dir", self.path("state"), "--log", self.path("tulvex.log"),
            "--log-level", "debug", "--enable-rpc", "--rpc-listen-port", str(rpc), "--gid", GID,
            "--ed2k-port-mapping=false", *more, LINK)
        self.assertTrue(tulvex.wait_for("RPC: listening on"), tulvex.output())
        status = lambda: self.rpc(rpc, "tulvo.tellStatus", GID, ["status", "ed2k"])
        wait_until(lambda: "userHash" in status().get("ed2k", {}), TIMEOUT, "the node's keys")
        return tulvex, status()

    def log(self):
        with open(self.path("tulvex.log"), errors="replace") as f:
            return f.read()

    def test_status_shows_the_node_keys_in_order_after_the_download_keys(self):
        tulvex, status = self.start("--ed2k-listen-port", "0", "--ed2k-udp-listen-port", "0")
        ed2k = status["ed2k"]
        keys = list(ed2k)
        self.assertEqual(keys[-len(NODE_KEYS):], NODE_KEYS)
        self.assertLess(keys.index("corruptPartCount"), keys.index("serverCount"))  # the download's keys first
        for flag in ("kadFirewalled", "searchActive", "searchMoreResults"):
            self.assertIsInstance(ed2k[flag], bool, flag)
        for key in NODE_KEYS:
            if key not in ("kadFirewalled", "searchActive", "searchMoreResults"):
                self.assertIsInstance(ed2k[key], str, key)
        self.assertEqual(ed2k["connectedServerCount"], "0")
        self.assertEqual(ed2k["clientId"], "0")
        self.assertEqual(ed2k["portMapping"], "off")
        self.assertRegex(ed2k["userHash"], "^[0-9a-f]{32}$")
        self.assertNotEqual(ed2k["tcpPort"], "0")
        self.assertNotEqual(ed2k["udpPort"], "0")
        tulvex.stop()
        self.assertIn("ED2K: user hash %s, TCP port %s, UDP port %s" % (ed2k["userHash"], ed2k["tcpPort"],
                                                                        ed2k["udpPort"]), self.log())

    def test_busy_ports_move_to_the_next_one_each_side_on_its_own(self):
        tcp = free_pair(socket.SOCK_STREAM)
        udp = free_pair(socket.SOCK_DGRAM)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy_tcp, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy_udp:
            busy_tcp.bind(("0.0.0.0", tcp))
            busy_tcp.listen()
            busy_udp.bind(("0.0.0.0", udp))
            tulvex, status = self.start("--ed2k-listen-port", str(tcp), "--ed2k-udp-listen-port", str(udp))
            self.assertEqual(status["ed2k"]["tcpPort"], str(tcp + 1))
            self.assertEqual(status["ed2k"]["udpPort"], str(udp + 1))
            # The moved port takes peers.
            with socket.create_connection(("127.0.0.1", tcp + 1), timeout=TIMEOUT):
                pass
            tulvex.stop()
        log = self.log()
        self.assertIn("ED2K: TCP port %d unavailable: " % tcp, log)
        self.assertIn("ED2K: UDP port %d unavailable: " % udp, log)


if __name__ == "__main__":
    unittest.main()
