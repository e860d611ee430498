"""The eD2k server side against the fake server of fake_ed2k_server.py:
login with a high or a low ID and what the download's status shows of it,
server lists from the server, a server.met and a text file, a server that
never answers and an obfuscated port that fails, and a file that amuled
offered to the server, found there and downloaded. With root every test runs
in a network namespace of its own on 198.51.100.0/24 (amuled needs that);
without it the tests that need no amuled run on 127.0.0.1."""
import filecmp
import os
import struct
import unittest

from ed2k_peers import (AMULE_ADDRESS, IN_NAMESPACE, OUR_ADDRESS, SERVER_ADDRESS, Amuled, rhash, run_isolated)
from fake_ed2k_server import FakeEd2kServer, server_met, wire_ip
from harness import TulvexTestCase, free_port
from servers import wait_until

WAIT = 300  # bounds that only a hang reaches on a loaded, sanitised build
# A server that never answers is given up after the 40 s login time-out; a
# failed server is tried again 60 s later.
LOGIN_WAIT = 40 + WAIT
GID = "00000000000000c1"
# A file nobody has: the download stays active and keeps the server side busy.
MISSING = "ed2k://|file|missing.bin|1000|%s|/" % ("31" * 16)


class ServerCase(TulvexTestCase):
    def isolated(self, needs_namespace=False):
        """True when the test ran in a namespace of its own (the caller
        returns). Without root, tests that need no amuled run on loopback."""
        if IN_NAMESPACE or os.geteuid() == 0 or needs_namespace:
            if run_isolated(self, __file__, 2 * WAIT + LOGIN_WAIT):
                return True
        self.host = SERVER_ADDRESS if IN_NAMESPACE else "127.0.0.1"
        self.our_address = OUR_ADDRESS if IN_NAMESPACE else "127.0.0.1"
        return False

    def fake(self, **kwargs):
        server = FakeEd2kServer(self.host, **kwargs)
        self.addCleanup(server.close)
        return server

    def start(self, *args, link=MISSING):
        """link None: no download; the eDonkey node is then made by the first
        eDonkey RPC call."""
        self.rpc_port = free_port()
        self.log_path = self.path("tulvex.log")
        tulvex = self.start_tulvex("--dir", self.path("out"), "--enable-rpc", "--rpc-listen-port",
                                   str(self.rpc_port), "--ed2k-listen-port", str(free_port()),
                                   "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false", "--log",
                                   self.log_path, "--log-level", "debug", "--gid", GID, *args,
                                   *([link] if link else []))
        self.assertTrue(tulvex.wait_for("RPC: listening on", WAIT), tulvex.output())
        return tulvex

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=WAIT):
        wait_until(lambda: text in self.log(), timeout, text)

    def ed2k_status(self):
        return self.rpc(self.rpc_port, "tulvo.tellStatus", GID, ["ed2k"])["ed2k"]

    def test_high_id_login_shows_in_the_status(self):
        if self.isolated():
            return
        server = self.fake(message="Welcome\x1b[2J\x07 home",
                           server_list=[("198.51.100.77", 4661), ("0.1.2.3", 4661), ("224.0.0.9", 4661),
                                        ("255.255.255.255", 4661)])
        key = "%s:%d" % (self.host, server.port)
        tulvex = self.start("--ed2k-server", key)
        self.wait_log("ED2K: connected to server %s with a high ID" % key)
        # The download asks the server for sources of its file.
        asked = server.wait_for("get_sources")
        self.assertEqual(asked["hash"], bytes.fromhex("31" * 16))
        self.assertEqual(asked["payload"][16:], (1000).to_bytes(4, "little"))
        # Nothing verified yet: the offer lists no file.
        self.assertEqual(server.wait_for("offer")["files"], {})
        wait_until(lambda: self.ed2k_status().get("serverName") == "tulvex test server", WAIT, "the server's name")
        status = self.ed2k_status()
        self.assertEqual(status["connectedServerCount"], "1")
        self.assertEqual(status["server"], key)
        self.assertIs(status["lowId"], False)
        self.assertEqual(status["serverUsers"], "1234")
        self.assertEqual(status["serverFiles"], "56789")
        self.assertEqual(status["clientId"], str(wire_ip(self.our_address)))
        # The named server and the one usable entry of its list.
        self.assertEqual(status["serverCount"], "2")
        log = self.log()
        self.assertIn("ED2K: server message: Welcome\\x1b[2J\\x07 home", log)
        self.assertNotIn("\x1b", log)
        # A clean shutdown that leaves the download unfinished (7).
        self.assertEqual(tulvex.stop(), 7, tulvex.output()[-3000:])

    def test_a_flood_of_long_server_messages_reaches_the_log_cut_and_counted(self):
        if self.isolated():
            return
        flood = ["message %d %s" % (i, "x" * 65000) for i in range(300)]
        server = self.fake(message=flood)
        key = "%s:%d" % (self.host, server.port)
        tulvex = self.start("--ed2k-server", key)
        # A few lines, each cut short, then one line counting the rest.
        self.wait_log("ED2K: 295 server messages from %s not logged" % key)
        lines = [line for line in self.log().splitlines() if "ED2K: server message: " in line]
        self.assertEqual([line.split("server message: ")[1][:10] for line in lines],
                         ["message %d " % i for i in range(5)])
        self.assertTrue(all(len(line) < 300 and line.endswith("...") for line in lines), lines[0])
        self.assertLess(os.path.getsize(self.log_path), 200000)
        self.assertEqual(tulvex.stop(), 7, tulvex.output()[-3000:])

    def test_low_id_login(self):
        if self.isolated():
            return
        server = self.fake(low_id=True)
        key = "%s:%d" % (self.host, server.port)
        self.start("--ed2k-server", key)
        self.wait_log("ED2K: connected to server %s with a low ID" % key)
        wait_until(lambda: self.ed2k_status().get("connectedServerCount") == "1", WAIT, "the login in the status")
        status = self.ed2k_status()
        self.assertIs(status["lowId"], True)
        self.assertEqual(status["clientId"], "1000")

    def test_server_lists_from_a_file_and_from_the_server(self):
        if self.isolated():
            return
        server = self.fake(server_list=[("198.51.100.70", 4661), ("198.51.100.71", 4661)])
        met = self.path("server.met")
        with open(met, "wb") as f:
            f.write(server_met([{"ip": self.host, "port": server.port, "name": "from the file"},
                                {"ip": "198.51.100.80", "port": 4661},
                                {"ip": "198.51.100.81", "port": 4661}]))
        self.start("--ed2k-server-list", met)
        self.wait_log("ED2K: kept 3 of 3 servers from %s" % met)
        self.wait_log("with a high ID")
        # Three from the file, two from the server's list.
        wait_until(lambda: self.ed2k_status()["serverCount"] == "5", WAIT, "five servers")
        self.assertEqual(self.ed2k_status()["serverName"], "tulvex test server")

    def test_a_server_met_over_16_mib_gives_its_first_thousand(self):
        if self.isolated():
            return
        # 500,000 named servers on loopback addresses: over 16 MiB. Without a
        # download nothing connects to them.
        met = self.path("server.met")
        named = struct.pack("<BBH", 0x82, 0x01, 24) + b"a server with a long name"[:24]
        with open(met, "wb") as f:
            f.write(b"\xE0" + struct.pack("<I", 500000))
            f.write(b"".join(struct.pack("<BBBBHI", 127, 1 + i // 65536, i // 256 % 256, i % 256, 4661, 1) + named
                             for i in range(500000)))
        self.assertGreater(os.path.getsize(met), 16 << 20)
        tulvex = self.start("--ed2k-server-list", met, link=None)
        self.rpc(self.rpc_port, "tulvo.getEd2kStatus")  # makes the node, which reads the list
        self.wait_log("ED2K: kept 1000 of 500000 servers from %s" % met)
        status = self.rpc(self.rpc_port, "tulvo.getEd2kStatus")
        self.assertEqual(status["serverCount"], "1000")
        self.assertEqual(status["connectedServerCount"], "0")
        self.assertEqual(tulvex.stop(), 0, tulvex.output()[-3000:])

    def test_text_server_list(self):
        if self.isolated():
            return
        listed = self.path("servers.txt")
        with open(listed, "w") as f:
            f.write("# servers for the test\n\n  198.51.100.90:4661  \nnot a server\n")
        self.start("--ed2k-server-list", listed)
        self.wait_log("ED2K: kept 1 of 1 servers from %s" % listed)
        status = self.ed2k_status()
        self.assertEqual(status["serverCount"], "1")
        self.assertEqual(status["connectedServerCount"], "0")
        self.assertNotIn("server", status)

    def test_server_that_never_answers_is_backed_off(self):
        if self.isolated():
            return
        server = self.fake(silent=True)
        key = "%s:%d" % (self.host, server.port)
        self.start("--ed2k-server", key)
        server.wait_for("ignored", lambda d: d["opcode"] == 0x01)
        self.wait_log("ED2K: server %s (): connection closed" % key, LOGIN_WAIT)
        # Failed once: the next try is a minute away, so no second connection yet.
        self.assertEqual(server.count("connect"), 1)
        self.assertEqual(self.ed2k_status()["connectedServerCount"], "0")

    def test_obfuscated_port_logs_in(self):
        if self.isolated():
            return
        server = self.fake(obfuscated=True)
        met = self.path("server.met")
        with open(met, "wb") as f:
            f.write(server_met([{"ip": self.host, "port": server.port, "obfuscated_port": server.obfuscated_port}]))
        self.start("--ed2k-server-list", met)
        self.wait_log("with a high ID")
        self.assertTrue(server.wait_for("handshake"))
        self.assertTrue(server.wait_for("login"))
        self.assertEqual(server.count("connect"), 1)

    def test_failed_obfuscation_falls_back_to_the_plain_port(self):
        if self.isolated():
            return
        server = self.fake(obfuscated=True, broken_obfuscation=True)
        met = self.path("server.met")
        with open(met, "wb") as f:
            f.write(server_met([{"ip": self.host, "port": server.port, "name": "half broken",
                                 "obfuscated_port": server.obfuscated_port}]))
        self.start("--ed2k-server-list", met)
        key = "%s:%d" % (self.host, server.port)
        self.wait_log("ED2K: server %s (half broken): Server obfuscation handshake failed" % key)
        # A minute later the plain port, without a handshake.
        self.wait_log("ED2K: connected to server %s with a high ID" % key, 60 + WAIT)
        self.assertEqual(server.wait_for("connect", lambda d: not d["obfuscated"])["address"], self.our_address)
        self.assertEqual(server.count("handshake"), 0)

    def test_file_offered_by_amuled_is_found_through_the_server_and_downloaded(self):
        if self.isolated(needs_namespace=True):
            return
        server = self.fake()
        shared = self.path("offered.bin")
        with open(shared, "wb") as f:
            f.write(os.urandom(3 * 1000 * 1000 + 123))
        root = bytes.fromhex(rhash(shared, "%{ed2k}"))
        amuled = Amuled(self.path("amule-home"), shared,
                        server_met=server_met([{"ip": SERVER_ADDRESS, "port": server.port, "name": "fake"}]))
        self.addCleanup(amuled.close)
        server.wait_for("offer", lambda d: root in d["files"], WAIT)
        link = "ed2k://|file|offered.bin|%d|%s|/" % (os.path.getsize(shared), root.hex())
        result = self.run_tulvex("--dir", self.path("out"), "--seed-time=0", "--ed2k-listen-port", str(free_port()),
                                 "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false",
                                 "--ed2k-server", "%s:%d" % (SERVER_ADDRESS, server.port),
                                 "--log", self.path("tulvex.log"), "--log-level", "debug", link, timeout=WAIT)
        with open(self.path("tulvex.log"), errors="replace") as f:
            log = f.read()
        self.assertEqual(result.returncode, 0, log[-4000:] + amuled.log_text()[-3000:])
        self.assertIn("ED2K: server sent 1 sources for offered.bin", log)
        asked = server.wait_for("get_sources", lambda d: d["hash"] == root)
        self.assertEqual(asked["address"], OUR_ADDRESS)
        out = os.path.join(self.path("out"), "offered.bin")
        self.assertEqual(rhash(out, "%{ed2k}"), root.hex())
        self.assertTrue(filecmp.cmp(shared, out, shallow=False))
        self.assertIn(AMULE_ADDRESS, log)


if __name__ == "__main__":
    unittest.main()
