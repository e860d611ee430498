"""What the benchmarks share: the Release build, nginx on loopback from a
generated configuration, a clean environment, whole-process timing and the
figures and targets they print."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024 * 1024
RUN_TIMEOUT = 300  # seconds; a run that takes longer is killed and reported


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build(args):
    """The Release tree in build-bench/, unless --no-build; checks the binary."""
    if not args.no_build:
        subprocess.run([os.path.join(TOP, "scripts", "setup")], check=True)
        subprocess.run([os.path.join(TOP, "scripts", "build"), os.path.join(TOP, "build-bench"),
                        "-DCMAKE_BUILD_TYPE=Release", "-DTULVEX_SANITIZE=OFF", "-DTULVEX_TESTS=OFF"],
                       check=True)
    if not os.access(args.tulvex, os.X_OK):
        raise SystemExit(f"no tulvex binary at {args.tulvex}")


def clean_env(work):
    """The caller's environment without proxies or user configuration: every
    program reads its settings from a home folder inside the work folder."""
    env = dict(os.environ)
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "CURL_HOME"):
        env.pop(var, None)
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_STATE_HOME=os.path.join(home, "state"),
               XDG_DATA_HOME=os.path.join(home, "data"))
    return env


def fetch(url, timeout=5):
    """The body of a GET, past any proxy the environment names."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=timeout) as answer:
        return answer.read()


def wait_answer(process, url, name):
    """Waits until a server that process started answers url."""
    deadline = time.monotonic() + 60
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"{name} ended: " + process.stderr.read().decode(errors="replace"))
        try:
            fetch(url)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} did not answer on {url}")
            time.sleep(0.05)


class Nginx:
    """nginx serving `www` on a loopback port, and with tls=True also over
    TLS 1.3 on a second one; its workers only need to read the files.
    `locations` goes into the plain server block, `http_extra` into the http
    block, `main_extra` before it. The file www/ready is what the start waits
    for."""

    def __init__(self, work, www, tls=False, locations="", http_extra="", main_extra=""):
        self.prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.prefix, "tmp"))
        with open(os.path.join(www, "ready"), "w") as f:
            f.write("ok\n")
        os.chmod(os.path.join(www, "ready"), 0o644)
        self.http_port = free_port()
        self.https_port = free_port() if tls else None
        self.ca = os.path.join(self.prefix, "ca.pem") if tls else None
        p = self.prefix
        temp_paths = "".join(f"  {kind}_temp_path {p}/tmp/{kind};\n"
                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        tls_server = ""
        if tls:
            cert, key = self._certificates()
            tls_server = f"""  server {{
    listen 127.0.0.1:{self.https_port} ssl reuseport;
    root {www};
    ssl_protocols TLSv1.3;
    ssl_certificate {cert};
    ssl_certificate_key {key};
  }}
"""
        conf = f"""daemon off;
{main_extra}worker_processes 4;
pid {p}/nginx.pid;
error_log {p}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  log_format sent '$uri $body_bytes_sent';
  access_log {p}/access.log sent;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
{http_extra}
{temp_paths}  server {{
    listen 127.0.0.1:{self.http_port} reuseport;
    root {www};
{locations}
  }}
{tls_server}}}
"""
        conf_path = os.path.join(p, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.error_log = os.path.join(p, "error.log")
        self.access_log = os.path.join(p, "access.log")
        self.process = subprocess.Popen(
            ["nginx", "-p", p, "-e", self.error_log, "-c", conf_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait_ready()

    def url(self, path, tls=False):
        if tls:
            return f"https://127.0.0.1:{self.https_port}/{path}"
        return f"http://127.0.0.1:{self.http_port}/{path}"

    def _certificates(self):
        p = self.prefix
        ca_key = os.path.join(p, "ca.key")
        key = os.path.join(p, "server.key")
        csr = os.path.join(p, "server.csr")
        cert = os.path.join(p, "server.pem")
        ext = os.path.join(p, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        steps = [
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", ca_key, "-out", self.ca, "-days", "2",
             "-subj", "/CN=tulvex bench CA"],
            ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
            ["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext],
        ]
        for step in steps:
            subprocess.run(step, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key, 0o644)  # read by the unprivileged workers
        return cert, key

    def _wait_ready(self):
        wait_answer(self.process, f"http://127.0.0.1:{self.http_port}/ready", "nginx")

    def log_size(self, log=None):
        """The size of the access log, or of another one given in the extras."""
        try:
            return os.path.getsize(log or self.access_log)
        except FileNotFoundError:
            return 0

    def sent_since(self, offset, log=None):
        """Body bytes nginx sent for the requests logged after offset (in the
        access log, or another one in the same format). A request cut short is
        logged once nginx notices, which may come a moment after the client
        ended: the log is read once it stood still."""
        log = log or self.access_log
        size, still = self.log_size(log), 0
        deadline = time.monotonic() + 5
        while still < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.log_size(log)
            still = still + 1 if now == size else 0
            size = now
        total = 0
        if not os.path.exists(log):
            return 0
        with open(log, "rb") as f:
            f.seek(offset)
            for line in f.read().decode(errors="replace").splitlines():
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit() and parts[0] != "/ready":
                    total += int(parts[1])
        return total

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Run:
    def __init__(self, wall, cpu, rss, code, stderr, sys=None):
        self.wall, self.cpu, self.rss, self.code, self.stderr = wall, cpu, rss, code, stderr
        self.sys = sys  # the system part of cpu
        self.sent = None  # server's bytes over the files' bytes
        self.servers = {}  # bytes each server sent, by name
        self.details = {}  # what a server of the benchmark's own told of the run, by name
        self.log = ""  # the program's own log of the run


def run_once(argv, env, stderr_path, timeout=RUN_TIMEOUT):
    """One process, timed from spawn to reaping. /usr/bin/time reports the peak
    RSS: a child forked from this interpreter would carry its size into the
    kernel's high-water mark, one forked from time does not."""
    stats_path = stderr_path + ".time"
    with open(stderr_path, "wb") as err, open(os.devnull, "wb") as out:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", stats_path, *argv], env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        # A hung run is killed with its whole group: killing time alone would
        # leave the measured program running on. The blocking wait keeps the
        # timing free of polling.
        killer = threading.Timer(timeout, lambda: os.killpg(process.pid, signal.SIGKILL))
        killer.start()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        killer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
    with open(stderr_path, "rb") as f:
        text = f.read().decode(errors="replace")
    rss = None
    with open(stats_path) as f:
        for line in f:  # "Command exited with non-zero status N" may come first
            if line.strip().isdigit():
                rss = int(line) * 1024
    # The CPU figures include time's own few hundred microseconds.
    return Run(wall, usage.ru_utime + usage.ru_stime, rss, process.returncode, text, sys=usage.ru_stime)


def stderr_tail(text, lines=6):
    return "\n".join(text.strip().splitlines()[-lines:])


def fmt_time(v):
    return "-" if v is None else f"{v:7.3f}s"


def fmt_mib(v):
    return "-" if v is None else f"{v / MIB:6.1f}MiB"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(v):
    return "   -" if v is None else f"{v:5.2f}"


class Targets:
    """The targets a run checked, printed together at the end."""

    def __init__(self):
        self.rows = []

    def at_most(self, text, value, limit, unit=""):
        """value <= limit holds; a missing value is reported as not measured."""
        self._add(text, value, unit, value is not None and value <= limit)

    def at_least(self, text, value, floor, unit=""):
        self._add(text, value, unit, value is not None and value >= floor)

    def add(self, text, shown, verdict):
        self.rows.append((text, shown, verdict))

    def _add(self, text, value, unit, held):
        verdict = "NOT MEASURED" if value is None else "holds" if held else "MISSED"
        shown = "-" if value is None else f"{value:.3f}{unit}"
        self.rows.append((text, shown, verdict))

    def missed(self):
        return [row for row in self.rows if row[2] != "holds"]

    def print(self):
        print("targets:", flush=True)
        for text, shown, verdict in self.rows:
            print(f"  {text:<44} {shown:>12}  {verdict}", flush=True)
