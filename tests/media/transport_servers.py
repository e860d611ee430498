"""The servers of the media transport tests, from the end-to-end suite's
servers.py: nginx over a root the test fills, with a chain of redirects, a
redirect to the RPC port given, and a second log of the request headers a
media transfer sends; and the fault server with the misbehaving resources.
Prints one line "READY <json>" with ports and paths, then "REQUEST <path>"
for every request the fault server receives, and stops both servers on
SIGTERM."""
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from servers import FaultServer, Nginx, Resource, pattern_bytes  # noqa: E402

REDIRECT_HOPS = 11
HEADERS_FORMAT = ("'$request_method $uri ua=[$http_user_agent] ref=[$http_referer] cookie=[$http_cookie] "
                  "token=[$http_x_token] opt=[$http_x_opt] nocache=[$http_pragma]'")


def fault_resources():
    body = pattern_bytes(100000, seed=7)
    return {
        "/ignores-ranges": Resource(body, ignores_ranges=True),
        "/wrong-range": Resource(body, fault="wrong_content_range"),
        "/busy": Resource(body, error_status=503, error_headers=[("Retry-After", "2")]),
        "/busy-once": Resource(body, error_status=503, error_times=1, error_headers=[("Retry-After", "2")]),
        "/busy-long": Resource(body, error_status=503, error_headers=[("Retry-After", "600")]),
        "/unauthorized": Resource(body, error_status=401),
        "/forbidden": Resource(body, error_status=403),
        "/missing-once": Resource(body, error_status=500, error_times=1),
        "/stall": Resource(body, fault="stall_after", fault_arg=1000),
        "/flaky-once": Resource(body, error_status=500, error_times=1),
        "/short": Resource(pattern_bytes(600, seed=8)),
        "/short-unknown-total": Resource(pattern_bytes(600, seed=8), range_total="*"),
    }


def main():
    root, rpc_port = sys.argv[1], int(sys.argv[2])
    nginx = Nginx(root, http_extra="log_format headers %s;" % HEADERS_FORMAT)
    hops = ["location /hop0/ { alias %s/; }" % root]
    for n in range(1, REDIRECT_HOPS + 1):
        hops.append("location /hop%d/ { rewrite ^/hop%d/(.*)$ /hop%d/$1 redirect; }" % (n, n, n - 1))
    nginx.extra = "\n    ".join([
        "access_log %s tulvex;" % nginx.access_log,
        "access_log %s/headers.log headers;" % nginx.dir,
        "location /to-rpc { return 302 http://127.0.0.1:%d/jsonrpc?method=tulvo.shutdown; }" % rpc_port,
        *hops])
    fault = FaultServer()
    for path, resource in fault_resources().items():
        fault.add(path, resource)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    nginx.start()
    fault.start()
    try:
        print("READY " + json.dumps({"nginx": nginx.port, "fault": fault.port, "accessLog": nginx.access_log,
                                     "headersLog": os.path.join(nginx.dir, "headers.log")}), flush=True)
        seen = 0
        while not stopping.is_set():
            with fault.cond:
                fault.cond.wait_for(lambda: len(fault.requests) > seen or stopping.is_set(), timeout=0.2)
                arrived = [r[1] for r in fault.requests[seen:]]
                seen = len(fault.requests)
            for path in arrived:
                print("REQUEST " + path, flush=True)
    finally:
        fault.stop()
        nginx.stop()


if __name__ == "__main__":
    main()
