"""Prints the id of every end-to-end test method (module.Class.method), one
a line, as unittest finds them; CMake makes each a ctest test of its own."""
import os
import sys
import unittest


def ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from ids(test)
        else:
            yield test.id()


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    sys.dont_write_bytecode = True
    loader = unittest.TestLoader()
    for name in sorted(f[:-3] for f in os.listdir(here) if f.startswith("test_") and f.endswith(".py")):
        for test_id in ids(loader.loadTestsFromName(name)):
            print(test_id)
