"""What may reach the RPC interface from outside: a server or document that
points the program's own requests at its RPC port, and start-up options that
ask for protection the interface does not give. Also SFTP servers whose host
key changed."""
import base64
import json
import os
import unittest
from xml.sax.saxutils import escape

from harness import TulvexTestCase
from servers import FaultServer, Resource, Sshd, pattern_bytes, wait_until
from test_rpc_hostile import RpcServerTestCase

REFUSED = "Refused a request to this program's own RPC interface: "


def b64(value):
    return base64.b64encode(json.dumps(value).encode()).decode()


class SelfRequests(RpcServerTestCase):
    """Requests of the program itself that a server or document aims at its
    own RPC port, where the GET form would run tulvo.addUri."""

    def test_redirects_and_metalink_urls_to_the_rpc_port_are_refused(self):
        files = FaultServer().start()
        self.addCleanup(files.stop)
        files.add("/payload.bin", Resource(pattern_bytes(3000, seed=5)))
        self.start_rpc("-d", self.path("dl"))
        outside = self.path("outside")
        os.makedirs(outside)
        planted = [[files.url("/payload.bin")], {"dir": outside, "out": "planted.bin"}]
        rpc_url = "http://127.0.0.1:%d/jsonrpc" % self.port
        attack = rpc_url + "?method=tulvo.addUri&id=1&params=" + b64(planted)
        files.add("/redirect", Resource(b"", error_status=302, error_headers=[("Location", attack)]))
        files.add("/localhost", Resource(b"", error_status=302, error_headers=[
            ("Location", attack.replace("127.0.0.1", "localhost"))]))
        metalink = ('<?xml version="1.0" encoding="UTF-8"?>'
                    '<metalink xmlns="urn:ietf:params:xml:ns:metalink">'
                    '<file name="m.bin"><url>%s</url></file></metalink>' % escape(attack))

        gids = {
            "redirect": self.call("tulvo.addUri", [files.url("/redirect")]),
            "redirect to localhost": self.call("tulvo.addUri", [files.url("/localhost")]),
            "Metalink URL": self.call("tulvo.addMetalink", base64.b64encode(metalink.encode()).decode())[0],
            "URL named directly": self.call("tulvo.addUri", [attack.replace("127.0.0.1", "[::1]")]),
        }
        named = {"redirect to localhost": "http://localhost:%d/jsonrpc" % self.port,
                 "URL named directly": "http://[::1]:%d/jsonrpc" % self.port}
        for name, gid in gids.items():
            with self.subTest(name):
                def ended():
                    return self.call("tulvo.tellStatus", gid, ["status"])["status"] in ("error", "complete")
                wait_until(ended, what=name + " to end")
                status = self.call("tulvo.tellStatus", gid, ["status", "errorMessage"])
                self.assertEqual(status, {"status": "error", "errorMessage": REFUSED + named.get(name, rpc_url)})
        probe = self.call("tulvo.probe", files.url("/redirect"))
        self.assertEqual(probe.get("error"), REFUSED + rpc_url, probe)

        # Nothing ran: no download beyond the four, nothing fetched or written.
        stat = self.call("tulvo.getGlobalStat")
        self.assertEqual((stat["numActive"], stat["numWaiting"], stat["numStopped"]), ("0", "0", "4"), stat)
        self.assertEqual(files.requests_for("/payload.bin"), [])
        self.assertEqual(os.listdir(outside), [])


class RefusedOptions(TulvexTestCase):
    def test_protection_that_is_not_offered_stops_the_start(self):
        login = b"RPC logins are not offered; protect the RPC interface with --rpc-secret"
        tls = b"RPC over TLS is not offered; protect the RPC interface with --rpc-secret"
        cases = [
            (["--enable-rpc", "--rpc-passwd=x"], 28, login),
            (["--enable-rpc", "--rpc-user=me"], 28, login),
            (["--enable-rpc", "--rpc-secure"], 28, tls),
            (["--rpc-certificate=/etc/ssl/cert.pem"], 28, tls),
            (["--enable-rpc", "--rpc-listen-all"], 28, b"--rpc-listen-all needs --rpc-secret"),
            # Asking for nothing is no request for protection: the usage follows.
            (["--rpc-secure=false"], 1, b"Usage"),
            (["--rpc-listen-all"], 1, b"Usage"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = self.run_tulvex("--no-conf", *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)


class SftpHostKeys(TulvexTestCase):
    def test_a_changed_host_key_is_refused_after_the_first_download_recorded_it(self):
        sshd = Sshd().start()
        self.addCleanup(sshd.stop)
        data = os.path.join(sshd.dir, "data.bin")
        with open(data, "wb") as f:
            f.write(pattern_bytes(40000, seed=8))
        login = [o for o in sshd.options() if not o.startswith("--ssh-host-key")]
        known = self.path("state", "tulvex", "stream", "known_hosts")
        name = "[127.0.0.1]:%d" % sshd.port

        first = self.run_tulvex("-d", self.path("one"), "--max-tries=1", *login, sshd.url(data))
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        with open(known) as f:
            self.assertEqual(f.read(), "%s %s\n" % (name, sshd.host_key))
        self.assertIn(("SFTP: %s is a new host; its key SHA256:%s is now recorded in %s"
                       % (name, sshd.host_key_sha256, known)).encode(), first.stdout + first.stderr)
        again = self.run_tulvex("-d", self.path("again"), "--max-tries=1", *login, sshd.url(data))
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)

        first_print = sshd.host_key_sha256
        sshd.change_host_key()
        second = self.run_tulvex("-d", self.path("two"), "--max-tries=1", *login, sshd.url(data))
        self.assertNotEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn(("SFTP host key of %s changed: the server shows SHA256:%s, %s lists SHA256:%s; refused"
                       % (name, sshd.host_key_sha256, known, first_print)).encode(), second.stdout + second.stderr)
        self.assertFalse(os.path.exists(self.path("two", "data.bin")))
        with open(known) as f:
            self.assertEqual(f.read().count(name), 1, "the refused key was not recorded")


if __name__ == "__main__":
    unittest.main()
