"""What the program answers about itself in this build, read from the one
table the unit tests read too (tests/support/program_tables.json):
tulvo.getVersion's answer, system.listMethods (the core, BitTorrent, media and
eDonkey methods in registration order, synchronous methods, then asynchronous
ones, "system.multicall" last) and system.listNotifications."""
import json
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "program_tables.json"),
          encoding="utf-8") as _file:
    _TABLES = json.load(_file)

VERSION = _TABLES["version"]
FEATURES = VERSION["enabledFeatures"]
METHODS = _TABLES["methods"]
NOTIFICATIONS = _TABLES["notifications"]


def compact(value):
    """The server's compact JSON text of a list of names, as bytes."""
    return ("[" + ",".join('"%s"' % name for name in value) + "]").encode()
