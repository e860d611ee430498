#include "ed2k/network.h"

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <chrono>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "ed2k/connection.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/kad.h"
#include "ed2k/opcodes.h"
#include "ed2k/peer_client.h"
#include "ed2k/search_service.h"
#include "ed2k/server_session.h"
#include "ed2k/upload_queue.h"
#include "engine/state_store.h"
#include "net/port_mapper.h"

namespace tulvo::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr const char* kStateDir = "ed2k";
constexpr const char* kStateFile = "state.db";
// How our mappings are named in the router's table.
constexpr const char* kMappingDescription = "tulvex ED2K";
// Credits are written at most this often while running, and at shutdown.
constexpr int64_t kCreditSaveInterval = 300LL * 1'000'000'000;
// Incoming connections that have not yet sent a whole frame, per address and
// per /24 of public addresses: one address cannot take every slot by
// connecting and saying nothing.
constexpr size_t kSilentPerAddress = 4;
constexpr size_t kSilentPerNetwork = 32;
// Incoming connections of one address beyond which, once the node is full,
// one of them makes room for a newcomer from elsewhere.
constexpr size_t kSharePerAddress = 4;

// First octet in the lowest byte, as the eD2k messages carry addresses.
uint32_t wireAddress(const asio::ip::address& address)
{
    if (!address.is_v4())
        return 0;
    auto b = address.to_v4().to_bytes();
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

asio::ip::address_v4 asioAddress(uint32_t wire)
{
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        static_cast<unsigned char>(wire), static_cast<unsigned char>(wire >> 8),
        static_cast<unsigned char>(wire >> 16), static_cast<unsigned char>(wire >> 24)});
}

}  // namespace

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Network::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// The listening sockets, and the accepted connections no client has merged
// yet (closed at shutdown so none outlives the network).
struct Network::Sockets {
    explicit Sockets(asio::io_context& io) : acceptor(io), datagrams(io) {}
    tcp::acceptor acceptor;
    udp::socket datagrams;
    // Every accepted connection still alive, oldest first, with its address.
    struct Incoming {
        std::weak_ptr<Connection> connection;
        uint32_t address = 0;
    };
    std::vector<Incoming> incoming;
    std::shared_ptr<char> alive = std::make_shared<char>();

    // Whether a newcomer from the address may be taken: it is refused while
    // its address (or its /24) holds its share of silent connections, and
    // a full node makes room by closing the newest connection of the
    // address that holds the most beyond its share.
    bool admit(Network& network, uint32_t address);

    static asio::awaitable<void> acceptLoop(Network* network, std::weak_ptr<char> alive);
    static asio::awaitable<void> handleIncoming(Network* network, std::weak_ptr<char> alive,
                                                std::shared_ptr<Connection> connection);
    static asio::awaitable<void> receiveLoop(Network* network, std::weak_ptr<char> alive);
};

asio::awaitable<void> Network::Sockets::acceptLoop(Network* network, std::weak_ptr<char> alive)
{
    for (;;) {
        if (alive.expired())
            co_return;
        tcp::acceptor& acceptor = network->sockets_->acceptor;
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (alive.expired() || !acceptor.is_open() || network->stopping_)
            co_return;
        if (ec) {
            // Out of descriptors and the like: keep listening.
            if (ec == asio::error::operation_aborted)
                co_return;
            log::debug("ED2K: accepting a connection failed: {}", ec.message());
            continue;
        }
        error_code endpointError;
        const tcp::endpoint remote = socket.remote_endpoint(endpointError);
        if (endpointError || !remote.address().is_v4())
            continue;  // the socket closes as it goes
        const uint32_t from = wireAddress(remote.address());
        if (!network->sockets_->admit(*network, from)) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        network->sockets_->incoming.push_back(Incoming{connection, from});
        asio::co_spawn(acceptor.get_executor(), handleIncoming(network, alive, connection), asio::detached);
    }
}

bool Network::Sockets::admit(Network& network, uint32_t address)
{
    std::erase_if(incoming, [](const Incoming& c) {
        auto connection = c.connection.lock();
        return !connection || !connection->isOpen();
    });
    const bool isPublic = isPublicAddress(address);
    size_t silentHere = 0, silentNearby = 0;
    std::map<uint32_t, size_t> perAddress;
    for (const Incoming& c : incoming) {
        ++perAddress[c.address];
        if (c.connection.lock()->sentFrame())
            continue;
        silentHere += c.address == address ? 1 : 0;
        silentNearby += isPublic && (c.address & 0xFFFFFF) == (address & 0xFFFFFF) ? 1 : 0;
    }
    if (silentHere >= kSilentPerAddress || silentNearby >= kSilentPerNetwork)
        return false;
    // Outgoing connections stop at the limit; incoming ones get a margin of
    // ten, refused before any handshake work unless one address holds more
    // than its share.
    if (network.openConnections_ < network.maxConnections() + 10)
        return true;
    uint32_t busiest = 0;
    size_t most = 0;
    for (const auto& [other, count] : perAddress)
        if (count > most) {
            busiest = other;
            most = count;
        }
    if (most <= kSharePerAddress || busiest == address || perAddress[address] >= most - 1)
        return false;
    for (auto it = incoming.rbegin(); it != incoming.rend(); ++it) {
        if (it->address != busiest)
            continue;
        log::debug("ED2K: closing a connection of {}, which holds {}, for a newcomer", formatIpv4(busiest), most);
        it->connection.lock()->close();
        return true;
    }
    return false;
}

asio::awaitable<void> Network::Sockets::handleIncoming(Network* network, std::weak_ptr<char> alive,
                                                       std::shared_ptr<Connection> connection)
{
    const auto remote = connection->remoteEndpoint();
    std::string failure;
    try {
        // The connection's idle watchdog bounds a peer that stops halfway.
        connection->setTimeout(40);
        co_await connection->incomingHandshake(network->userHash_);
        if (alive.expired())
            co_return;
        network->adoptIncoming(connection);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty() && !alive.expired())
        log::debug("ED2K: incoming connection from {} failed: {}", remote.address().to_string(), failure);
}

asio::awaitable<void> Network::Sockets::receiveLoop(Network* network, std::weak_ptr<char> alive)
{
    std::string buffer(65536, '\0');
    for (;;) {
        if (alive.expired())
            co_return;
        udp::socket& socket = network->sockets_->datagrams;
        udp::endpoint from;
        error_code ec;
        size_t n = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (alive.expired() || !socket.is_open() || ec == asio::error::operation_aborted || network->stopping_)
            co_return;
        if (ec)
            continue;  // an ICMP error of an earlier datagram; the socket still works
        if (!from.address().is_v4())
            continue;
        network->onDatagram(wireAddress(from.address()), from.port(), buffer.substr(0, n));
    }
}

Network::Network(Engine& engine) : engine_(engine)
{
    const Options& options = *engine.options();
    timer_ = std::make_unique<Timer>(engine.ioContext());
    store_ = std::make_unique<Ed2kStateStore>(storeFilePath(engine));
    userHash_ = store_->loadUserHash();
    creditsSavedAt_ = steadyNow();
    uploadQueue_ = std::make_unique<UploadQueue>(*this);
    uploadQueue_->loadCredits(store_->loadCredits());
    uploadLimiter_.last = steadyNow();
    downloadLimiter_.last = steadyNow();
    serverSession_ = std::make_unique<ServerSession>(*this);
    kad_ = std::make_unique<Kad>(*this);
    searchService_ = std::make_unique<SearchService>(*this);
    serverSession_->onSearchResults = [this](std::string_view payload) { searchService_->onServerAnswer(payload); };
    serverSession_->searchActive = [this] { return searchService_->anyActive(); };
    applyLimits();
    listen();
    addSources(options.get("ed2k-server"), options.get("ed2k-server-list"), options.get("ed2k-node-list"));
    updatePortMapping();
    armTick();
    log::info("ED2K: user hash {}, TCP port {}, UDP port {}", toHex(userHash_), tcpPort_, udpPort_);
}

namespace {

// Opens and binds one listening socket on the IPv4 any-address: the
// option's port, else the next ten; 0 asks the system for any free port on
// every attempt. The port actually bound, or 0 when none could be.
template <typename Bind>
uint16_t bindWithFallback(int64_t base, const char* side, Bind bind)
{
    for (int64_t i = 0; i <= 10; ++i) {
        const int64_t candidate = base == 0 ? 0 : base + i;
        if (candidate > 65535)
            break;
        try {
            return bind(static_cast<uint16_t>(candidate));
        } catch (const std::exception& e) {
            log::debug("ED2K: {} port {} unavailable: {}", side, candidate, e.what());
        }
    }
    return 0;
}

}  // namespace

// Each side gets its own port by the same rule; a side that gets none runs
// without its socket (peers cannot reach us, or no Kad and client UDP).
void Network::listen()
{
    auto& io = engine_.ioContext();
    const Options& options = *engine_.options();
    sockets_ = std::make_unique<Sockets>(io);
    tcp::acceptor& acceptor = sockets_->acceptor;
    tcpPort_ = bindWithFallback(options.getInt("ed2k-listen-port"), "TCP", [&](uint16_t port) {
        tcp::acceptor candidate(io);
        candidate.open(tcp::v4());
        candidate.set_option(tcp::acceptor::reuse_address(true));
        candidate.bind(tcp::endpoint(asio::ip::address_v4::any(), port));
        candidate.listen(asio::socket_base::max_listen_connections);
        const uint16_t bound = candidate.local_endpoint().port();
        acceptor = std::move(candidate);
        return bound;
    });
    if (tcpPort_ == 0)
        log::warn("ED2K: cannot listen on a TCP port; other clients cannot connect");
    udp::socket& datagrams = sockets_->datagrams;
    udpPort_ = bindWithFallback(options.getInt("ed2k-udp-listen-port"), "UDP", [&](uint16_t port) {
        udp::socket candidate(io);
        candidate.open(udp::v4());
        candidate.bind(udp::endpoint(asio::ip::address_v4::any(), port));
        const uint16_t bound = candidate.local_endpoint().port();
        datagrams = std::move(candidate);
        return bound;
    });
    if (udpPort_ == 0)
        log::warn("ED2K: cannot listen on a UDP port; Kad is unavailable");
    if (acceptor.is_open())
        asio::co_spawn(io, Sockets::acceptLoop(this, sockets_->alive), asio::detached);
    if (datagrams.is_open())
        asio::co_spawn(io, Sockets::receiveLoop(this, sockets_->alive), asio::detached);
}

// The peer files the new client, or merges it into the one it already is,
// when its hello arrives; until then it is in no map.
void Network::adoptIncoming(const std::shared_ptr<Connection>& connection)
{
    const auto remote = connection->remoteEndpoint();
    auto client = std::make_shared<PeerClient>(*this, wireAddress(remote.address()), remote.port());
    client->acceptConnection(connection, false);
}

namespace {

bool connectionOpen(const PeerClient& client)
{
    return client.connection && client.connection->isOpen();
}

}  // namespace

std::shared_ptr<PeerClient> Network::mergeClient(const std::shared_ptr<PeerClient>& client)
{
    // A client that handed its connection to another is only a forwarder
    // until that connection ends; the peer is the one it merged into.
    if (client->userHash.size() == 16)
        for (auto& [key, other] : clients_)
            if (other != client && !other->mergedInto && other->userHash == client->userHash)
                return other;
    auto& entry = clients_[{client->address != 0 ? client->address : client->clientId, client->tcpPort}];
    if (!entry || entry == client) {
        entry = client;
        return client;
    }
    if (entry->userHash.empty() || entry->userHash == client->userHash)
        return entry;
    if (connectionOpen(*entry) || entry->task || entry->uploadState != UploadState::None)
        return client;
    entry = client;
    return client;
}

void Network::sendDatagram(uint32_t address, uint16_t port, const std::string& bytes)
{
    if (!sockets_ || !sockets_->datagrams.is_open())
        return;
    auto held = std::make_shared<std::string>(bytes);
    sockets_->datagrams.async_send_to(asio::buffer(*held), udp::endpoint(asioAddress(address), port),
                                      [held](const error_code&, size_t) {});
}

// One UDP port serves Kad and clients: the first byte tells them apart, and
// anything else may be an obfuscated datagram of either (Kad's tried first).
void Network::onDatagram(uint32_t address, uint16_t port, const std::string& bytes)
{
    if (bytes.size() < 2 || address == 0)
        return;
    const auto first = static_cast<uint8_t>(bytes[0]);
    switch (first) {
    case kadProtocol:
    case kadPackedProtocol:
        kad_->handlePacket(address, port, bytes);
        return;
    case emuleProtocol:
        handleClientDatagram(address, port, bytes);
        return;
    case ed2kProtocol:
        return;  // server datagrams never come to this port
    default:
        break;
    }
    if (kad_->tryObfuscated(address, port, bytes))
        return;
    auto opened = deobfuscateDatagram(bytes, userHash_, address);
    if (opened && opened->size() >= 2 && static_cast<uint8_t>((*opened)[0]) == emuleProtocol)
        handleClientDatagram(address, port, *opened);
}

// The client map is keyed by TCP port: among the clients at the sender's
// address the one with the sender's UDP port wins, else the first.
void Network::handleClientDatagram(uint32_t address, uint16_t port, const std::string& datagram)
{
    std::shared_ptr<PeerClient> chosen;
    for (auto& [key, client] : clients_) {
        if (client->address != address)
            continue;
        if (client->udpPort == port) {
            chosen = client;
            break;
        }
        if (!chosen)
            chosen = client;
    }
    if (!chosen)
        return;
    try {
        chosen->handleDatagram(static_cast<uint8_t>(datagram[1]), std::string_view(datagram).substr(2));
    } catch (const std::exception& e) {
        log::debug("ED2K: bad UDP packet from {}: {}", formatIpv4(address), e.what());
    }
}

Network::~Network() = default;

void Network::applyOptions(const std::vector<std::string>&)
{
    applyLimits();
}

void Network::applyLimits()
{
    const Options& options = *engine_.options();
    uploadQueue_->setSlots(options.getInt("ed2k-upload-slots"));
    uploadLimiter_.setRate(options.getInt("max-overall-upload-limit"));
    downloadLimiter_.setRate(options.getInt("max-overall-download-limit"));
    if (sockets_ && (sockets_->acceptor.is_open() || sockets_->datagrams.is_open()))
        updatePortMapping();
}

void Network::updatePortMapping()
{
    const bool want = engine_.options()->getBool("ed2k-port-mapping");
    if (stopping_ || want == bool(portMapper_))
        return;
    if (want) {
        portMapper_ = std::make_unique<net::PortMapper>(engine_.ioContext(), kMappingDescription);
        if (sockets_->acceptor.is_open())
            portMapper_->add(net::PortMapper::Protocol::TCP, tcpPort_);
        if (sockets_->datagrams.is_open())
            portMapper_->add(net::PortMapper::Protocol::UDP, udpPort_);
        return;
    }
    // The mapper removes its mappings at the router, then goes with the
    // completion that holds it.
    std::shared_ptr<net::PortMapper> leaving = std::move(portMapper_);
    leaving->stop([leaving] {});
}

void Network::saveCredits()
{
    store_->saveCredits(uploadQueue_->credits());
    creditsSavedAt_ = steadyNow();
}

void Network::shutdown(std::function<void()> done)
{
    if (stopping_) {
        done();
        return;
    }
    stopping_ = true;
    timer_->timer.cancel();
    if (sockets_) {
        error_code ignored;
        sockets_->acceptor.close(ignored);
        sockets_->datagrams.close(ignored);
        for (auto& pending : sockets_->incoming)
            if (auto connection = pending.connection.lock())
                connection->close();
        sockets_->incoming.clear();
    }
    serverSession_->stop();
    // A copy: closing a connection may change the map.
    auto clients = clients_;
    for (auto& [key, client] : clients)
        client->closeConnection("shutting down");
    kad_->saveState();
    saveCredits();
    // The engine waits for the mappings to leave the router; the mapper
    // itself stays until the node goes.
    if (portMapper_)
        portMapper_->stop(std::move(done));
    else
        done();
}

void Network::addTask(Ed2kTask& task, const std::string& fileHash)
{
    tasks_[fileHash] = &task;
    serverSession_->reofferPending();
}

void Network::removeTask(Ed2kTask& task, const std::string& fileHash)
{
    auto found = tasks_.find(fileHash);
    if (found != tasks_.end() && found->second == &task) {
        tasks_.erase(found);
        serverSession_->reofferPending();
    }
    // Copies: dropping a download may close connections and change the map.
    auto clients = clients_;
    for (auto& [key, client] : clients) {
        if (client->task == &task)
            client->dropDownload();
        if (client->uploadTask == &task) {
            client->leaveUploadQueue();
            client->endUploadSlot();
            client->uploadTask = nullptr;
        }
    }
}

Ed2kTask* Network::findTask(const std::string& fileHash) const
{
    auto found = tasks_.find(fileHash);
    return found == tasks_.end() ? nullptr : found->second;
}

PeerFile* Network::findFile(const std::string& fileHash) const
{
    return findTask(fileHash);
}

WantedFile* Network::findWantedFile(const std::string& fileHash) const
{
    return findTask(fileHash);
}

void Network::forEachWantedFile(const std::function<void(WantedFile&)>& fn) const
{
    for (const auto& [hash, task] : tasks_)
        fn(*task);
}

std::shared_ptr<PeerClient> Network::getClient(uint32_t address, uint16_t port, uint32_t clientId)
{
    auto& entry = clients_[{address != 0 ? address : clientId, port}];
    if (!entry) {
        entry = std::make_shared<PeerClient>(*this, address, port);
        if (address == 0)
            entry->clientId = clientId;
    }
    return entry;
}

void Network::callPeer(uint32_t address, const Endpoint& peer)
{
    std::shared_ptr<PeerClient> client = getClient(address, peer.port, 0);
    client->updateSource(peer, 0, Endpoint{});
    client->connect();
}

void Network::sendFirewallCheckAck(uint32_t address, uint16_t tcpPort)
{
    getClient(address, tcpPort, 0)->sendFirewallCheckAck();
}

boost::asio::io_context& Network::ioContext()
{
    return engine_.ioContext();
}

uint16_t Network::queueForUpload(const std::shared_ptr<PeerClient>& client, int64_t now)
{
    return uploadQueue_->requestUpload(client, now);
}

bool Network::waitsForUpload(const PeerClient& client) const
{
    return uploadQueue_->isWaiting(client);
}

void Network::dropFromUploadQueue(const PeerClient& client)
{
    uploadQueue_->remove(client);
}

uint16_t Network::reaskRank(const PeerClient& client, int64_t now)
{
    const uint16_t rank = uploadQueue_->queueRank(client, now);
    if (rank != 0)
        uploadQueue_->touch(client, now);
    return rank;
}

void Network::creditUpload(const std::string& userHash, uint64_t bytes)
{
    uploadQueue_->addUploaded(userHash, bytes);
}

void Network::creditDownload(const std::string& userHash, uint64_t bytes)
{
    uploadQueue_->addDownloaded(userHash, bytes);
}

bool Network::mayUpload(int64_t now)
{
    return uploadLimiter_.rate <= 0 || uploadLimiter_.mayTransfer(now);
}

void Network::chargeUpload(int64_t bytes, int64_t now)
{
    if (uploadLimiter_.rate > 0)
        uploadLimiter_.consume(bytes, now);
}

bool Network::mayDownload(int64_t now)
{
    return downloadLimiter_.rate <= 0 || downloadLimiter_.mayTransfer(now);
}

void Network::chargeDownload(int64_t bytes, int64_t now)
{
    if (downloadLimiter_.rate > 0)
        downloadLimiter_.consume(bytes, now);
}

void Network::confirmTcpPortOpen(uint32_t address)
{
    kad_->confirmTcpPortOpen(address);
}

uint32_t Network::clientId() const
{
    if (serverSession_->loggedIn() && serverSession_->clientId() != 0)
        return serverSession_->clientId();
    return publicIpv4_.value_or(0);
}

void Network::setPublicAddress(uint32_t address)
{
    if (address == 0 || (address & 0xFF) == 127 || publicIpv4_ == address)
        return;
    log::info("ED2K: our public address is {}", formatIpv4(address));
    publicIpv4_ = address;
}

Endpoint Network::currentServer() const
{
    return serverSession_->currentServer().value_or(Endpoint{"0.0.0.0", 0, 0, {}});
}

bool Network::requestCallback(uint32_t lowId, const Endpoint& peerServer) const
{
    return serverSession_->requestCallback(lowId, peerServer);
}

int64_t Network::maxConnections() const
{
    return engine_.options()->getInt("ed2k-max-connections");
}

bool Network::canConnect() const
{
    return openConnections_ < maxConnections();
}

void Network::connectionClosed()
{
    if (openConnections_ > 0)
        --openConnections_;
}

namespace {

// Nothing refers to the client but the map, and it neither talks to the
// peer nor takes part in a transfer.
bool prunable(const std::shared_ptr<PeerClient>& client)
{
    return client.use_count() == 1 && !connectionOpen(*client) && client->downloadState == DownloadState::None
        && client->uploadState == UploadState::None;
}

}  // namespace

// The server side first (it may bring sources), the clients last (they act
// on what the parts before them decided this second). A step that throws
// ends this second's steps; pruning and the credit save still run.
void Network::tick(int64_t now)
{
    try {
        serverSession_->tick(now);
        kad_->tick(now);
        uploadQueue_->tick(now);
        searchService_->tick(now);
        // A copy: clients may add or remove clients while they tick.
        auto clients = clients_;
        for (auto& [key, client] : clients)
            client->tick(now);
    } catch (const std::exception& e) {
        log::warn("ED2K: {}", e.what());
    }
    std::erase_if(clients_, [](const auto& entry) { return prunable(entry.second); });
    if (now - creditsSavedAt_ > kCreditSaveInterval) {
        store_->saveCredits(uploadQueue_->credits());
        creditsSavedAt_ = now;
    }
}

void Network::armTick()
{
    timer_->timer.expires_after(std::chrono::seconds(1));
    // The engine destroys its services only after shutdown, which cancels
    // the timer; the loop runs the cancelled handler before that. The next
    // tick is measured from the end of this one.
    timer_->timer.async_wait([this](const boost::system::error_code& error) {
        if (error || stopping_)
            return;
        tick(steadyNow());
        armTick();
    });
}

std::string storeFilePath(Engine& engine)
{
    return engine.stateStore().directory(kStateDir) + "/" + kStateFile;
}

Network& network(Engine& engine)
{
    return useService<Network>(engine);
}

TaskHost& taskHost(Engine& engine)
{
    return network(engine);
}

TaskHost* existingTaskHost(Engine& engine)
{
    return existingService<Network>(engine);
}

}  // namespace tulvo::ed2k
