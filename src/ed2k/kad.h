// The node's place in the Kad network. For now it only holds the part the
// rest of the node already calls: it takes Kad datagrams and node lists,
// ticks, saves and reports. Until the routing table comes it knows no
// contact, so it answers nothing, finds nothing and believes its TCP port
// unreachable.
#pragma once

#include <cstdint>
#include <string>

#include "core/gid.h"
#include "engine/task.h"

namespace tulvo::ed2k {

class Network;
struct SearchQuery;

class Kad {
public:
    explicit Kad(Network& network);
    ~Kad();

    // A nodes.dat file named by ed2k-node-list.
    void importNodes(const std::string& path);
    // A datagram whose first byte is no eD2k or Kad protocol byte; true when
    // it was an obfuscated Kad datagram and has been handled. address in wire order.
    bool tryObfuscated(uint32_t address, uint16_t port, const std::string& datagram);
    // A datagram whose first byte is 0xE4 (plain) or 0xE5 (packed).
    void handlePacket(uint32_t address, uint16_t port, const std::string& datagram);
    void tick(int64_t now);
    void saveState();
    // The peer at address sent the Kad TCP firewall acknowledgement; true
    // only for a peer we asked to test our port.
    bool confirmTcpPortOpen(uint32_t address);
    // The Kad half of a keyword search: true when its lookup started or
    // needs no start. Without lookups there is nothing to start yet, so the
    // search is not retried for Kad.
    bool startKeyword(Gid searchGid, const SearchQuery& query);
    // Ends the keyword lookup of that search, if one runs.
    void stopKeyword(Gid searchGid);
    // "kadNodeCount", "kadRouterCount", "kadFirewalled", "kadObservedAddressCount".
    void writeStatus(Json& out) const;

    Network& network;
    bool tcpFirewalled = true;
};

}  // namespace tulvo::ed2k
