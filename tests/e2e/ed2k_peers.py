"""eDonkey peers for the end-to-end tests: a scripted source written with
Python's standard library (it can lie about a part, send bytes nobody asked
for and send slowly, and it logs every request), and amuled from Debian's
amule-daemon in a private network namespace."""
import hashlib
import os
import socket
import struct
import subprocess
import sys
import threading

PART = 9728000


def rhash(path, fmt):
    return subprocess.run(["rhash", "--printf", fmt, path], check=True, capture_output=True,
                          text=True).stdout.strip()


def ed2k_hashes(path, tmpdir):
    """The file hash and the part hashes (with the empty-data MD4 after an
    exact multiple of the part size), computed by rhash."""
    size = os.path.getsize(path)
    parts = []
    with open(path, "rb") as f:
        index = 0
        while True:
            chunk = f.read(PART)
            if not chunk and index > 0 and size % PART != 0:
                break
            piece = os.path.join(tmpdir, "part-%d" % index)
            with open(piece, "wb") as out:
                out.write(chunk)
            parts.append(bytes.fromhex(rhash(piece, "%{md4}")))
            os.remove(piece)
            index += 1
            if not chunk:
                break
    root = bytes.fromhex(rhash(path, "%{ed2k}"))
    return root, parts


def frame(protocol, opcode, payload):
    return struct.pack("<BIB", protocol, len(payload) + 1, opcode) + payload


def read_frame(sock):
    head = read_exact(sock, 6)
    protocol, length, opcode = struct.unpack("<BIB", head)
    return protocol, opcode, read_exact(sock, length - 1)


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data += chunk
    return data


class ScriptedSource:
    """A plain eD2k source on loopback that serves one file. corrupt_part:
    that part's bytes go out damaged the first time they are asked for, or
    every time with corrupt_always.
    stray: with every block it also sends bytes of ranges nobody asked for
    (another part, beyond the file). flood: once asked for blocks it sends
    none of them, only blocks nobody asked for, until the connection ends.
    delay: seconds between 10 KiB pieces. has_parts: the parts it says it
    has (all of them when None). silent: it answers everything but the
    blocks asked of it, which never come. host: the address it listens on."""

    def __init__(self, path, tmpdir, corrupt_part=None, stray=False, delay=0.0, corrupt_always=False, flood=False,
                 has_parts=None, silent=False, host="127.0.0.1"):
        self.path = path
        self.size = os.path.getsize(path)
        self.root, self.parts = ed2k_hashes(path, tmpdir)
        self.corrupt_part = corrupt_part
        self.corrupt_always = corrupt_always
        self.corrupted = False
        self.corrupt_sent = 0
        self.stray = stray
        self.flood = flood
        self.flooded = 0  # bytes sent that nobody asked for
        self.has_parts = has_parts
        self.silent = silent
        self.host = host
        self.delay = delay
        self.requests = []  # (begin, end) in arrival order
        self.lock = threading.Condition()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def link(self, name, *others):
        """The file's link naming this source and the other ScriptedSources given."""
        sources = ",".join("%s:%d" % (s.host, s.port) for s in (self,) + others)
        return "ed2k://|file|%s|%d|%s|sources,%s|/" % (name, self.size, self.root.hex(), sources)

    def close(self):
        self.closed = True
        try:
            self.listener.close()
        except OSError:
            pass

    def requested(self):
        with self.lock:
            return list(self.requests)

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with conn, open(self.path, "rb") as f:
                while not self.closed:
                    protocol, opcode, payload = read_frame(conn)
                    for out in self._answer(protocol, opcode, payload, f):
                        conn.sendall(out)
        except (EOFError, OSError):
            pass

    def _answer(self, protocol, opcode, payload, f):
        h = self.root
        if protocol == 0xE3 and opcode == 0x01:  # hello: answer without option tags
            yield frame(0xE3, 0x4C, os.urandom(16) + struct.pack("<IHI", 0x7F000001, self.port, 0) + bytes(6))
        elif protocol == 0xE3 and opcode == 0x58 and payload[:16] == h:
            name = b"source.bin"
            yield frame(0xE3, 0x59, h + struct.pack("<H", len(name)) + name)
        elif protocol == 0xE3 and opcode == 0x4F and payload[:16] == h:
            if self.has_parts is None:
                yield frame(0xE3, 0x50, h + struct.pack("<H", 0))
            else:
                count = (self.size + PART - 1) // PART
                bits = bytearray((count + 7) // 8)
                for part in self.has_parts:
                    bits[part // 8] |= 1 << (part % 8)
                yield frame(0xE3, 0x50, h + struct.pack("<H", count) + bytes(bits))
        elif protocol == 0xE3 and opcode == 0x51 and payload[:16] == h:
            yield frame(0xE3, 0x52, h + struct.pack("<H", len(self.parts)) + b"".join(self.parts))
        elif protocol == 0xE3 and opcode == 0x54:
            yield frame(0xE3, 0x55, b"")
        elif protocol == 0xE3 and opcode == 0x47 and payload[:16] == h:
            begins = struct.unpack("<III", payload[16:28])
            ends = struct.unpack("<III", payload[28:40])
            for begin, end in zip(begins, ends):
                if end <= begin:
                    continue
                with self.lock:
                    self.requests.append((begin, end))
                    self.lock.notify_all()
                if self.silent:
                    continue
                if self.flood:
                    yield from self._flood()
                    return
                if self.stray:
                    yield from self._stray(begin, end)
                yield from self._block(f, begin, end)

    def _block(self, f, begin, end):
        f.seek(begin)
        data = bytearray(f.read(end - begin))
        part = begin // PART
        if part == self.corrupt_part and (self.corrupt_always or not self.corrupted):
            for i in range(0, len(data), 997):
                data[i] ^= 0xFF
            self.corrupt_sent += len(data)
            if self.corrupt_sent >= min(self.size, (part + 1) * PART) - part * PART:
                self.corrupted = True  # every byte of the part went out damaged once
        for at in range(0, len(data), 10240):
            piece = bytes(data[at:at + 10240])
            if self.delay:
                threading.Event().wait(self.delay)
            yield frame(0xE3, 0x46, self.root + struct.pack("<II", begin + at, begin + at + len(piece)) + piece)

    def _flood(self):
        """Blocks past the end of the file, 10 KiB each, for as long as the
        connection takes them."""
        piece = b"\x55" * 10240
        at = self.size
        while not self.closed:
            yield frame(0xE3, 0x46, self.root + struct.pack("<II", at, at + len(piece)) + piece)
            with self.lock:
                self.flooded += len(piece)
            at += len(piece)

    def _stray(self, begin, end):
        """Garbage for ranges no request of this client covers: across the
        start of the block asked for, across a part boundary, inside a part
        served long before, and past the end."""
        junk = b"\xAA" * 4096
        ranges = [(self.size, self.size + 4096)]
        if begin >= 2048:
            ranges.append((begin - 2048, begin + 2048))
        if self.size > PART + 2048:
            ranges.append((PART - 2048, PART + 2048))
        if begin >= 2 * PART:
            ranges.append((0, 4096))  # part 0: served (and verified) long before
        for first, last in ranges:
            yield frame(0xE3, 0x46, self.root + struct.pack("<II", first, last) + junk[:last - first])


AMULE_ADDRESS = "198.51.100.2"
OUR_ADDRESS = "198.51.100.1"
RELAY_ADDRESS = "198.51.100.3"
SERVER_ADDRESS = "198.51.100.4"
KAD_PARTNER_ADDRESS = "198.51.100.5"  # an amuled that is only another one's Kad contact
DOWNLOADER_ADDRESS = "198.51.100.6"  # an amuled that downloads
# amuled Kad nodes of a KadNetwork, each on an address of its own. amuled
# keeps at most two contacts of one /24 network in a bucket, so the nodes
# spread over two documentation networks (it refuses the third, 192.0.2.0/24,
# as reserved).
KAD_NODE_ADDRESSES = ["198.51.100.11", "198.51.100.12", "203.0.113.11", "203.0.113.12", "198.51.100.13",
                      "203.0.113.13", "198.51.100.14", "203.0.113.14"]
PROBE_ADDRESS = "198.51.100.20"  # a scripted Kad node or prober
FORGER_ADDRESS = "198.51.100.21"  # a sender whose address nobody knows
READY_ADDRESS = "198.51.100.22"  # asks amuled whether its Kad runs, apart from our own traffic
EC_PASSWORD = "tulvex-test"
IN_NAMESPACE = os.environ.get("TULVEX_ED2K_NETNS") == "1"


def run_isolated(case, test_file, timeout, setup=None):
    """Runs the calling test again in a network namespace of its own, where
    amuled accepts us as a peer and nothing leaves the machine. True when it
    ran there (the caller returns); false inside the namespace, set up (by
    setup_namespace unless the caller gives its own setup)."""
    if IN_NAMESPACE:
        (setup or setup_namespace)()
        return False
    if os.geteuid() != 0:
        case.skipTest("amuled refuses loopback peers; a private network namespace needs root")
    name = "%s.%s.%s" % (os.path.splitext(os.path.basename(test_file))[0], type(case).__name__,
                         case._testMethodName)
    result = subprocess.run(["unshare", "-n", sys.executable, "-m", "unittest", "-v", name],
                            env=dict(os.environ, TULVEX_ED2K_NETNS="1"), cwd=os.path.dirname(test_file),
                            capture_output=True, text=True, timeout=timeout)
    case.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    case.assertNotIn("skipped", result.stderr)
    return True


def setup_namespace():
    """Inside a fresh network namespace: loopback up with the test's own
    addresses; connections we open to amuled come from OUR_ADDRESS, which
    amuled accepts as a peer, unlike 127.0.0.1."""
    others = [PROBE_ADDRESS, FORGER_ADDRESS, READY_ADDRESS] + KAD_NODE_ADDRESSES
    cmds = [["ip", "link", "set", "lo", "up"]]
    cmds += [["ip", "addr", "add", a + "/32", "dev", "lo"] for a in [AMULE_ADDRESS, OUR_ADDRESS, RELAY_ADDRESS,
                                                                    SERVER_ADDRESS, KAD_PARTNER_ADDRESS,
                                                                    DOWNLOADER_ADDRESS] + others]
    cmds += [["ip", "route", "replace", "local", a, "dev", "lo", "table", "local", "proto", "kernel", "scope",
              "host", "src", OUR_ADDRESS] for a in [AMULE_ADDRESS, RELAY_ADDRESS, SERVER_ADDRESS] + others]
    for cmd in cmds:
        subprocess.run(cmd, check=True)


def kad_id(address, udp_port, timeout=60, source=OUR_ADDRESS):
    """The Kad ID and version of the amuled whose Kad answers on address:udp_port,
    from its answer to a Kad2 bootstrap request (0xE4 0x01) sent from source;
    None when it does not answer within the bound."""
    import time
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(1)
        while time.monotonic() < deadline:
            s.sendto(b"\xE4\x01", (address, udp_port))
            try:
                data, sender = s.recvfrom(65536)
            except socket.timeout:
                continue
            # Bootstrap answer: [id 16][tcp port 2][version 1][contact count 2][contacts]
            if sender[0] == address and data[:2] == b"\xE4\x09" and len(data) >= 21:
                return data[2:18], data[20]
    return None


def write_nodes_dat(path, contacts):
    """A nodes.dat (format 2) listing verified contacts, each (id, version,
    address, UDP port, TCP port); the id in Kad wire order."""
    with open(path, "wb") as f:
        f.write(struct.pack("<III", 0, 2, len(contacts)))
        for node_id, version, address, udp_port, tcp_port in contacts:
            ip = struct.unpack(">I", socket.inet_aton(address))[0]
            f.write(node_id + struct.pack("<IHHB", ip, udp_port, tcp_port, version) + struct.pack("<II", 0, 0)
                    + b"\x01")


def write_kad_preferences(path, node_id):
    """amuled's preferencesKad.dat: its Kad id (wire order) after an empty
    address and port, so that a test knows the id before amuled starts."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IH", 0, 0) + node_id + b"\x00")


_amuled_started = 0
_fifo_allowed = None


def serialised():
    """The command prefix that runs an amuled on one CPU under the real-time
    FIFO policy. amuled 2.3.3 (Boost.Asio sockets served by four threads
    besides its main one) can lose a connection's reads for good when it
    writes on it while data arrives: it then never reads that socket again
    (its receive queue fills, the sender's stalls) until its 100 s transfer
    time-out, with or without obfuscation, from a tulvex or an amuled
    source alike. On one CPU under FIFO its threads never run at the same
    time nor preempt one another, so they cannot meet in that race. Each
    amuled of a process gets the next CPU it may use."""
    global _amuled_started, _fifo_allowed
    if _fifo_allowed is None:
        # Without the right to real-time scheduling one CPU still makes the race rare.
        _fifo_allowed = subprocess.run(["chrt", "--fifo", "1", "true"], capture_output=True).returncode == 0
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[(os.getpid() + _amuled_started) % len(cpus)]  # tests side by side spread over the CPUs
    _amuled_started += 1
    return (["chrt", "--fifo", "1"] if _fifo_allowed else []) + ["taskset", "-c", str(cpu)]


class Amuled:
    """amuled from Debian's amule-daemon, run until close(). By default it
    shares one file on AMULE_ADDRESS:4662 with Kad and servers off (with
    server_met it logs in to a server). With kad=True it starts Kad (a Kad
    partner for another amuled); with kad_partner=<a running Amuled started
    with kad=True> its nodes.dat holds only that partner and it is returned
    once "Kad: Connected" (amuled asks link sources only while connected to
    Kad or a server). Several amuleds in one namespace need their own
    address, ports and EC port."""

    def __init__(self, home, shared_file=None, crypt_required=False, timeout=180, address=AMULE_ADDRESS,
                 port=4662, udp_port=4672, ec_port=4712, kad=False, kad_partner=None, extra_config=(),
                 server_met=None, kad_node_id=None, kad_nodes=None):
        """server_met: bytes of a server.met; amuled then logs in to its server.
        kad_node_id: its Kad id (16 bytes, wire order); kad_nodes: the
        contacts of its nodes.dat as write_nodes_dat takes them. Either
        starts Kad."""
        self.home = home
        self.address, self.port, self.udp_port, self.ec_port = address, port, udp_port, ec_port
        self.config = os.path.join(home, "amule")
        self.incoming = incoming = os.path.join(self.config, "Incoming")
        os.makedirs(incoming, exist_ok=True)
        os.makedirs(os.path.join(self.config, "Temp"), exist_ok=True)
        self.name = None
        if shared_file is not None:
            os.link(shared_file, os.path.join(incoming, os.path.basename(shared_file)))
            self.name = os.path.basename(shared_file)
        kad = kad or kad_partner is not None or kad_node_id is not None or kad_nodes is not None
        # amuled makes its user hash from a generator seeded by the clock:
        # amuleds started together get the same one and are then one user to
        # every peer (a client merges connections by user hash). Each gets
        # its own, in preferences.dat (version byte, then the hash).
        user_hash = bytearray(os.urandom(16))
        user_hash[5], user_hash[14] = 0x0E, 0x6F  # the marks amuled gives its hash
        with open(os.path.join(self.config, "preferences.dat"), "wb") as f:
            f.write(b"\x14" + bytes(user_hash))
        if kad_node_id is not None:
            write_kad_preferences(os.path.join(self.config, "preferencesKad.dat"), kad_node_id)
        if kad_nodes is not None:
            write_nodes_dat(os.path.join(self.config, "nodes.dat"), kad_nodes)
        if kad_partner is not None:
            answer = kad_id(kad_partner.address, kad_partner.udp_port, timeout)
            if answer is None:
                raise RuntimeError("the Kad partner did not answer a bootstrap request: " + kad_partner.log_text())
            write_nodes_dat(os.path.join(self.config, "nodes.dat"),
                            [(answer[0], answer[1], kad_partner.address, kad_partner.udp_port, kad_partner.port)])
        if server_met is not None:
            with open(os.path.join(self.config, "server.met"), "wb") as f:
                f.write(server_met)
        ed2k = server_met is not None
        with open(os.path.join(self.config, "amule.conf"), "w") as f:
            f.write("\n".join([
                "[eMule]", "Nick=peer", "Port=%d" % port, "UDPPort=%d" % udp_port, "UDPEnable=1",
                "Address=" + address, "IncomingDir=" + incoming,
                "TempDir=" + os.path.join(self.config, "Temp"),
                # A large upload limit: 0 would make amuled ramp up slowly.
                "MaxUpload=1000000", "MaxDownload=0", "SlotAllocation=100000",
                "FilterLanIPs=0", "IPFilterClients=0", "IPFilterServers=0", "IPFilterAutoLoad=0",
                "ConnectToKad=%d" % kad, "ConnectToED2K=%d" % ed2k, "Autoconnect=%d" % (kad or ed2k),
                "Reconnect=%d" % ed2k,
                "UPnPEnabled=0", "IsClientCryptLayerSupported=1", "IsCryptLayerRequested=1",
                "IsClientCryptLayerRequired=%d" % (1 if crypt_required else 0), *extra_config,
                "[ExternalConnect]", "AcceptExternalConnections=1", "ECAddress=127.0.0.1",
                "ECPort=%d" % ec_port,
                "ECPassword=" + hashlib.md5(EC_PASSWORD.encode()).hexdigest(), "UPnPECEnabled=0",
                "[WebServer]", "Enabled=0", ""]))
        self.log_path = os.path.join(home, "amuled.log")
        self.log = open(self.log_path, "wb")
        env = dict(os.environ, HOME=home)
        self.proc = subprocess.Popen([*serialised(), "amuled", "-c", self.config, "-o"], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        if self.name is not None:
            self._wait_for(lambda: self.name in self.command("show shared"), timeout, "share the file")
        else:
            self._wait_for(lambda: "Kad" in self.command("status"), timeout, "answer")
        if kad_partner is not None:
            self._wait_for(lambda: "Kad: Connected" in self.command("status"), timeout, "connect to Kad")
        elif kad:
            # Asked from an address of its own: amuled counts requests per
            # sender, and the program's must not be among them.
            answer = kad_id(address, udp_port, timeout, source=READY_ADDRESS if kad_node_id else OUR_ADDRESS)
            if answer is None:
                raise RuntimeError("amuled's Kad did not answer: " + self.log_text())
            if kad_node_id is not None and answer[0] != kad_node_id:
                raise RuntimeError("amuled did not take its Kad id from preferencesKad.dat")
            self.kad_node_id, self.kad_version = answer
        self.user_hash = self._user_hash()

    def command(self, text):
        return subprocess.run(["amulecmd", "-h", "127.0.0.1", "-p", str(self.ec_port), "-P", EC_PASSWORD, "-c",
                               text], capture_output=True, text=True, timeout=60).stdout

    def _wait_for(self, predicate, timeout, what):
        # Each amulecmd call waits for an answer from amuled.
        import time
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("amuled ended: " + self.log_text())
            if predicate():
                return
            time.sleep(0.2)
        raise RuntimeError("amuled did not %s: %s" % (what, self.log_text()))

    def vm_hwm(self):
        """The process's peak resident memory (VmHWM) in bytes, while it runs."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return None

    def _user_hash(self):
        with open(os.path.join(self.config, "preferences.dat"), "rb") as f:
            raw = bytearray(f.read()[1:17])
        raw[5] = 0x0E
        raw[14] = 0x6F
        return bytes(raw)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class KadNetwork:
    """count amuled Kad nodes on KAD_NODE_ADDRESSES, each with a random Kad
    id set before it starts and a nodes.dat listing the others (and the
    extra contacts given), started side by side. contacts(): each node as
    write_nodes_dat takes it."""

    def __init__(self, home, count, extra_contacts=(), timeout=180, ids=None, shared=None):
        """ids: the nodes' Kad ids where not random (None entries are);
        shared: {node index: path of a file it shares}."""
        self.ids = [(ids[i] if ids and i < len(ids) and ids[i] else os.urandom(16)) for i in range(count)]
        shared = shared or {}
        self.addresses = KAD_NODE_ADDRESSES[:count]
        self.udp_ports = [4800 + i for i in range(count)]
        self.tcp_ports = [4700 + i for i in range(count)]
        self.nodes = [None] * count
        errors = []

        def start(i):
            others = [c for j, c in enumerate(self.contacts()) if j != i] + list(extra_contacts)
            try:
                self.nodes[i] = Amuled(os.path.join(home, "kad-%d" % i), shared.get(i), timeout=timeout,
                                       address=self.addresses[i],
                                       port=self.tcp_ports[i], udp_port=self.udp_ports[i], ec_port=4900 + i,
                                       kad_node_id=self.ids[i], kad_nodes=others)
            except Exception as e:  # reported after every start has ended
                errors.append(e)

        threads = [threading.Thread(target=start, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            self.close()
            raise errors[0]

    def contacts(self):
        return [(self.ids[i], 8, self.addresses[i], self.udp_ports[i], self.tcp_ports[i])
                for i in range(len(self.ids))]

    def close(self):
        for node in self.nodes:
            if node is not None:
                node.close()


class UdpCapture:
    """Every UDP datagram on lo while it runs, as (source, destination,
    payload) with addresses as (text, port): a packet socket, so root inside
    the test's namespace only."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.datagrams = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                frame_bytes, meta = self.sock.recvfrom(65600)
            except socket.timeout:
                continue
            except OSError:
                return
            if meta[2] == socket.PACKET_OUTGOING:
                continue  # lo shows each packet going out and coming in
            ip = frame_bytes[14:]
            if frame_bytes[12:14] != b"\x08\x00" or len(ip) < 20 or ip[9] != 17:
                continue
            head = (ip[0] & 0x0F) * 4
            src_port, dst_port = struct.unpack(">HH", ip[head:head + 4])
            entry = ((socket.inet_ntoa(ip[12:16]), src_port), (socket.inet_ntoa(ip[16:20]), dst_port),
                     bytes(ip[head + 8:]))
            with self.lock:
                self.datagrams.append(entry)

    def seen(self):
        with self.lock:
            return list(self.datagrams)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Relay:
    """A TCP relay on RELAY_ADDRESS that keeps what passes each way."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((RELAY_ADDRESS, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.upstream = []  # bytes of each connection, from the connecting side
        self.downstream = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        try:
            self.listener.close()
        except OSError:
            pass

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            up, down = bytearray(), bytearray()
            with self.lock:
                self.upstream.append(up)
                self.downstream.append(down)
            other = socket.create_connection(self.target)
            threading.Thread(target=self._pump, args=(conn, other, up), daemon=True).start()
            threading.Thread(target=self._pump, args=(other, conn, down), daemon=True).start()

    def _pump(self, src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    record.extend(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# The eD2k protocol obfuscation's fixed values and primitives, for peers and
# servers written here.
REQUESTER_MAGIC = 34
SERVER_MAGIC = 203
STREAM_SYNC = 0x835E6FC4
DH_PRIME = int(
    "F2BF52C55F587ADD5371A936E886EB3C6217A33EC34CB40DC73A41A643AFFCE7"
    "21FC286366535BDBCE259F2286DA4A91B207CBAA5255D4F61CCEAED45AD5E074"
    "7DF7781828105F340F762387F88B289142FB42688F05150F548B5F436AF70DF3", 16)


class RC4:
    """RC4 with the first discard bytes of keystream thrown away (1024 for
    the TCP streams)."""

    def __init__(self, key, discard=1024):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        self.crypt(bytes(discard))

    def crypt(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for n, b in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] = b ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def key_from_secret(secret, magic):
    """The stream key of one direction of a server handshake: MD5 of the
    96-byte DH secret and the direction's magic byte."""
    return hashlib.md5(secret + bytes([magic])).digest()


def dh_keypair():
    """A 128-bit secret exponent and 2^exponent mod the prime, 96 bytes big-endian."""
    exponent = int.from_bytes(os.urandom(16), "big")
    return exponent, pow(2, exponent, DH_PRIME).to_bytes(96, "big")


def dh_secret(their_public, exponent):
    return pow(int.from_bytes(their_public, "big"), exponent, DH_PRIME).to_bytes(96, "big")
