"""RPC clients that take turns: requests that mean one thing only, what is
glued to a WebSocket upgrade, the close a session that does not read
receives, large batches and slow readers of large answers beside a client
that calls getVersion over and over."""
import base64
import http.client
import json
import socket
import struct
import threading
import time
import unittest

from bt_peers import bencode
from harness import TIMEOUT
from servers import wait_until
from test_rpc_hostile import RpcServerTestCase
from test_rpc_pressure import NOT_READ, WebSocketClient, frame, read_exactly, upgrade_request


# The whole of a large request's answer on the sanitised build of a loaded
# machine: still only a hang fails.
LARGE_TIMEOUT = 4 * TIMEOUT


def exchange(port, body, headers=None, timeout=TIMEOUT):
    """(status, body) of one POST to /jsonrpc on a connection of its own."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/jsonrpc", body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def rpc(port, method, *params, request_id=1):
    status, body = exchange(port, json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method,
                                              "params": list(params)}).encode())
    if status != 200:
        raise AssertionError((status, body[:300]))
    return json.loads(body)


class Caller:
    """Another client: getVersion every 20 ms on a kept-alive connection of
    its own, each round trip's length kept."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        self.body = b'{"jsonrpc":"2.0","id":"v","method":"tulvo.getVersion"}'
        self.waits = []
        self.answered = []  # when each answer came
        self.failure = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.call()  # connected and answered once before the load
        self.waits.clear()
        self.answered.clear()
        self.thread.start()
        return self

    def call(self):
        started = time.monotonic()
        self.conn.request("POST", "/jsonrpc", body=self.body)
        answer = json.loads(self.conn.getresponse().read())
        self.answered.append(time.monotonic())
        self.waits.append(self.answered[-1] - started)
        if "version" not in answer.get("result", {}):
            raise AssertionError(answer)

    def run(self):
        try:
            while not self.stop.wait(0.02):
                self.call()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = e

    def finish(self):
        self.stop.set()
        self.thread.join(TIMEOUT)
        self.conn.close()
        if self.failure:
            raise AssertionError("the other client failed: %r" % self.failure)
        return max(self.waits)


def read_message(sock):
    """(opcode, payload) of the next whole message, its fragments joined;
    a control frame (close, ping, pong) comes as it is."""
    opcode, pieces = None, []
    while True:
        first, second = read_exactly(sock, 2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", read_exactly(sock, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", read_exactly(sock, 8))[0]
        data = read_exactly(sock, n)
        if first & 0x08:
            return first & 0x0F, data
        if opcode is None:
            opcode = first & 0x0F
        pieces.append(data)
        if first & 0x80:
            return opcode, b"".join(pieces)


def resident(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(key)


class RequestsMeanOneThing(RpcServerTestCase):
    def test_a_request_that_could_mean_two_things_is_refused_and_nothing_runs(self):
        self.start_rpc()
        invalid = {"code": -32600, "message": "Invalid Request."}
        too_large = "expected an integer"  # what 2^64 has always got
        cases = [
            # name, body, check of the answer
            ("method twice", b'{"jsonrpc":"2.0","id":1,"method":"tulvo.getVersion","method":"tulvo.shutdown"}',
             lambda a: self.assertEqual((a["id"], a["error"]), (None, invalid))),
            ("method twice, the other way", b'{"id":2,"method":"tulvo.shutdown","method":"tulvo.getVersion"}',
             lambda a: self.assertEqual(a["error"], invalid)),
            ("params twice in a batch", b'[{"id":3,"method":"tulvo.getVersion"},'
                                        b'{"id":4,"method":"tulvo.addUri","params":[["http://127.0.0.1:9/a"]],'
                                        b'"params":[["http://127.0.0.1:9/b"]]}]',
             lambda a: (self.assertEqual(a[0]["id"], 3), self.assertIn("result", a[0]),
                        self.assertEqual((a[1]["id"], a[1]["error"]), (None, invalid)))),
            ("offset 2^64-1", b'{"id":5,"method":"tulvo.tellWaiting","params":[18446744073709551615,10]}',
             lambda a: self.assertEqual(a["error"]["message"], too_large)),
            ("offset 2^64", b'{"id":6,"method":"tulvo.tellWaiting","params":[18446744073709551616,10]}',
             lambda a: self.assertEqual(a["error"]["message"], too_large)),
            ("num 2^63", b'{"id":7,"method":"tulvo.tellWaiting","params":[0,9223372036854775808]}',
             lambda a: self.assertEqual(a["error"]["message"], too_large)),
            ("offset below -2^63", b'{"id":8,"method":"tulvo.tellStopped","params":[-9223372036854775809,1]}',
             lambda a: self.assertEqual(a["error"]["message"], too_large)),
        ]
        # Something to list, so that an offset read as -1 would show it.
        rpc(self.port, "tulvo.addUri", ["http://127.0.0.1:9/waiting"], {"pause": "true"})
        for name, body, check in cases:
            with self.subTest(name):
                status, answer = exchange(self.port, body)
                self.assertEqual(status, 200, answer)
                check(json.loads(answer))
        # Nothing of the refused requests ran: the program is still there,
        # with the one download added above.
        stat = rpc(self.port, "tulvo.getGlobalStat")["result"]
        self.assertEqual(stat["numWaiting"], "1", stat)
        self.assertIsNone(self.server.proc.poll())

    def test_a_header_too_large_is_answered_with_the_limit(self):
        self.start_rpc()
        for name, header in [("one long line", "X-Long: " + "a" * 5_000_000),
                             ("many lines", "".join("X-%d: %s\r\n" % (i, "b" * 100) for i in range(200))[:-2])]:
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                self.addCleanup(sock.close)
                request = ("POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\nContent-Length: 2\r\n\r\n{}"
                           % header).encode()
                try:
                    sock.sendall(request)
                except OSError:
                    pass  # the answer came before the rest of the header: read it
                answer = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:200])
                self.assertIn(b"at most 8192 bytes", answer)

    def test_frames_sent_with_the_upgrade_request_are_answered(self):
        self.start_rpc()
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        first = frame(b'{"jsonrpc":"2.0","id":"glued","method":"tulvo.getVersion"}')
        second = frame(b'{"jsonrpc":"2.0","id":"large","method":"system.listMethods","x":"%s"}' % (b"y" * 70_000))
        sock.sendall(upgrade_request(self.port) + first + second)
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += read_exactly(sock, 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        for expected in ("glued", "large"):
            opcode, payload = read_message(sock)
            self.assertEqual((opcode, json.loads(payload)["id"]), (1, expected))


class SlowReaderClosed(RpcServerTestCase):
    def test_a_session_closed_for_not_reading_gets_its_message_and_the_reason(self):
        self.start_rpc("--console-log-level=info")
        session = WebSocketClient(self.port)
        self.addCleanup(session.close)
        # Large answers that back up past the budget: the batches behind
        # them wait for room, which the session holds and does not read.
        call = b'{"method":"tulvo.getVersion"}'
        batch = b"[" + b",".join([call] * 60_000) + b"]"

        # From a thread of its own: the program stops reading, and how much
        # of the rest the kernel takes meanwhile is the kernel's affair.
        def send():
            try:
                for _ in range(5):
                    session.sock.sendall(frame(batch))
            except OSError:
                pass  # the stream ended: seen by the reads below
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        self.assertTrue(self.server.wait_for(NOT_READ), self.server.output()[-3000:])
        # It reads again: whole messages, then the close frame with 1008 and
        # a reason, then the end of the stream, not a reset.
        messages = 0
        while True:
            opcode, payload = read_message(session.sock)
            if opcode != 1:
                break
            answers = json.loads(payload)
            self.assertEqual(len(answers), 60_000)
            messages += 1
        self.assertEqual(opcode, 8, payload[:200])
        self.assertEqual(struct.unpack("!H", payload[:2])[0], 1008)
        self.assertTrue(payload[2:], "a reason")
        self.assertLess(messages, 5)
        # What it still sends is read and dropped until its own close frame.
        sender.join(TIMEOUT)
        self.assertFalse(sender.is_alive(), "the rest of the requests taken")
        session.sock.sendall(struct.pack("!BB", 0x88, 0x80 | 2) + b"\0\0\0\0" + payload[:2])
        self.assertEqual(session.sock.recv(65536), b"")
        self.assertEqual(rpc(self.port, "tulvo.getVersion")["id"], 1)

    def test_a_session_that_reads_its_large_answers_slowly_is_not_closed(self):
        self.start_rpc("--console-log-level=info")
        # A small receive buffer: what the client reads is what the program
        # sees go out, not megabytes the kernel took for it at once.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", self.port))
        sock.sendall(upgrade_request(self.port))
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += read_exactly(sock, 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        # Two answers of about 21 MB: more than the whole budget, so that the
        # second waits for room while the first goes out slowly, for longer
        # than a session may go without anything going out.
        call = b'{"method":"tulvo.getVersion"}'
        batch = b"[" + b",".join([call] * 60_000) + b"]"
        for _ in range(2):
            sock.sendall(frame(batch))
        slow_until = time.monotonic() + 20

        class Throttled:
            """16 KiB every 25 ms for the first 20 s, then at full speed."""

            def recv(self, n):
                if time.monotonic() < slow_until:
                    time.sleep(0.025)
                    n = min(n, 16384)
                return sock.recv(n)
        for index in range(2):
            with self.subTest(message=index):
                opcode, payload = read_message(Throttled())
                self.assertEqual(opcode, 1, payload[:200])
                self.assertEqual(len(json.loads(payload)), 60_000)
        self.assertLess(slow_until, time.monotonic(), "the first message was read slowly throughout")
        self.assertNotIn(NOT_READ, self.server.output())
        self.assertEqual(rpc(self.port, "tulvo.getVersion")["id"], 1)


class LargeCallsTakeTurns(RpcServerTestCase):
    def test_four_large_batches_at_once_leave_room_for_another_client(self):
        self.start_rpc()
        call = b'{"method":"tulvo.getGlobalStat"}'
        count = (2 * 1024 * 1024 - 2 + 1) // (len(call) + 1)
        batch = b"[" + b",".join([call] * count) + b"]"
        self.assertLessEqual(len(batch), 2 * 1024 * 1024)
        caller = Caller(self.port).start()
        answers = [None] * 4
        calls_before = len(caller.waits)

        def send(index):
            status, body = exchange(self.port, batch, timeout=LARGE_TIMEOUT)
            answers[index] = (status, body, len(caller.waits))
        senders = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(4)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(LARGE_TIMEOUT)
        longest = caller.finish()
        for index, answer in enumerate(answers):
            with self.subTest(batch=index):
                self.assertIsNotNone(answer, "answered")
                status, body, _ = answer
                self.assertEqual(status, 200, body[:300])
                envelopes = json.loads(body)
                self.assertEqual(len(envelopes), count)
                self.assertEqual(envelopes[-1]["result"]["numActive"], "0")
        # The other client was answered while the batches were worked
        # through, not only after them; and it never waited anything like
        # the whole time (the bound fails a loop held for the batches, not a
        # slow machine: bench/rpc has the figure).
        first_done = min(answer[2] for answer in answers)
        self.assertGreater(first_done - calls_before, 0, "calls answered before the first batch's answer")
        self.assertLess(longest, 3.0, "the other client's longest wait, in seconds")

    def test_large_documents_leave_room_for_another_client(self):
        # Metalink: many small files, so that making the downloads is the
        # long part; torrent: one large document, so that decoding, parsing
        # and storing it is.
        files = 25_000
        entries = "".join('<file name="f%d"><url>http://127.0.0.1:9/%d</url></file>' % (i, i)
                          for i in range(files))
        metalink = ('<?xml version="1.0" encoding="UTF-8"?><metalink xmlns="urn:ietf:params:xml:ns:metalink">'
                    + entries + "</metalink>").encode()
        pieces = 600_000  # a 12 MB torrent, 16 MB in base64
        torrent = bencode({"announce": "http://127.0.0.1:9/announce",
                           "info": {"name": "big", "piece length": 16384, "length": pieces * 16384,
                                    "pieces": bytes(20 * pieces)}})
        cases = [
            # name, method, params, how many downloads it adds
            ("addMetalink of 25,000 files", "tulvo.addMetalink",
             [base64.b64encode(metalink).decode(), {"pause": "true"}], files),
            ("addTorrent of 12 MB", "tulvo.addTorrent",
             [base64.b64encode(torrent).decode(), [], {"pause": "true"}], 1),
        ]
        self.start_rpc("--rpc-max-request-size=32M")
        added = 0
        for name, method, params, count in cases:
            with self.subTest(name):
                body = json.dumps({"jsonrpc": "2.0", "id": "big", "method": method, "params": params}).encode()
                caller = Caller(self.port).start()
                began = time.monotonic()
                status, answer = exchange(self.port, body, timeout=LARGE_TIMEOUT)
                ended = time.monotonic()
                # Answered in the second half of the call: not only while its
                # text was read and parsed, but while its downloads were made.
                late = sum(1 for t in caller.answered if t > (began + ended) / 2)
                longest = caller.finish()
                self.assertEqual(status, 200, answer[:300])
                result = json.loads(answer)["result"]
                gids = result if isinstance(result, list) else [result]
                self.assertEqual(len(set(gids)), count)
                added += count
                self.assertEqual(rpc(self.port, "tulvo.getGlobalStat")["result"]["numWaiting"], str(added))
                self.assertGreaterEqual(late, 3, "calls of the other client answered in the call's second half "
                                        "(it took %.1f s; longest wait %.2f s)" % (ended - began, longest))
                self.assertLess(longest, (ended - began) / 2, "the other client's longest wait, in seconds")

    def test_slow_readers_of_large_answers_hold_no_more_than_the_budget(self):
        # The sanitizer's quarantine of freed memory would be counted too.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
        self.start_rpc()
        pid = self.server.proc.pid
        # 150 paused downloads of 100 long URIs each: about 3 MB of status.
        downloads = 150
        for i in range(downloads):
            uris = ["http://127.0.0.1:9/%03d/%s/%d" % (i, "u" * 150, j) for j in range(100)]
            rpc(self.port, "tulvo.addUri", uris, {"pause": "true"})
        request = json.dumps({"jsonrpc": "2.0", "id": "w", "method": "tulvo.tellWaiting",
                              "params": [0, downloads]}).encode()
        status, whole = exchange(self.port, request)
        self.assertEqual(status, 200)
        self.assertGreater(len(whole), 3_000_000)
        before = resident(pid, "VmHWM")

        # Fewer than bench/rpc's 120, so that the sanitised build answers
        # them all in time on a loaded machine; held at once, their answers
        # would still be 150 MB.
        readers = []
        for _ in range(48):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(LARGE_TIMEOUT)
            sock.connect(("127.0.0.1", self.port))
            self.addCleanup(sock.close)
            sock.sendall(b"POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(request), request))
            readers.append(sock)
        # Another client is answered while they do not read; by then the
        # program has taken every one of their requests.
        self.assertIn("version", rpc(self.port, "tulvo.getVersion")["result"])
        held = resident(pid, "VmHWM")

        # They all read at last, and each gets the whole answer.
        results = [None] * len(readers)

        def read(index, sock):
            try:
                # A buffer that small would make the reading itself crawl.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise EOFError("closed before the answer's header")
                    data += chunk
                head, body = data.split(b"\r\n\r\n", 1)
                length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:")][0])
                while len(body) < length:
                    chunk = sock.recv(1 << 20)
                    if not chunk:
                        raise EOFError("closed after %d of %d bytes" % (len(body), length))
                    body += chunk
                results[index] = len(json.loads(body)["result"])
            except Exception as e:  # noqa: BLE001 - reported below
                results[index] = e
        threads = [threading.Thread(target=read, args=(i, s), daemon=True) for i, s in enumerate(readers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(LARGE_TIMEOUT)
        self.assertEqual(results, [downloads] * len(readers))
        peak = resident(pid, "VmHWM")
        # The budget for unsent output is 32 MiB, and the rest of the
        # program was there before.
        self.assertLess(held - before, 80 * 1024 * 1024, "growth while nobody read")
        self.assertLess(peak - before, 80 * 1024 * 1024, "growth at the peak")


if __name__ == "__main__":
    unittest.main()
