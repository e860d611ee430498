// What a peer connection needs of the node that owns it: our identity and
// ports, the connection budget, callbacks through our server, the upload
// side, the files we fetch or share by hash, and the client map it merges
// into once a hello is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ed2k/wire.h"

namespace tulvo {
class Engine;
class RateLimiter;
}  // namespace tulvo

namespace tulvo::ed2k {

class Client;
class Kad;
class PeerFile;
class UploadQueue;

class ClientHost {
public:
    virtual Engine& engine() = 0;
    virtual const std::string& userHash() const = 0;
    virtual uint32_t clientId() const = 0;
    virtual uint16_t tcpPort() const = 0;
    virtual uint16_t udpPort() const = 0;
    virtual Endpoint currentServer() const = 0;
    virtual bool requestCallback(uint32_t lowId, const Endpoint& peerServer) const = 0;
    virtual bool canConnect() const = 0;
    virtual void connectionOpened() = 0;
    virtual void connectionClosed() = 0;
    virtual std::shared_ptr<Client> mergeClient(const std::shared_ptr<Client>& client) = 0;
    virtual PeerFile* findFile(const std::string& fileHash) const = 0;
    virtual void sendDatagram(uint32_t address, uint16_t port, const std::string& bytes) = 0;
    virtual UploadQueue& uploadQueue() = 0;
    virtual RateLimiter& uploadLimiter() = 0;
    virtual RateLimiter& downloadLimiter() = 0;
    virtual Kad& kad() = 0;

protected:
    ~ClientHost() = default;
};

}  // namespace tulvo::ed2k
