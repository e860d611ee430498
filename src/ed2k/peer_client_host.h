// What a peer connection needs of the node that owns it: our identity and
// ports, the loop it runs on, the connection budget, callbacks through our
// server, the upload queue's answers and the credits, the overall limits,
// the files we fetch or share by hash, and the client map it merges into
// once a hello is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ed2k/wire.h"

namespace boost::asio {
class io_context;
}

namespace tulvo::ed2k {

class PeerClient;
class PeerFile;

class PeerClientHost {
public:
    virtual boost::asio::io_context& ioContext() = 0;
    virtual const std::string& userHash() const = 0;
    virtual uint32_t clientId() const = 0;
    virtual uint16_t tcpPort() const = 0;
    virtual uint16_t udpPort() const = 0;
    virtual Endpoint currentServer() const = 0;
    virtual bool requestCallback(uint32_t lowId, const Endpoint& peerServer) const = 0;
    virtual bool canConnect() const = 0;
    virtual void connectionOpened() = 0;
    virtual void connectionClosed() = 0;
    virtual std::shared_ptr<PeerClient> mergeClient(const std::shared_ptr<PeerClient>& client) = 0;
    virtual PeerFile* findFile(const std::string& fileHash) const = 0;
    virtual void sendDatagram(uint32_t address, uint16_t port, const std::string& bytes) = 0;

    // --- the upload queue: the peer's rank, 0 when it is not taken in
    virtual uint16_t queueForUpload(const std::shared_ptr<PeerClient>& client, int64_t now) = 0;
    virtual bool waitsForUpload(const PeerClient& client) const = 0;
    virtual void dropFromUploadQueue(const PeerClient& client) = 0;
    // A peer asked again whether it is still queued; a rank keeps its place.
    virtual uint16_t reaskRank(const PeerClient& client, int64_t now) = 0;
    // Bytes exchanged with the peer of this user hash, as its credit counts them.
    virtual void creditUpload(const std::string& userHash, uint64_t bytes) = 0;
    virtual void creditDownload(const std::string& userHash, uint64_t bytes) = 0;

    // --- the overall limits, over every peer
    virtual bool mayUpload(int64_t now) = 0;
    virtual void chargeUpload(int64_t bytes, int64_t now) = 0;
    virtual bool mayDownload(int64_t now) = 0;
    virtual void chargeDownload(int64_t bytes, int64_t now) = 0;

    // A Kad node's check found our TCP port open.
    virtual void confirmTcpPortOpen(uint32_t address) = 0;

protected:
    ~PeerClientHost() = default;
};

}  // namespace tulvo::ed2k
