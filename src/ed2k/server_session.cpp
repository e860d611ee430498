// The server side of the node: the list, the attempts, the connection and
// what we ask of the server. Attempts are coroutines on the engine's loop
// holding a weak token of the session: after every wait they look whether
// the session still exists before they touch it.
#include "ed2k/server_session.h"

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_remote.h"
#include "core/text.h"
#include "ed2k/clock.h"
#include "ed2k/connection.h"
#include "ed2k/opcodes.h"
#include "ed2k/server_host.h"
#include "ed2k/wanted_file.h"
#include "engine/engine.h"
#include "engine/work_pool.h"

namespace tulvo::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Steady-clock times here are in nanoseconds; limits given in seconds are multiplied by this
// before they are added to or compared with such a time.
constexpr int64_t second = 1'000'000'000;
// An attempt counts until its handshake is over too, since its key leaves the pending map after
// connect() has returned.
constexpr size_t maxPendingAttempts = 3;
constexpr int64_t connectLimitSeconds = 15;
constexpr int64_t loginTimeoutSeconds = 40;
constexpr int64_t loggedInTimeoutSeconds = 7200;
constexpr int64_t reofferSeconds = 600;
constexpr int64_t sourceRequestSeconds = 1200;
constexpr int sourceRequestsPerTick = 2;
constexpr size_t maxOfferedFiles = 200;
constexpr int64_t reconnectSeconds = 30;
// 2^24: an ID below it is a low one, an ID from it upwards is the client's IPv4 address.
// 0x00FFFFFF is still low, 0x01000000 is high.
constexpr uint32_t highIdFloor = 0x1000000;
constexpr const char* clientName = "tulvex";
// A server may send its messages as fast as it likes; a few every ten
// seconds reach the log.
constexpr size_t loggedMessagesPerWindow = 5;
constexpr int64_t messageWindowSeconds = 10;

// Special IDs of a file offer when the server understands them (flag 0x01).
constexpr uint32_t offerIdDownloading = 0xFCFCFCFC;
constexpr uint32_t offerIdShared = 0xFBFBFBFB;
constexpr uint16_t offerPortDownloading = 0xFCFC;
constexpr uint16_t offerPortShared = 0xFBFB;

// A peer closing the connection or our own close is the ordinary end.
std::string closeReason(const error_code& ec)
{
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset
        || ec == asio::error::bad_descriptor)
        return "connection closed";
    return ec.message();
}

}  // namespace

// Doubles with each failure in a row: 60 seconds after the first, then 120, 240, 480 and 960. The
// sixth would give 1920 and is cut to 1800. The clamp also keeps the shift in range however long a
// server stays down.
int64_t serverBackOffSeconds(int32_t failures)
{
    const int32_t exponent = std::clamp(failures, 0, 6);
    return std::min<int64_t>(30 * (int64_t{1} << exponent), 1800);
}

// The Asio side of the session. The coroutines are static and take the session as a plain pointer
// next to the weak token, because they can outlive it: once the token has expired, neither the
// session nor this struct may be touched.
struct ServerSession::Impl {
    explicit Impl(asio::io_context& io) : io(io) {}

    asio::io_context& io;
    log::RemoteLineGate messages{log::Level::Info, "ED2K: ", "server messages", loggedMessagesPerWindow,
                                 messageWindowSeconds * second};
    // By server key. An attempt whose key is gone when it resumes has been called off, and ends
    // without counting a failure.
    std::map<std::string, std::shared_ptr<tcp::socket>> pending;
    // Attempts past their TCP connect, in the obfuscation handshake: closed
    // with the pending ones.
    std::map<std::string, std::weak_ptr<Connection>> handshaking;
    std::shared_ptr<Connection> connection;
    // Its lifetime is its whole meaning. Coroutines and posted jobs must hold it weakly; a strong
    // copy kept across a wait would make a destroyed session look alive.
    std::shared_ptr<char> alive = std::make_shared<char>();

    void closeAttempts()
    {
        // The maps are emptied before anything is closed, so that the attempts find their keys
        // missing when the closed sockets wake them and do not blame their servers.
        auto attempts = std::exchange(pending, {});
        for (auto& [key, socket] : attempts) {
            error_code ignored;
            socket->close(ignored);
        }
        auto shaking = std::exchange(handshaking, {});
        for (auto& [key, weak] : shaking)
            if (auto connection = weak.lock())
                connection->close();
    }

    static asio::awaitable<void> connectServer(ServerSession* session, std::weak_ptr<char> alive, std::string key);
    static asio::awaitable<std::shared_ptr<Connection>> connect(ServerSession* session, std::weak_ptr<char> alive,
                                                                std::string key, ServerState server);
};

// Resolution, the TCP connect under the connect limit, and the obfuscation
// handshake when the server's obfuscated port is used. Throws with the text
// that becomes the failure's reason.
asio::awaitable<std::shared_ptr<Connection>> ServerSession::Impl::connect(ServerSession* session,
                                                                          std::weak_ptr<char> alive,
                                                                          std::string key, ServerState server)
{
    // connectServer has just checked the key, with no wait in between. The shared pointer keeps
    // the socket alive when closeAttempts empties the map during a wait.
    auto socket = session->impl_->pending.at(key);
    auto executor = socket->get_executor();
    const bool obfuscated = server.entry.tcpObfuscationPort != 0 && !server.obfuscationFailed;
    const uint16_t port = obfuscated ? server.entry.tcpObfuscationPort : server.entry.port;

    auto resolver = std::make_shared<tcp::resolver>(executor);
    // Tells our own time limit from other aborts, as both reach the waits below as errors. It is
    // shared because the timer's handler may run after this coroutine has ended.
    auto expired = std::make_shared<bool>(false);
    // One limit for the name lookup and all the addresses together, not for each address.
    asio::steady_timer timer(executor, std::chrono::seconds(connectLimitSeconds));
    timer.async_wait([socket, resolver, expired](const error_code& ec) {
        // Set when the timer was cancelled or destroyed before it ran out.
        if (ec)
            return;
        *expired = true;
        resolver->cancel();
        error_code ignored;
        socket->close(ignored);
    });

    error_code ec;
    // A host that parses as an address skips the resolver; a name is looked up for IPv4 addresses.
    const asio::ip::address literal = asio::ip::make_address(server.entry.host, ec);
    std::vector<tcp::endpoint> targets;
    if (!ec) {
        targets.emplace_back(literal, port);
    } else {
        auto results = co_await resolver->async_resolve(tcp::v4(), server.entry.host, std::to_string(port),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        // The order matters: the session's end comes first because nothing else may be looked at
        // after it, then the time limit, whose cancel would otherwise be reported as a plain
        // abort.
        if (alive.expired())
            throw std::runtime_error("stopped");
        if (*expired)
            throw std::runtime_error("Connection timed out");
        if (ec)
            throw std::runtime_error(ec.message());
        for (const auto& result : results)
            targets.push_back(result.endpoint());
    }
    // Stands when the lookup gave no address and the loop does not run.
    ec = asio::error::host_not_found;
    for (const tcp::endpoint& target : targets) {
        if (*expired || alive.expired())
            break;
        error_code ignored;
        // Each address starts from a closed socket, which async_connect opens anew for the
        // target's protocol; one left over from a failed connect is not reused.
        socket->close(ignored);
        co_await socket->async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            break;
    }
    if (alive.expired())
        throw std::runtime_error("stopped");
    if (*expired)
        throw std::runtime_error("Connection timed out");
    // The limit ends with the TCP connect. From here the connection's own login timeout applies,
    // to the handshake as well.
    timer.cancel();
    if (ec)
        throw std::runtime_error(ec.message());
    // closeAttempts can close the socket after the connect succeeded but before this coroutine
    // resumed. The error code is then clear although the socket is of no use.
    if (!socket->is_open())
        throw std::runtime_error("connection closed");

    // The pending map still holds the socket object, but an emptied one: closing it no longer
    // reaches this connection. That is why the handshake below registers the connection
    // separately.
    auto connection = std::make_shared<Connection>(std::move(*socket));
    connection->setTimeout(loginTimeoutSeconds);
    if (obfuscated) {
        session->impl_->handshaking[key] = connection;
        std::string failure;
        try {
            co_await connection->serverHandshake();
        } catch (const boost::system::system_error& e) {
            failure = closeReason(e.code());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Checked before the session is touched, whether the handshake went well or not.
        if (alive.expired())
            throw std::runtime_error("stopped");
        session->impl_->handshaking.erase(key);
        if (!failure.empty()) {
            // The plain port from now on: a server whose obfuscation fails
            // once is not trusted with it again.
            if (ServerState* state = session->findServer(key))
                state->obfuscationFailed = true;
            // connectServer counts this as a failure, so the plain port is tried after the
            // back-off and not at once.
            throw std::runtime_error(failure);
        }
    }
    co_return connection;
}

// One attempt from start to end: connect, drop out if another server won, log in, read messages
// until the connection ends, then set when the server may be tried again. Failures are caught
// here, as the coroutine is detached and nobody waits for its result.
asio::awaitable<void> ServerSession::Impl::connectServer(ServerSession* session, std::weak_ptr<char> alive,
                                                         std::string key)
{
    Impl& impl = *session->impl_;
    const ServerState* listed = session->findServer(key);
    if (!impl.pending.count(key) || !listed) {
        impl.pending.erase(key);
        co_return;
    }
    // A copy, because the list may grow during the waits and move its elements, which would leave
    // the pointer dangling.
    const ServerState server = *listed;

    std::shared_ptr<Connection> connection;
    std::string reason = "connection closed";
    try {
        connection = co_await connect(session, alive, key, server);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (alive.expired()) {
        if (connection)
            connection->close();
        co_return;
    }
    // Still pending: nobody else won and the session is not stopping.
    const bool wasPending = impl.pending.erase(key) > 0;
    impl.handshaking.erase(key);
    // An attempt that was called off, or cut short by stop(), says nothing about the server and
    // does not raise its back-off.
    if (!connection) {
        if (wasPending && !session->stopping_)
            session->serverFailed(key, reason);
        co_return;
    }
    // Another attempt may have become the connection while this one was still on its way. The
    // loser is closed without counting a failure.
    if (!wasPending || impl.connection || session->stopping_) {
        connection->close();
        co_return;
    }

    // Set before the login is sent, since send() drops what it is given while there is no
    // connection. Then the other attempts are closed: one server at a time.
    impl.connection = connection;
    session->currentKey_ = key;
    session->serverName_.clear();
    impl.closeAttempts();

    try {
        session->send(serverop::login, encodeLoginRequest(session->network_.userHash(), 0, session->network_.tcpPort(),
                                                  clientName));
        // Search results and server lists can be long; a server we chose is
        // trusted with the larger frames.
        connection->allowLargeFrames();
        log::debug("ED2K: logging in to server {}", key);
        // Messages are handled one by one in the order they arrive. An exception thrown by a
        // handler leaves the loop just as a read error does, and its text becomes the reason.
        while (connection->isOpen()) {
            Packet packet = co_await connection->readPacket();
            if (alive.expired())
                co_return;
            session->handleMessage(packet);
        }
    } catch (const boost::system::system_error& e) {
        reason = closeReason(e.code());
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // Needed when a bad message ended the loop, as the socket is then still open.
    connection->close();
    if (alive.expired())
        co_return;
    // Taken before the reset below clears loggedIn_, since it decides between the short wait and
    // the growing one.
    const bool wasLoggedIn = session->loggedIn_ && impl.connection == connection;
    if (impl.connection == connection) {
        impl.connection.reset();
        session->loggedIn_ = false;
    }
    if (session->stopping_)
        co_return;
    // A server that had let us in gets a flat 30 seconds and no failure. One that closed before
    // giving us an ID goes through the back-off.
    if (wasLoggedIn) {
        log::notice("ED2K: disconnected from server {} ({})", key, reason);
        if (ServerState* state = session->findServer(key))
            state->retryAt = steadyNow() + reconnectSeconds * second;
    } else {
        session->serverFailed(key, reason);
    }
}

ServerSession::ServerSession(ServerHost& network)
    : network_(network), impl_(std::make_unique<Impl>(network.engine().ioContext()))
{
}

ServerSession::~ServerSession()
{
    stop();
}

// The flag goes first, so that attempts woken by the closing neither count failures nor take over
// as the connection, and tick starts no new ones. The destructor calls this as well, so it has to
// stand being run twice.
void ServerSession::stop()
{
    stopping_ = true;
    impl_->closeAttempts();
    if (impl_->connection)
        impl_->connection->close();
}

// Returns how many of the entries are now in the list, which includes those known before; it is
// not the number of new servers.
size_t ServerSession::addServers(const std::vector<ServerEntry>& entries, bool preferred)
{
    size_t kept = 0;
    for (const ServerEntry& entry : entries) {
        if (entry.host.empty() || entry.port == 0)
            continue;
        if (ServerState* known = findServer(serverKey(entry))) {
            ++kept;
            known->preferred = known->preferred || preferred;
            // A bare address says nothing new about a server we know.
            if (!entry.name.empty())
                known->entry = entry;
            continue;
        }
        // The limit holds for servers that were learned. Preferred ones get in even when the list
        // is full.
        if (!preferred && servers_.size() >= maxServerCount)
            continue;
        ++kept;
        // keys_ has to mirror servers_: findServer takes a key missing here as an unknown server,
        // and a server added without it would be added again.
        keys_.insert(serverKey(entry));
        ServerState state;
        state.entry = entry;
        state.preferred = preferred;
        if (preferred) {
            // Preferred servers go behind the earlier preferred ones and before the rest: P2 added
            // to P1, A, B gives P1, P2, A, B. A server already known keeps its place.
            auto firstOther = std::find_if(servers_.begin(), servers_.end(),
                                           [](const ServerState& s) { return !s.preferred; });
            servers_.insert(firstOther, std::move(state));
        } else {
            servers_.push_back(std::move(state));
        }
    }
    return kept;
}

void ServerSession::readServerList(const std::string& path)
{
    // Read and parsed on the work pool, so that a large file never holds up
    // the loop; only the kept servers come back to it.
    WorkPool& pool = network_.engine().workPool();
    pool.jobPosted();
    // The job carries the session's pointer but does not use it on the worker; the token is looked
    // at back on the loop, before the first use.
    pool.post([&pool, path, alive = std::weak_ptr<char>(impl_->alive), this] {
        std::optional<ServerListRead> read = readServerListFile(path, maxServerCount);
        pool.complete([&pool, path, alive, this, read = std::move(read)] {
            // Before the check of the token, so that the pool's count of jobs balances even when
            // the session has gone.
            pool.jobCompleted();
            if (alive.expired())
                return;
            if (!read) {
                log::warn("ED2K: cannot read the server list {}", escapeControlBytes(path));
                return;
            }
            const size_t kept = addServers(read->servers, false);
            log::info("ED2K: kept {} of {} servers from {}", kept, read->listed, escapeControlBytes(path));
        });
    });
}

size_t ServerSession::pendingAttempts() const
{
    return impl_->pending.size();
}

// The pointer leads into the vector and is good until servers are next added. Do not keep it
// across a co_await or a call of addServers.
ServerState* ServerSession::findServer(const std::string& key)
{
    // Most keys asked for are new: a list of a thousand servers merged into
    // a thousand known ones stays cheap.
    if (!keys_.contains(key))
        return nullptr;
    for (ServerState& server : servers_)
        if (serverKey(server.entry) == key)
            return &server;
    return nullptr;
}

std::optional<Endpoint> ServerSession::currentServer() const
{
    if (!loggedIn_)
        return std::nullopt;
    for (const ServerState& server : servers_)
        if (serverKey(server.entry) == currentKey_)
            return server.entry.endpoint();
    return std::nullopt;
}

// While logged in, keeps the offer and the source requests going. Otherwise starts at most one
// connection attempt a call, so attempts overlap but do not all begin together.
void ServerSession::tick(int64_t now)
{
    impl_->messages.flush(now);
    if (loggedIn_) {
        if (offerPending_ || now - lastOffer_ > reofferSeconds * second)
            offerFiles();
        requestSources(now);
        return;
    }
    // A connection without a login is one still waiting for its ID; no rival is started meanwhile.
    if (stopping_ || impl_->connection || impl_->pending.size() >= maxPendingAttempts || servers_.empty())
        return;
    // No server is contacted unless there is a file or a search to ask it about.
    if (!network_.hasWantedFiles() && !(searchActive && searchActive()))
        return;
    const size_t count = servers_.size();
    for (size_t i = 0; i < count; ++i) {
        // Goes round the list from where the last attempt left off, so that the first servers are
        // not tried over and over. With 4 servers and the cursor at 3 the order is 3, 0, 1, 2;
        // choosing 0 moves the cursor to 1. The remainder also covers a cursor standing at the
        // end.
        const size_t index = (cursor_ + i) % count;
        const ServerState& server = servers_[index];
        const std::string key = serverKey(server.entry);
        if (now < server.retryAt || impl_->pending.count(key))
            continue;
        cursor_ = index + 1;
        // Has to be in the map before the coroutine runs, which gives up when it does not find its
        // key.
        impl_->pending[key] = std::make_shared<tcp::socket>(impl_->io);
        asio::co_spawn(impl_->io, Impl::connectServer(this, impl_->alive, key), asio::detached);
        return;
    }
}

void ServerSession::serverFailed(const std::string& key, const std::string& reason)
{
    ServerState* server = findServer(key);
    if (!server)
        return;
    // Raised before the wait is worked out, so a first failure already costs 60 seconds.
    ++server->failures;
    server->retryAt = steadyNow() + serverBackOffSeconds(server->failures) * second;
    log::info("ED2K: server {} ({}): {}", key, log::remoteText(server->entry.name), reason);
}

// Sends the files that have a verified part, up to the limit, in the order the host lists them.
// The entries are collected first because their count has to stand in front of them.
void ServerSession::offerFiles()
{
    offerPending_ = false;
    lastOffer_ = steadyNow();
    const bool specialIds = (serverFlags_ & 0x01) != 0;
    std::string entries;
    uint32_t count = 0;
    network_.forEachWantedFile([&](const WantedFile& file) {
        if (count >= maxOfferedFiles || !file.hasVerifiedPart())
            return;
        const bool downloading = file.downloading();
        entries += file.fileHash();
        // With the special IDs the server can tell a download from a complete file. Without them
        // the entry carries our own ID and port.
        if (specialIds) {
            entries += encodeU32(downloading ? offerIdDownloading : offerIdShared);
            entries += encodeU16(downloading ? offerPortDownloading : offerPortShared);
        } else {
            entries += encodeU32(network_.clientId());
            entries += encodeU16(network_.tcpPort());
        }
        const uint64_t size = file.fileLength();
        // The size is split over two 32-bit tags. 5 GiB is 0x140000000, so the high part is 1 and
        // the low part 0x40000000, and the entry has three tags; below 4 GiB the high tag is left
        // out and the count is 2.
        const uint32_t high = static_cast<uint32_t>(size >> 32);
        entries += encodeU32(high != 0 ? 3 : 2);
        entries += stringTag(0x01, file.fileName());
        entries += uint32Tag(0x02, static_cast<uint32_t>(size));
        if (high != 0)
            entries += uint32Tag(0x3A, high);
        ++count;
    });
    send(serverop::offerFiles, encodeU32(count) + entries);
}

// Asks for sources of two downloads a call at most, each again after 20 minutes. Ten new downloads
// are thus spread over five ticks instead of going out in one burst.
void ServerSession::requestSources(int64_t now)
{
    // Times of downloads that went are forgotten, so the map holds no more
    // than the registered downloads.
    std::erase_if(sourceRequests_, [&](const auto& item) { return !network_.findWantedFile(item.first); });
    int sent = 0;
    network_.forEachWantedFile([&](const WantedFile& file) {
        if (sent >= sourceRequestsPerTick || !file.downloading())
            return;
        // A download not asked about yet gets an entry of 0 here, which means that it is due at
        // once.
        int64_t& last = sourceRequests_[file.fileHash()];
        if (last != 0 && now - last < sourceRequestSeconds * second)
            return;
        const std::string payload = encodeSourceRequest(file.fileHash(), file.fileLength());
        last = now;
        send(serverop::getSources, payload);
        ++sent;
    });
}

// Asks our server to have a low-ID client connect to us. This needs a high ID of our own, since
// the peer must be able to reach us, and the peer has to be on the same server. When its server is
// not known the request is sent all the same. True means sent, not that the peer will call.
bool ServerSession::requestCallback(uint32_t lowId, const Endpoint& peerServer)
{
    const std::optional<Endpoint> current = currentServer();
    if (!current || clientId_ < highIdFloor)
        return false;
    if (!peerServer.host.empty() && peerServer.port != 0
        && (peerServer.host != current->host || peerServer.port != current->port))
        return false;
    send(serverop::callbackRequest, encodeU32(lowId));
    return true;
}

// True says that the search was passed on. Answers arrive later through handleMessage and
// onSearchResults.
bool ServerSession::sendSearch(std::string_view expression)
{
    if (!loggedIn_)
        return false;
    send(serverop::search, expression);
    return true;
}

bool ServerSession::requestMoreResults()
{
    if (!loggedIn_)
        return false;
    send(serverop::moreResults, {});
    return true;
}

// Without a connection the message is dropped silently; callers that need to know check loggedIn_
// first.
void ServerSession::send(uint8_t opcode, std::string_view payload)
{
    if (impl_->connection)
        impl_->connection->send(ed2kProtocol, opcode, payload);
}

// Counts are written as strings. Fields about the current server are present while logged in, and
// its name comes from the list entry until the server has named itself.
void ServerSession::writeStatus(Json& out) const
{
    out["serverCount"] = std::to_string(servers_.size());
    out["connectedServerCount"] = loggedIn_ ? "1" : "0";
    if (!loggedIn_)
        return;
    out["server"] = currentKey_;
    std::string name = serverName_;
    if (name.empty())
        for (const ServerState& server : servers_)
            if (serverKey(server.entry) == currentKey_)
                name = server.entry.name;
    out["serverName"] = name;
    out["lowId"] = clientId_ < highIdFloor;
    out["serverUsers"] = std::to_string(users_);
    out["serverFiles"] = std::to_string(files_);
}

// The first ID is what completes a login; the protocol may send further ones on the same
// connection. Those update the ID and the flags but do not start the offers and source requests
// afresh.
void ServerSession::onIdChange(uint32_t clientId, uint32_t flags)
{
    const bool wasLoggedIn = loggedIn_;
    loggedIn_ = true;
    clientId_ = clientId;
    serverFlags_ = flags;
    if (impl_->connection)
        impl_->connection->setTimeout(loggedInTimeoutSeconds);
    // The failures are cleared here and not at the TCP connect, so a server that accepts
    // connections but gives no ID keeps backing off.
    if (ServerState* server = findServer(currentKey_))
        server->failures = 0;
    if (clientId >= highIdFloor)
        network_.setPublicAddress(clientId);
    if (wasLoggedIn)
        return;
    log::notice("ED2K: connected to server {} with {} ID", currentKey_, clientId < highIdFloor ? "a low" : "a high");
    // The times belong to the previous server. Clearing them lets the downloads be asked about
    // here without waiting out the 20 minutes.
    sourceRequests_.clear();
    // Comes after the flags and the ID are stored, as the offer's entries are built from them.
    offerFiles();
}

void ServerSession::handleMessage(const Packet& packet)
{
    const std::string_view payload = packet.payload;
    switch (packet.opcode) {
    case serverop::reject:
        log::info("ED2K: the server rejected a request");
        break;
    case serverop::serverList:
        onServerList(payload);
        break;
    case serverop::searchResults:
        if (onSearchResults)
            onSearchResults(payload);
        break;
    case serverop::serverStatus:
        // The result can be passed over: a message that is too short leaves the last figures
        // standing.
        decodeServerStatus(payload, users_, files_);
        break;
    case serverop::callbackRequested:
        onCallbackRequested(payload);
        break;
    case serverop::serverMessage: {
        std::string text;
        // Decoded first, so that a malformed message does not use up one of the few places in the
        // log window.
        if (decodeServerMessage(payload, text) && impl_->messages.admit(currentKey_, steadyNow()))
            log::info("ED2K: server message: {}", log::remoteText(text));
        break;
    }
    case serverop::idChange: {
        uint32_t clientId = 0, flags = 0;
        if (decodeIdChange(payload, clientId, flags))
            onIdChange(clientId, flags);
        break;
    }
    case serverop::serverIdent:
        onServerIdent(payload);
        break;
    case serverop::foundSources:
    // Both opcodes share one layout except for the crypt options in each entry, which the flag
    // tells the decoder to expect.
    case serverop::foundSourcesCrypt:
        onFoundSources(payload, packet.opcode == serverop::foundSourcesCrypt);
        break;
    default:
        break;
    }
}

// The entries carry just an address and a port. Having no name, they cannot overwrite what is
// known about a server, and addServers drops those with port 0.
void ServerSession::onServerList(std::string_view payload)
{
    std::vector<Endpoint> listed;
    if (!decodeServerList(payload, listed))
        return;
    std::vector<ServerEntry> entries;
    for (const Endpoint& endpoint : listed) {
        if (!isListableServerAddress(parseIpv4(endpoint.host)))
            continue;
        ServerEntry entry;
        entry.host = endpoint.host;
        entry.port = endpoint.port;
        entries.push_back(std::move(entry));
    }
    addServers(entries, false);
}

void ServerSession::onCallbackRequested(std::string_view payload)
{
    Endpoint peer;
    if (!decodeCallbackRequested(payload, peer))
        return;
    uint32_t address = 0;
    // A bad address costs just this message. Let through, the exception would reach connectServer
    // and end the connection.
    try {
        address = parseIpv4(peer.host);
    } catch (const ProtocolError&) {
        return;
    }
    // The same rule as for the sources a server names.
    if (isForbiddenPeerAddress(address))
        return;
    network_.callPeer(address, peer);
}

void ServerSession::onServerIdent(std::string_view payload)
{
    std::string name, description;
    if (!decodeServerIdent(payload, name, description))
        return;
    // Kept apart from the list entry, which a later merge can replace. The entry gets it as well,
    // so that the name is still there for the log after the connection has ended.
    serverName_ = name;
    if (ServerState* server = findServer(currentKey_)) {
        server->entry.name = name;
        server->entry.description = description;
    }
}

void ServerSession::onFoundSources(std::string_view payload, bool crypt)
{
    if (payload.size() < hashLength)
        return;
    // The message names its file itself, so the hash is read before the rest. An answer for a file
    // that is no longer registered is dropped without decoding its sources.
    WantedFile* file = network_.findWantedFile(std::string(payload.substr(0, hashLength)));
    if (!file)
        return;
    std::vector<FoundSource> found;
    // The hash compared is the payload's own start and matches by construction; what this call can
    // still refuse is the layout of the entries.
    if (!decodeFoundSources(payload, payload.substr(0, hashLength), crypt, found))
        return;
    const Endpoint server = currentServer().value_or(Endpoint{});
    for (const FoundSource& source : found)
        file->offerSource(source.endpoint, source.clientId, server, originServer, sourceVia(originServer));
    log::debug("ED2K: server sent {} sources for {}", found.size(), escapeControlBytes(file->fileName()));
}

}  // namespace tulvo::ed2k
