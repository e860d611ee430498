"""Prints the end-to-end tests as ctest runs them, as unittest finds them:
each test method (module.Class.method) on its own, so that the waits of one
module overlap, except in a class that makes a shared fixture once
(setUpClass), which runs whole (module.Class) so that it is made once. Each
line is the id and how many test methods it runs."""
import os
import sys
import unittest


def tests(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from tests(test)
        else:
            yield test


def shares_a_fixture(cls):
    return any("setUpClass" in vars(k) for k in cls.__mro__ if k not in (unittest.TestCase, object))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    sys.dont_write_bytecode = True
    loader = unittest.TestLoader()
    counts = {}
    for name in sorted(f[:-3] for f in os.listdir(here) if f.startswith("test_") and f.endswith(".py")):
        for test in tests(loader.loadTestsFromName(name)):
            cls = type(test)
            test_id = "%s.%s" % (name, cls.__name__) if shares_a_fixture(cls) else test.id()
            counts[test_id] = counts.get(test_id, 0) + 1
    for test_id, count in counts.items():
        print(test_id, count)
