// What the node offers beyond its sockets and tick: the sources named by
// options (servers, server lists, node lists), and its status keys.
#include "ed2k/network.h"

#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/kad.h"
#include "ed2k/search_service.h"
#include "ed2k/server_list.h"
#include "ed2k/server_session.h"
#include "ed2k/upload_queue.h"
#include "net/port_mapper.h"

namespace tulvo::ed2k {

// Names are matched as exact text, and the prefix keeps a server entry, a list path and a node
// path of the same spelling apart. A key stays in handledSources_ whatever comes of it, so a list
// file that changes later is not read again under the same path.
void Network::addSources(const std::string& servers, const std::string& serverList, const std::string& nodeList)
{
    std::vector<ServerEntry> named;
    for (const std::string& piece : split(servers, ',')) {
        // Keyed before parsing, so a bad entry is warned about once.
        if (!handledSources_.insert("server:" + piece).second)
            continue;
        // Caught inside the loop, so one bad entry is lost alone and the others still reach named.
        try {
            const Endpoint endpoint = parseEndpoint(piece);
            ServerEntry entry;
            entry.host = endpoint.host;
            entry.port = endpoint.port;
            named.push_back(std::move(entry));
        } catch (const std::exception& e) {
            log::warn("ED2K: ignoring server {}: {}", escapeControlBytes(piece), e.what());
        }
    }
    if (!named.empty())
        serverSession_->addServers(named, true);
    // The empty test comes first, so an unset option leaves no bare key behind.
    if (!serverList.empty() && handledSources_.insert("list:" + serverList).second)
        serverSession_->readServerList(serverList);
    if (!nodeList.empty() && handledSources_.insert("nodes:" + nodeList).second)
        kad_->importNodes(nodeList);
}

void Network::status(Json& out) const
{
    serverSession_->writeStatus(out);
    kad_->writeStatus(out);
    out["searchActive"] = searchService_->anyActive();
    out["searchMoreResults"] = searchService_->anyMoreResults();
    out["searchResultCount"] = std::to_string(searchService_->resultCount());
    out["uploadingPeerCount"] = std::to_string(uploadQueue_->activeCount());
    out["waitingUploadPeerCount"] = std::to_string(uploadQueue_->waitingCount());
    out["peerCreditCount"] = std::to_string(uploadQueue_->creditCount());
    out["tcpPort"] = std::to_string(tcpPort_);
    out["udpPort"] = std::to_string(udpPort_);
    // portMapper_ is null while mapping is off, so it is tested before its state is read.
    out["portMapping"] = portMapper_ ? portMapper_->state() : std::string("off");
    // The hash is held as raw bytes, which need not be valid UTF-8 as a JSON string must be; hex
    // makes it plain text.
    out["userHash"] = toHex(userHash_);
    out["clientId"] = std::to_string(clientId());
}

}  // namespace tulvo::ed2k
