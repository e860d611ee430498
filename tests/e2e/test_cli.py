import unittest

from harness import TulvexTestCase


class ExitCodes(TulvexTestCase):
    def test_an_error_from_the_driver_is_printed_and_becomes_the_exit_code(self):
        r = self.run_tulvex("--no-such-option=1")
        self.assertEqual(r.returncode, 28)
        self.assertEqual(r.stderr, b"Exception caught: Unknown option --no-such-option\n")

    def test_backslashes_in_arguments_read_as_forward_slashes(self):
        r = self.run_tulvex("--a\\b=1")
        self.assertEqual(r.stderr, b"Exception caught: Unknown option --a/b\n")


if __name__ == "__main__":
    unittest.main()
