"""The RPC interface under pressure from other programs on the machine: a
client without the secret that sends objects of many members, WebSocket
clients that never read their answers, a flood of WebSocket handshakes
beyond the descriptor limit, and another program's redirect to the GET form
of a program without a secret. Also what the downloads meet meanwhile: too
few descriptors to open their files, a response header beyond libcurl's
limit."""
import base64
import http.client
import json
import os
import resource
import socket
import struct
import subprocess
import threading
import unittest

from harness import TIMEOUT, TULVEX, TulvexTestCase, free_port
from servers import FaultServer, Resource, pattern_bytes, wait_until
from test_rpc_hostile import RpcServerTestCase, cpu_seconds

NOT_READ = "RPC: closing a WebSocket session that does not read its messages"
GET_REFUSED = "changes the program: over GET it needs --rpc-secret; send it by POST or WebSocket"


def b64(value):
    return base64.b64encode(json.dumps(value).encode()).decode()


def frame(payload):
    """A client's text frame. The masking key is zero: the mask bit must be
    set, and a zero key leaves a large payload as it is."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def upgrade_request(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode()


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


class WebSocketClient:
    """A WebSocket session on a plain socket, so that the test decides when
    (and whether) it reads."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.sendall(upgrade_request(port))
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += read_exactly(self.sock, 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(head)

    def read_frame(self):
        """(opcode, payload) of the next whole frame."""
        first, second = read_exactly(self.sock, 2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", read_exactly(self.sock, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", read_exactly(self.sock, 8))[0]
        return first & 0x0F, read_exactly(self.sock, n)

    def close(self):
        self.sock.close()


def post(port, body, path="/jsonrpc"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def call(port, method, *params):
    status, body = post(port, json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                          "params": list(params)}).encode())
    if status != 200:
        raise AssertionError((status, body))
    return json.loads(body)


def many_keys(count):
    """An object of `count` distinct short member names, as JSON text."""
    return "{" + ",".join('"k%d":0' % i for i in range(count)) + "}"


class ManyMembers(RpcServerTestCase):
    def test_objects_of_many_members_cost_their_reading_only(self):
        self.start_rpc("--rpc-secret=s3cret", "--rpc-max-request-size=8M")
        pid = self.server.proc.pid
        keys = many_keys(175_000)
        xml_members = "".join("<member><name>k%d</name><value><i4>0</i4></value></member>" % i
                              for i in range(100_000))
        cases = [
            # name, path, body, the answer holds
            ("JSON body without the secret", "/jsonrpc",
             '{"jsonrpc":"2.0","id":1,"method":"tulvo.addUri","params":[["http://127.0.0.1:9/x"],%s]}' % keys,
             b'"message":"Unauthorized"'),
            ("JSON object in a call with the secret", "/jsonrpc",
             '{"jsonrpc":"2.0","id":2,"method":"tulvo.getVersion","params":["token:s3cret",%s]}' % keys,
             b'"rpcVersion"'),
            ("XML-RPC struct without the secret", "/rpc",
             "<methodCall><methodName>tulvo.getVersion</methodName><params><param><value><struct>%s"
             "</struct></value></param></params></methodCall>" % xml_members,
             b"<name>faultString</name><value><string>Unauthorized</string>"),
        ]
        for name, path, body, expected in cases:
            with self.subTest(name):
                self.assertGreater(len(body), 1024 * 1024)
                before = cpu_seconds(pid)
                status, answer = post(self.port, body.encode(), path)
                used = cpu_seconds(pid) - before
                self.assertEqual(status, 200, answer[:300])
                self.assertIn(expected, answer[:2000])
                # Read in line with its length: a fraction of a second even
                # sanitised; members looked up one by one cost minutes.
                self.assertLess(used, 15, "CPU seconds to answer")
        self.assertIn("version", call(self.port, "tulvo.getVersion", "token:s3cret")["result"])


class SessionsThatDoNotRead(RpcServerTestCase):
    def test_sessions_that_never_read_are_not_read_and_closed_with_a_reason(self):
        self.start_rpc("--console-log-level=info")
        sessions = [WebSocketClient(self.port) for _ in range(8)]
        self.addCleanup(lambda: [s.close() for s in sessions])
        # Each asks for far more than its share of answers and reads none.
        # The method list is a long answer for little work: a loaded machine
        # reaches the share and the kernel's buffers after some thousands of
        # calls, not tens of thousands per session.
        count = 150_000
        requests = b"".join(frame(b'{"jsonrpc":"2.0","id":%d,"method":"system.listMethods"}' % i)
                            for i in range(count))

        def send(session):
            try:
                session.sock.sendall(requests)
            except OSError:
                pass  # closed by the program: the rest was never to be read
        senders = [threading.Thread(target=send, args=(s,), daemon=True) for s in sessions]
        for sender in senders:
            sender.start()

        def closed_for_not_reading():
            return sum(NOT_READ in line for line in self.server.output().splitlines())
        wait_until(lambda: closed_for_not_reading() >= len(sessions), timeout=TIMEOUT,
                   what="the sessions that do not read to be closed")
        # Still answering, and another session is served in full.
        self.assertIn("version", call(self.port, "tulvo.getVersion")["result"])
        other = WebSocketClient(self.port)
        self.addCleanup(other.close)
        other.sock.sendall(frame(b'{"jsonrpc":"2.0","id":"o","method":"tulvo.getVersion"}'))
        opcode, payload = other.read_frame()
        self.assertEqual((opcode, json.loads(payload)["id"]), (1, "o"))

        # A client that reads again gets whole answers, then the reason: 1008.
        for index, session in enumerate(sessions):
            with self.subTest(session=index):
                answers = 0
                while True:
                    opcode, payload = session.read_frame()
                    if opcode != 1:
                        break
                    self.assertEqual(json.loads(payload)["jsonrpc"], "2.0")
                    answers += 1
                self.assertEqual(opcode, 8, payload)
                self.assertEqual(struct.unpack("!H", payload[:2])[0], 1008)
                self.assertGreater(answers, 0)
                self.assertLess(answers, count, "every request was read")
        self.assertEqual(self.server.proc.poll(), None)


class HandshakeFlood(RpcServerTestCase):
    def test_a_flood_of_handshakes_leaves_descriptors_for_downloads_and_clients(self):
        files = FaultServer().start()
        self.addCleanup(files.stop)
        body = pattern_bytes(300_000, seed=11)
        files.add("/payload.bin", Resource(body))
        limit = 256
        self.start_rpc("--rpc-secret=s3cret", "-d", self.path("dl"), descriptors=limit)
        pid = self.server.proc.pid
        flooded = threading.Event()
        stop = threading.Event()
        held = []
        most = [0]

        def flood():
            request = upgrade_request(self.port)
            while not stop.is_set() and len(held) < 900:
                try:
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                    s.sendall(request)
                except OSError:
                    continue
                held.append(s)
                if len(held) >= 400:
                    flooded.set()
            flooded.set()

        def watch():
            while not stop.wait(0.005):  # a sample every few milliseconds
                try:
                    most[0] = max(most[0], len(os.listdir("/proc/%d/fd" % pid)))
                except FileNotFoundError:
                    return
        threads = [threading.Thread(target=flood, daemon=True), threading.Thread(target=watch, daemon=True)]
        for t in threads:
            t.start()

        def end():
            stop.set()
            for t in threads:
                t.join(TIMEOUT)
            for s in held:
                s.close()
        self.addCleanup(end)
        self.assertTrue(flooded.wait(TIMEOUT))

        # During the flood: a client with the secret is answered and its
        # download opens its file.
        gid = call(self.port, "tulvo.addUri", "token:s3cret", [files.url("/payload.bin")])["result"]

        def complete():
            status = call(self.port, "tulvo.tellStatus", "token:s3cret", gid, ["status", "errorMessage"])["result"]
            self.assertNotEqual(status["status"], "error", status)
            return status["status"] == "complete"
        wait_until(complete, timeout=TIMEOUT, what="the download during the flood")
        with open(self.path("dl", "payload.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        end()
        self.assertNotIn("Too many open files", self.server.output())
        self.assertLess(most[0], limit - 16, "descriptors in use at the most")


def checks_virtual_calls():
    """Whether the program carries the undefined-behaviour sanitizer's check
    of virtual calls, which may open a pipe to read the object: a process out
    of descriptors then ends on the first such check that misses its cache,
    whatever the program does. The test build leaves that check out."""
    r = subprocess.run(["nm", "-D", TULVEX], capture_output=True, text=True)
    return "__ubsan_handle_dynamic_type_cache_miss" in r.stdout


class OutOfDescriptors(TulvexTestCase):
    def test_downloads_that_cannot_open_their_files_wait_and_try_again(self):
        if checks_virtual_calls():
            self.skipTest("the sanitizer's check of virtual calls needs descriptors; build without it")
        files = FaultServer().start()
        self.addCleanup(files.stop)
        bodies = {"/f%02d.bin" % i: pattern_bytes(40_000 + i, seed=100 + i) for i in range(50)}
        for path, body in bodies.items():
            files.add(path, Resource(body))

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        r = subprocess.run([TULVEX, "-Z", "-j", "50", "-d", self.path("dl"), "--console-log-level=info",
                            *(files.url(path) for path in bodies)],
                           capture_output=True, timeout=TIMEOUT, env=self.env, cwd=self.tmp, preexec_fn=limit)
        output = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 0, output[-4000:])
        # An open that failed wrote nothing, so no sync of it is reported.
        self.assertNotIn("may not be on the disk", output)
        for path, body in bodies.items():
            with open(self.path("dl", path.lstrip("/")), "rb") as f:
                self.assertEqual(f.read(), body, path)


class ResponseHeaderTooLarge(TulvexTestCase):
    def test_a_header_beyond_the_limit_names_its_cause(self):
        files = FaultServer().start()
        self.addCleanup(files.stop)
        files.add("/big-header", Resource(b"x" * 100, headers=[("X-Padding", "a" * 5_000_000)]))
        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", files.url("/big-header"))
        output = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 22, output)
        self.assertIn(files.url("/big-header") + ": response header too large", output)
        self.assertNotIn("Out of memory", output)


class RedirectToAnotherProgram(TulvexTestCase):
    """A server redirects a download to the GET form of another program on
    the machine, one that runs RPC without a secret."""

    def start_daemon(self, *args):
        port = free_port()
        daemon = self.start_tulvex("--enable-rpc", "--rpc-listen-port=%d" % port, "-d", self.path("daemon"), *args)
        self.assertTrue(daemon.wait_for("RPC: listening on ::1 port %d" % port), daemon.output())
        return port

    def test_a_redirect_to_the_get_form_changes_nothing(self):
        files = FaultServer().start()
        self.addCleanup(files.stop)
        payload = pattern_bytes(3000, seed=12)
        files.add("/payload.bin", Resource(payload))
        outside = self.path("outside")
        os.makedirs(outside)
        planted = [[files.url("/payload.bin")], {"dir": outside, "out": "planted.bin"}]
        port = self.start_daemon()
        attack = "http://127.0.0.1:%d/jsonrpc?method=tulvo.addUri&id=1&params=%s" % (port, b64(planted))
        files.add("/redirect", Resource(b"", error_status=302, error_headers=[("Location", attack)]))

        followers = [
            ("tulvex", [TULVEX, "-d", self.path("follower"), "--max-tries=1", "-o", "answer.json",
                        files.url("/redirect")], self.path("follower", "answer.json")),
            ("curl -L", ["curl", "-sS", "-L", "-o", self.path("curl-answer.json"), files.url("/redirect")],
             self.path("curl-answer.json")),
        ]
        for name, command, saved in followers:
            with self.subTest(name):
                r = subprocess.run(command, capture_output=True, timeout=TIMEOUT, env=self.env, cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(saved, "rb") as f:
                    answer = json.loads(f.read())
                self.assertEqual(answer["error"]["message"], "tulvo.addUri " + GET_REFUSED)
        stat = call(port, "tulvo.getGlobalStat")["result"]
        self.assertEqual((stat["numActive"], stat["numWaiting"], stat["numStopped"]), ("0", "0", "0"), stat)
        self.assertEqual(files.requests_for("/payload.bin"), [])
        self.assertEqual(os.listdir(outside), [])

        # The same call over POST still works without a secret, and over GET
        # with the token of a program that has one.
        secret_port = self.start_daemon("--rpc-secret=s3cret")
        with_token = ["token:s3cret", planted[0], {"dir": outside, "out": "by-get.bin"}]
        target = "/jsonrpc?method=tulvo.addUri&id=2&params=" + b64(with_token)
        conn = http.client.HTTPConnection("127.0.0.1", secret_port, timeout=TIMEOUT)
        self.addCleanup(conn.close)
        conn.request("GET", target)
        by_get = json.loads(conn.getresponse().read())
        self.assertIn("result", by_get, by_get)
        self.assertIn("result", call(port, "tulvo.addUri", planted[0], {"dir": outside, "out": "by-post.bin"}))
        wait_until(lambda: sorted(os.listdir(outside)) == ["by-get.bin", "by-post.bin"]
                   and all(os.path.getsize(os.path.join(outside, n)) == len(payload) for n in os.listdir(outside)),
                   what="the downloads asked for by POST and by GET with the token")


if __name__ == "__main__":
    unittest.main()
