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
#include "ed2k/client.h"
#include "ed2k/connection.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/search_service.h"
#include "ed2k/server_session.h"
#include "engine/read_bounded.h"
#include "engine/state_store.h"

namespace tulvo::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr const char* kStateDir = "ed2k";
constexpr const char* kStateFile = "state.db";
// A server list of the largest useful size is well under a megabyte.
constexpr int64_t maxServerListFileSize = 16 << 20;

uint16_t portOption(const Options& options, const char* name)
{
    int64_t value = options.getInt(name);
    return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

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

// The listening sockets, and the accepted connections still in their
// handshake (closed at shutdown so none outlives the network).
struct Network::Sockets {
    explicit Sockets(asio::io_context& io) : acceptor(io), datagrams(io) {}
    tcp::acceptor acceptor;
    udp::socket datagrams;
    std::vector<std::weak_ptr<Connection>> handshaking;
    std::shared_ptr<char> alive = std::make_shared<char>();

    static asio::awaitable<void> acceptLoop(Network* network, std::weak_ptr<char> alive);
    static asio::awaitable<void> handshake(Network* network, std::weak_ptr<char> alive,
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
        if (alive.expired() || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors and the like: say so, and keep listening.
            if (ec == asio::error::operation_aborted)
                co_return;
            log::debug("ED2K: accepting a connection failed: {}", ec.message());
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        auto& pending = network->sockets_->handshaking;
        std::erase_if(pending, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
        pending.push_back(connection);
        asio::co_spawn(acceptor.get_executor(), handshake(network, alive, connection), asio::detached);
    }
}

asio::awaitable<void> Network::Sockets::handshake(Network* network, std::weak_ptr<char> alive,
                                                  std::shared_ptr<Connection> connection)
{
    const auto remote = connection->remoteEndpoint();
    std::string failure;
    try {
        // The connection's idle watchdog bounds a peer that stops halfway.
        co_await connection->incomingHandshake(network->userHash_);
        if (alive.expired())
            co_return;
        network->adoptIncoming(connection);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty() && !alive.expired())
        log::debug("ED2K: incoming connection from {}:{} failed: {}", remote.address().to_string(), remote.port(),
                   failure);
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
        if (alive.expired() || !socket.is_open() || ec == asio::error::operation_aborted)
            co_return;
        if (ec)
            continue;  // an ICMP error of an earlier datagram; the socket still works
        network->onDatagram(wireAddress(from.address()), from.port(), buffer.substr(0, n));
    }
}

Network::Network(Engine& engine) : engine_(engine)
{
    const Options& options = *engine.options();
    store_ = std::make_unique<Ed2kStateStore>(storeFilePath(engine));
    userHash_ = store_->loadUserHash();
    tcpPort_ = portOption(options, "ed2k-listen-port");
    udpPort_ = portOption(options, "ed2k-udp-listen-port");
    maxConnections_ = options.getInt("ed2k-max-connections");
    timer_ = std::make_unique<Timer>(engine.ioContext());
    serverSession_ = std::make_unique<ServerSession>(*this);
    searchService_ = std::make_unique<SearchService>(*this);
    serverSession_->onSearchResults = [this](std::string_view payload) { searchService_->onServerAnswer(payload); };
    serverSession_->searchActive = [this] { return searchService_->anyActive(); };
    armTick();
    listen();
    addSources(options.get("ed2k-server"), options.get("ed2k-server-list"), options.get("ed2k-node-list"));
}

// Port 0 lets the system choose; a port that cannot be had leaves that side
// without a socket (peers cannot reach us, we can still reach them).
void Network::listen()
{
    auto& io = engine_.ioContext();
    sockets_ = std::make_unique<Sockets>(io);
    error_code ec;
    tcp::acceptor& acceptor = sockets_->acceptor;
    acceptor.open(tcp::v4(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), tcpPort_), ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log::warn("ED2K: cannot listen on TCP port {}: {}", tcpPort_, ec.message());
        error_code ignored;
        acceptor.close(ignored);
    } else {
        tcpPort_ = acceptor.local_endpoint(ec).port();
        asio::co_spawn(io, Sockets::acceptLoop(this, sockets_->alive), asio::detached);
    }

    udp::socket& socket = sockets_->datagrams;
    socket.open(udp::v4(), ec);
    if (!ec)
        socket.bind(udp::endpoint(asio::ip::address_v4::any(), udpPort_), ec);
    if (ec) {
        log::warn("ED2K: cannot listen on UDP port {}: {}", udpPort_, ec.message());
        error_code ignored;
        socket.close(ignored);
    } else {
        udpPort_ = socket.local_endpoint(ec).port();
        asio::co_spawn(io, Sockets::receiveLoop(this, sockets_->alive), asio::detached);
    }
}

void Network::adoptIncoming(const std::shared_ptr<Connection>& connection)
{
    const auto remote = connection->remoteEndpoint();
    auto client = getClient(wireAddress(remote.address()), remote.port(), 0);
    client->acceptConnection(connection, false);
}

std::shared_ptr<Client> Network::mergeClient(const std::shared_ptr<Client>& client)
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
    if (entry->hasConnection() || entry->task || entry->uploadState != UploadState::None)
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

void Network::onDatagram(uint32_t address, uint16_t port, const std::string& bytes)
{
    if (bytes.size() < 2)
        return;
    std::string plain;
    const auto first = static_cast<uint8_t>(bytes[0]);
    if (first == 0xC5) {
        plain = bytes;
    } else if (first == 0xE4 || first == 0xE5 || first == 0xD4) {
        return;  // Kad datagrams: the Kad node takes these when it comes
    } else {
        auto opened = deobfuscateDatagram(bytes, userHash_, address);
        if (!opened || opened->size() < 2 || static_cast<uint8_t>((*opened)[0]) != 0xC5)
            return;
        plain = std::move(*opened);
    }
    for (auto& [key, client] : clients_) {
        if (client->address == address && client->udpPort == port) {
            auto held = client;
            try {
                held->handleDatagram(static_cast<uint8_t>(plain[1]), plain.substr(2));
            } catch (const std::exception& e) {
                log::debug("ED2K: datagram from {}: {}", held->describe(), e.what());
            }
            return;
        }
    }
}

Network::~Network() = default;

void Network::applyOptions(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (name == "ed2k-max-connections")
            maxConnections_ = engine_.options()->getInt(name);
}

void Network::shutdown(std::function<void()> done)
{
    stopped_ = true;
    timer_->timer.cancel();
    serverSession_->stop();
    if (sockets_) {
        error_code ignored;
        sockets_->acceptor.close(ignored);
        sockets_->datagrams.close(ignored);
        for (auto& pending : sockets_->handshaking)
            if (auto connection = pending.lock())
                connection->close();
        sockets_->handshaking.clear();
    }
    for (auto& [key, client] : clients_)
        client->closeConnection("shutting down");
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
            client->uploadTask = nullptr;
            client->uploadState = UploadState::None;
        }
    }
}

Ed2kTask* Network::findTask(const std::string& fileHash) const
{
    auto found = tasks_.find(fileHash);
    return found == tasks_.end() ? nullptr : found->second;
}

std::shared_ptr<Client> Network::getClient(uint32_t address, uint16_t port, uint32_t clientId)
{
    auto& entry = clients_[{address != 0 ? address : clientId, port}];
    if (!entry) {
        entry = std::make_shared<Client>(*this, address, port);
        if (address == 0)
            entry->clientId = clientId;
    }
    return entry;
}

bool Network::requestCallback(uint32_t lowId, const Endpoint& peerServer) const
{
    return serverSession_->requestCallback(lowId, peerServer);
}

uint32_t Network::clientId() const
{
    if (serverSession_->loggedIn() && serverSession_->clientId() != 0)
        return serverSession_->clientId();
    return publicIpv4_.value_or(0);
}

Endpoint Network::currentServer() const
{
    return serverSession_->currentServer().value_or(Endpoint{"0.0.0.0", 0, 0, {}});
}

void Network::setPublicAddress(uint32_t address)
{
    if (address == 0 || (address & 0xFF) == 127 || publicIpv4_ == address)
        return;
    log::info("ED2K: our public address is {}", formatIpv4(address));
    publicIpv4_ = address;
}

void Network::addSources(const std::string& servers, const std::string& serverList, const std::string&)
{
    std::vector<ServerEntry> named;
    for (const std::string& piece : split(servers, ',')) {
        if (!handledSources_.insert("server:" + piece).second)
            continue;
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
    if (!serverList.empty() && handledSources_.insert("list:" + serverList).second) {
        std::string bytes;
        if (readBounded(serverList, maxServerListFileSize, bytes) != ReadResult::Ok) {
            log::warn("ED2K: cannot read the server list {}", serverList);
        } else {
            const std::vector<ServerEntry> listed = parseServerList(bytes);
            log::info("ED2K: {} servers from {}", listed.size(), serverList);
            serverSession_->addServers(listed, false);
        }
    }
}

bool Network::canConnect() const
{
    return openConnections_ < maxConnections_;
}

void Network::connectionClosed()
{
    if (openConnections_ > 0)
        --openConnections_;
}

void Network::tick(int64_t now)
{
    try {
        serverSession_->tick(now);
    } catch (const std::exception& e) {
        log::warn("ED2K: {}", e.what());
    }
    auto clients = clients_;
    try {
        searchService_->tick(now);
        for (auto& [key, client] : clients)
            client->tick(now);
    } catch (const std::exception& e) {
        log::warn("ED2K: {}", e.what());
    }
    clients.clear();
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second.use_count() == 1 && it->second->isIdle())
            it = clients_.erase(it);
        else
            ++it;
    }
}

void Network::armTick()
{
    timer_->timer.expires_after(std::chrono::seconds(1));
    // The engine destroys its services only after shutdown, which cancels
    // the timer; the loop runs the cancelled handler before that.
    timer_->timer.async_wait([this](const boost::system::error_code& error) {
        if (error || stopped_)
            return;
        tick(steadyNow());
        armTick();
    });
}

void Network::status(Json& out) const
{
    // Kad, searches and the upload queue add their keys as they arrive.
    serverSession_->writeStatus(out);
    out["searchActive"] = searchService_->anyActive();
    out["searchMoreResults"] = searchService_->anyMoreResults();
    out["searchResultCount"] = std::to_string(searchService_->resultCount());
    out["tcpPort"] = std::to_string(tcpPort_);
    out["udpPort"] = std::to_string(udpPort_);
    out["portMapping"] = "off";
    out["userHash"] = toHex(userHash_);
    out["clientId"] = std::to_string(clientId());
}

std::string storeFilePath(Engine& engine)
{
    return engine.stateStore().directory(kStateDir) + "/" + kStateFile;
}

Network& network(Engine& engine)
{
    return useService<Network>(engine);
}

}  // namespace tulvo::ed2k
