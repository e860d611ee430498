"""What may reach the RPC interface from outside: a server or document that
points the program's own requests at its RPC port, a web page that rebinds
its name to loopback or hides a foreign host in an Origin, clients that hold
WebSockets open or send requests as large as allowed, and start-up options
that ask for protection the interface does not give. Also SFTP servers whose
host key changed."""
import asyncio
import base64
import http.client
import json
import os
import socket
import unittest
from xml.sax.saxutils import escape

import websockets

from harness import TIMEOUT, TulvexTestCase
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

        ipv6_url = "http://[::1]:%d/jsonrpc" % self.port
        cases = [
            # name, the download's GID, the mirror the message names, the URL refused
            ("redirect", self.call("tulvo.addUri", [files.url("/redirect")]), files.url("/redirect"), rpc_url),
            ("redirect to localhost", self.call("tulvo.addUri", [files.url("/localhost")]), files.url("/localhost"),
             "http://localhost:%d/jsonrpc" % self.port),
            ("Metalink URL", self.call("tulvo.addMetalink", base64.b64encode(metalink.encode()).decode())[0],
             rpc_url, rpc_url),
            ("URL named directly", self.call("tulvo.addUri", [attack.replace("127.0.0.1", "[::1]")]),
             ipv6_url, ipv6_url),
        ]
        for name, gid, mirror, refused in cases:
            with self.subTest(name):
                def ended():
                    return self.call("tulvo.tellStatus", gid, ["status"])["status"] in ("error", "complete")
                wait_until(ended, what=name + " to end")
                status = self.call("tulvo.tellStatus", gid, ["status", "errorMessage"])
                self.assertEqual(status, {"status": "error", "errorMessage": mirror + ": " + REFUSED + refused})
        probe = self.call("tulvo.probe", files.url("/redirect"))
        self.assertEqual(probe.get("error"), REFUSED + rpc_url, probe)

        # Nothing ran: no download beyond the four, nothing fetched or written.
        stat = self.call("tulvo.getGlobalStat")
        self.assertEqual((stat["numActive"], stat["numWaiting"], stat["numStopped"]), ("0", "0", "4"), stat)
        self.assertEqual(files.requests_for("/payload.bin"), [])
        self.assertEqual(os.listdir(outside), [])


class HostAndOrigin(RpcServerTestCase):
    def get_with(self, target, headers):
        """A GET with exactly these header lines, Host included."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            conn.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                conn.putheader(name, value)
            conn.endheaders()
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def test_a_rebound_name_or_a_foreign_origin_is_refused(self):
        self.start_rpc()
        victim = self.path("victim")
        add = "/jsonrpc?method=tulvo.addUri&id=1&params=" + b64([["http://127.0.0.1:9/x"], {"dir": victim}])
        version = "/jsonrpc?method=tulvo.getVersion&id=1"
        port = self.port
        cases = [
            # name, target, headers, status
            ("rebound page: foreign Host, same-origin fetch, no Origin or Referer", add,
             {"Host": "evil.example:%d" % port, "Sec-Fetch-Site": "same-origin"}, 403),
            ("foreign Host without a port", version, {"Host": "evil.example"}, 403),
            ("Host naming loopback with user information", version, {"Host": "127.0.0.1@evil.example"}, 403),
            ("Host that is a private address", version, {"Host": "192.168.1.1:%d" % port}, 403),
            ("a second Host behind a loopback one", version,
             [("Host", "127.0.0.1:%d" % port), ("Host", "evil.example")], 403),
            ("Origin hiding a foreign host behind loopback user information", add,
             {"Origin": "http://127.0.0.1:1@evil.example"}, 403),
            ("Referer with user information and a port", add,
             {"Referer": "http://[::1]:8080@evil.example:80/page"}, 403),
            ("Origin with a broken IPv6 literal", version, {"Origin": "http://[::1/"}, 403),
            # A browser ends the authority at a backslash: evil.example.
            ("Origin with a backslash before loopback user information", version,
             {"Origin": "http://evil.example\\@127.0.0.1"}, 403),
            ("Referer with a backslash in the authority", version,
             {"Referer": "http://127.0.0.1\\@evil.example/page"}, 403),
            ("a second Origin behind a loopback one", version,
             [("Origin", "http://127.0.0.1"), ("Origin", "http://evil.example")], 403),
            ("a second Referer behind a loopback one", version,
             [("Referer", "http://127.0.0.1/"), ("Referer", "http://evil.example/")], 403),
            ("Host localhost with the port", version, {"Host": "localhost:%d" % port}, 200),
            ("Host IPv6 loopback", version, {"Host": "[::1]:%d" % port}, 200),
            ("Host another loopback address", version, {"Host": "127.0.0.2"}, 200),
            ("loopback Origin with a port", version, {"Origin": "http://127.0.0.1:8080"}, 200),
            ("IPv6 loopback Origin", version, {"Origin": "http://[::1]:8080"}, 200),
        ]
        for name, target, headers, expected in cases:
            with self.subTest(name):
                lines = headers if isinstance(headers, list) else list(headers.items())
                if not any(name == "Host" for name, _ in lines):
                    lines = [("Host", "127.0.0.1:%d" % port)] + lines
                status, body = self.get_with(target, lines)
                self.assertEqual(status, expected, body)
                if expected == 200:
                    self.assertIn(b'"version"', body)

        # A client of HTTP/1.0 that names no host at all is no browser.
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % version).encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.0 200"), answer)

        async def upgrade(name):
            # The Host header names the URL's host; the connection goes to loopback.
            async with websockets.connect("ws://%s:%d/jsonrpc" % (name, port), host="127.0.0.1", port=port) as ws:
                await ws.send('{"jsonrpc":"2.0","id":1,"method":"tulvo.getVersion"}')
                return json.loads(await ws.recv())

        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            asyncio.run(asyncio.wait_for(upgrade("evil.example"), TIMEOUT))
        self.assertEqual(refused.exception.status_code, 403)
        self.assertIn("version", asyncio.run(asyncio.wait_for(upgrade("localhost"), TIMEOUT))["result"])

        self.assertFalse(os.path.exists(victim))
        stat = self.call("tulvo.getGlobalStat")
        self.assertEqual((stat["numActive"], stat["numWaiting"], stat["numStopped"]), ("0", "0", "0"), stat)


class IdleWebSockets(RpcServerTestCase):
    def test_idle_websockets_make_room_for_new_clients(self):
        descriptors = 256
        self.start_rpc(descriptors=descriptors)
        held = descriptors // 2  # the whole connection budget
        url = "ws://127.0.0.1:%d/jsonrpc" % self.port

        async def connect():
            return await websockets.connect(url, ping_interval=None, close_timeout=TIMEOUT)

        async def new_client(request_id):
            # Closed by the server once answered, so it leaves no connection behind.
            return await asyncio.to_thread(self.get, "/jsonrpc?method=tulvo.getVersion&id=%d" % request_id,
                                           {"Connection": "close"})

        async def scenario():
            sockets = []
            try:
                for _ in range(held):
                    sockets.append(await connect())
                # The first to open speaks: it is no longer the one silent the longest.
                await sockets[0].send('{"jsonrpc":"2.0","id":2,"method":"tulvo.getVersion"}')
                self.assertIn("version", json.loads(await sockets[0].recv())["result"])
                # A new client is served while they all stay open.
                status, body = await new_client(1)
                self.assertEqual(status, 200, body)
                # The one silent the longest made room, told why (policy, 1008).
                await asyncio.wait_for(sockets[1].wait_closed(), TIMEOUT)
                self.assertEqual(sockets[1].close_code, 1008)
                self.assertEqual([ws.open for ws in sockets[2:]], [True] * (held - 2))
                self.assertTrue(sockets[0].open)
            finally:
                await asyncio.gather(*(ws.close() for ws in sockets), return_exceptions=True)

        asyncio.run(asyncio.wait_for(scenario(), TIMEOUT))


class LargeRequests(RpcServerTestCase):
    def test_requests_as_large_as_the_limit_are_answered_whole(self):
        # Large enough to be read off the loop; calls without an id are answered too.
        calls = 9000
        batch = "[" + ",".join(['{"method":"tulvo.getVersion"}'] * calls) + "]"
        multicall = json.dumps({"id": 3, "method": "system.multicall",
                                "params": [[{"methodName": "tulvo.getVersion"}] * calls]})
        self.assertGreater(min(len(batch), len(multicall)), 256 * 1024)
        self.start_rpc()
        version = self.call("tulvo.getVersion")

        def post(body):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
            try:
                conn.request("POST", "/jsonrpc", body=body, headers={"Content-Type": "application/json"})
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                return json.loads(response.read())
            finally:
                conn.close()

        async def over_websocket(body):
            async with websockets.connect("ws://127.0.0.1:%d/jsonrpc" % self.port, max_size=None) as ws:
                await ws.send(body)
                return json.loads(await ws.recv())

        self.assertEqual(post(batch), [{"id": None, "jsonrpc": "2.0", "result": version}] * calls)
        self.assertEqual(asyncio.run(asyncio.wait_for(over_websocket(multicall), TIMEOUT)),
                         {"id": 3, "jsonrpc": "2.0", "result": [[version]] * calls})
        self.assertEqual(post(batch[:-1]), {"id": None, "jsonrpc": "2.0",
                                            "error": {"code": -32700, "message": "Parse error."}})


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
