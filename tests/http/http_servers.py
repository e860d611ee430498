#!/usr/bin/env python3
"""Small HTTP servers for tests, on a listening socket the test made itself.

The test binds 127.0.0.1 on a free port and passes the listening descriptor
(--fd), so connections queue from the first moment and nothing waits for the
server to come up. Progress the test synchronises on is printed on stdout, one
line per event.

Modes:
  files  serves --root (HTTP/1.1, keep-alive)
  echo   answers with the request line and headers as the body; /redirect?to=URL
         redirects, /auth/... wants Basic credentials
  stall  /stall?size=N&first=M&seconds=S sends M bytes of an N-byte body, prints
         "STALLING", waits S seconds, sends the rest
  proxy  a forward proxy that answers itself: "proxied " and the request as echo gives it
With --cert and --key the socket speaks TLS.
"""

import argparse
import http.server
import socket
import socketserver
import ssl
import sys
import time
import urllib.parse


def pattern(start, length):
    """Deterministic body bytes: byte i of a body is i % 251."""
    return bytes((i % 251) for i in range(start, start + length))


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "files"

    def log_message(self, format, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        if self.mode == "files":
            return super().do_GET()
        if self.mode == "echo":
            return self.echo()
        if self.mode == "stall":
            return self.stall()
        if self.mode == "proxy":
            return self.send_body(200, b"proxied " + self.request_text())
        self.send_error(500)

    def echo(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/redirect":
            return self.send_body(302, b"", [("Location", query["to"][0])])
        if url.path.startswith("/auth/") and "Authorization" not in self.headers:
            return self.send_body(401, b"", [("WWW-Authenticate", 'Basic realm="test"')])
        self.send_body(200, self.request_text())

    def request_text(self):
        return (self.requestline + "\n" + "".join(
            "%s: %s\n" % (name, value) for name, value in self.headers.items())).encode()

    def stall(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        size = int(query["size"][0])
        first = int(query["first"][0])
        seconds = float(query["seconds"][0])
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(pattern(0, first))
        self.wfile.flush()
        say("STALLING")
        time.sleep(seconds)
        self.wfile.write(pattern(first, size - first))
        self.wfile.flush()
        say("RESUMED")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, listener, context):
        self.context = context
        socketserver.BaseServer.__init__(self, listener.getsockname(), Handler)
        self.socket = listener
        self.server_name = "127.0.0.1"
        self.server_port = listener.getsockname()[1]

    def get_request(self):
        connection, address = self.socket.accept()
        if self.context is not None:
            connection = self.context.wrap_socket(connection, server_side=True)
        return connection, address

    def handle_error(self, request, client_address):
        pass  # a client that went away is normal in these tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["files", "echo", "stall", "proxy"])
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--root", default=".")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    Handler.mode = args.mode
    listener = socket.socket(fileno=args.fd)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    def handler(*a, **k):
        return Handler(*a, directory=args.root, **k)

    server = Server(listener, context)
    server.RequestHandlerClass = handler
    say("READY")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
