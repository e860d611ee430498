#!/usr/bin/env python3
# Started by the process tests: reports what a spawned child sees (its
# arguments, open descriptors, session and signal state) as JSON, written to
# the path in TULVEX_PROBE_REPORT and renamed into place so it appears whole.
import json
import os
import sys

fds = {}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass  # the descriptor listdir itself used, closed by now

status = {}
with open("/proc/self/status") as f:
    for line in f:
        key, _, value = line.partition(":")
        status[key] = value.strip()

report = {
    "args": sys.argv[1:],
    "fds": fds,
    "pid": os.getpid(),
    "sessionLeader": os.getsid(0) == os.getpid(),
    "sigIgn": int(status["SigIgn"], 16),
    "sigBlk": int(status["SigBlk"], 16),
    "cwd": os.getcwd(),
}
path = os.environ["TULVEX_PROBE_REPORT"]
with open(path + ".part", "w") as f:
    json.dump(report, f)
os.rename(path + ".part", path)
