"""BitTorrent peers on loopback for the end-to-end tests, each started and
stopped by the test: Debian's opentracker and transmission-daemon, and
torrents made with mktorrent.

What these peers do on this machine: opentracker tracks only whitelisted
info hashes and chroots into a directory that nobody must be able to read;
transmission never connects out to loopback peers it learns from a tracker,
it only accepts, and it unchokes a new peer at its 10-second rechoke.
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from harness import free_port
from servers import WAIT, _wait_listening, pattern_bytes, wait_until

# Options that keep the program on loopback and off uTP (which stalls now and
# then between this libtorrent and transmission 3.00 on loopback). Its own
# loopback address keeps the program apart from transmission's 127.0.0.1:
# libtorrent keeps one peer per address, and would take itself for the peer.
LOOPBACK_BT = ["--enable-dht=false", "--bt-enable-lpd=false", "--bt-port-mapping=false",
               "--bt-transport=tcp", "--disable-ipv6=true", "--bt-interface=127.0.0.2"]


def bdecode(data, i=0):
    """A small bencode reader, enough for scrape answers and torrents."""
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        i += 1
        out = []
        while data[i:i + 1] != b"e":
            value, i = bdecode(data, i)
            out.append(value)
        return out, i + 1
    if c == b"d":
        i += 1
        out = {}
        while data[i:i + 1] != b"e":
            key, i = bdecode(data, i)
            out[key], i = bdecode(data, i)
        return out, i + 1
    colon = data.index(b":", i)
    length = int(data[i:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, str):
        return bencode(value.encode())
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


def info_hash(torrent_bytes):
    """The v1 info hash (hex) of a torrent file's bytes."""
    meta, _ = bdecode(torrent_bytes)
    return hashlib.sha1(bencode(meta[b"info"])).hexdigest()


# A multi-file layout: nested folders and a name with a space.
CONTENT_FILES = [
    ("readme.txt", 3000),
    ("docs/guide part 1.bin", 200000),
    ("docs/deep/nested/data.bin", 350000),
    ("media/clip.bin", 120000),
]


def make_content(root, name="payload", files=CONTENT_FILES):
    """Writes the files under root/name and returns {relative path: bytes}."""
    contents = {}
    for seed, (relative, length) in enumerate(files):
        data = pattern_bytes(length, seed + 11)
        path = os.path.join(root, name, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        contents[relative] = data
    return contents


def make_torrent(source, out, announce, piece_exponent=15):
    subprocess.run(["mktorrent", "-a", announce, "-l", str(piece_exponent), "-o", out, source],
                   check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


def end(proc, directory):
    """Stops a peer the test started and removes its directory."""
    proc.terminate()
    try:
        proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(directory, ignore_errors=True)


class Tracker:
    """opentracker on a free loopback port, tracking the given info hashes."""

    def __init__(self, hashes):
        self.dir = tempfile.mkdtemp(prefix="tulvex-tracker-")
        os.chmod(self.dir, 0o755)  # it chroots here and drops to nobody
        whitelist = os.path.join(self.dir, "whitelist")
        with open(whitelist, "w") as f:
            f.write("".join(h + "\n" for h in hashes))
        os.chmod(whitelist, 0o644)
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P", str(self.port),
             "-d", self.dir, "-w", "whitelist"],  # read inside the chroot
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_listening(self.port, proc=self.proc)
        self.announce = "http://127.0.0.1:%d/announce" % self.port

    def scrape(self, hex_hash):
        """(complete, incomplete) as the tracker counts them."""
        query = "info_hash=" + urllib.parse.quote(bytes.fromhex(hex_hash), safe="")
        with urllib.request.urlopen("http://127.0.0.1:%d/scrape?%s" % (self.port, query), timeout=10) as r:
            answer, _ = bdecode(r.read())
        entry = answer.get(b"files", {}).get(bytes.fromhex(hex_hash), {})
        return entry.get(b"complete", 0), entry.get(b"incomplete", 0)

    def close(self):
        end(self.proc, self.dir)


class Transmission:
    """transmission-daemon on loopback, driven through its RPC interface."""

    def __init__(self, address="127.0.0.1"):
        self.dir = tempfile.mkdtemp(prefix="tulvex-transmission-")
        self.config = os.path.join(self.dir, "config")
        self.downloads = os.path.join(self.dir, "downloads")
        os.makedirs(self.config)
        os.makedirs(self.downloads)
        self.address = address
        self.rpc_port = free_port()
        self.peer_port = free_port(host=address)
        self.session_id = ""
        self.proc = subprocess.Popen(
            ["transmission-daemon", "-f", "-g", self.config, "-p", str(self.rpc_port),
             "-r", "127.0.0.1", "-a", "127.0.0.1", "-T", "-P", str(self.peer_port), "-i", address,
             "-O", "-Y", "-M", "--no-utp", "-B", "-w", self.downloads, "--no-incomplete-dir",
             "-GSR", "-e", os.path.join(self.dir, "log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_listening(self.rpc_port, proc=self.proc)
        # No peer exchange: every peer comes from the tracker or connects in.
        self.rpc("session-set", {"pex-enabled": False, "speed-limit-up-enabled": False})

    def rpc(self, method, arguments=None):
        body = json.dumps({"method": method, "arguments": arguments or {}}).encode()
        for _ in range(3):
            request = urllib.request.Request(
                "http://127.0.0.1:%d/transmission/rpc" % self.rpc_port, data=body,
                headers={"X-Transmission-Session-Id": self.session_id})
            try:
                with urllib.request.urlopen(request, timeout=10) as r:
                    answer = json.loads(r.read())
            except urllib.error.HTTPError as e:
                if e.code == 409:
                    self.session_id = e.headers["X-Transmission-Session-Id"]
                    continue
                raise
            if answer.get("result") != "success":
                raise AssertionError("transmission %s: %s" % (method, answer.get("result")))
            return answer.get("arguments", {})
        raise AssertionError("transmission kept refusing the session id")

    def add(self, torrent_bytes, download_dir=None, paused=False):
        args = {"metainfo": base64.b64encode(torrent_bytes).decode(),
                "download-dir": download_dir or self.downloads, "paused": paused}
        added = self.rpc("torrent-add", args)
        entry = added.get("torrent-added") or added.get("torrent-duplicate")
        return entry["id"]

    def get(self, torrent_id, *fields):
        torrents = self.rpc("torrent-get", {"ids": [torrent_id], "fields": list(fields)})["torrents"]
        return torrents[0] if torrents else {}

    def wait_seeding(self, torrent_id, timeout=WAIT):
        """Until transmission has verified all data and seeds it."""
        wait_until(lambda: self.get(torrent_id, "percentDone", "status").get("status") == 6
                   and self.get(torrent_id, "percentDone")["percentDone"] == 1,
                   timeout, "transmission seeding")

    def close(self):
        end(self.proc, self.dir)


class RecordingTracker:
    """An HTTP tracker on loopback that records every request (its query,
    parsed) and answers each with no peers; `answer` gives the body from the
    number of requests so far, the one just recorded included."""

    def __init__(self, answer=lambda count: b"d8:intervali1800e5:peers0:e"):
        self.requests = []
        self.changed = threading.Condition()
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                with tracker.changed:
                    tracker.requests.append(query)
                    tracker.changed.notify_all()
                    body = answer(len(tracker.requests))
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.announce = "http://127.0.0.1:%d/announce" % self.server.server_address[1]

    def first_request(self, timeout):
        """The first request's query, or None when none came in time."""
        with self.changed:
            self.changed.wait_for(lambda: self.requests, timeout)
            return self.requests[0] if self.requests else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()
