"""SFTP with password and key login against OpenSSH's sshd on loopback, and
ranged SFTP downloads that must take the file's length from the file, not
from the size of a bounded range."""
import os
import secrets
import shutil
import subprocess
import tempfile
import unittest

from harness import TulvexTestCase, free_port
from servers import file_sha256, pattern_bytes, sha256, _wait_listening


def output(result):
    return (result.stdout + result.stderr).decode(errors="replace")


class PasswordSshd:
    """sshd on a free loopback port for one throw-away user with a random
    password and an authorised key; removed again by stop()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tulvex-sshpw-")
        os.chmod(self.dir, 0o755)
        self.user = "tvx" + secrets.token_hex(4)
        self.password = secrets.token_urlsafe(12)
        self.proc = None

    def start(self):
        d = self.dir
        subprocess.run(["useradd", "-M", "-d", d, "-s", "/bin/sh", self.user], check=True, capture_output=True)
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (self.user, self.password)).encode(), check=True)
        for name in ("hostkey", "userkey"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, name)], check=True)
        shutil.copy(os.path.join(d, "userkey.pub"), os.path.join(d, "authorized_keys"))
        os.chmod(os.path.join(d, "userkey"), 0o600)
        fingerprint = subprocess.run(["ssh-keygen", "-lf", os.path.join(d, "hostkey.pub")], check=True,
                                     capture_output=True, text=True).stdout.split()[1]
        self.host_key_sha256 = fingerprint.split(":", 1)[1]
        self.port = free_port()
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {d}/hostkey
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
AllowUsers {self.user}
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
""")
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(d, "sshd_config")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _wait_listening(self.port, proc=self.proc)
        return self

    def url(self, path):
        return "sftp://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=60)
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        subprocess.run(["userdel", self.user], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "a throw-away login user needs root")
class SftpLogin(TulvexTestCase):
    @classmethod
    def setUpClass(cls):
        cls.sshd = PasswordSshd().start()
        cls.content = pattern_bytes(3_000_000, seed=41)
        cls.file = os.path.join(cls.sshd.dir, "data.bin")
        with open(cls.file, "wb") as f:
            f.write(cls.content)
        open(os.path.join(cls.sshd.dir, "empty.bin"), "wb").close()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()

    def fetch(self, name, *args):
        shutil.rmtree(self.path("dl"), ignore_errors=True)
        if os.path.exists(self.path("log.txt")):
            os.remove(self.path("log.txt"))
        return self.run_tulvex("-d", self.path("dl"), "--max-tries=1", "--log=" + self.path("log.txt"),
                               "--ssh-host-key-sha256=" + self.sshd.host_key_sha256, *args,
                               self.sshd.url(os.path.join(self.sshd.dir, name)))

    def test_password_and_key_logins_over_one_and_four_connections(self):
        logins = {
            "password": ["--sftp-user=" + self.sshd.user, "--sftp-passwd=" + self.sshd.password],
            "key": ["--sftp-user=" + self.sshd.user, "--private-key=" + os.path.join(self.sshd.dir, "userkey")],
        }
        # The rate limit keeps the download running long enough for the
        # further connections, which ask for bounded ranges.
        spread = ["-s4", "-x4", "-k1M", "--max-download-limit=256K"]
        for login, credentials in logins.items():
            for connections in (["-s1", "-x1"], spread):
                with self.subTest(login=login, connections=connections):
                    r = self.fetch("data.bin", *credentials, *connections)
                    self.assertEqual(r.returncode, 0, output(r))
                    self.assertEqual(file_sha256(self.path("dl", "data.bin")), sha256(self.content))
                    with open(self.path("log.txt"), errors="replace") as f:
                        log = f.read()
                    requests = [line for line in log.splitlines() if " requests " in line]
                    if connections is spread:
                        self.assertGreater(len(requests), 1, log)
                        self.assertTrue(any(not line.split(" requests ")[1].split(" ")[0].endswith("-")
                                            for line in requests), log)
                    # A bounded range must not look like a changed file.
                    self.assertNotIn("restarting from the beginning", log)

    def test_empty_file_completes(self):
        r = self.fetch("empty.bin", "--sftp-user=" + self.sshd.user, "--sftp-passwd=" + self.sshd.password)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertEqual(os.path.getsize(self.path("dl", "empty.bin")), 0)

    def test_refused_logins_fail(self):
        cases = {
            "wrong password": ["--sftp-user=" + self.sshd.user, "--sftp-passwd=wrong"],
            "wrong host key": ["--sftp-user=" + self.sshd.user, "--sftp-passwd=" + self.sshd.password,
                               "--ssh-host-key-sha256=" + "A" * 43],
        }
        for name, args in cases.items():
            with self.subTest(case=name):
                r = self.fetch("data.bin", *args)
                self.assertNotEqual(r.returncode, 0, output(r))
                self.assertFalse(os.path.exists(self.path("dl", "data.bin")))


if __name__ == "__main__":
    unittest.main()
