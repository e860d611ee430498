"""Test servers on loopback, started and stopped by the tests themselves.

Nginx: Debian's nginx with a generated configuration on a free port (IPv4 and
::1), optionally HTTPS with HTTP/2 and a generated self-signed certificate.
Its access log records every request with its Range header, so a test can
check what the program asked for.

FaultServer: a small HTTP/1.1 server in this process for what a good server
never does: stalls, early closes, more bytes than announced, 206 answers with
a missing or wrong Content-Range, 416, a new ETag per response, a resource
swapped mid-download, a slow first byte, error statuses, header echo.
"""
import email.utils
import gzip
import hashlib
import http.server
import os
import re
import socket
import socketserver
import subprocess
import tempfile
import threading
import time

from harness import free_port

WAIT = 60  # seconds; generous, only a hang fails


def pattern_bytes(length, seed=0):
    """Deterministic test content that differs per seed."""
    block = hashlib.sha256(str(seed).encode()).digest() * 4096
    out = bytearray()
    while len(out) < length:
        out += block
    return bytes(out[:length])


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_sha256(path):
    with open(path, "rb") as f:
        return sha256(f.read())


def touch_past(path, seconds=3600):
    """Backdates a file so that Last-Modified lies well before Date."""
    t = time.time() - seconds
    os.utime(path, (t, t))


def wait_until(predicate, timeout=WAIT, what="condition"):
    """Waits for an outside event (a file, a log line). Fails only a hang."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def _wait_listening(port, host="127.0.0.1", proc=None):
    def up():
        if proc is not None and proc.poll() is not None:
            err = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
            raise AssertionError("server exited with %s: %s" % (proc.returncode, err))
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            return False
    wait_until(up, what="port %d" % port)


def open_connections(port):
    """Connections to the local port that the server has not closed yet
    (established, or closed by the client and not yet by the server)."""
    found = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port == port and fields[3] in ("01", "08"):
                found += 1
    return found


def make_certificate(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"],
                   check=True, capture_output=True)
    return cert, key


class Nginx:
    """nginx serving `root`. Locations:
      /            files with ETags and byte ranges
      /noranges/   the same files, byte ranges ignored (max_ranges 0)
      /gzip/       the same files, gzip-compressed on the fly
      /slow/       the same files at `slow_rate` bytes per second
      /private/    the same files behind Basic auth user:secret
      /redirect/X  302 to /X
    `extra` is added inside the server block (more locations), `http_extra`
    inside the http block (zones such as limit_conn_zone). Each access log
    line ends with the connection number, the time the request ended and how
    long it took (so overlapping requests can be told), and the request line."""

    def __init__(self, root, tls=False, slow_rate="256k", extra="", http_extra=""):
        self.root = root
        self.tls = tls
        self.slow_rate = slow_rate
        self.extra = extra
        self.http_extra = http_extra
        self.dir = tempfile.mkdtemp(prefix="tulvex-nginx-")
        self.port = None
        self.proc = None
        self.access_log = os.path.join(self.dir, "access.log")

    @property
    def base(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    @property
    def base6(self):
        return "%s://[::1]:%d" % ("https" if self.tls else "http", self.port)

    def url(self, path):
        return self.base + path

    def start(self):
        self.port = free_port()
        with open(os.path.join(self.dir, "htpasswd"), "w") as f:
            f.write("user:{PLAIN}secret\n")
        listen_opts = ""
        tls_lines = ""
        if self.tls:
            self.cert, key = make_certificate(self.dir)
            listen_opts = " ssl http2"
            tls_lines = "ssl_certificate %s;\n    ssl_certificate_key %s;" % (self.cert, key)
        user = "user root;" if os.geteuid() == 0 else ""
        d = self.dir
        conf = f"""
{user}
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 256; }}
http {{
  log_format tulvex '$request_method $uri range=[$http_range] status=$status sent=$body_bytes_sent proto=$server_protocol conn=$connection end=$msec took=$request_time req="$request"';
  access_log {d}/access.log tulvex;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  types {{ application/octet-stream bin; text/plain txt; application/pdf pdf; }}
  default_type application/octet-stream;
  etag on;
  keepalive_requests 10000;
  {self.http_extra}
  server {{
    listen 127.0.0.1:{self.port}{listen_opts};
    listen [::1]:{self.port}{listen_opts};
    server_name localhost;
    {tls_lines}
    root {self.root};
    location / {{ }}
    location /noranges/ {{ alias {self.root}/; max_ranges 0; }}
    location /gzip/ {{ alias {self.root}/; gzip on; gzip_types *; gzip_min_length 0; }}
    location /slow/ {{ alias {self.root}/; limit_rate {self.slow_rate}; }}
    location /private/ {{ alias {self.root}/; auth_basic "tulvex"; auth_basic_user_file {d}/htpasswd; }}
    location /redirect/ {{ rewrite ^/redirect/(.*)$ /$1 redirect; }}
    {self.extra}
  }}
}}
"""
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-c", path, "-p", self.dir, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _wait_listening(self.port, proc=self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        subprocess.run(["rm", "-rf", self.dir])

    def log(self):
        """The access log lines so far."""
        try:
            with open(self.access_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def requests_for(self, uri):
        return [line for line in self.log() if line.split(" ")[1:2] == [uri]]

    def wait_idle(self):
        """Waits until no client connection is left open here. nginx logs a
        request once it ended, which for one cut short (a client killed or
        stopped) may come a little after the client went; after this every
        request received so far is in the log."""
        wait_until(lambda: not open_connections(self.port), what="the server to end its connections")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Sshd:
    """OpenSSH's sshd on a free loopback port with generated host and user
    keys; SFTP as root with the user key. `host_key_sha256` pins the server."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tulvex-sshd-")
        self.proc = None
        self.port = None

    def start(self):
        d = self.dir
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "userkey")], check=True)
        self._make_host_key()
        self.user_key = os.path.join(d, "userkey")
        with open(os.path.join(d, "userkey.pub")) as src, open(os.path.join(d, "authorized_keys"), "w") as dst:
            dst.write(src.read())
        self.port = free_port()
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {d}/hostkey
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
PermitRootLogin yes
StrictModes no
UsePAM no
PasswordAuthentication no
Subsystem sftp internal-sftp
""")
        self._launch()
        return self

    def _make_host_key(self):
        path = os.path.join(self.dir, "hostkey")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        fingerprint = subprocess.run(["ssh-keygen", "-lf", path + ".pub"], check=True,
                                     capture_output=True, text=True).stdout.split()[1]
        self.host_key_sha256 = fingerprint.split(":", 1)[1]
        with open(path + ".pub") as f:
            self.host_key = " ".join(f.read().split()[:2])  # "type base64"

    def _launch(self):
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _wait_listening(self.port, proc=self.proc)

    def change_host_key(self):
        """Serves again on the same port with a new host key, as a man in the
        middle would."""
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)
        self.proc.stderr.close()
        for name in ("hostkey", "hostkey.pub"):
            os.remove(os.path.join(self.dir, name))
        self._make_host_key()
        self._launch()

    def url(self, path):
        return "sftp://127.0.0.1:%d%s" % (self.port, path)

    def options(self):
        return ["--sftp-user=root", "--private-key=" + self.user_key,
                "--ssh-host-key-sha256=" + self.host_key_sha256]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        subprocess.run(["rm", "-rf", self.dir])


class Resource:
    """One path of the FaultServer and how it misbehaves."""

    def __init__(self, body, etag=None, last_modified=None, content_type="application/octet-stream",
                 headers=(), ranges=True, **behaviour):
        self.versions = [body]
        self.version = 0
        self.etag = etag
        self.last_modified = last_modified or email.utils.formatdate(time.time() - 3600, usegmt=True)
        self.content_type = content_type
        self.headers = list(headers)
        self.ranges = ranges
        self.fault = None        # one of FaultServer.FAULTS
        self.fault_arg = 0       # byte offset of stall_after and close_after, extra bytes of overrun
        self.fault_times = None  # the fault hits only this many responses (None: all)
        self.cut_every = 0       # every response closes after this many body bytes
        self.cuts = None         # response i closes after cuts[i] body bytes (the last value repeats)
        self.rates = None        # response i is paced at rates[i] bytes per second (the last repeats; 0 = fast)
        self.chunked = False     # no Content-Length: chunked bodies; an early close leaves the last chunk out
        self.swap_after = 0      # the next version is served after this many responses
        self.keep_changing = False  # a new version after every response, forever
        self.rate = 0            # body bytes per second; 0 = as fast as possible
        self.ignores_ranges = False  # says Accept-Ranges: bytes, yet answers every Range with 200
        self.stated_length = None  # Content-Length announced for a 200 instead of the body's length
        self.gzip = False        # the body is sent gzip-encoded whatever Accept-Encoding asked for
        self.range_total = None  # the total of a 206's Content-Range, as text, instead of the body's length
        self.first_byte_delay = 0.0  # seconds before the first response's headers
        self.first_waits_for_second = False  # the first response starts once a second request came
        self.error_status = None  # answer with this status and no body instead
        self.error_times = None   # only the first this many responses (None: all)
        self.error_headers = ()   # sent with the error status, e.g. Retry-After
        self.error_after = 0      # requests answered normally before the errors begin
        self.errors_sent = 0
        self.arrivals = 0
        self.responses = 0
        self.first_taken = False
        for name, value in behaviour.items():
            if not hasattr(self, name):
                raise TypeError("unknown behaviour " + name)
            setattr(self, name, value)

    def faulty(self):
        return self.fault is not None and (self.fault_times is None or self.responses < self.fault_times)

    def next_version(self):
        self.version += 1
        if self.version >= len(self.versions):
            self.versions.append(pattern_bytes(len(self.versions[0]), seed=1000 + self.version))

    @property
    def body(self):
        return self.versions[min(self.version, len(self.versions) - 1)]

    def current_etag(self):
        if self.etag == "per-response":
            return '"%s"' % os.urandom(6).hex()
        if self.etag is None:
            return '"v%d-%s"' % (self.version, sha256(self.body)[:12])
        return self.etag

    def current_last_modified(self):
        if self.version == 0:
            return self.last_modified
        return email.utils.formatdate(time.time() - 3600 + self.version * 60, usegmt=True)


class FaultServer:
    FAULTS = ("stall_after", "close_after", "overrun", "no_content_range", "wrong_content_range",
              "always_416")

    def __init__(self):
        self.resources = {}
        self.requests = []  # [method, path, range header, status or None, monotonic time], at arrival
        self.cond = threading.Condition()
        self.release = threading.Event()  # ends every stall
        self.server = None
        self.thread = None

    def add(self, path, resource):
        self.resources[path] = resource
        return resource

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def start(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.serve(head=True)

            def do_GET(self):
                self.serve(head=False)

            def arrived(self):
                self.entry = [self.command, self.path, self.headers.get("Range"), None, time.monotonic()]
                with outer.cond:
                    outer.requests.append(self.entry)
                    outer.cond.notify_all()

            def note(self, status):
                with outer.cond:
                    self.entry[3] = status
                    outer.cond.notify_all()

            def plain(self, status, body=b"", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.note(status)
                if self.command != "HEAD":
                    self.wfile.write(body)

            def serve(self, head):
                self.arrived()
                path = self.path.split("?")[0]
                if path == "/echo":
                    text = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
                    return self.plain(200, text.encode(), [("Content-Type", "text/plain")])
                res = outer.resources.get(path)
                if res is None:
                    return self.plain(404, b"not found")
                with outer.cond:
                    res.arrivals += 1
                    erring = (res.error_status and res.arrivals > res.error_after
                              and (res.error_times is None or res.errors_sent < res.error_times))
                    if erring:
                        res.errors_sent += 1
                if erring:
                    return self.plain(res.error_status, b"", res.error_headers)
                with outer.cond:
                    first = not res.first_taken
                    res.first_taken = True
                    delay = res.first_byte_delay if first else 0
                    if first and res.first_waits_for_second:
                        outer.cond.wait_for(lambda: len([r for r in outer.requests if r[1] == self.path]) >= 2,
                                            timeout=WAIT)
                if delay:
                    outer.release.wait(delay)
                with outer.cond:
                    body = res.body
                    etag = res.current_etag()
                    last_modified = res.current_last_modified()
                    faulty = res.faulty()
                    cut = res.cuts[min(res.responses, len(res.cuts) - 1)] if res.cuts else None
                    rate = res.rates[min(res.responses, len(res.rates) - 1)] if res.rates else res.rate
                    res.responses += 1
                    if res.keep_changing or (res.swap_after and res.responses == res.swap_after):
                        res.next_version()
                total = len(body)
                start, end = 0, total - 1
                status = 200
                rng = self.headers.get("Range")
                if faulty and res.fault == "always_416":
                    return self.plain(416, b"", [("Content-Range", "bytes */%d" % total)])
                if rng and res.ranges and not res.ignores_ranges:
                    m = re.match(r"bytes=(\d+)-(\d*)$", rng)
                    if m:
                        start = int(m.group(1))
                        if m.group(2):
                            end = min(int(m.group(2)), total - 1)
                        if start >= total:
                            return self.plain(416, b"", [("Content-Range", "bytes */%d" % total)])
                        status = 206
                if_range = self.headers.get("If-Range")
                if status == 206 and if_range and if_range not in (etag, last_modified):
                    status, start, end = 200, 0, total - 1
                chunk = body[start:end + 1]
                self.send_response(status)
                self.send_header("Content-Type", res.content_type)
                self.send_header("ETag", etag)
                self.send_header("Last-Modified", last_modified)
                if res.ranges:
                    self.send_header("Accept-Ranges", "bytes")
                for name, value in res.headers:
                    self.send_header(name, value)
                close = False
                fault = res.fault if faulty else None
                if status == 206 and fault == "no_content_range":
                    self.send_header("Content-Length", str(len(chunk)))
                elif status == 206 and fault == "wrong_content_range":
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start + 1, end + 1, total))
                    self.send_header("Content-Length", str(len(chunk)))
                elif fault == "overrun":
                    if status == 206:
                        self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, total))
                    chunk = chunk + pattern_bytes(res.fault_arg or 1000, seed=99)
                    self.send_header("Connection", "close")
                    close = True
                else:
                    if status == 206:
                        shown = res.range_total if res.range_total is not None else str(total)
                        self.send_header("Content-Range", "bytes %d-%d/%s" % (start, end, shown))
                    if res.gzip:
                        chunk = gzip.compress(chunk)
                        self.send_header("Content-Encoding", "gzip")
                    if res.chunked:
                        self.send_header("Transfer-Encoding", "chunked")
                    elif status == 200 and res.stated_length is not None:
                        self.send_header("Content-Length", str(res.stated_length))
                    else:
                        self.send_header("Content-Length", str(len(chunk)))
                self.end_headers()
                self.note(status)
                if head:
                    return
                limit = len(chunk)
                if fault in ("stall_after", "close_after") and start < res.fault_arg:
                    limit = min(limit, res.fault_arg - start)
                if res.cut_every:
                    limit = min(limit, res.cut_every)
                if cut is not None:
                    limit = min(limit, cut)
                self.send_chunks(rate, chunk[:limit], res.chunked)
                if res.chunked and limit == len(chunk):
                    try:
                        self.wfile.write(b"0\r\n\r\n")
                    except OSError:
                        pass
                if limit < len(chunk):
                    if fault == "stall_after":
                        outer.release.wait(WAIT)
                    close = True
                if close:
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

            def send_chunks(self, rate, data, chunked=False):
                step = 16384
                began = time.monotonic()
                for i in range(0, len(data), step):
                    if rate:
                        # Server-side pacing, like a slow link. Releasing the
                        # server's stalls ends the pacing too, but the body is
                        # still sent whole: cut short on a kept-alive
                        # connection, it would leave the client waiting.
                        ahead = i / rate - (time.monotonic() - began)
                        if ahead > 0 and outer.release.wait(ahead):
                            rate = 0
                    piece = data[i:i + step]
                    if chunked:
                        piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
                    try:
                        self.wfile.write(piece)
                    except OSError:
                        return

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass  # clients cancel transfers mid-body all the time

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.release.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    def wait_for(self, predicate, what="requests"):
        with self.cond:
            if not self.cond.wait_for(lambda: predicate(self.requests), timeout=WAIT):
                raise AssertionError("timed out waiting for " + what)

    def requests_for(self, path):
        with self.cond:
            return [r for r in self.requests if r[1].split("?")[0] == path]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
