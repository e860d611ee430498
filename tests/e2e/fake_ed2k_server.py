"""A fake eD2k server for the end-to-end tests (Debian packages none), with
Python's standard library: asyncio on a thread of its own.

It speaks TCP on a plain port and, optionally, on an obfuscated port with the
Diffie-Hellman and RC4 handshake of eD2k servers: a login is answered with a
server message (0x38), the ID change (0x40: the client's address as a high ID,
or a low ID when low_id is set; flags 0x01 and 0x100), the status (0x34), the
server's identification (0x41) and its server list (0x32). It keeps the files
each client offers (0x15, replaced by the client's next offer), answers source
requests (0x19) with 0x42 (or 0x44) from those offers and a fixed table,
searches (0x16, then 0x21 for more) from pages of results (without pages, from
the offers of other clients whose names hold the keyword), relays callback
requests (0x1C) to the low-ID client as 0x35 and rejects anything else with
0x05. UDP on the TCP port plus 4 answers the status request 0x96 with 0x97.
Every request is recorded for the tests to wait on."""
import asyncio
import os
import socket
import struct
import threading
import time
import zlib

from ed2k_peers import (REQUESTER_MAGIC, RC4, SERVER_MAGIC, STREAM_SYNC, dh_keypair, dh_secret,
                        key_from_secret)

# Flags of the ID change: the special IDs in file offers, 64-bit sizes in searches.
SERVER_FLAGS = 0x01 | 0x100


def wire_ip(address):
    """An IPv4 address as the eD2k wire carries it: first octet in the lowest byte."""
    return struct.unpack("<I", socket.inet_aton(address))[0]


def frame(opcode, payload, protocol=0xE3):
    return struct.pack("<BIB", protocol, len(payload) + 1, opcode) + payload


def string_tag(tag_id, text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<BBH", 0x82, tag_id, len(data)) + data


def named_string_tag(name, text):
    data = text.encode()
    return struct.pack("<BH", 0x02, len(name)) + name.encode() + struct.pack("<H", len(data)) + data


def u32_tag(tag_id, value):
    return struct.pack("<BBI", 0x83, tag_id, value)


def named_u32_tag(name, value):
    return struct.pack("<BH", 0x03, len(name)) + name.encode() + struct.pack("<I", value)


def server_met(servers, header=True):
    """server.met bytes. servers: dicts with "ip", "port" and optional "name",
    "description", "users", "files", "dynip", "obfuscated_port"."""
    out = bytearray(b"\xE0" if header else b"")
    out += struct.pack("<I", len(servers))
    for server in servers:
        tags = []
        if "name" in server:
            tags.append(string_tag(0x01, server["name"]))
        if "description" in server:
            tags.append(string_tag(0x0B, server["description"]))
        if "dynip" in server:
            tags.append(string_tag(0x85, server["dynip"]))
        if "users" in server:
            tags.append(named_u32_tag("users", server["users"]))
        if "files" in server:
            tags.append(named_u32_tag("files", server["files"]))
        if "obfuscated_port" in server:
            tags.append(u32_tag(0x97, server["obfuscated_port"]))
        out += struct.pack("<IH", wire_ip(server["ip"]), server["port"])
        out += struct.pack("<I", len(tags)) + b"".join(tags)
    return bytes(out)


def search_result(file_hash, name, size, sources=1, complete=1, client_id=0, port=0, extra_tags=()):
    """One entry of a search answer (0x33); a high client_id with a port names a source."""
    tags = [string_tag(0x01, name), u32_tag(0x02, size & 0xFFFFFFFF), u32_tag(0x15, sources),
            u32_tag(0x30, complete), *extra_tags]
    if size >> 32:
        tags.append(u32_tag(0x3A, size >> 32))
    return file_hash + struct.pack("<IHI", client_id, port, len(tags)) + b"".join(tags)


def expression_keyword(expression):
    """The first keyword term of a search expression, as text."""
    at = 0
    while at < len(expression):
        kind = expression[at]
        if kind == 0x00:  # an operator: its kind byte follows
            at += 2
        elif kind == 0x01:
            length = struct.unpack("<H", expression[at + 1:at + 3])[0]
            return expression[at + 3:at + 3 + length].decode(errors="replace")
        else:
            return ""
    return ""


class Stream:
    """A TCP stream that may be RC4-obfuscated in either direction."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.receive = self.send = None
        self.buffer = b""

    async def read_exactly(self, count):
        while len(self.buffer) < count:
            data = await self.reader.read(65536)
            if not data:
                raise EOFError("closed")
            self.buffer += self.receive.crypt(data) if self.receive else data
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    async def read_frame(self):
        protocol, length, opcode = struct.unpack("<BIB", await self.read_exactly(6))
        if protocol not in (0xE3, 0xC5, 0xD4) or length == 0 or length > 8 << 20:
            raise EOFError("bad frame header")
        payload = await self.read_exactly(length - 1)
        if protocol == 0xD4:
            payload = zlib.decompress(payload)
        return opcode, payload

    def write(self, data):
        self.writer.write(self.send.crypt(data) if self.send else data)

    async def accept_obfuscated(self, broken=False):
        """The accepting side of the server handshake. The client's plain
        padding after its public value has no length we know, so the start
        of its encrypted answer is found by the sync value."""
        await self.read_exactly(1)  # the marker byte
        their_public = await self.read_exactly(96)
        if broken:
            # A public value of 1 makes a secret anyone can compute: clients refuse it.
            self.write((1).to_bytes(96, "big") + bytes(7))
            await self.writer.drain()
            raise EOFError("handshake refused")
        exponent, ours = dh_keypair()
        secret = dh_secret(their_public, exponent)
        send = RC4(key_from_secret(secret, SERVER_MAGIC))
        receive_key = key_from_secret(secret, REQUESTER_MAGIC)
        padding = os.urandom(os.urandom(1)[0] % 16)
        self.write(ours + send.crypt(struct.pack("<IBBB", STREAM_SYNC, 0, 0, len(padding)) + padding))
        await self.writer.drain()
        raw = self.buffer
        self.buffer = b""
        while True:
            for skip in range(0, min(17, len(raw) - 5)):
                if RC4(receive_key).crypt(raw[skip:skip + 4]) == struct.pack("<I", STREAM_SYNC):
                    receive = RC4(receive_key)
                    plain = receive.crypt(raw[skip:])
                    while len(plain) < 6 or len(plain) < 6 + plain[5]:
                        data = await self.reader.read(65536)
                        if not data:
                            raise EOFError("closed")
                        plain += receive.crypt(data)
                    self.receive, self.send = receive, send
                    self.buffer = plain[6 + plain[5]:]
                    return
            if len(raw) >= 17 + 6:
                raise EOFError("no sync value")
            data = await self.reader.read(65536)
            if not data:
                raise EOFError("closed")
            raw += data


class Client:
    def __init__(self, stream, address):
        self.stream = stream
        self.address = address
        self.client_id = 0
        self.port = 0
        self.user_hash = b""
        self.offers = {}  # file hash -> (name, size)


class FakeEd2kServer:
    """host: the address to listen on (198.51.100.N inside a test's
    namespace, else 127.0.0.1). silent: accept and never answer. message:
    the text sent at login, or a list of texts sent one after another.
    obfuscated: also listen on an obfuscated port; broken_obfuscation: that
    port refuses the handshake. fixed_sources: file hash -> [(ip, port)]."""

    def __init__(self, host="127.0.0.1", *, name="tulvex test server", description="a fake eD2k server",
                 low_id=False, silent=False, obfuscated=False, broken_obfuscation=False, users=1234,
                 files=56789, server_list=(), fixed_sources=None, crypt_sources=False, message=None):
        self.host = host
        self.name = name
        self.description = description
        self.low_id = low_id
        self.silent = silent
        self.broken_obfuscation = broken_obfuscation
        self.users = users
        self.files = files
        self.server_list = list(server_list)
        self.fixed_sources = dict(fixed_sources or {})
        self.crypt_sources = crypt_sources
        self.message = message if message is not None else "Welcome to " + name
        self.search_pages = []  # lists of search_result() entries, one list a page
        self.clients = []
        self.events = []  # (kind, details) in arrival order
        self.cond = threading.Condition()
        self.next_low_id = 1000
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.port, self.obfuscated_port, self.udp = self._call(self._listen(obfuscated))

    # --- used by the tests

    def wait_for(self, kind, predicate=lambda details: True, timeout=120):
        """The details of the first recorded event of that kind for which
        predicate holds, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for k, details in self.events:
                    if k == kind and predicate(details):
                        return details
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("fake server: no %s event; got %r" % (kind, self.events))
                self.cond.wait(left)

    def count(self, kind):
        with self.cond:
            return sum(1 for k, _ in self.events if k == kind)

    def close(self):
        async def stop():
            for server in self.servers:
                server.close()
            self.udp.close()
            for client in list(self.clients):
                client.stream.writer.close()
        self._call(stop())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    # --- internals

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(30)

    def _record(self, kind, details):
        with self.cond:
            self.events.append((kind, details))
            self.cond.notify_all()

    async def _listen(self, obfuscated):
        # The UDP port is the TCP port plus 4, as clients expect: find a pair free.
        for _ in range(50):
            plain = await asyncio.start_server(lambda r, w: self._serve(r, w, False), self.host, 0)
            port = plain.sockets[0].getsockname()[1]
            try:
                transport, _ = await self.loop.create_datagram_endpoint(
                    lambda: _Datagrams(self), local_addr=(self.host, port + 4))
                break
            except OSError:
                plain.close()
        else:
            raise RuntimeError("no free TCP and UDP port pair")
        self.servers = [plain]
        obfuscated_port = 0
        if obfuscated:
            hidden = await asyncio.start_server(lambda r, w: self._serve(r, w, True), self.host, 0)
            self.servers.append(hidden)
            obfuscated_port = hidden.sockets[0].getsockname()[1]
        return port, obfuscated_port, transport

    async def _serve(self, reader, writer, obfuscated):
        address = writer.get_extra_info("peername")[0]
        stream = Stream(reader, writer)
        client = Client(stream, address)
        self._record("connect", {"address": address, "obfuscated": obfuscated})
        self.clients.append(client)
        try:
            if obfuscated:
                await stream.accept_obfuscated(self.broken_obfuscation)
                self._record("handshake", {"address": address})
            while True:
                opcode, payload = await stream.read_frame()
                if self.silent:
                    self._record("ignored", {"opcode": opcode})
                    continue
                self._handle(client, opcode, payload)
                await writer.drain()
        except (EOFError, OSError, asyncio.IncompleteReadError, zlib.error, struct.error):
            pass
        finally:
            self.clients.remove(client)
            self._record("disconnect", {"address": address})
            writer.close()

    def _handle(self, client, opcode, payload):
        send = client.stream.write
        if opcode == 0x01:  # login
            client.user_hash = payload[:16]
            client.port = struct.unpack("<H", payload[20:22])[0]
            if self.low_id:
                client.client_id = self.next_low_id
                self.next_low_id += 1
            else:
                client.client_id = wire_ip(client.address)
            self._record("login", {"address": client.address, "port": client.port, "payload": payload,
                                   "client_id": client.client_id})
            for text in self.message if isinstance(self.message, list) else [self.message]:
                text = text.encode() if isinstance(text, str) else text
                send(frame(0x38, struct.pack("<H", len(text)) + text))
            send(frame(0x40, struct.pack("<II", client.client_id, SERVER_FLAGS)))
            send(frame(0x34, struct.pack("<II", self.users, self.files)))
            send(self._ident())
            send(self._server_list())
        elif opcode == 0x14:  # get server list
            send(self._server_list())
            send(self._ident())
        elif opcode == 0x15:  # offer files
            client.offers = self._read_offers(payload)
            self._record("offer", {"address": client.address, "files": dict(client.offers), "payload": payload})
        elif opcode == 0x19:  # get sources
            file_hash = payload[:16]
            self._record("get_sources", {"address": client.address, "hash": file_hash, "payload": payload})
            send(self._sources(client, file_hash))
        elif opcode == 0x16:  # search
            self._record("search", {"address": client.address, "payload": payload})
            client.search_page = 0
            client.search_keyword = expression_keyword(payload)
            send(self._search_page(client))
        elif opcode == 0x21:  # more results
            self._record("more", {"address": client.address})
            client.search_page = getattr(client, "search_page", -1) + 1
            send(self._search_page(client))
        elif opcode == 0x1C:  # callback request
            low_id = struct.unpack("<I", payload[:4])[0]
            self._record("callback", {"address": client.address, "low_id": low_id})
            for other in self.clients:
                if other.client_id == low_id:
                    other.stream.write(frame(0x35, socket.inet_aton(client.address) + struct.pack("<H", client.port)))
        else:
            self._record("rejected", {"address": client.address, "opcode": opcode})
            send(frame(0x05, b""))

    def _ident(self):
        tags = [string_tag(0x01, self.name), string_tag(0x0B, self.description)]
        return frame(0x41, os.urandom(16) + socket.inet_aton(self.host) + struct.pack("<HI", self.port, len(tags))
                     + b"".join(tags))

    def _server_list(self):
        entries = b"".join(socket.inet_aton(ip) + struct.pack("<H", port) for ip, port in self.server_list)
        return frame(0x32, bytes([len(self.server_list)]) + entries)

    @staticmethod
    def _read_offers(payload):
        offers = {}
        count = struct.unpack("<I", payload[:4])[0]
        at = 4
        for _ in range(count):
            file_hash = payload[at:at + 16]
            tag_count = struct.unpack("<I", payload[at + 22:at + 26])[0]
            at += 26
            name, size = b"", 0
            for _ in range(tag_count):
                kind = payload[at]
                if kind & 0x80:
                    tag_id = payload[at + 1]
                    at += 2
                else:
                    name_length = struct.unpack("<H", payload[at + 1:at + 3])[0]
                    tag_id = payload[at + 3] if name_length == 1 else 0
                    at += 3 + name_length
                kind &= 0x7F
                if kind == 0x02:
                    length = struct.unpack("<H", payload[at:at + 2])[0]
                    value = payload[at + 2:at + 2 + length]
                    at += 2 + length
                elif 0x11 <= kind <= 0x20:
                    value = payload[at:at + kind - 0x10]
                    at += kind - 0x10
                elif kind in (0x03, 0x08, 0x09, 0x0B):
                    width = {0x03: 4, 0x08: 2, 0x09: 1, 0x0B: 8}[kind]
                    value = int.from_bytes(payload[at:at + width], "little")
                    at += width
                else:
                    raise EOFError("unknown tag type %#x in an offer" % kind)
                if tag_id == 0x01:
                    name = value
                elif tag_id == 0x02:
                    size |= value
                elif tag_id == 0x3A:
                    size |= value << 32
            offers[file_hash] = (name, size)
        return offers

    def _offered(self, asking, keyword):
        """Without pages, a search finds what other clients offered: names
        holding every word of the keyword, with the offering client as source."""
        words = keyword.lower().split()
        found = []
        for other in self.clients:
            if other is asking:
                continue
            for file_hash, (name, size) in other.offers.items():
                text = name.decode(errors="replace").lower()
                if words and all(word in text for word in words):
                    found.append(search_result(file_hash, name, size, client_id=other.client_id, port=other.port))
        return found

    def _sources(self, asking, file_hash):
        found = list(self.fixed_sources.get(file_hash, []))
        for other in self.clients:
            if other is not asking and file_hash in other.offers and other.client_id:
                found.append((other.client_id, other.port))
        entries = b""
        for who, port in found[:255]:
            ident = who if isinstance(who, int) else wire_ip(who)
            entries += struct.pack("<IH", ident, port)
            if self.crypt_sources:
                entries += b"\x00"
        opcode = 0x44 if self.crypt_sources else 0x42
        return frame(opcode, file_hash + bytes([len(found[:255])]) + entries)

    def _search_page(self, client):
        page = client.search_page
        results = self.search_pages[page] if 0 <= page < len(self.search_pages) else []
        if not self.search_pages and page == 0:
            results = self._offered(client, getattr(client, "search_keyword", ""))
        more = 1 if page + 1 < len(self.search_pages) else 0
        return frame(0x33, struct.pack("<I", len(results)) + b"".join(results) + bytes([more]))


class _Datagrams(asyncio.DatagramProtocol):
    def __init__(self, server):
        self.server = server

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, address):
        if len(data) >= 6 and data[0] == 0xE3 and data[1] == 0x96:
            challenge = data[2:6]
            self.server._record("udp_status", {"address": address[0]})
            self.transport.sendto(bytes([0xE3, 0x97]) + challenge + struct.pack(
                "<IIIIIIII", self.server.users, self.server.files, 5000, 100000, 200000, 0, 0, 0)[:24], address)
