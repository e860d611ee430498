"""ED2K links given to the program: bad links are refused with exit code 28
and the reason, and no link text reaches the console or log unescaped."""
import os
import unittest

from harness import TulvexTestCase

HASH = "0123456789abcdef0123456789abcdef"
AICH = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"


def file_link(tail="/"):
    return "ed2k://|file|a.iso|1000|" + HASH + "|" + tail


class Ed2kLinks(TulvexTestCase):
    def run_link(self, link, *options):
        r = self.run_tulvex("--log=" + self.path("log.txt"), "--ed2k-port-mapping=false", *options, link)
        log = b""
        if os.path.exists(self.path("log.txt")):
            with open(self.path("log.txt"), "rb") as f:
                log = f.read()
        return r, r.stdout + r.stderr, log

    def test_bad_links_exit_28_with_the_reason(self):
        cases = [
            ("upper-case scheme", "ED2K://|file|a.iso|1000|" + HASH + "|/", "Malformed ED2K link."),
            ("five fields", "ed2k://|file|a.iso|1000|" + HASH + "|", "Malformed ED2K file link."),
            ("size 0", "ed2k://|file|a.iso|0|" + HASH + "|/", "Bad ED2K file size: 0"),
            ("size 2^38", "ed2k://|file|a.iso|274877906944|" + HASH + "|/", "Bad ED2K file size: 274877906944"),
            ("31-digit hash", "ed2k://|file|a.iso|1000|" + HASH[1:] + "|/", "Bad ED2K hash."),
            ("p= empty", file_link("p=|/"), "Bad ED2K part hash list."),
            ("source without port", file_link("sources,1.2.3.4|/"), "Bad ED2K endpoint: 1.2.3.4"),
            ("port 0", file_link("sources,1.2.3.4:0|/"), "Bad ED2K port: 0"),
            ("crypt options 65536", file_link("sources,1.2.3.4:4662:65536|/"), "Bad ED2K crypt options: 65536"),
            ("h= of 31 characters", file_link("h=" + AICH[1:] + "|/"), "Bad ED2K AICH hash."),
        ]
        for name, link, reason in cases:
            with self.subTest(name):
                r, out, _ = self.run_link(link)
                self.assertEqual(r.returncode, 28, name + ": " + out.decode(errors="replace"))
                self.assertIn(("Invalid ED2K link: " + reason).encode(), out, name)

    def test_only_file_links_are_downloads(self):
        for link in ("ed2k://|server|1.2.3.4|4661|/", "ed2k://|serverlist|http://127.0.0.1/s.met|/",
                     "ed2k://|search|keyword|/"):
            with self.subTest(link):
                r, out, _ = self.run_link(link)
                self.assertEqual(r.returncode, 28, out)
                self.assertIn(b"Only ED2K file links can be downloaded", out)

    def test_control_bytes_of_a_link_are_escaped_on_the_console_and_in_the_log(self):
        cases = [
            ("terminal escape in a source", file_link("sources,\x1b[2J|/"), b"Bad ED2K endpoint: \\x1b[2J"),
            ("forged log line in the type", "ed2k://|x\r\nERROR forged|/",
             b"Unsupported ED2K link type: x\\x0d\\x0aERROR forged"),
        ]
        for name, link, text in cases:
            with self.subTest(name):
                r, out, log = self.run_link(link)
                self.assertEqual(r.returncode, 28, out)
                self.assertIn(text, out)
                for where, data in (("console", out), ("log", log)):
                    self.assertNotIn(b"\x1b", data, where)
                    self.assertNotIn(b"\nERROR forged", data, where)

    def test_the_name_of_a_valid_link_is_escaped_when_its_download_starts(self):
        running = self.start_tulvex("--log=" + self.path("log.txt"), "--console-log-level=info",
                                    "--ed2k-port-mapping=false",
                                    "--dir=" + self.path("dl"), "ed2k://|file|a%1B[2J%0Ab|1000|" + HASH + "|/")
        self.assertTrue(running.wait_for("ED2K a\\x1b[2J\\x0ab -> "), running.output())
        running.stop()
        with open(self.path("log.txt"), "rb") as f:
            log = f.read()
        for where, data in (("console", running.output().encode()), ("log", log)):
            self.assertNotIn(b"\x1b", data, where)
            self.assertIn(b"ED2K a\\x1b[2J\\x0ab -> ", data, where)


if __name__ == "__main__":
    unittest.main()
