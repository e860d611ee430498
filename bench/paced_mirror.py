#!/usr/bin/env python3
"""A mirror of one file for bench/http: HTTP/1.1 with keep-alive and single
byte ranges, every connection paced to a rate of its own. nginx's limit_rate
is fixed per request; this mirror can change its pace while responses run
(--slow-rate after --slow-after seconds) or fail (--fail-after bytes: from then
on every running and every new request is reset).

The run's clock starts with the first request after GET /control/reset.
GET /control/stats answers one JSON object about the run: the bytes sent (of
them, dropped: what reset connections held unacknowledged), when it slowed
down (seconds since 1970) and when it failed (seconds after the start), the
responses running at the slowdown (how long after it each ended, and whether
complete), the requests and bytes after the slowdown and the time of the last
byte sent (seconds after the slowdown).

Usage: paced_mirror.py --listen ADDR:PORT --file PATH --rate BYTES/S
                       [--slow-rate BYTES/S --slow-after SECONDS] [--fail-after BYTES]
"""
import argparse
import email.utils
import fcntl
import json
import os
import socket
import socketserver
import struct
import termios
import threading
import time

CHUNK = 64 * 1024
HEADER_LIMIT = 16 * 1024


class Run:
    """What one run of the benchmark saw at this mirror."""

    def __init__(self):
        self.start = None  # monotonic time of the run's first request
        self.start_wall = None  # the same as seconds since 1970
        self.last_send = None  # monotonic time of the last byte sent
        self.sent = 0
        self.failed_at = None
        self.dropped = 0  # bytes written to connections that were reset before they left
        self.caught = []  # (seconds after the slowdown it ended, complete) of responses running then
        self.later_requests = 0  # requests after the slowdown
        self.later_sent = 0  # bytes sent after the slowdown


class Mirror:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.run = Run()
        self.size = os.path.getsize(args.file)
        mtime = os.path.getmtime(args.file)
        self.last_modified = email.utils.formatdate(mtime, usegmt=True)
        self.etag = f'"{int(mtime):x}-{self.size:x}"'

    def reset(self):
        with self.lock:
            self.run = Run()

    def begin(self):
        with self.lock:
            if self.run.start is None:
                self.run.start = time.monotonic()
                self.run.start_wall = time.time()
            return self.run

    def slow_since(self, run, now):
        """Seconds since the slowdown, or None before it (or without one)."""
        if self.args.slow_after is None or run.start is None:
            return None
        since = now - run.start - self.args.slow_after
        return since if since >= 0 else None

    def rate(self, run, now):
        return self.args.slow_rate if self.slow_since(run, now) is not None else self.args.rate

    def failing(self, run):
        with self.lock:
            if self.args.fail_after is None or run.sent < self.args.fail_after:
                return False
            if run.failed_at is None:
                run.failed_at = time.monotonic() - run.start
            return True

    def count(self, run, n, slowed):
        with self.lock:
            run.sent += n
            run.last_send = time.monotonic()
            if slowed:
                run.later_sent += n

    def stats(self):
        with self.lock:
            run = self.run
            now = time.monotonic()
            slowed = self.slow_since(run, now) is not None
            last = self.slow_since(run, run.last_send) if slowed and run.last_send else None
            return {"sent": run.sent, "dropped": run.dropped,
                    "slowed_wall": run.start_wall + self.args.slow_after if slowed else None,
                    "failed_at": run.failed_at, "caught": list(run.caught),
                    "later_requests": run.later_requests, "later_sent": run.later_sent,
                    "last_after_slowdown": last}


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.buffer = b""
        self.tokens = 0.0
        self.refilled = time.monotonic()

    def handle(self):
        mirror = self.server.mirror
        try:
            with open(mirror.args.file, "rb") as f:
                while self.serve_one(mirror, f.fileno()):
                    pass
        except (ConnectionError, BrokenPipeError, TimeoutError, OSError):
            pass

    def read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > HEADER_LIMIT:
                return None
            data = self.request.recv(4096)
            if not data:
                return None
            self.buffer += data
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split()
        if len(parts) != 3:
            return None
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return parts[0], parts[1], headers

    def reset_connection(self, mirror, run):
        # What the connection holds that the client has not acknowledged dies
        # with it: counted apart from what was sent.
        queued = struct.unpack("i", fcntl.ioctl(self.request.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        with mirror.lock:
            run.dropped += queued
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    def answer(self, status, headers, body=b""):
        text = f"HTTP/1.1 {status}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        self.request.sendall(text.encode("latin-1") + body)

    def serve_one(self, mirror, fd):
        request = self.read_head()
        if request is None:
            return False
        method, target, headers = request
        if target == "/control/reset":
            mirror.reset()
            self.answer("200 OK", [("Content-Length", "0")])
            return True
        if target == "/control/stats":
            body = json.dumps(mirror.stats()).encode()
            self.answer("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))], body)
            return True
        run = mirror.begin()
        if mirror.failing(run):
            self.reset_connection(mirror, run)
            return False
        start, end, status = 0, mirror.size, "200 OK"
        wanted = headers.get("range", "")
        if wanted.startswith("bytes=") and "," not in wanted and headers.get("if-range", mirror.etag) in (
                mirror.etag, mirror.last_modified):
            first, _, last = wanted[len("bytes="):].partition("-")
            if first.isdigit() and (last == "" or last.isdigit()):
                start = int(first)
                end = min(mirror.size, int(last) + 1) if last else mirror.size
                if start >= mirror.size or start >= end:
                    self.answer("416 Range Not Satisfiable",
                                [("Content-Range", f"bytes */{mirror.size}"), ("Content-Length", "0")])
                    return True
                status = "206 Partial Content"
        fields = [("Content-Length", str(end - start)), ("Accept-Ranges", "bytes"),
                  ("Last-Modified", mirror.last_modified), ("ETag", mirror.etag),
                  ("Content-Type", "application/octet-stream")]
        if status.startswith("206"):
            fields.append(("Content-Range", f"bytes {start}-{end - 1}/{mirror.size}"))
        self.answer(status, fields)
        if method == "HEAD":
            return True
        return self.send_paced(mirror, run, fd, start, end)

    def send_paced(self, mirror, run, fd, start, end):
        began_slow = mirror.slow_since(run, time.monotonic()) is not None
        if began_slow:
            with mirror.lock:
                run.later_requests += 1
        self.offset = start
        try:
            return self.send_range(mirror, run, fd, end)
        finally:
            since = mirror.slow_since(run, time.monotonic())
            if not began_slow and since is not None:
                with mirror.lock:
                    run.caught.append((since, self.offset >= end))

    def send_range(self, mirror, run, fd, end):
        while self.offset < end:
            offset = self.offset
            now = time.monotonic()
            rate = mirror.rate(run, now)
            # A token bucket holding at most a tenth of a second's worth.
            self.tokens = min(self.tokens + (now - self.refilled) * rate, max(CHUNK, rate / 10))
            self.refilled = now
            n = min(CHUNK, end - offset)
            if self.tokens < n:
                time.sleep((n - self.tokens) / rate)
                continue
            if mirror.failing(run):
                self.reset_connection(mirror, run)
                return False
            sent = os.sendfile(self.request.fileno(), fd, offset, n)
            if sent <= 0:
                return False
            self.offset += sent
            self.tokens -= sent
            mirror.count(run, sent, mirror.slow_since(run, now) is not None)
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--slow-rate", type=float)
    parser.add_argument("--slow-after", type=float)
    parser.add_argument("--fail-after", type=int)
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(":")
    server = Server((host, int(port)), Handler)
    server.mirror = Mirror(args)
    server.serve_forever()


if __name__ == "__main__":
    main()
