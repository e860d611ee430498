// What a finder of sources (the server session, Kad) needs of the node that
// owns it: our identity and port, the downloads it finds sources for, and
// the peers it has us reach.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

class WantedFile;

class SourceHost {
public:
    virtual const std::string& userHash() const = 0;
    virtual uint16_t tcpPort() const = 0;
    virtual void setPublicAddress(uint32_t address) = 0;

    // The registered downloads, ascending by file hash; fn adds or removes none.
    virtual bool hasWantedFiles() const = 0;
    virtual void forEachWantedFile(const std::function<void(WantedFile&)>& fn) const = 0;
    virtual WantedFile* findWantedFile(const std::string& fileHash) const = 0;

    // Our server asked us to call a peer that cannot take connections.
    virtual void callPeer(uint32_t address, const Endpoint& peer) = 0;
    // A Kad node we know asked whether its TCP port takes connections.
    virtual void sendFirewallCheckAck(uint32_t address, uint16_t tcpPort) = 0;

protected:
    ~SourceHost() = default;
};

}  // namespace tulvo::ed2k
