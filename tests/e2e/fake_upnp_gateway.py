"""A fake UPnP Internet Gateway Device for the port-mapping tests: no gateway
in Debian works on loopback (miniupnpd refuses private external addresses).

It answers SSDP searches on 239.255.255.250:1900, serves a device description
with one WANIPConnection service, and answers the SOAP actions AddPortMapping,
DeletePortMapping and GetExternalIPAddress, recording everything it receives.
Multicast needs a network namespace of the test's own with multicast on
loopback (`unshare -n`, then NAMESPACE_COMMANDS); never run it elsewhere.

In-process use:

    gateway = FakeGateway(external_address="10.0.0.1")
    gateway.start()
    gateway.wait_for(lambda g: ("TCP", port) in g.mappings, timeout=60)
    gateway.stop()

As a program, until SIGTERM (one JSON object per line on standard output:
"ready" with the HTTP port, then "search", "http" and "soap" events as they
come):

    python3 fake_upnp_gateway.py [--external-address A] [--fault 725|718]
        [--ssdp-from 127.0.0.5] [--location URL] [--control-url URL]
"""

import argparse
import json
import re
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
DESCRIPTION_PATH = "/rootDesc.xml"
CONTROL_PATH = "/ctl/IPConn"
SERVICE_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1"

# Run inside a fresh network namespace, before starting the gateway.
NAMESPACE_COMMANDS = [
    ["ip", "link", "set", "lo", "up"],
    ["ip", "link", "set", "lo", "multicast", "on"],
    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"],
]

FAULT_TEXTS = {
    718: "ConflictInMappingEntry",
    725: "OnlyPermanentLeasesSupported",
}

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>{service_type}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>{control_url}</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

ENVELOPE = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{}</s:Body></s:Envelope>\r\n')


def setup_namespace():
    """Loopback up with multicast, inside the namespace the caller made."""
    import subprocess
    for command in NAMESPACE_COMMANDS:
        subprocess.run(command, check=True)


class FakeGateway:
    """The gateway's state is read by the tests: `searches` (search targets
    with the sender), `http_requests` (method and path of every HTTP request),
    `soap` (every SOAP request: action, arguments, SOAPAction header, body)
    and `mappings` ((protocol, external port) -> arguments of the
    AddPortMapping that made it). The attributes `external_address` and
    `fault` may change while it runs; with `fault` 725 only requests asking
    for a lease other than 0 are refused, with 718 every AddPortMapping."""

    def __init__(self, external_address="203.0.113.7", fault=None, ssdp_from=None, location=None,
                 control_url=None, http_address="127.0.0.1", on_event=None):
        self.external_address = external_address
        self.fault = fault
        self.ssdp_from = ssdp_from
        self.location_override = location
        self.control_url = control_url or CONTROL_PATH
        self.http_address = http_address
        self.on_event = on_event
        self.searches = []
        self.http_requests = []
        self.soap = []
        self.mappings = {}
        self.changed = threading.Condition()
        self._stopping = False
        self._threads = []
        self._http = None
        self._ssdp = None
        self._answer = None

    # --- life
    def start(self):
        gateway = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                gateway._record_http("GET", self.path)
                if self.path != DESCRIPTION_PATH:
                    self._send(404, "not found")
                    return
                self._send(200, DESCRIPTION.format(service_type=SERVICE_TYPE, control_url=gateway.control_url))

            def do_POST(self):
                gateway._record_http("POST", self.path)
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8", "replace")
                status, answer = gateway._soap(self.path, self.headers.get("SOAPAction", ""), body)
                self._send(status, answer)

            def _send(self, status, text):
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", 'text/xml; charset="utf-8"')
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

        self._http = ThreadingHTTPServer((self.http_address, 0), Handler)
        self._http.daemon_threads = True
        self.http_port = self._http.server_address[1]

        self._ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self._ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._ssdp.bind(("", SSDP_PORT))
        membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton("127.0.0.1"))
        self._ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self._ssdp.settimeout(0.2)
        if self.ssdp_from:
            self._answer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._answer.bind((self.ssdp_from, 0))
        else:
            self._answer = self._ssdp

        for target in (self._http.serve_forever, self._serve_ssdp):
            thread = threading.Thread(target=target, daemon=True)
            thread.start()
            self._threads.append(thread)
        return self

    def stop(self):
        self._stopping = True
        if self._http:
            self._http.shutdown()
            self._http.server_close()
        for thread in self._threads:
            thread.join(timeout=10)
        for sock in {self._ssdp, self._answer}:
            if sock:
                sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def location(self):
        return self.location_override or "http://%s:%d%s" % (self.http_address, self.http_port, DESCRIPTION_PATH)

    def wait_for(self, predicate, timeout=60):
        """Waits until predicate(gateway) holds; its last value after the bound."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return predicate(self)
                self.changed.wait(left)
            return True

    # --- what it does
    def _event(self, event):
        with self.changed:
            self.changed.notify_all()
        if self.on_event:
            self.on_event(event)

    def _record_http(self, method, path):
        with self.changed:
            self.http_requests.append((method, path))
        self._event({"event": "http", "method": method, "path": path})

    def _serve_ssdp(self):
        while not self._stopping:
            try:
                data, sender = self._ssdp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode("latin-1")
            if not text.startswith("M-SEARCH"):
                continue
            target = ""
            for line in text.split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "st":
                    target = value.strip()
            with self.changed:
                self.searches.append((target, sender[0]))
            self._event({"event": "search", "st": target, "from": sender[0]})
            answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                      "USN: uuid:fake-gateway::%s\r\nEXT:\r\nSERVER: Linux UPnP/1.0 fake/1.0\r\n"
                      "LOCATION: %s\r\n\r\n" % (target, target, self.location))
            try:
                self._answer.sendto(answer.encode(), sender)
            except OSError:
                pass

    def _soap(self, path, soap_action, body):
        match = re.search(r"<u:(\w+)[ >]", body)
        action = match.group(1) if match else ""
        arguments = dict(re.findall(r"<(New\w+)>(.*?)</\1>", body, re.S))
        entry = {"action": action, "arguments": arguments, "soapaction": soap_action, "path": path, "body": body}
        status, answer = 200, ""
        with self.changed:
            self.soap.append(entry)
            if path != urlpath(self.control_url):
                status, answer = 404, ""
            elif action == "AddPortMapping":
                code = self.fault
                if code == 725 and arguments.get("NewLeaseDuration") == "0":
                    code = None
                if code:
                    status, answer = 500, fault_body(code)
                else:
                    key = (arguments.get("NewProtocol"), int(arguments.get("NewExternalPort", "0")))
                    self.mappings[key] = arguments
                    answer = ENVELOPE.format('<u:AddPortMappingResponse xmlns:u="%s"/>' % SERVICE_TYPE)
            elif action == "DeletePortMapping":
                key = (arguments.get("NewProtocol"), int(arguments.get("NewExternalPort", "0")))
                if self.mappings.pop(key, None) is None:
                    status, answer = 500, fault_body(714, "NoSuchEntryInArray")
                else:
                    answer = ENVELOPE.format('<u:DeletePortMappingResponse xmlns:u="%s"/>' % SERVICE_TYPE)
            elif action == "GetExternalIPAddress":
                answer = ENVELOPE.format(
                    '<u:GetExternalIPAddressResponse xmlns:u="%s"><NewExternalIPAddress>%s</NewExternalIPAddress>'
                    '</u:GetExternalIPAddressResponse>' % (SERVICE_TYPE, self.external_address))
            else:
                status, answer = 500, fault_body(401, "Invalid Action")
        self._event({"event": "soap", "action": action, "arguments": arguments, "soapaction": soap_action,
                     "path": path, "body": body, "status": status})
        return status, answer


def urlpath(url):
    if url.startswith("http://"):
        rest = url[len("http://"):]
        return rest[rest.find("/"):] if "/" in rest else "/"
    return url if url.startswith("/") else "/" + url


def fault_body(code, text=None):
    return ENVELOPE.format(
        '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
        '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
        '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>'
        % (code, text or FAULT_TEXTS.get(code, "Error")))


def main():
    parser = argparse.ArgumentParser(description="A fake UPnP gateway on loopback (network namespace only).")
    parser.add_argument("--external-address", default="203.0.113.7")
    parser.add_argument("--fault", type=int, choices=sorted(FAULT_TEXTS))
    parser.add_argument("--ssdp-from", help="answer searches from this address")
    parser.add_argument("--location", help="the LOCATION to announce instead of our description")
    parser.add_argument("--control-url", help="the controlURL the description names")
    parser.add_argument("--setup-namespace", action="store_true",
                        help="first bring up loopback with multicast (in a namespace made with unshare -n)")
    args = parser.parse_args()
    if args.setup_namespace:
        setup_namespace()
    lock = threading.Lock()

    def emit(event):
        with lock:
            sys.stdout.write(json.dumps(event) + "\n")
            sys.stdout.flush()

    gateway = FakeGateway(external_address=args.external_address, fault=args.fault, ssdp_from=args.ssdp_from,
                          location=args.location, control_url=args.control_url, on_event=emit)
    gateway.start()
    emit({"event": "ready", "http_port": gateway.http_port, "location": gateway.location})
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:  # until SIGTERM or SIGINT
            time.sleep(3600)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        gateway.stop()


if __name__ == "__main__":
    main()
