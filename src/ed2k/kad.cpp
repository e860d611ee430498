#include "ed2k/kad.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace tulvo::ed2k {

Kad::Kad(Network& owner) : network(owner) {}

Kad::~Kad() = default;

void Kad::importNodes(const std::string& path)
{
    // Without a routing table there is nowhere to put the contacts yet.
    log::info("ED2K: Kad is not available yet; node list {} not read", escapeControlBytes(path));
}

bool Kad::tryObfuscated(uint32_t, uint16_t, const std::string&)
{
    return false;
}

void Kad::handlePacket(uint32_t, uint16_t, const std::string&) {}

void Kad::tick(int64_t) {}

void Kad::saveState() {}

bool Kad::confirmTcpPortOpen(uint32_t)
{
    return false;  // we asked nobody to test our port
}

bool Kad::startKeyword(Gid, const SearchQuery&)
{
    return true;
}

void Kad::stopKeyword(Gid) {}

void Kad::writeStatus(Json& out) const
{
    out["kadNodeCount"] = "0";
    out["kadRouterCount"] = "0";
    out["kadFirewalled"] = tcpFirewalled;
    out["kadObservedAddressCount"] = "0";
}

}  // namespace tulvo::ed2k
