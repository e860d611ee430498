"""docs/rpc.md against the running program: every method it documents is
one the program answers to and every method the program lists is
documented, and the status keys it documents for each kind of download are
the keys a real download of that kind answers with (an HTTP file, a seeding
torrent, an ED2K file and an HLS recording, all in one program)."""
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from bt_peers import LOOPBACK_BT, make_content, make_torrent
from ed2k_peers import ScriptedSource
from harness import TIMEOUT, TulvexTestCase, free_port
from servers import Nginx, pattern_bytes, wait_until
from test_media_pipeline import FIXTURES

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "rpc.md")


def doc_text():
    with open(DOC, encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    """The text under a heading up to the next heading of any level."""
    start = text.index("\n" + heading + "\n") + len(heading) + 2
    end = re.compile(r"^#{1,6} ", re.M).search(text, start)
    return text[start:end.start() if end else len(text)]


def key_table(text, heading):
    """{key: when} from the first table under the heading; a row may name
    several keys ("`numComplete`, `numIncomplete`")."""
    keys = {}
    rows = [line for line in section(text, heading).splitlines() if line.startswith("| `")]
    for row in rows:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        when = cells[2] if len(cells) >= 4 else "always"
        for key in re.findall(r"`([A-Za-z0-9]+)`", cells[0]):
            keys[key] = when
    return keys


# Where each kind's keys are documented: the top-level table, and the
# table of its own nested object (with further tables merged into it).
KINDS = {
    "http": ("### HTTP, HTTPS and SFTP downloads", None, []),
    "bt": ("### BitTorrent downloads", "bittorrent", ["#### The `bittorrent` object"]),
    "ed2k": ("### eDonkey downloads", "ed2k", ["#### The `ed2k` object", "### tulvo.getEd2kStatus"]),
    "media": ("### Media downloads", "media", ["#### The `media` object"]),
}


class DocumentedMethods(TulvexTestCase):
    def test_documented_methods_are_the_programs(self):
        text = doc_text()
        documented = re.findall(r"^### ((?:tulvo|system)\.\w+)$", text, re.M)
        self.assertEqual(len(documented), len(set(documented)), "a method documented twice")
        port = free_port()
        program = self.start_tulvex("--enable-rpc", "--rpc-listen-port", str(port), "-d", self.path("dl"))
        self.assertTrue(program.wait_for("RPC: listening on"), program.output())
        listed = self.rpc(port, "system.listMethods")
        self.assertEqual(sorted(set(listed) - set(documented)), [], "listed but not documented")
        self.assertEqual(sorted(set(documented) - set(listed)), [], "documented but not listed")
        notifications = re.findall(r"^\| `(tulvo\.on\w+)` \|", section(text, "## Notifications"), re.M)
        self.assertEqual(notifications, self.rpc(port, "system.listNotifications"))
        self.assertEqual(program.stop(), 0, program.output())

    def test_the_get_form_without_a_secret_runs_the_methods_documented(self):
        text = section(doc_text(), "### The GET form")
        listed = text[text.index("Without `--rpc-secret`"):text.index("Every other method")]
        reading = set(re.findall(r"`((?:tulvo|system)\.\w+)`", listed))
        port = free_port()
        program = self.start_tulvex("--enable-rpc", "--rpc-listen-port", str(port), "-d", self.path("dl"))
        self.assertTrue(program.wait_for("RPC: listening on"), program.output())
        methods = self.rpc(port, "system.listMethods")
        self.assertEqual(sorted(reading - set(methods)), [], "documented but not listed")
        for method in methods:
            with self.subTest(method):
                # Without parameters: a method that runs fails on them, or
                # answers; one refused says why before it runs.
                with urllib.request.urlopen("http://127.0.0.1:%d/jsonrpc?method=%s&id=1" % (port, method),
                                            timeout=TIMEOUT) as r:
                    answer = json.loads(r.read())
                refused = "--rpc-secret" in answer.get("error", {}).get("message", "")
                self.assertEqual(refused, method not in reading, answer)
        self.assertEqual(program.stop(), 0, program.output())


class DocumentedStatusKeys(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-www-")
        subprocess.run(["bash", FIXTURES, cls.root, "ts"], check=True, timeout=300)
        with open(os.path.join(cls.root, "file.bin"), "wb") as f:
            f.write(pattern_bytes(300_000, seed=53))
        cls.nginx = Nginx(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def start(self):
        port = free_port()
        program = self.start_tulvex(
            "--enable-rpc", "--rpc-listen-port", str(port), "-d", self.path("dl"),
            "--ed2k-listen-port", str(free_port()), "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false",
            *LOOPBACK_BT)
        self.assertTrue(program.wait_for("RPC: listening on"), program.output())
        return port, program

    def add_downloads(self, port):
        """The four downloads, each as {"gid", "until"}: the state its status
        is read in."""
        # A torrent whose data is all there: checked, then seeding (no
        # seed ratio is reached without peers, so it stays running).
        content = self.path("dl")
        make_content(content)
        torrent = make_torrent(os.path.join(content, "payload"), self.path("t.torrent"),
                               "http://127.0.0.1:%d/announce" % free_port())
        shared = self.path("source.bin")
        with open(shared, "wb") as f:
            f.write(pattern_bytes(200_000, seed=54))
        source = ScriptedSource(shared, self.tmp)
        self.addCleanup(source.close)
        return {
            "http": (self.rpc(port, "tulvo.addUri", [self.nginx.url("/file.bin")]), "complete"),
            "bt": (self.rpc(port, "tulvo.addTorrent", base64.b64encode(torrent).decode()), "seeding"),
            "ed2k": (self.rpc(port, "tulvo.addUri", [source.link("source.bin")], {"seed-time": "0"}), "complete"),
            "media": (self.rpc(port, "tulvo.addUri", [self.nginx.url("/ts/index.m3u8")]), "complete"),
        }

    def reached(self, port, gid, until):
        status = self.rpc(port, "tulvo.tellStatus", gid, ["status", "bittorrent"])
        if status["status"] == "error":
            raise AssertionError(status)
        if until == "seeding":
            return status["bittorrent"]["state"] == "seeding"
        return status["status"] == until

    def assert_keys(self, kind, answer, common, documented, holds):
        """Every key answered is documented, and every documented key whose
        condition holds now is answered."""
        expected = dict(common, **documented)
        self.assertEqual(sorted(set(answer) - set(expected)), [], "%s: not documented" % kind)
        missing = [key for key, when in expected.items() if when in holds and key not in answer]
        self.assertEqual(missing, [], "%s: documented but not answered" % kind)

    def test_documented_status_keys_are_the_answered_ones(self):
        text = doc_text()
        common = key_table(text, "### Keys of every download")
        port, program = self.start()
        downloads = self.add_downloads(port)
        for kind, (gid, until) in downloads.items():
            wait_until(lambda: self.reached(port, gid, until), what="%s download %s" % (kind, until))

        # The conditions of the documentation that hold for each download now.
        holds = {
            "http": {"always", "complete, error or removed", "the length is known"},
            "bt": {"always", "metadata known", "metadata or a name known", "running"},
            "ed2k": {"always", "complete, error or removed"},
            "media": {"always", "complete, error or removed", "not live and duration known"},
        }
        for kind, (heading, nested, nested_headings) in KINDS.items():
            with self.subTest(kind):
                answer = self.rpc(port, "tulvo.tellStatus", downloads[kind][0])
                self.assert_keys(kind, answer, common, key_table(text, heading), holds[kind])
                if nested:
                    documented = {}
                    for nested_heading in nested_headings:
                        documented.update(key_table(text, nested_heading))
                    self.assert_keys(kind + "." + nested, answer[nested], {}, documented, holds[kind])
        self.rpc(port, "tulvo.shutdown")
        self.assertEqual(program.proc.wait(TIMEOUT), 0, program.output()[-4000:])


if __name__ == "__main__":
    unittest.main()
