"""What may reach the RPC interface from outside: start-up options that ask
for protection the interface does not give."""
import unittest

from harness import TulvexTestCase


class RefusedOptions(TulvexTestCase):
    def test_protection_that_is_not_offered_stops_the_start(self):
        login = b"RPC logins are not offered; protect the RPC interface with --rpc-secret"
        tls = b"RPC over TLS is not offered; protect the RPC interface with --rpc-secret"
        cases = [
            (["--enable-rpc", "--rpc-passwd=x"], 28, login),
            (["--enable-rpc", "--rpc-user=me"], 28, login),
            (["--enable-rpc", "--rpc-secure"], 28, tls),
            (["--rpc-certificate=/etc/ssl/cert.pem"], 28, tls),
            (["--enable-rpc", "--rpc-listen-all"], 28, b"--rpc-listen-all needs --rpc-secret"),
            # Asking for nothing is no request for protection: the usage follows.
            (["--rpc-secure=false"], 1, b"Usage"),
            (["--rpc-listen-all"], 1, b"Usage"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = self.run_tulvex("--no-conf", *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
