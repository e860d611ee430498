"""Kad lookups among real amuled Kad nodes, in a private network namespace:
a keyword search answered through Kad alone, a link whose only sources come
from Kad downloaded whole, the search again with a fake eD2k server also
offering the file (one result, from both), our own publish of the finished
file answered by the nodes near it, and the routing state kept across a
restart (and a cut record ignored). amuled stores keywords and sources only
on nodes near their target, so two of its nodes get the ids of the keyword's
and the file's targets. Waits are on log lines, RPC answers and datagrams,
with bounds that only a hang reaches."""
import os
import re
import socket
import sqlite3
import struct
import subprocess
import time
import unittest

from ed2k_peers import (PROBE_ADDRESS, OUR_ADDRESS, SERVER_ADDRESS, KadNetwork, kad_id, rhash, run_isolated,
                        write_nodes_dat)
from fake_ed2k_server import FakeEd2kServer, search_result
from harness import TulvexTestCase, free_port
from servers import wait_until

WAIT = 300  # amuled start-ups, its firewall check and publish rounds on a loaded machine; fails only a hang
# amuled's firewall check passes in rounds about a minute apart, after one or
# two on a quiet machine; on a loaded one several can fail in a row.
FIREWALL_WAIT = 480
KEYWORD = "pictures"


def kad_id_from_hash(digest):
    """An eD2k hash (digest order) as a Kad id: each 4-byte group reversed."""
    return b"".join(digest[i:i + 4][::-1] for i in range(0, 16, 4))


def md4_of(text):
    return bytes.fromhex(subprocess.run(["rhash", "--md4", "-p", "%{md4}", "-m", text], check=True,
                                        capture_output=True, text=True).stdout.strip())


def amule_log(node):
    """amuled's own log file, where its Kad state changes are told."""
    with open(os.path.join(node.config, "logfile"), errors="replace") as f:
        return f.read()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def read_tags(data, pos, count):
    """Kad search-entry tags as {id: int or bytes}; integer and string forms only."""
    tags = {}
    for _ in range(count):
        kind = data[pos]
        pos += 1
        if kind & 0x80:
            name = data[pos]
            pos += 1
        else:
            length = struct.unpack_from("<H", data, pos)[0]
            name = data[pos + 2] if length == 1 else None
            pos += 2 + length
        kind &= 0x7F
        sizes = {0x03: 4, 0x08: 2, 0x09: 1, 0x0B: 8}
        if kind in sizes:
            value = int.from_bytes(data[pos:pos + sizes[kind]], "little")
            pos += sizes[kind]
        elif 0x11 <= kind <= 0x20:
            value = data[pos:pos + kind - 0x10]
            pos += kind - 0x10
        elif kind == 0x02:
            length = struct.unpack_from("<H", data, pos)[0]
            value = data[pos + 2:pos + 2 + length]
            pos += 2 + length
        else:
            raise ValueError("tag type 0x%02x" % kind)
        tags[name] = value
    return tags, pos


def probed(predicate, timeout, what):
    """wait_until for amuled's answers: amuled takes about three searches a
    minute from one address and ignores (then bans) one that asks more."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(25)


def source_search(node, target, size):
    """The sources amuled node answers a source search (0x34) for target
    with, each as its tags; asked from the prober's address."""
    sources = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((PROBE_ADDRESS, 0))
        s.settimeout(3)
        s.sendto(b"\xE4\x34" + target + struct.pack("<HQ", 0, size), (node[0], node[1]))
        try:
            while True:
                data, _ = s.recvfrom(65536)
                if data[:2] != b"\xE4\x3B" or data[18:34] != target:
                    continue
                count = struct.unpack_from("<H", data, 34)[0]
                pos = 36
                for _ in range(count):
                    tags, pos = read_tags(data, pos + 17, data[pos + 16])
                    sources.append(tags)
        except socket.timeout:
            pass
    return sources


class Ed2kKadLookups(TulvexTestCase):
    def start(self, *more):
        self.rpc_port = free_port()
        tulvex = self.start_tulvex(
            "--dir", self.path("out"), "--state-dir", self.path("state"), "--log", self.path("tulvex.log"),
            "--log-level", "debug", "--enable-rpc", "--rpc-listen-port", str(self.rpc_port),
            "--ed2k-port-mapping=false", "--ed2k-listen-port", str(self.tcp), "--ed2k-udp-listen-port",
            str(self.udp), *more)
        self.assertTrue(tulvex.wait_for("RPC: listening on"), tulvex.output())
        self.call("tulvo.getEd2kStatus")  # the first call makes the eDonkey node
        return tulvex

    def call(self, method, *params):
        return self.rpc(self.rpc_port, method, *params)

    def log(self):
        with open(self.path("tulvex.log"), errors="replace") as f:
            return f.read()

    def kad_nodes(self):
        return int(self.call("tulvo.getEd2kStatus")["kadNodeCount"])

    def test_search_download_publish_and_saved_state(self):
        if run_isolated(self, __file__, 880):  # within the suite's bound
            return
        shared = self.path("Holiday Pictures 2026.bin")
        with open(shared, "wb") as f:
            f.write(os.urandom(2 * 1000 * 1000 + 77))
        size = os.path.getsize(shared)
        root = rhash(shared, "%{ed2k}").lower()
        file_target = kad_id_from_hash(bytes.fromhex(root))
        # Node 0 is the keyword's target, node 1 the file's; node 2 shares the file.
        kad = KadNetwork(self.path("kad"), 5, ids=[kad_id_from_hash(md4_of(KEYWORD)), file_target],
                         shared={2: shared}, timeout=WAIT)
        self.addCleanup(kad.close)
        sharer = kad.nodes[2]
        # amuled publishes once its own firewall check has passed.
        try:
            wait_until(lambda: "Connected to Kad (ok)" in amule_log(sharer), FIREWALL_WAIT,
                       "amuled's Kad firewall check")
        except AssertionError as e:
            logs = ("node %d:\n%s" % (i, amule_log(n)) for i, n in enumerate(kad.nodes))
            raise AssertionError("\n".join([str(e), *logs])) from None
        file_node = (kad.addresses[1], kad.udp_ports[1])
        probed(lambda: source_search(file_node, file_target, size), WAIT, "amuled's source publish")

        nodes = self.path("nodes.dat")
        write_nodes_dat(nodes, kad.contacts())
        self.tcp, self.udp = free_port(), free_udp_port()
        tulvex = self.start("--ed2k-node-list", nodes)
        wait_until(lambda: self.kad_nodes() >= 3, WAIT, "bootstrap answers filling the table")

        # A keyword search with no server: Kad alone finds the file. amuled
        # may publish its keywords a little after its sources, so searches
        # are repeated until one finds it.
        found = []

        ended = "ED2K: Kad keyword lookup %s " % kad_id_from_hash(md4_of(KEYWORD))[:4].hex()
        started = []

        def search(network):
            """One search, until a result from network shows or its Kad lookup ends."""
            # amuled takes about three keyword searches a minute from us.
            if started:
                time.sleep(max(0, started[-1] + 20 - time.monotonic()))
            started.append(time.monotonic())
            before = self.log().count(ended)
            gid = self.call("tulvo.ed2kSearch", KEYWORD, {"timeout": 60})
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                results = self.call("tulvo.getEd2kSearchResults", gid)["results"]
                if any(r["sourceNetwork"] == network for r in results):
                    found[:] = results
                    return True
                if self.log().count(ended) > before:
                    break  # this search's lookup ended without the file
                time.sleep(0.5)
            return False
        wait_until(lambda: search("kad"), WAIT, "a Kad keyword result")
        self.assertEqual([(r["name"], r["hash"], r["sourceNetwork"]) for r in found],
                         [("Holiday Pictures 2026.bin", root, "kad")])
        self.assertEqual(found[0]["length"], str(size))
        self.assertIn(root, found[0]["ed2kLink"])
        link = found[0]["ed2kLink"]

        # A fake server that offers the file too; the download below names it,
        # which adds it to our server list (it knows no source of the file).
        server = FakeEd2kServer(SERVER_ADDRESS)
        self.addCleanup(server.close)
        server.search_pages = [[search_result(bytes.fromhex(root), "Holiday Pictures 2026.bin", size)]]

        # The link's sources come from Kad only, and the file arrives whole.
        # It stays shared afterwards, which our publish needs.
        download = self.call("tulvo.addUri", [link], {"seed-time": "60",
                                                      "ed2k-server": "%s:%d" % (SERVER_ADDRESS, server.port)})
        done = "Download complete: " + self.path("out", "Holiday Pictures 2026.bin")
        try:
            wait_until(lambda: done in self.log() or self.call("tulvo.tellStatus", download, ["status"])["status"]
                       in ("error", "removed"), WAIT, "the download from amuled")
        except AssertionError as e:
            # Both sides' last words, so that a failure on a busy machine can be read afterwards.
            ours = [line for line in self.log().splitlines() if "ED2K" in line][-60:]
            raise AssertionError("%s\n--- our eDonkey log ---\n%s\n--- the sharing amuled's log ---\n%s" % (
                e, "\n".join(ours), "\n".join(amule_log(sharer).splitlines()[-40:]))) from e
        self.assertIn(done, self.log())
        counts = [int(n) for n in re.findall(r"ED2K: Kad found (\d+) sources of Holiday Pictures 2026\.bin", self.log())]
        self.assertTrue(counts and max(counts) >= 1, counts)
        self.assertEqual(rhash(self.path("out", "Holiday Pictures 2026.bin"), "%{ed2k}").lower(), root)

        # Found by the server and by Kad: one result, from "both".
        server.wait_for("login", timeout=WAIT)
        wait_until(lambda: search("both"), WAIT, "a result from the server and Kad")
        self.assertEqual([(r["name"], r["hash"], r["sourceNetwork"], r["length"]) for r in found],
                         [("Holiday Pictures 2026.bin", root, "both", str(size))])
        self.assertEqual(found[0]["ed2kLink"], link)

        # Our own publish of the finished file, once our TCP port is known
        # to be open: the node nearest the file (node 1) then names us, by
        # the address it saw our publish come from and our TCP port, in its
        # answer to a source search.
        wait_until(lambda: self.call("tulvo.getEd2kStatus")["kadFirewalled"] is False, WAIT, "our firewall check")
        published = r"ED2K: Kad publish lookup %s finished after \d+ ms: \d+ asked, [1-9]\d* answered, [1-9]\d* searched"
        wait_until(lambda: re.search(published % file_target[:4].hex(), self.log()), WAIT, "our publish lookup")
        us = struct.unpack(">I", socket.inet_aton(OUR_ADDRESS))[0]
        probed(lambda: any(tags.get(0xFE) == us and tags.get(0xFD) == self.tcp
                           for tags in source_search(file_node, file_target, size)), WAIT, "node 1 naming us as a source")

        # The routing state outlives a restart: same id, contacts at once.
        our_id = kad_id(OUR_ADDRESS, self.udp, WAIT, source=PROBE_ADDRESS)[0]
        tulvex.stop()
        os.rename(self.path("tulvex.log"), self.path("run1.log"))
        tulvex = self.start()
        wait_until(lambda: re.search(r"Kad node with [1-9]\d* contacts", self.log()), WAIT, "the restored table")
        wait_until(lambda: self.kad_nodes() > 0, 30, "contacts right after the restart")
        self.assertEqual(kad_id(OUR_ADDRESS, self.udp, WAIT, source=PROBE_ADDRESS)[0], our_id)
        tulvex.stop()

        # A record cut by one byte is ignored: a fresh node with a new id.
        with sqlite3.connect(self.path("state", "ed2k", "state.db")) as db:
            value = db.execute("SELECT value FROM meta WHERE key='kad_state'").fetchone()[0]
            db.execute("UPDATE meta SET value=? WHERE key='kad_state'", (value[:-1],))
        os.rename(self.path("tulvex.log"), self.path("run2.log"))
        tulvex = self.start()
        wait_until(lambda: "Kad node with 0 contacts and 0 routers" in self.log(), WAIT, "a fresh node")
        self.assertNotEqual(kad_id(OUR_ADDRESS, self.udp, WAIT, source=PROBE_ADDRESS)[0], our_id)
        tulvex.stop()
        self.assertNotIn("bad Kad packet", self.log())


if __name__ == "__main__":
    unittest.main()
