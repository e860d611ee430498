// eD2k servers as the node learns them: the record of one server, the
// server.met reader and the text list of one "host:port" a line. The
// session's list itself and its merge rules live with the server session.
#pragma once

#include <cstdint>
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

// The servers of a server.met; empty when the bytes are not one (a text
// list read this way runs out of bytes long before its "count").
std::vector<ServerEntry> parseServerMet(std::string_view bytes);
// One "host:port" a line; blank lines, "#" comments and lines that do not
// parse are passed over.
std::vector<ServerEntry> parseServerListText(std::string_view bytes);
// A server-list file of either form: server.met first, the text form when
// that yields nothing.
std::vector<ServerEntry> parseServerList(std::string_view bytes);

// An address a server may hand us as another server's: not 0.0.0.0/8, not
// multicast, not the broadcast address. address in wire order.
bool isListableServerAddress(uint32_t address);

}  // namespace tulvo::ed2k
