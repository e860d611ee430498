// eD2k servers as the node learns them: the record of one server, the
// server.met reader and the text list of one "host:port" a line. The
// session's list itself and its merge rules live with the server session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

struct ServerEntry {
    std::string host;  // dotted IPv4 text or a host name
    uint16_t port = 0;
    uint16_t cryptOptions = 0;
    std::string userHash;
    std::string name;
    std::string description;
    uint32_t users = 0;
    uint32_t files = 0;
    uint32_t maxUsers = 0;
    uint32_t softFiles = 0;
    uint32_t hardFiles = 0;
    uint32_t udpFlags = 0;
    uint32_t lowIdUsers = 0;
    uint16_t udpObfuscationPort = 0;
    uint16_t tcpObfuscationPort = 0;  // 0: the server offers no obfuscated port
    uint32_t udpKey = 0;

    Endpoint endpoint() const { return Endpoint{host, port, cryptOptions, userHash}; }
};

// One server of the session's list.
struct ServerState {
    ServerEntry entry;
    bool preferred = false;  // named by ed2k-server; only decides where it enters the list
    bool obfuscationFailed = false;  // never cleared: later attempts use the plain port
    int32_t failures = 0;  // in a row
    int64_t retryAt = 0;  // steady-clock nanoseconds; 0: at once
};

// "host:port": a server's identity in the list, the attempts and the log.
std::string serverKey(const ServerEntry& entry);

// What a server list gave up to where reading stopped.
struct ServerListRead {
    // Usable entries (host and port set) in list order, one per server key:
    // a later entry of a key listed before replaces it when it has a name,
    // as the session's merge would.
    std::vector<ServerEntry> servers;
    // The servers the list says it holds: a server.met's own count, or the
    // server lines of a text list read.
    uint64_t listed = 0;
};

// Appends up to count further bytes of a list to out and returns how many;
// 0 at its end or where no more may be read, -1 when reading failed.
using ListSource = std::function<int64_t(std::string& out, size_t count)>;

// A server list of either form, read from the start of the source that
// open() gives: server.met first, the text form when that yields nothing.
// Reading stops once `limit` servers are kept or maxBytes are read, so a
// huge list costs no more than its start; what the byte budget cuts off
// (an entry or a line) is left out. Nothing when the source failed.
std::optional<ServerListRead> readServerList(const std::function<ListSource()>& open, size_t limit,
                                            uint64_t maxBytes);
// The same over a file's first maxServerListBytes bytes. Nothing when it
// cannot be read.
std::optional<ServerListRead> readServerListFile(const std::string& path, size_t limit);
inline constexpr uint64_t maxServerListBytes = 16 * 1024 * 1024;

// The servers of a server.met; empty when the bytes are not one (a text
// list read this way runs out of bytes long before its "count").
std::vector<ServerEntry> parseServerMet(std::string_view bytes);
// One "host:port" a line; blank lines, "#" comments and lines that do not
// parse are passed over.
std::vector<ServerEntry> parseServerListText(std::string_view bytes);

// An address a server may hand us as another server's: not 0.0.0.0/8, not
// multicast, not the broadcast address. address in wire order.
bool isListableServerAddress(uint32_t address);

}  // namespace tulvo::ed2k
