"""eDonkey downloads from real peers: amuled in a private network namespace
(plain, and obfuscated when it requires it), and a scripted Python source
that lies about a part, sends bytes nobody asked for, or is slow enough to
be killed under. Waits are on log lines, files and answers, with bounds
that only a hang reaches."""
import filecmp
import os
import signal
import sqlite3
import subprocess
import unittest

from ed2k_peers import AMULE_ADDRESS, PART, RELAY_ADDRESS, Amuled, Relay, ScriptedSource, run_isolated
from harness import TIMEOUT, TulvexTestCase, free_port
from servers import wait_until

WAIT = 300  # a whole transfer on a loaded, sanitised build; fails only a hang
SIZE = 3 * PART  # three parts, so the hash set ends with the empty-data MD4


def make_file(path, size=SIZE):
    with open(path, "wb") as f:
        remaining = size
        block = os.urandom(1 << 20)
        while remaining > 0:
            f.write(block[:remaining])
            remaining -= len(block)
            block = block[1:] + block[:1]


class AmuledCase(TulvexTestCase):
    """Each test runs again in a network namespace of its own, where amuled
    accepts us as a peer and nothing leaves the machine."""

    def run_isolated(self):
        return run_isolated(self, __file__, 2 * WAIT)

    def download(self, source, expect_obfuscated=False):
        shared = self.path("three.bin")
        make_file(shared)
        amuled = Amuled(self.path("amule-home"), shared, crypt_required=expect_obfuscated)
        self.addCleanup(amuled.close)
        root = subprocess.run(["rhash", "--printf", "%{ed2k}", shared], capture_output=True, text=True,
                              check=True).stdout.strip()
        relay = None
        if expect_obfuscated:
            relay = Relay((AMULE_ADDRESS, 4662))
            self.addCleanup(relay.close)
            source = "%s:%d:3:%s" % (RELAY_ADDRESS, relay.port, amuled.user_hash.hex())
        link = "ed2k://|file|three.bin|%d|%s|sources,%s|/" % (SIZE, root, source)
        out = self.path("out")
        result = self.run_tulvex("--dir", out, "--seed-time=0", "--ed2k-listen-port", str(free_port()),
                                 "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false",
                                 "--log", self.path("tulvex.log"),
                                 "--log-level", "debug", link, timeout=WAIT)
        with open(self.path("tulvex.log"), errors="replace") as f:
            log = f.read()
        self.assertEqual(result.returncode, 0, log[-4000:] + amuled.log_text()[-3000:])
        self.assertTrue(filecmp.cmp(shared, os.path.join(out, "three.bin"), shallow=False))
        return log, relay, shared

    def test_downloads_a_three_part_file_from_amuled(self):
        if self.run_isolated():
            return
        log, _, _ = self.download("%s:4662" % AMULE_ADDRESS)
        self.assertIn("granted an upload slot", log)
        for part in range(3):
            self.assertRegex(log, r"[Pp]art %d\b.*verified" % part)

    def test_obfuscated_download_when_amuled_requires_it(self):
        if self.run_isolated():
            return
        log, relay, shared = self.download(None, expect_obfuscated=True)
        with open(shared, "rb") as f:
            content = f.read()
        with relay.lock:
            streams = [bytes(s) for s in relay.upstream + relay.downstream]
        self.assertTrue(relay.upstream and relay.upstream[0])
        # The first byte is a marker, never a protocol byte.
        self.assertNotIn(relay.upstream[0][0], (0xC5, 0xD4, 0xE3, 0xE4, 0xE5))
        # No 64-byte run of the file crosses the wire in clear.
        for stream in streams:
            for at in range(0, len(content) - 64, len(content) // 97):
                self.assertNotIn(content[at:at + 64], stream)


class ScriptedSourceCase(TulvexTestCase):
    def args(self, source, name, *extra):
        return ("--dir", self.path("out"), "--state-dir", self.path("state"), "--seed-time=0",
                "--ed2k-listen-port", str(free_port()), "--ed2k-udp-listen-port", "0", "--ed2k-port-mapping=false",
                "--log", self.path("tulvex.log"), "--log-level", "debug", *extra, source.link(name))

    def verified_parts(self):
        """Parts the state database records as verified (most significant bit first)."""
        db = self.path("state", "ed2k", "state.db")
        if not os.path.exists(db):
            return set()
        try:
            with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5) as conn:
                rows = conn.execute("SELECT bitfield FROM downloads").fetchall()
        except sqlite3.Error:
            return set()
        return {i for (blob,) in rows for i in range(len(blob) * 8) if blob[i // 8] & (0x80 >> (i % 8))}

    def test_part_sent_wrong_is_fetched_again_and_stray_bytes_change_nothing(self):
        shared = self.path("source.bin")
        make_file(shared)
        source = ScriptedSource(shared, self.tmp, corrupt_part=1, stray=True)
        self.addCleanup(source.close)
        port = free_port()
        gid = "00000000000000e1"
        tulvex = self.start_tulvex(*self.args(source, "source.bin", "--enable-rpc", "--rpc-listen-port", str(port),
                                              "--gid", gid))
        self.assertTrue(tulvex.wait_for("RPC: listening on", WAIT), tulvex.output())
        status = lambda: self.rpc(port, "tulvo.tellStatus", gid, ["status", "ed2k"])
        wait_until(lambda: status()["status"] in ("complete", "error"), WAIT, "the end of the download")
        self.assertEqual(status()["status"], "complete", tulvex.output()[-4000:])
        self.assertEqual(status()["ed2k"]["corruptPartCount"], "1")
        self.assertEqual(tulvex.stop(), 0, tulvex.output()[-4000:])
        self.assertTrue(filecmp.cmp(shared, os.path.join(self.path("out"), "source.bin"), shallow=False))
        with open(self.path("tulvex.log"), errors="replace") as f:
            self.assertIn("ED2K part 1 of", f.read())
        # Part 1 was asked for twice, the others once.
        asked = source.requested()
        per_part = [sum(e - b for b, e in asked if b // PART == p) for p in range(3)]
        self.assertEqual(per_part, [PART, 2 * PART, PART])

    def test_parts_a_check_keeps_are_proved_by_the_hash_set_and_only_the_bad_one_fetched(self):
        shared = self.path("source.bin")
        make_file(shared)
        with open(shared, "rb") as f:
            damaged = bytearray(f.read())
        damaged[PART + 4321] ^= 0xFF
        os.makedirs(self.path("out"))
        out = self.path("out", "source.bin")
        with open(out, "wb") as f:
            f.write(damaged)
        source = ScriptedSource(shared, self.tmp)
        self.addCleanup(source.close)
        # The link has no part hashes: the check can prove nothing until the
        # source's hash set arrives.
        result = self.run_tulvex(*self.args(source, "source.bin"), timeout=WAIT)
        with open(self.path("tulvex.log"), errors="replace") as f:
            log = f.read()
        self.assertEqual(result.returncode, 0, log[-4000:])
        self.assertTrue(filecmp.cmp(shared, out, shallow=False))
        self.assertIn("0 of 3 ED2K parts of %s verified; 3 holding data kept, to be verified when the hash set "
                      "arrives" % out, log)
        for part, proved in ((0, True), (1, False), (2, True)):
            self.assertEqual("ED2K part %d kept by the check verified" % part in log, proved, part)
        self.assertEqual([(b // PART, (e - 1) // PART) for b, e in source.requested()],
                         [(1, 1)] * len(source.requested()), "only the damaged part is fetched")
        self.assertEqual(sum(e - b for b, e in source.requested()), PART)

    def test_full_file_system_is_exit_9(self):
        mnt = self.small_file_system("1m")
        shared = self.path("source.bin")
        make_file(shared, 2 * 1024 * 1024)
        source = ScriptedSource(shared, self.tmp)
        self.addCleanup(source.close)
        # Reserved at the open, or found full by a write.
        for allocation, failed in (("prealloc", "open"), ("none", "write")):
            with self.subTest(allocation):
                for name in os.listdir(mnt):
                    os.remove(os.path.join(mnt, name))
                result = self.run_tulvex(*self.args(source, "source.bin", "--dir", mnt,
                                                    "--state-dir", self.path("state-" + allocation),
                                                    "--file-allocation=" + allocation), timeout=WAIT)
                text = (result.stdout + result.stderr).decode(errors="replace")
                self.assertEqual(result.returncode, 9, text[-4000:])
                self.assertIn("Cannot %s %s: No space left on device" % (failed, os.path.join(mnt, "source.bin")),
                              text)

    def test_killed_run_resumes_without_asking_verified_parts_again(self):
        shared = self.path("source.bin")
        make_file(shared)
        # Slow enough (about 1 MB/s) to be killed between parts.
        source = ScriptedSource(shared, self.tmp, delay=0.01)
        self.addCleanup(source.close)
        args = self.args(source, "source.bin", "--gid", "00000000000000e2")
        tulvex = self.start_tulvex(*args)
        wait_until(lambda: self.verified_parts() or tulvex.proc.poll() is not None, WAIT, "a verified part")
        tulvex.proc.send_signal(signal.SIGKILL)
        tulvex.proc.wait(TIMEOUT)
        verified = self.verified_parts()
        self.assertTrue(verified)
        self.assertLess(len(verified), 3)
        before = len(source.requested())
        source.delay = 0
        result = self.run_tulvex(*args, timeout=WAIT)
        self.assertEqual(result.returncode, 0, (result.stdout + result.stderr)[-4000:])
        self.assertTrue(filecmp.cmp(shared, os.path.join(self.path("out"), "source.bin"), shallow=False))
        for begin, end in source.requested()[before:]:
            self.assertNotIn(begin // PART, verified, (begin, end))
            self.assertNotIn((end - 1) // PART, verified, (begin, end))


if __name__ == "__main__":
    unittest.main()
