"""The eDonkey ports forwarded on a UPnP gateway: the fake gateway of
fake_upnp_gateway.py, in a network namespace of each test's own with
multicast on loopback, so that no search leaves the test. The program maps
the TCP and UDP ports it bound, reports it in "portMapping", deletes the
mappings when switched off and at shutdown, reads the gateway's faults, and
fetches nothing from a host other than the one that answered the search."""
import socket
import time
import unittest

from ed2k_peers import run_isolated
from fake_upnp_gateway import FakeGateway, setup_namespace
from harness import TIMEOUT, TulvexTestCase, free_port
from servers import wait_until

WAIT = 300  # a whole isolated run


class Ed2kPortMapping(TulvexTestCase):
    def isolated(self):
        """True when the test ran in its own namespace (the caller returns)."""
        return run_isolated(self, __file__, WAIT, setup=setup_namespace)

    def gateway(self, **settings):
        gateway = FakeGateway(**settings).start()
        self.addCleanup(gateway.stop)
        return gateway

    def start(self, *more):
        """The program with RPC on and its eDonkey node built (which starts
        the mapping); the node's status."""
        self.rpc_port = free_port()
        tulvex = self.start_tulvex(
            "--dir", self.path("out"), "--state-dir", self.path("state"), "--log", self.path("tulvex.log"),
            "--log-level", "debug", "--console-log-level=info", "--enable-rpc", "--rpc-listen-port",
            str(self.rpc_port), "--ed2k-listen-port=0", "--ed2k-udp-listen-port=0", *more)
        self.assertTrue(tulvex.wait_for("RPC: listening on"), tulvex.output())
        return tulvex, self.status()

    def status(self):
        return self.rpc(self.rpc_port, "tulvo.getEd2kStatus")

    def wait_state(self, state):
        wait_until(lambda: self.status()["portMapping"] == state, TIMEOUT, "portMapping " + state)

    def log(self):
        with open(self.path("tulvex.log"), errors="replace") as f:
            return f.read()

    @staticmethod
    def adds(gateway):
        return [(s["arguments"]["NewProtocol"], s["arguments"]["NewExternalPort"],
                 s["arguments"]["NewLeaseDuration"]) for s in gateway.soap if s["action"] == "AddPortMapping"]

    @staticmethod
    def deletes(gateway):
        return sorted((s["arguments"]["NewProtocol"], int(s["arguments"]["NewExternalPort"]))
                      for s in gateway.soap if s["action"] == "DeletePortMapping")

    def test_both_ports_are_forwarded_and_deleted_at_shutdown(self):
        if self.isolated():
            return
        gateway = self.gateway()
        tulvex, status = self.start()
        tcp, udp = int(status["tcpPort"]), int(status["udpPort"])
        self.assertTrue(tulvex.wait_for("Port mapping: UPnP gateway at 127.0.0.1:%d" % gateway.http_port),
                        tulvex.output())
        self.assertTrue(tulvex.wait_for("Port mapping: TCP port %d forwarded" % tcp), tulvex.output())
        self.assertTrue(tulvex.wait_for("Port mapping: UDP port %d forwarded" % udp), tulvex.output())
        self.assertEqual(sorted(gateway.mappings), [("TCP", tcp), ("UDP", udp)])
        for (protocol, port), arguments in gateway.mappings.items():
            self.assertEqual(arguments["NewInternalPort"], str(port))
            self.assertEqual(arguments["NewInternalClient"], "127.0.0.1")
            self.assertEqual(arguments["NewPortMappingDescription"], "tulvex ED2K")
            self.assertEqual(arguments["NewLeaseDuration"], "3600")
            self.assertEqual(arguments["NewEnabled"], "1")
        self.wait_state("mapped")

        self.assertEqual(tulvex.stop(), 0, tulvex.output())
        self.assertEqual(gateway.mappings, {}, "deleted before the program ended")
        self.assertEqual(self.deletes(gateway), [("TCP", tcp), ("UDP", udp)])

    def test_switching_mapping_off_deletes_at_once_and_on_maps_again(self):
        if self.isolated():
            return
        gateway = self.gateway()
        tulvex, status = self.start()
        wanted = [("TCP", int(status["tcpPort"])), ("UDP", int(status["udpPort"]))]
        self.wait_state("mapped")
        self.assertEqual(sorted(gateway.mappings), wanted)

        self.assertEqual(self.rpc(self.rpc_port, "tulvo.changeGlobalOption", {"ed2k-port-mapping": "false"}), "OK")
        self.assertEqual(self.status()["portMapping"], "off")
        self.assertTrue(gateway.wait_for(lambda g: not g.mappings, TIMEOUT), gateway.mappings)
        self.assertEqual(self.deletes(gateway), wanted)

        # A new mapper: it finds the gateway again, whose own address is now
        # private (a second NAT in front of it).
        gateway.external_address = "10.0.0.1"
        self.assertEqual(self.rpc(self.rpc_port, "tulvo.changeGlobalOption", {"ed2k-port-mapping": "true"}), "OK")
        self.assertTrue(gateway.wait_for(lambda g: sorted(g.mappings) == wanted, TIMEOUT), gateway.mappings)
        self.wait_state("double-nat")
        self.assertEqual(tulvex.output().count("Port mapping: UPnP gateway at"), 2)
        self.assertEqual(tulvex.stop(), 0, tulvex.output())
        self.assertEqual(gateway.mappings, {})

    def test_a_gateway_that_only_grants_permanent_leases_gets_lease_0_from_then_on(self):
        if self.isolated():
            return
        gateway = self.gateway(fault=725)
        tulvex, status = self.start()
        tcp, udp = status["tcpPort"], status["udpPort"]
        self.wait_state("mapped")
        self.assertEqual(self.adds(gateway), [("TCP", tcp, "3600"), ("TCP", tcp, "0"), ("UDP", udp, "0")])
        self.assertEqual(tulvex.stop(), 0, tulvex.output())
        self.assertEqual(gateway.mappings, {}, "permanent mappings are deleted too")

    def test_a_port_taken_by_another_device_fails(self):
        if self.isolated():
            return
        gateway = self.gateway(fault=718)
        tulvex, status = self.start()
        for protocol, port in (("TCP", status["tcpPort"]), ("UDP", status["udpPort"])):
            self.assertTrue(tulvex.wait_for("Port mapping: %s port %s not forwarded (taken by another device)"
                                            % (protocol, port)), tulvex.output())
        self.wait_state("failed")
        self.assertEqual(tulvex.stop(), 0, tulvex.output())
        self.assertEqual(self.deletes(gateway), [], "nothing was mapped, nothing to delete")

    def test_without_a_gateway_it_says_so_once_after_the_search(self):
        if self.isolated():
            return
        began = time.monotonic()
        tulvex, _ = self.start()
        self.wait_state("no-gateway")
        self.assertGreater(time.monotonic() - began, 2.5, "the search listens 3 s for answers")
        self.assertEqual(tulvex.stop(), 0, tulvex.output())
        self.assertEqual(self.log().count("Port mapping: no UPnP gateway answered"), 1)

    def test_a_location_on_another_host_than_the_answers_is_not_fetched(self):
        if self.isolated():
            return
        # What a hostile host on the network could aim us at: a local service.
        target = socket.socket()
        self.addCleanup(target.close)
        target.bind(("127.0.0.1", 0))
        target.listen(8)
        target.setblocking(False)
        gateway = self.gateway(ssdp_from="127.0.0.5",
                               location="http://127.0.0.1:%d/rootDesc.xml" % target.getsockname()[1])
        tulvex, _ = self.start()
        self.wait_state("no-gateway")
        self.assertTrue(gateway.searches, "the search reached the gateway, which answered it")
        with self.assertRaises(BlockingIOError, msg="something connected to the named service"):
            target.accept()
        self.assertEqual(gateway.http_requests, [])
        self.assertEqual(tulvex.stop(), 0, tulvex.output())


if __name__ == "__main__":
    unittest.main()
