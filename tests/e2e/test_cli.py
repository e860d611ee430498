import os
import pty
import re
import select
import subprocess
import unittest

from harness import TIMEOUT, TULVEX, TulvexTestCase
from rpc_tables import FEATURES

USAGE_HEAD = b"Usage: tulvex [OPTIONS] [URI | MAGNET | TORRENT | METALINK | ED2K]...\n\n"
TAGS = b"(#basic #http #file #bittorrent #metalink #ed2k #media #rpc #advanced #all)"
USAGE_TAIL = b"\nTags: " + TAGS[1:-1] + b"\n"

BASIC_USAGE = USAGE_HEAD + b"""\
 -d, --dir=path
        Directory to store downloaded files.
        Default: .
 -o, --out=path
        File name of the downloaded file, relative to --dir.
 -i, --input-file=path
        Read URIs and per-task options from FILE ('-' for stdin).
 -j, --max-concurrent-downloads=value
        Downloads that run at the same time.
        Default: 5
 -c, --continue
        Continue a partially downloaded file: one this engine left unfinished from its record, any other from its size.
        Default: false
 -V, --check-integrity
        Verify existing data with piece hashes or --checksum.
        Default: false
 -l, --log=path
        Write the log to FILE ('-' for stdout).
 -q, --quiet
        Do not print to the console.
        Default: false
 -D, --daemon
        Run in the background. Leave it off under a service manager (systemd, NSSM, WinSW), which tracks the process it started.
        Default: false
     --conf-path=path
        Configuration file (default: $XDG_CONFIG_HOME/tulvo/tulvo.conf).
     --no-conf
        Do not read the configuration file.
        Default: false
 -v, --version
        Print the version and exit.
        Default: false
 -h, --help=value
        Print help for a tag (#basic, #http, #bittorrent, #ed2k, #media, #rpc, #advanced, #all) or a keyword.
        Default: #basic
""" + USAGE_TAIL

# An option entry: its option line, its help line, an optional default line.
ENTRY = re.compile(rb"(?: -([A-Za-z]), --| {5}--)([a-z0-9-]+)(=[^\n]+)?\n {8}[^ \n][^\n]*\n(?: {8}Default: [^\n]+\n)?")

# Log files end lines in CR LF; standard output in a plain line feed.
FILE_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\w+)\] ([^\r\n]*)\r\n")
STDOUT_FILE_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\w+)\] ([^\r\n]*)\n")
CONSOLE_LINE = re.compile(rb"\d\d/\d\d \d\d:\d\d:\d\d \[(\w+)\] ([^\r\n]*)\n")


def entries(text):
    """Long names of a usage text, checking that nothing else is in it."""
    assert text.startswith(USAGE_HEAD) and text.endswith(USAGE_TAIL), text
    body = text[len(USAGE_HEAD):-len(USAGE_TAIL)]
    names, pos = [], 0
    while pos < len(body):
        m = ENTRY.match(body, pos)
        assert m, body[pos:pos + 200]
        names.append(m.group(2).decode())
        pos = m.end()
    return names


class ExitCodes(TulvexTestCase):
    def test_an_error_from_the_driver_is_printed_and_becomes_the_exit_code(self):
        r = self.run_tulvex("--no-such-option=1")
        self.assertEqual(r.returncode, 28)
        self.assertEqual(r.stderr, b"Exception caught: Unknown option --no-such-option\n")

    def test_a_start_up_error_is_said_once_on_standard_error(self):
        # Errors raised after logging is set up: the console log must not
        # repeat what standard error says; the log file keeps its copy.
        missing = self.path("missing.torrent")
        cases = [
            # (arguments, message, exit code)
            (["-i", self.path("no-input")],
             "Cannot read input file " + self.path("no-input") + ": no such file or directory", 28),
            (["-T", missing], "Cannot read " + missing + ": no such file or directory", 15),
            (["gopher://127.0.0.1/x"], "Unsupported URI: gopher://127.0.0.1/x", 28),
        ]
        for args, message, code in cases:
            for quiet in ([], ["-q"]):
                with self.subTest(args=args, quiet=quiet):
                    log = self.path("run%d.log" % len(quiet))
                    if os.path.exists(log):
                        os.remove(log)
                    r = self.run_tulvex(*quiet, "--log=" + log, *args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertEqual(r.stderr, b"Exception caught: " + message.encode() + b"\n")
                    self.assertNotIn(message.encode(), r.stdout)
                    with open(log, "rb") as f:
                        self.assertEqual(f.read().count(b"[error] " + message.encode()), 1)

    def test_control_bytes_of_an_argument_are_shown_escaped(self):
        r = self.run_tulvex(b"--\x1b[31m\xff=1")
        self.assertEqual(r.returncode, 28)
        self.assertEqual(r.stderr, b"Exception caught: Unknown option --\\x1b[31m\\xff\n")

    def test_backslashes_in_arguments_read_as_forward_slashes(self):
        r = self.run_tulvex("--a\\b=1")
        self.assertEqual(r.stderr, b"Exception caught: Unknown option --a/b\n")


class CommandLine(TulvexTestCase):
    def test_argument_vectors(self):
        version = b"tulvex version 3.1.0\n"
        cases = [
            # (arguments, standard output or its start, standard error, exit code)
            (["-h"], BASIC_USAGE, b"", 0),
            (["--help"], BASIC_USAGE, b"", 0),
            (["--help=#basic", "--no-such-option=1", "http://127.0.0.1/"], BASIC_USAGE, b"", 0),
            ([], BASIC_USAGE, b"", 1),
            (["--version=false"], BASIC_USAGE, b"", 1),
            (["--help=#nosuch"], b"", b"No help on #nosuch: it is no tag and no part of an option name " + TAGS, 28),
            (["--help=nosuchword"], b"", b"No help on nosuchword: it is no tag and no part of an option name " + TAGS,
             28),
            (["--version"], version, b"", 0),
            (["-v", "--no-such-option=1"], version, b"", 0),
            (["--version", "--no-such-option", "x"], version, b"", 0),
            (["--no-such-option=1", "-v"], version, b"", 0),
            (["--no-such-option=1"], b"", b"Unknown option --no-such-option", 28),
            (["-cy"], b"", b"Unknown option -y", 28),
            (["--version", "--dir"], b"", b"--dir requires a value", 28),
            (["-q", "-d"], b"", b"-d requires a value", 28),
            (["--split=0", "http://127.0.0.1/"], b"", b"Invalid value for --split: '0' (expected 1..256)", 28),
            (["-j", "x"], b"", b"Invalid value for --max-concurrent-downloads: 'x' (not an integer)", 28),
            (["--min-split-size=1K"], b"", b"Invalid value for --min-split-size: '1K' (expected a size such as 1M)", 28),
            (["--min-tls-version=tlsv1.3"], b"",
             b"Invalid value for --min-tls-version: 'tlsv1.3' (expected TLSv1.1|TLSv1.2|TLSv1.3)", 28),
            (["--file-allocation", "sparse"], b"",
             b"Invalid value for --file-allocation: 'sparse' (expected none|prealloc|falloc|trunc)", 28),
            (["--quiet=yes"], b"", b"Invalid value for --quiet: 'yes' (expected true or false)", 28),
            (["--conf-path=missing.conf"], b"", b"Cannot read configuration file missing.conf: no such file or directory",
             28),
        ]
        for args, out, err, code in cases:
            with self.subTest(args=args):
                r = self.run_tulvex(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                if code == 0 and out == version:
                    self.assertTrue(r.stdout.startswith(version), r.stdout)
                else:
                    self.assertEqual(r.stdout, out)
                self.assertEqual(r.stderr, b"Exception caught: " + err + b"\n" if err else b"")

    def test_help_topics(self):
        http_names = entries(self.run_tulvex("--help=#http").stdout)
        self.assertEqual(http_names[:3], ["split", "max-connection-per-server", "min-split-size"])
        self.assertEqual(http_names[-1], "dry-run")
        self.assertEqual(len(http_names), 49)
        r = self.run_tulvex("--help=#all")
        self.assertEqual(r.returncode, 0)
        everything = entries(r.stdout)
        self.assertEqual(len(everything), 164)
        self.assertEqual(len(set(everything)), 164)
        self.assertEqual((everything[0], everything[-1]), ("dir", "on-bt-download-complete"))
        self.assertEqual(self.run_tulvex("-h", "proxy").stdout, BASIC_USAGE)  # a topic must be attached
        self.assertEqual(entries(self.run_tulvex("--help=proxy").stdout), [
            "all-proxy", "all-proxy-user", "all-proxy-passwd", "http-proxy", "http-proxy-user",
            "http-proxy-passwd", "https-proxy", "https-proxy-user", "https-proxy-passwd", "no-proxy",
            "bt-proxy"])
        self.assertIn(b" -a, --file-allocation=none|prealloc|falloc|trunc\n"
                      b"        none/trunc: sparse file; prealloc/falloc: reserve its space before downloading.\n"
                      b"        Default: none\n", self.run_tulvex("-h#file").stdout)

    def test_version_text(self):
        out = self.run_tulvex("--version").stdout
        lines = out.split(b"\n")
        self.assertEqual(lines[0], b"tulvex version 3.1.0")
        self.assertTrue(lines[1] and lines[2], "two attribution lines")
        self.assertEqual(lines[3], b"")
        self.assertIn(("Enabled Features: " + ", ".join(FEATURES)).encode(), lines)
        libraries = [l for l in lines if l.startswith(b"Libraries: ")]
        self.assertEqual(len(libraries), 1)
        self.assertRegex(libraries[0], rb"^Libraries: libcurl/\d+\.\d+\.\d+ OpenSSL \d+\.\d+\.\d+ .* "
                                       rb"SQLite/\d+\.\d+\.\d+ Boost/1\.74\.0 libtorrent/\d")
        self.assertTrue(out.endswith(b"\n"))


class ConfigurationFile(TulvexTestCase):
    def write_config(self, text):
        path = self.path("config", "tulvo", "tulvo.conf")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text)
        return path

    def test_the_file_is_read_and_the_command_line_wins(self):
        # quiet in the file hides the retired-option warning from the console;
        # the command line turns it back on, and so does skipping the file.
        self.write_config(b"# settings\r\n  quiet  \r\n\r\n split = 4 \r\n#quiet=false\r\n")
        warning = b" [warn] Option --ftp-user is retired; ignored\n"
        cases = [
            ([], False),
            (["--quiet=false"], True),
            (["--no-conf"], True),
            (["--no-conf", "--no-conf=false"], False),
        ]
        for args, warned in cases:
            with self.subTest(args=args):
                r = self.run_tulvex(*args, "--ftp-user=someone")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertTrue(r.stdout.endswith(BASIC_USAGE))
                lines = CONSOLE_LINE.findall(r.stdout)
                self.assertEqual(lines, [(b"warn", b"Option --ftp-user is retired; ignored")] if warned else [])
                self.assertEqual(warning in r.stdout, warned)

    def test_the_command_line_value_replaces_the_files(self):
        self.write_config(b"log=%s\n" % self.path("from-file.log").encode())
        r = self.run_tulvex("--log=" + self.path("from-cli.log"), "--ftp-user=x")
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(self.path("from-file.log")))
        with open(self.path("from-cli.log"), "rb") as f:
            self.assertIn(b"Option --ftp-user is retired", f.read())

    def test_errors_name_the_file_and_the_line(self):
        path = self.write_config(b"split=4\n\n  dir  \n").encode()
        cases = [
            ([], b"%s:3: expected name=value" % path),
            (["--no-conf=false"], b"%s:3: expected name=value" % path),
            (["--conf-path=" + self.path("nowhere.conf")],
             b"Cannot read configuration file " + self.path("nowhere.conf").encode() + b": no such file or directory"),
            (["--conf-path=" + self.path("config")],
             b"Cannot read configuration file " + self.path("config").encode() + b": it is a directory"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = self.run_tulvex(*args)
                self.assertEqual(r.returncode, 28)
                self.assertEqual(r.stderr, b"Exception caught: " + err + b"\n")
        # Names and values the options refuse, as a malformed line is.
        cases = [
            (b"split=4\ndirr=x\n", b"%s:2: Unknown option --dirr" % path),
            (b"# timeout\ntimeout=0\n", b"%s:2: Invalid value for --timeout: '0' (expected 1..600)" % path),
            (b"quiet=maybe\n", b"%s:1: Invalid value for --quiet: 'maybe' (expected true or false)" % path),
        ]
        for text, err in cases:
            with self.subTest(text=text):
                self.write_config(text)
                r = self.run_tulvex()
                self.assertEqual(r.returncode, 28)
                self.assertEqual(r.stderr, b"Exception caught: " + err + b"\n")
        self.assertEqual(self.run_tulvex("--no-conf").returncode, 1)


class Daemon(TulvexTestCase):
    def test_the_first_process_ends_and_the_copy_runs_on(self):
        # The copy's log is a FIFO: reading it waits for the copy itself,
        # which alone sets up logging.
        fifo = self.path("daemon.log")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        r = self.run_tulvex("-D", "--log=" + fifo, "--ftp-user=x")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        text = b""
        while not text.endswith(b"\n"):
            ready, _, _ = select.select([reader], [], [], TIMEOUT)
            self.assertTrue(ready, "the daemon never logged")
            chunk = os.read(reader, 65536)
            # A FIFO reports an end only after a writer has come and gone.
            self.assertTrue(chunk, "the daemon closed its log without a line")
            text += chunk
        self.assertEqual(FILE_LINE.findall(text), [(b"warn", b"Option --ftp-user is retired; ignored")])


class Logging(TulvexTestCase):
    def test_the_log_file_gets_the_file_pattern_and_the_console_its_own(self):
        log = self.path("logs", "tulvex.log")
        r = self.run_tulvex("--log=" + log, "--ftp-user=a", "--ftp-user=b", "--async-dns",
                            "--bt-require-crypto")
        self.assertEqual(r.returncode, 1)
        with open(log, "rb") as f:
            text = f.read()
        expected = [(b"warn", b"Option --ftp-user is retired; ignored"),
                    (b"warn", b"Option --async-dns is retired; ignored"),
                    (b"warn", b"Option --bt-require-crypto is retired; use --bt-encryption")]
        self.assertEqual(b"".join(m.group(0) for m in FILE_LINE.finditer(text)), text)
        self.assertEqual(FILE_LINE.findall(text), expected)
        self.assertEqual(CONSOLE_LINE.findall(r.stdout), expected)

    def test_levels_and_standard_output(self):
        cases = [
            # (arguments, file-pattern lines on stdout, console lines on stdout)
            (["--log=-"], 1, 0),
            (["--log=-", "--quiet"], 1, 0),
            (["--log=-", "--log-level=error"], 0, 0),
            (["--quiet"], 0, 0),
            (["--console-log-level=error"], 0, 0),
            (["--console-log-level=warning"], 0, 1),
        ]
        for args, file_lines, console_lines in cases:
            with self.subTest(args=args):
                r = self.run_tulvex(*args, "--ftp-user=x")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(len(STDOUT_FILE_LINE.findall(r.stdout)), file_lines)
                self.assertNotIn(b"\r", r.stdout)
                self.assertEqual(len(CONSOLE_LINE.findall(r.stdout)), console_lines)
                self.assertTrue(r.stdout.endswith(BASIC_USAGE))

    def test_rotation_keeps_log_max_files(self):
        retired = ["ftp-user", "ftp-passwd", "ftp-proxy", "ftp-type", "dht-listen-port", "dht-file-path",
                   "dht-entry-point", "bt-timeout", "bt-stop-timeout", "bt-tracker-timeout", "disk-cache",
                   "dscp", "event-poll", "peer-agent", "piece-length", "ftp-proxy-user", "ftp-proxy-passwd",
                   "metalink-os", "metalink-version", "uri-selector", "startup-idle-time", "rlimit-nofile",
                   "server-stat-if", "server-stat-of", "max-mmap-limit", "peer-id-prefix", "proxy-method",
                   "bt-disk-io", "bt-io-threads", "bt-mixed-mode"]
        options = ["--%s=1" % name for name in retired]
        for kept in (1, 2, 3):
            with self.subTest(kept=kept):
                folder = self.path("rot%d" % kept)
                r = self.run_tulvex("--log=" + os.path.join(folder, "run.log"), "--log-max-size=1K",
                                    "--log-max-files=%d" % kept, "--quiet", *options)
                self.assertEqual(r.returncode, 1, r.stderr)
                names = sorted(os.listdir(folder))
                self.assertEqual(names, sorted(["run.log"] + ["run.%d.log" % i for i in range(1, kept)]))
                for name in names:
                    self.assertLessEqual(os.path.getsize(os.path.join(folder, name)), 1024)
                with open(os.path.join(folder, "run.log"), "rb") as f:
                    self.assertIn(b"Option --bt-mixed-mode is retired", f.read())

    def run_on_terminal(self, *args, **more):
        """Runs with standard output on a pseudo-terminal; returns what it
        showed. NO_COLOR only where the caller sets it."""
        master, slave = pty.openpty()
        env = {name: value for name, value in self.env.items() if name != "NO_COLOR"}
        env.update(TERM="xterm", **more)
        proc = subprocess.Popen([TULVEX, *args], stdout=slave, stderr=subprocess.DEVNULL, env=env, cwd=self.tmp)
        os.close(slave)
        shown = b""
        try:
            while True:
                ready, _, _ = select.select([master], [], [], TIMEOUT)
                self.assertTrue(ready, "the terminal stayed open and silent")
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed with the last writer
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(master)
            try:
                proc.wait(timeout=TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertEqual(proc.returncode, 1)
        return shown

    def test_the_console_level_is_coloured_only_on_a_terminal(self):
        self.assertIn(b"[\x1b[33m\x1b[1mwarn\x1b[m] Option --ftp-user is retired",
                      self.run_on_terminal("--ftp-user=x"))
        for plain in (self.run_on_terminal("--ftp-user=x", "--enable-color=false"),
                      self.run_on_terminal("--ftp-user=x", NO_COLOR="1")):
            self.assertIn(b"[warn] Option --ftp-user is retired", plain)
            self.assertNotIn(b"\x1b", plain)
        # An empty NO_COLOR asks for nothing.
        self.assertIn(b"\x1b[33m", self.run_on_terminal("--ftp-user=x", NO_COLOR=""))
        piped = self.run_tulvex("--ftp-user=x").stdout
        self.assertIn(b"[warn] Option --ftp-user is retired", piped)
        self.assertNotIn(b"\x1b[", piped)

    def test_an_unopenable_log_file_ends_the_run(self):
        with open(self.path("plain"), "wb"):
            pass
        r = self.run_tulvex("--log=" + self.path("plain", "x.log"))
        self.assertEqual(r.returncode, 28)
        self.assertEqual(r.stderr, ("Exception caught: Cannot write the log file %s: Not a directory\n"
                                    % self.path("plain", "x.log")).encode())
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
