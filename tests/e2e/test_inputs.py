"""Torrent and Metalink inputs, the follower, and browser cookie import,
against nginx and a small HTTP server on loopback."""
import glob
import hashlib
import os
import shutil
import sqlite3
import tempfile
import unittest

from harness import TulvexTestCase
from servers import FaultServer, Nginx, Resource, pattern_bytes, sha256

NS = "urn:ietf:params:xml:ns:metalink"
# A setting the BitTorrent session refuses: the torrent downloads these tests
# make fail at their start with code 28, before any peer traffic.
NO_BT = "--bt-peer-id-prefix=" + "x" * 21
NO_BT_MESSAGE = "bt-peer-id-prefix must not exceed 20 bytes"


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def metalink(files, prolog=""):
    """files: (name, content, [urls]) -> a Metalink 4 document."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>', prolog, '<metalink xmlns="%s">' % NS]
    for name, content, urls in files:
        parts.append('<file name="%s"><size>%d</size><hash type="sha-256">%s</hash>'
                     % (name, len(content), sha256(content)))
        for priority, url in enumerate(urls, 1):
            parts.append('<url priority="%d">%s</url>' % (priority, url))
        parts.append("</file>")
    parts.append("</metalink>")
    return "\n".join(parts).encode()


def bstr(data):
    return str(len(data)).encode() + b":" + data


def torrent(name, length=10):
    info = (b"d6:lengthi%de4:name" % length + bstr(name.encode()) + b"12:piece lengthi16384e6:pieces"
            + bstr(b"x" * 20) + b"e")
    return b"d8:announce" + bstr(b"http://127.0.0.1:9/announce") + b"4:info" + info + b"e", info


class Inputs(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tulvex-inputs-")
        cls.a = pattern_bytes(300_000, seed=31)
        cls.b = pattern_bytes(120_000, seed=32)
        for name, data in (("a.bin", cls.a), ("b.bin", cls.b)):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
        cls.nginx = Nginx(cls.root).start()
        # Two files, each with a dead mirror first and a live one after it.
        cls.doc = metalink([
            ("a.bin", cls.a, [cls.nginx.url("/missing/a.bin"), cls.nginx.url("/a.bin")]),
            ("sub/b.bin", cls.b, [cls.nginx.url("/missing/b.bin"), cls.nginx.url("/redirect/b.bin")]),
        ])
        cls.torrent = torrent("film.mkv")[0]
        for name, data in (("list.meta4", cls.doc), ("FILM.TORRENT", cls.torrent),
                           ("broken.meta4", b"<metalink>not closed")):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def test_metalink_file_downloads_its_files(self):
        doc = self.write("two.meta4", self.doc)
        cases = [([], {"a.bin": self.a, "sub/b.bin": self.b}),
                 (["--select-file=2"], {"sub/b.bin": self.b})]
        for args, expected in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "--metalink-file=" + doc, *args)
                self.assertEqual(r.returncode, 0, output(r))
                found = sorted(os.path.relpath(p, self.path("dl"))
                               for p in glob.glob(self.path("dl", "**"), recursive=True)
                               if os.path.isfile(p))
                self.assertEqual(found, sorted(expected))
                for name, content in expected.items():
                    self.assertEqual(sha256(self.read("dl", name)), sha256(content), name)

    def test_bad_metalink_documents_are_refused_with_code_20(self):
        url = self.nginx.url("/a.bin")
        cases = [
            ("climbing name", metalink([("../evil.bin", self.a, [url])]),
             "Unsafe Metalink file name ../evil.bin"),
            ("entity declaration", metalink([("a.bin", self.a, [url])],
                                            prolog='<!DOCTYPE metalink [<!ENTITY x "y">]>'),
             "Metalink documents must not declare entities"),
            ("oversized", metalink([("a.bin", self.a, [url])]) + b" " * (64 * 1024 * 1024),
             "The Metalink document is too large"),
            ("no file", metalink([]), "The Metalink document has no downloadable file"),
        ]
        for name, doc, message in cases:
            for how in ("option", "argument"):
                with self.subTest(case=name, how=how):
                    path = self.write("bad.meta4", doc)
                    args = ["--metalink-file=" + path] if how == "option" else [path]
                    r = self.run_tulvex("-d", self.path("dl"), *args)
                    self.assertEqual(r.returncode, 20, output(r))
                    self.assertIn(message, output(r))
                    self.assertFalse(os.path.exists(self.path("evil.bin")))
                    self.assertFalse(os.path.exists(self.path("dl")))

    def test_downloaded_metalink_is_followed(self):
        session = self.path("session.txt")
        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "--force-save=true",
                            "--save-session=" + session, self.nginx.url("/list.meta4"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(sha256(self.read("dl", "a.bin")), sha256(self.a))
        self.assertEqual(sha256(self.read("dl", "sub", "b.bin")), sha256(self.b))
        # follow-metalink=true keeps the downloaded document.
        self.assertEqual(self.read("dl", "list.meta4"), self.doc)
        with open(session) as f:
            text = f.read()
        self.assertIn(self.nginx.url("/a.bin"), text)
        self.assertIn(self.nginx.url("/redirect/b.bin"), text)
        self.assertNotIn("list.meta4", text)

    def test_follow_modes(self):
        cases = [("mem", False, True), ("false", True, False)]
        for mode, kept, followed in cases:
            with self.subTest(mode=mode):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "--follow-metalink=" + mode,
                                    self.nginx.url("/list.meta4"))
                self.assertEqual(r.returncode, 0, output(r))
                self.assertEqual(os.path.exists(self.path("dl", "list.meta4")), kept)
                self.assertEqual(os.path.exists(self.path("dl", "a.bin")), followed)

    def test_downloaded_torrent_is_followed(self):
        state = self.path("state")
        stored = os.path.join(state, "bittorrent", "torrents",
                              hashlib.sha1(self.torrent).hexdigest() + ".torrent")
        cases = [("true", True, 28), ("mem", False, 28), ("false", True, 0)]
        for mode, kept, code in cases:
            with self.subTest(mode=mode):
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                shutil.rmtree(state, ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "--state-dir=" + state, NO_BT,
                                    "--follow-torrent=" + mode, self.nginx.url("/FILM.TORRENT"))
                self.assertEqual(r.returncode, code, output(r))
                self.assertEqual(os.path.exists(self.path("dl", "FILM.TORRENT")), kept)
                self.assertEqual(os.path.exists(stored), mode != "false")
                if mode != "false":
                    with open(stored, "rb") as f:
                        self.assertEqual(f.read(), self.torrent)
                    self.assertIn(NO_BT_MESSAGE, output(r))

    def test_invalid_downloaded_metalink_is_logged_and_the_download_completes(self):
        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", self.nginx.url("/broken.meta4"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertIn("Cannot follow %s: Not a Metalink 4 document" % self.path("dl", "broken.meta4"), output(r))
        self.assertEqual(os.listdir(self.path("dl")), ["broken.meta4"])

    def test_torrent_is_stored_once_and_a_second_add_is_a_duplicate(self):
        data, info = torrent("film.mkv")
        path = self.write("film.torrent", data)
        state = self.path("state")
        stored = os.path.join(state, "bittorrent", "torrents", hashlib.sha1(data).hexdigest() + ".torrent")
        inputs = self.write("input.txt", (path + "\n").encode())

        r = self.run_tulvex("-d", self.path("dl"), "--state-dir=" + state, NO_BT, "--torrent-file=" + path)
        self.assertEqual(r.returncode, 28, output(r))
        self.assertIn(NO_BT_MESSAGE, output(r))
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), data)

        # The input file's entry is queued first; the same torrent again is refused.
        r = self.run_tulvex("-d", self.path("dl"), "--state-dir=" + state, NO_BT, "--input-file=" + inputs,
                            "--torrent-file=" + path)
        self.assertEqual(r.returncode, 12, output(r))
        self.assertIn("Info hash %s is already being downloaded" % hashlib.sha1(info).hexdigest(), output(r))
        self.assertEqual(os.listdir(os.path.dirname(stored)), [os.path.basename(stored)])

    def test_file_that_is_neither_torrent_nor_metalink_is_refused_naming_both(self):
        notes = self.write("notes.torrent", b"these are notes, not a torrent\n")
        empty = self.write("empty.torrent", b"")
        no_info = self.write("no-info.torrent", b"d8:announce" + bstr(b"http://127.0.0.1:9/announce") + b"e")
        text = self.write("notes.txt", b"these are notes, not a Metalink document\n")
        neither = " is neither a torrent file nor a Metalink document"
        cases = [
            ("given as the torrent", ["--torrent-file=" + notes], 26, "Invalid torrent file: "),
            ("text named .torrent", [notes], 26, notes + neither),
            ("empty file named .torrent", [empty], 26, empty + neither),
            ("dictionary without info", [no_info], 26, no_info + neither),
            ("text of another name", [text], 20, text + neither),
            ("listed", ["--show-files", no_info], 26, no_info + neither),
        ]
        for name, args, code, message in cases:
            with self.subTest(name):
                r = self.run_tulvex("-d", self.path("dl"), "--state-dir=" + self.path("state"), *args)
                self.assertEqual(r.returncode, code, output(r))
                self.assertIn(message, output(r))
                self.assertFalse(os.path.exists(self.path("dl")), name)


class FollowByContentType(TulvexTestCase):
    """Downloads whose names say nothing are followed by their content type."""

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)

    def test_content_type_decides(self):
        data = pattern_bytes(50_000, seed=33)
        self.server.add("/a.bin", Resource(data))
        doc = metalink([("typed.bin", data, [self.server.url("/a.bin")])])
        self.server.add("/m", Resource(doc, content_type="application/metalink4+xml; charset=utf-8"))
        blob = torrent("typed.mkv")[0]
        self.server.add("/t", Resource(blob, content_type="application/X-BitTorrent; q=1"))
        state = self.path("state")

        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", self.server.url("/m"))
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(sha256(self.read_file("dl", "typed.bin")), sha256(data))

        r = self.run_tulvex("-d", self.path("dl2"), "--max-tries=1", "--state-dir=" + state, NO_BT,
                            self.server.url("/t"))
        self.assertEqual(r.returncode, 28, output(r))
        stored = os.path.join(state, "bittorrent", "torrents", hashlib.sha1(blob).hexdigest() + ".torrent")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), blob)

    def read_file(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()


class Cookies(TulvexTestCase):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.server.add("/setter", Resource(b"ok", headers=[("Set-Cookie", "fresh=new; Path=/")]))

    def firefox(self, path):
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '',"
                   " name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER,"
                   " creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER,"
                   " sameSite INTEGER)")
        db.execute("INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly)"
                   " VALUES ('fox', 'one', '127.0.0.1', '/', 4102444800000, 0, 0),"
                   " ('hidden', 'x', '127.0.0.1', '/other', 4102444800, 0, 0)")
        db.commit()
        db.close()

    def chromium(self, path):
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE cookies (creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, name TEXT NOT NULL,"
                   " value TEXT NOT NULL, encrypted_value BLOB, path TEXT NOT NULL, expires_utc INTEGER NOT NULL,"
                   " is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL)")
        db.execute("INSERT INTO cookies VALUES (1, '127.0.0.1', 'chrome', 'two', '', '/', 0, 0, 1),"
                   " (2, '127.0.0.1', 'sealed', '', x'00', '/', 0, 0, 0)")
        db.commit()
        db.close()

    def test_browser_databases_send_their_cookies(self):
        cases = [("firefox", self.firefox, "fox=one", ["hidden"]),
                 ("chromium", self.chromium, "chrome=two", ["sealed"])]
        for name, make, sent, unsent in cases:
            with self.subTest(browser=name):
                db = self.path(name + ".sqlite")
                make(db)
                shutil.rmtree(self.path("dl"), ignore_errors=True)
                r = self.run_tulvex("-d", self.path("dl"), "--load-cookies=" + db, self.server.url("/echo"))
                self.assertEqual(r.returncode, 0, output(r))
                echoed = self.read_echo()
                self.assertIn("Cookie: " + sent, echoed)
                for cookie in unsent:
                    self.assertNotIn(cookie, echoed)

    def read_echo(self):
        """The one file downloaded from /echo, whatever name it was given."""
        names = os.listdir(self.path("dl"))
        self.assertEqual(len(names), 1, names)
        with open(self.path("dl", names[0]), encoding="utf-8") as f:
            return f.read()

    def test_save_cookies_writes_the_netscape_file(self):
        db = self.path("cookies.sqlite")
        self.firefox(db)
        jar = self.path("jar.txt")
        r = self.run_tulvex("-d", self.path("dl"), "--load-cookies=" + db, "--save-cookies=" + jar,
                            self.server.url("/setter"))
        self.assertEqual(r.returncode, 0, output(r))
        with open(jar) as f:
            lines = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("# ")]
        cookies = {fields[5]: fields[6] for fields in lines if len(fields) == 7}
        self.assertEqual(cookies.get("fresh"), "new")
        self.assertEqual(cookies.get("fox"), "one")

    def test_unreadable_cookie_database_fails_the_download(self):
        path = self.path("other.sqlite")
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE t (x)")
        db.commit()
        db.close()
        r = self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "--load-cookies=" + path,
                            self.server.url("/echo"))
        self.assertEqual(r.returncode, 15, output(r))
        self.assertIn("Unsupported cookie database %s: no Firefox or Chromium cookie table" % path, output(r))


if __name__ == "__main__":
    unittest.main()
