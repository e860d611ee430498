"""The RPC server against hostile clients: a web page that sends requests
across sites, and clients that hold connections until descriptors run out."""
import base64
import http.client
import json
import os
import resource
import socket
import subprocess
import time
import unittest

from harness import TIMEOUT, TULVEX, Running, TulvexTestCase, free_port
from servers import FaultServer, Resource, pattern_bytes, wait_until


DESCRIPTORS = 256


def cpu_seconds(pid):
    """User and system time the process used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def accept_queue(port):
    """Connections waiting in the kernel for the listeners on the port to take them."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    waiting += int(fields[4].split(":")[1], 16)
    return waiting


class RpcServerTestCase(TulvexTestCase):
    def start_rpc(self, *args, descriptors=None):
        self.port = free_port()
        command = [TULVEX, "--enable-rpc", f"--rpc-listen-port={self.port}", *args]

        def limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env, cwd=self.tmp, preexec_fn=limit)
        self.server = Running(proc)

        def end():
            if proc.poll() is None:
                proc.kill()
            self.server.stop()
        self.addCleanup(end)
        self.assertTrue(self.server.wait_for(f"RPC: listening on ::1 port {self.port}"), self.server.output())

    def get(self, target, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            conn.request("GET", target, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def call(self, method, *params):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            conn.request("POST", "/jsonrpc", body=json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                                               "params": list(params)}))
            response = conn.getresponse()
            body = response.read()
        finally:
            conn.close()
        self.assertEqual(response.status, 200, body)
        answer = json.loads(body)
        self.assertIn("result", answer, answer)
        return answer["result"]


class CrossSiteRequests(RpcServerTestCase):
    def test_a_page_of_another_site_cannot_add_downloads_by_get(self):
        files = FaultServer().start()
        self.addCleanup(files.stop)
        body = pattern_bytes(5000, seed=4)
        files.add("/payload.bin", Resource(body))
        self.start_rpc("-d", self.path("dl"))
        victim = self.path("outside", "victim.txt")
        os.makedirs(os.path.dirname(victim))
        with open(victim, "wb") as f:
            f.write(b"precious")
        params = [[files.url("/payload.bin")],
                  {"dir": os.path.dirname(victim), "out": "victim.txt", "allow-overwrite": "true"}]
        target = "/jsonrpc?method=tulvo.addUri&id=1&params=" + base64.b64encode(json.dumps(params).encode()).decode()

        refused = [
            ("Sec-Fetch-Site cross-site", {"Sec-Fetch-Site": "cross-site"}),
            ("Sec-Fetch-Site same-site", {"Sec-Fetch-Site": "same-site"}),
            ("foreign Referer", {"Referer": "http://evil.example/page.html"}),
            ("Referer hiding a foreign host behind loopback user info",
             {"Referer": "http://127.0.0.1@evil.example/"}),
            ("foreign Origin", {"Origin": "http://evil.example"}),
            ("loopback Referer with a cross-site fetch",
             {"Referer": "http://127.0.0.1/", "Sec-Fetch-Site": "cross-site"}),
        ]
        for name, headers in refused:
            with self.subTest(name):
                status, reply = self.get(target, headers)
                self.assertEqual(status, 403, reply)
                self.assertEqual(reply, b"")
        served = [
            ("same-origin fetch", {"Sec-Fetch-Site": "same-origin"}),
            ("typed into the address bar", {"Sec-Fetch-Site": "none"}),
            ("page on loopback", {"Referer": "http://127.0.0.1:8080/ui/", "Origin": "http://localhost:8080"}),
            ("page on IPv6 loopback", {"Referer": "http://[::1]/"}),
        ]
        for name, headers in served:
            with self.subTest(name):
                status, reply = self.get("/jsonrpc?method=tulvo.getVersion&id=1", headers)
                self.assertEqual(status, 200, reply)
                self.assertIn(b'"version"', reply)

        stat = self.call("tulvo.getGlobalStat")
        self.assertEqual((stat["numActive"], stat["numWaiting"], stat["numStopped"]), ("0", "0", "0"), stat)
        self.assertEqual(files.requests_for("/payload.bin"), [])
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")

        # The same call from a client without browser headers is served (by
        # POST: without a secret, the GET form runs only what changes nothing).
        request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tulvo.addUri", "params": params})
        r = subprocess.run(["curl", "-sS", "--data-binary", request, f"http://127.0.0.1:{self.port}/jsonrpc"],
                           capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b'"result":"', r.stdout)

        def replaced():
            try:
                with open(victim, "rb") as f:
                    return f.read() == body
            except FileNotFoundError:
                return False
        wait_until(replaced, what="the download asked for by curl")


class DescriptorExhaustion(RpcServerTestCase):
    def test_held_connections_beyond_the_descriptor_limit_neither_spin_nor_lock_out(self):
        self.start_rpc(descriptors=DESCRIPTORS)
        pid = self.server.proc.pid
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(DESCRIPTORS + 44):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            s.sendall(b"POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{")
            held.append(s)

        def descriptors_used():
            try:
                return len(os.listdir("/proc/%d/fd" % pid))
            except FileNotFoundError:
                return DESCRIPTORS
        # Every held connection was taken from the listener's queue, or the
        # program ran out of descriptors trying.
        wait_until(lambda: accept_queue(self.port) == 0 or descriptors_used() >= DESCRIPTORS - 8,
                   what="the held connections to be taken")
        before = cpu_seconds(pid)
        time.sleep(5)  # measuring, not waiting for an event
        used = cpu_seconds(pid) - before
        self.assertLess(used, 0.5, "CPU seconds in 5 s with the descriptors used up")

        # Still served while the connections are held, and after they are let go.
        self.assertEqual(self.get("/jsonrpc?method=tulvo.getVersion&id=1")[0], 200)
        for s in held:
            s.close()
        held.clear()
        status, reply = self.get("/jsonrpc?method=tulvo.getVersion&id=2")
        self.assertEqual(status, 200, reply)
        self.assertIn(b'"version"', reply)


if __name__ == "__main__":
    unittest.main()
