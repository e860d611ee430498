// The process-wide eDonkey node, made by the engine on first use: it owns the
// eDonkey state store and our user hash, knows every download by its file
// hash and every peer in its client map, and ticks its parts once a second.
// It listens for peers on one TCP port and takes client and Kad datagrams on
// one UDP port, each bound once for the node's life.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ed2k/clock.h"
#include "ed2k/kad_host.h"
#include "ed2k/peer_client_host.h"
#include "ed2k/search_host.h"
#include "ed2k/server_host.h"
#include "ed2k/task_host.h"
#include "ed2k/upload_host.h"
#include "ed2k/wire.h"
#include "engine/engine_service.h"
#include "engine/rate_limiter.h"
#include "engine/task.h"

namespace tulvo::net {
class PortMapper;
}

namespace tulvo::ed2k {

class PeerClient;
class Connection;
class Ed2kStateStore;
class Ed2kTask;
class Kad;
class PeerFile;
class SearchService;
class ServerSession;
class UploadQueue;
class WantedFile;

class Network : public EngineService,
                public PeerClientHost,
                public KadHost,
                public ServerHost,
                public SearchHost,
                public TaskHost,
                public UploadHost {
public:
    // The node stops once the session file is saved, after the services
    // ranked before it; it may finish on a later turn, once its port
    // mappings are gone.
    static constexpr ServiceRank rank{1};

    explicit Network(Engine& engine);
    ~Network() override;

    void applyOptions(const std::vector<std::string>& names) override;
    void shutdown(std::function<void()> done) override;

    Engine& engine() override { return engine_; }
    boost::asio::io_context& ioContext() override;
    Ed2kStateStore& store() override { return *store_; }
    // Who may download from us, and the credits of every peer.
    UploadQueue& uploadQueue() { return *uploadQueue_; }
    const UploadQueue& uploadQueue() const { return *uploadQueue_; }
    uint16_t queueForUpload(const std::shared_ptr<PeerClient>& client, int64_t now) override;
    bool waitsForUpload(const PeerClient& client) const override;
    void dropFromUploadQueue(const PeerClient& client) override;
    uint16_t reaskRank(const PeerClient& client, int64_t now) override;
    void creditUpload(const std::string& userHash, uint64_t bytes) override;
    void creditDownload(const std::string& userHash, uint64_t bytes) override;
    // max-overall-upload-limit over all peers; a rate of 0 is no limit.
    RateLimiter& uploadLimiter() { return uploadLimiter_; }
    // max-overall-download-limit over every source, on the local network
    // or not: a user's cap holds at home as it does across the Internet.
    RateLimiter& downloadLimiter() { return downloadLimiter_; }
    bool mayUpload(int64_t now) override;
    void chargeUpload(int64_t bytes, int64_t now) override;
    bool mayDownload(int64_t now) override;
    void chargeDownload(int64_t bytes, int64_t now) override;
    // Writes the credit table to the store now.
    void saveCredits();
    const std::string& userHash() const override { return userHash_; }
    uint16_t tcpPort() const override { return tcpPort_; }
    uint16_t udpPort() const override { return udpPort_; }
    // The ID our server gave us while logged in, else our public address
    // when known, else 0.
    uint32_t clientId() const override;
    // Wire order; told by a server (a high ID) or by Kad.
    std::optional<uint32_t> publicAddress() const override { return publicIpv4_; }
    // Loopback and 0.0.0.0 are nobody's public address and are ignored.
    void setPublicAddress(uint32_t address) override;
    // The server we are logged in to; "0.0.0.0" and port 0 without one.
    Endpoint currentServer() const override;
    // Asks our server to have a low-ID peer call us; false when that cannot
    // be done (no login, a low ID of our own, or the peer is on another server).
    bool requestCallback(uint32_t lowId, const Endpoint& peerServer) const override;
    ServerSession& serverSession() override { return *serverSession_; }
    Kad& kad() override { return *kad_; }
    void confirmTcpPortOpen(uint32_t address) override;
    SearchService& searchService() override { return *searchService_; }

    // The servers of ed2k-server, the server list file of ed2k-server-list
    // and the nodes.dat of ed2k-node-list; each entry and path is taken
    // once per node, whoever names it again.
    void addSources(const std::string& servers, const std::string& serverList, const std::string& nodeList) override;
    // "server:ENTRY", "list:PATH" and "nodes:PATH" for what addSources took.
    const std::set<std::string>& handledSources() const { return handledSources_; }
    // The global limits and slots, at start and after every option change;
    // with a socket open, also the port mapping.
    void applyLimits();
    // Starts or stops forwarding our ports at the router as
    // ed2k-port-mapping says; nothing once shutting down.
    void updatePortMapping();

    void addTask(Ed2kTask& task, const std::string& fileHash) override;
    void removeTask(Ed2kTask& task, const std::string& fileHash) override;
    Ed2kTask* findTask(const std::string& fileHash) const override;
    // The same download, as the peer clients see it.
    PeerFile* findFile(const std::string& fileHash) const override;
    // The same download, as the finders of its sources see it.
    WantedFile* findWantedFile(const std::string& fileHash) const override;
    bool hasWantedFiles() const override { return !tasks_.empty(); }
    void forEachWantedFile(const std::function<void(WantedFile&)>& fn) const override;

    // The client under (address, or the client ID while the address is 0;
    // port), made when there is none.
    std::shared_ptr<PeerClient> getClient(uint32_t address, uint16_t port, uint32_t clientId) override;
    size_t clientCount() const { return clients_.size(); }
    void callPeer(uint32_t address, const Endpoint& peer) override;
    void sendFirewallCheckAck(uint32_t address, uint16_t tcpPort) override;

    // The client this peer really is once its hello has been read: another
    // client with the same user hash, the one filed under its address and
    // port, or the given one (then filed there).
    std::shared_ptr<PeerClient> mergeClient(const std::shared_ptr<PeerClient>& client) override;
    // From our UDP socket; nothing without one. address in wire order.
    void sendDatagram(uint32_t address, uint16_t port, const std::string& bytes) override;
    // A datagram that arrived on our UDP socket from address:port.
    void onDatagram(uint32_t address, uint16_t port, const std::string& bytes);

    bool canConnect() const override;
    // After shutdown nothing new starts: no slots, no connections.
    bool stopped() const override { return stopping_; }
    void connectionOpened() override { ++openConnections_; }
    void connectionClosed() override;

    // Once a second: the node's parts in a fixed order, then every client;
    // then drops the clients nobody else holds and nothing uses.
    void tick(int64_t now);
    // Writes the node's status keys in their documented order.
    void status(Json& out) const override;

private:
    struct Timer;
    struct Sockets;
    void armTick();
    void listen();
    // An accepted connection after its obfuscation handshake.
    void adoptIncoming(const std::shared_ptr<Connection>& connection);
    void handleClientDatagram(uint32_t address, uint16_t port, const std::string& datagram);
    int64_t maxConnections() const;

    Engine& engine_;
    std::unique_ptr<Ed2kStateStore> store_;
    std::string userHash_;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    std::optional<uint32_t> publicIpv4_;
    std::unique_ptr<ServerSession> serverSession_;
    std::unique_ptr<Kad> kad_;
    std::unique_ptr<UploadQueue> uploadQueue_;
    std::unique_ptr<SearchService> searchService_;
    std::unique_ptr<net::PortMapper> portMapper_;  // only while ed2k-port-mapping is on
    RateLimiter uploadLimiter_;
    RateLimiter downloadLimiter_;
    int64_t creditsSavedAt_ = 0;
    int64_t openConnections_ = 0;
    std::map<std::string, Ed2kTask*> tasks_;  // by file hash; tasks unregister before they go
    std::map<std::pair<uint32_t, uint16_t>, std::shared_ptr<PeerClient>> clients_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<Sockets> sockets_;
    std::set<std::string> handledSources_;
    bool stopping_ = false;
};

// The engine's eDonkey node, made on first use.
Network& network(Engine& engine);

}  // namespace tulvo::ed2k
