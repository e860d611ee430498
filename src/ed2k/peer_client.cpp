/*
 * Runs the connection side of one remote peer: dialling it or asking for a callback, exchanging
 * hellos, reading frames and tidying up when the connection ends. ask and connect start
 * openConnection, which hands its result to acceptConnection; that starts run, which reads one
 * frame at a time and passes it to dispatch until the connection closes or a handler throws. Once
 * a hello has been applied, afterHello sends what had to wait for it. closeConnection only closes:
 * run then notices and calls onDisconnected, which clears the per-connection state and picks the
 * retry delay. The connection pointer tells the current connection from a replaced one, and
 * connecting covers the time before there is one.
 */
#include "ed2k/peer_client.h"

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

#include "core/log.h"
#include "ed2k/clock.h"
#include "ed2k/connection.h"
#include "ed2k/opcodes.h"
#include "ed2k/peer_client_host.h"
#include "ed2k/peer_file.h"

namespace tulvo::ed2k {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// These delays are in seconds. Those that end up in nextAttempt are multiplied by kSecond first,
// because that field counts nanoseconds of the steady clock.
constexpr int64_t kConnectTimeout = 20;
constexpr int64_t kHelloTimeout = 40;
constexpr int64_t kCallbackWait = 45;
constexpr int64_t kNoConnectionDelay = 5;
constexpr int64_t kCallbackRefusedDelay = 600;
constexpr int64_t kLostTransferDelay = 30;
// How long a read waits before asking the overall download limit again.
constexpr auto kDownloadLimiterPause = std::chrono::milliseconds(50);

// Block data, the only bytes the overall download limit counts.
bool carriesBlockData(const Frame& frame)
{
    // Opcodes are only unique within a protocol, so the protocol is tested before the opcode;
    // every frame that is not plain eDonkey is compared with the eMule opcodes, as dispatch does.
    if (frame.protocol == ed2kProtocol)
        return frame.opcode == ed2kop::sendingPart;
    return frame.opcode == emuleop::compressedPart || frame.opcode == emuleop::compressedPart64 ||
           frame.opcode == emuleop::sendingPart64;
}

// 120, 240, 480, 960, then 1,800 seconds.
int64_t backOffSeconds(int32_t failures)
{
    // Callers raise the count before asking, so the first failure gives 60 << 1 = 120. The shift
    // stops at 5, where 60 << 5 = 1,920 is cut to 1,800; without that stop a long run of failures
    // would shift the value out of range.
    return std::min<int64_t>(int64_t{60} << std::min(failures, 5), 1800);
}

// A peer's capabilities before its hello says anything: all 0, unlike the
// defaults, which are what we announce.
PeerFeatures noFeatures()
{
    PeerFeatures f;
    f.clientVersion = f.protocolVersion = 0;
    f.aichVersion = f.unicode = f.udpVersion = f.compressionVersion = f.secureIdentVersion = 0;
    f.sourceExchangeVersion = f.extendedRequestsVersion = f.multiPacket = 0;
    f.kadVersion = f.largeFiles = f.extMultiPacket = f.sourceExchange2 = 0;
    f.supportsCrypt = f.requestsCrypt = f.requiresCrypt = f.directUdpCallback = 0;
    return f;
}

// An exception_ptr can only be looked into by throwing it again, so this rethrows and catches on
// the spot. A null pointer must not be passed.
std::string errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// The connection coroutines; each holds its client, so the client outlives them.
struct PeerClient::Coroutines {
    static asio::awaitable<void> openConnection(std::shared_ptr<PeerClient> self);
    static asio::awaitable<void> run(std::shared_ptr<PeerClient> self, std::shared_ptr<Connection> connection,
                                     bool weOpened);
};

const char* downloadStateName(DownloadState state)
{
    static const char* const names[] = {"none",   "idle", "connecting",      "asking",
                                        "queued", "none", "no-needed-parts", "no-file"};
    // A state outside the table reads "none" instead of indexing past its end. Transferring has no
    // text of its own because setDownloadState never closes a connection for that state.
    auto index = static_cast<size_t>(state);
    return index < std::size(names) ? names[index] : "none";
}

PeerClient::PeerClient(PeerClientHost& network, uint32_t address, uint16_t tcpPort)
    : network(network), address(address), tcpPort(tcpPort), clientId(address)
{
}

PeerClient::~PeerClient() = default;

// A client serves one download at a time: a second attach is ignored until dropDownload clears
// task. The counters and flags start over here because they are kept per source, and nextAttempt 0
// makes the source due at once.
void PeerClient::attachDownload(PeerFile* download, uint32_t sourceOrigin)
{
    if (task)
        return;
    task = download;
    origin = sourceOrigin;
    downloadState = DownloadState::Idle;
    nextAttempt = 0;
    failures = 0;
    peerParts.clear();
    peerComplete = false;
    sourcesAsked = false;
    reached = false;
    askedBytes = 0;
    strayBytes = 0;
}

// Fills gaps without undoing what is known: a hash once learned stays, crypt options of 0 mean no
// news, and a low ID is taken only while there is no address to dial.
void PeerClient::updateSource(const Endpoint& source, uint32_t lowId, const Endpoint& serverEndpoint)
{
    if (userHash.empty() && source.userHash.size() == 16)
        userHash = source.userHash;
    if (source.cryptOptions != 0)
        cryptOptions = source.cryptOptions;
    if (lowId != 0 && address == 0)
        clientId = lowId;
    if (!serverEndpoint.host.empty() && serverEndpoint.port != 0)
        server = serverEndpoint;
}

// The order matters: the cancel needs the state to be Transferring still, and releaseBlocks needs
// task to hand the blocks back. The connection stays open when the peer is in our upload queue or
// holds a slot.
void PeerClient::dropDownload()
{
    if (!task)
        return;
    if (downloadState == DownloadState::Transferring && hasConnection())
        send(ed2kProtocol, ed2kop::cancelTransfer, {});
    releaseBlocks();
    task = nullptr;
    downloadState = DownloadState::None;
    queueRank = 0;
    if (uploadState == UploadState::None && hasConnection() && !connecting)
        closeConnection("source no longer needed");
}

// Gives the blocks back to the download so that other sources can be asked for them, then forgets
// our own records. Both sides must go together, or this client would wait for ranges it no longer
// holds.
void PeerClient::releaseBlocks()
{
    if (task)
        task->releaseOwner(this);
    pendingBlocks.clear();
    receivedByBlock.clear();
}

// Leaves the current exchange for a state that waits the given seconds. Blocks are released
// whatever the new state, and without a download the state can only be None. A connection with no
// upload use is closed, so a caller with a last message for the peer must send it before calling
// this.
void PeerClient::setDownloadState(DownloadState state, int64_t seconds)
{
    releaseBlocks();
    if (!task) {
        downloadState = DownloadState::None;
        return;
    }
    downloadState = state;
    // With no connection, a callback we were waiting for is given up too; ask would otherwise keep
    // returning early because connecting is still set.
    if (!hasConnection())
        connecting = false;
    nextAttempt = steadyNow() + seconds * kSecond;
    task->scheduleConnect();
    if (hasConnection() && state != DownloadState::Transferring && uploadState == UploadState::None)
        closeConnection(downloadStateName(state));
}

// Only states that were in the middle of something are moved. Idle, Queued, NoNeededParts and
// NoFile keep the nextAttempt they already have, so a close made by setDownloadState or
// onQueueRank does not overwrite the delay chosen there.
void PeerClient::backOff(DownloadState state)
{
    if (state == DownloadState::Connecting || state == DownloadState::Asking) {
        ++failures;
        setDownloadState(DownloadState::Idle, backOffSeconds(failures));
    } else if (state == DownloadState::Transferring) {
        setDownloadState(DownloadState::Idle, kLostTransferDelay);
    }
}

void PeerClient::closeConnection(const std::string& reason)
{
    if (!connection)
        return;
    log::debug("ED2K: closing connection to {}: {}", describe(), reason);
    // The pointer is left in place: hasConnection stays true until run sees the close and
    // onDisconnected resets it.
    connection->close();
}

// Without a connection the packet is dropped silently, so callers for whom that matters check
// first.
void PeerClient::send(uint8_t protocol, uint8_t opcode, std::string_view payload)
{
    if (connection)
        connection->send(protocol, opcode, payload);
}

std::string PeerClient::describe() const
{
    if (address == 0)
        return "low ID " + std::to_string(clientId);
    return formatIpv4(address) + ":" + std::to_string(tcpPort);
}

// --- connecting

void PeerClient::ask()
{
    // Works from whatever stage the peer is at. With a connection whose hello is still due,
    // nothing is sent, because afterHello starts the requests itself.
    if (!taskDownloading())
        return;
    if (connection) {
        if (helloDone)
            sendFileRequests();
        return;
    }
    if (connecting)
        return;
    if (!isLowId()) {
        if (network.canConnect()) {
            downloadState = DownloadState::Connecting;
            connecting = true;
            startOpenConnection();
        } else {
            // The network allows no further connection now; the state is left alone and only the
            // time moves, by 5 seconds, so this does not count as a failure of the peer.
            nextAttempt = steadyNow() + kNoConnectionDelay * kSecond;
        }
        return;
    }
    // A low-ID peer can only be reached by asking its server to have it call
    // us; without a server session nobody can relay that.
    if (!network.requestCallback(clientId, server)) {
        setDownloadState(DownloadState::Idle, kCallbackRefusedDelay);
        return;
    }
    downloadState = DownloadState::Connecting;
    connecting = true;
    // Here nextAttempt is the deadline for the callback, not a time to retry: tick gives up once
    // it passes. If the peer does call, acceptConnection clears connecting.
    nextAttempt = steadyNow() + kCallbackWait * kSecond;
    log::debug("ED2K: asked the server for a callback from {}", describe());
}

void PeerClient::connect()
{
    if (connection || connecting || address == 0 || !network.canConnect())
        return;
    connecting = true;
    startOpenConnection();
}

void PeerClient::startOpenConnection()
{
    asio::co_spawn(network.ioContext(), Coroutines::openConnection(shared_from_this()), asio::detached);
}

asio::awaitable<void> PeerClient::Coroutines::openConnection(std::shared_ptr<PeerClient> self)
{
    const std::string hash = self->userHash;
    const uint16_t crypt = self->cryptOptions;
    const bool obfuscate = hash.size() == 16 && (crypt & 5) != 0;
    // Counts the attempt itself; the connectionClosed below ends that count on success and failure
    // alike, and run counts the established connection anew. The two calls must stay paired.
    self->network.connectionOpened();
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> opened;
    std::exception_ptr failure;
    try {
        // The timer's handler may run after this frame has moved on: it
        // holds the socket and the flag by shared pointer.
        auto socket = std::make_shared<tcp::socket>(executor);
        auto timedOut = std::make_shared<bool>(false);
        asio::steady_timer deadline(executor);
        deadline.expires_after(std::chrono::seconds(kConnectTimeout));
        deadline.async_wait([socket, timedOut](const boost::system::error_code& ec) {
            if (!ec) {
                *timedOut = true;
                boost::system::error_code ignored;
                socket->close(ignored);
            }
        });
        // The address holds its first octet in the lowest byte, so 0x0100007F becomes 127.0.0.1.
        const uint32_t a = self->address;
        tcp::endpoint to(asio::ip::address_v4(asio::ip::address_v4::bytes_type{
                             static_cast<unsigned char>(a), static_cast<unsigned char>(a >> 8),
                             static_cast<unsigned char>(a >> 16), static_cast<unsigned char>(a >> 24)}),
                         self->tcpPort);
        boost::system::error_code ec;
        co_await socket->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
        deadline.cancel();
        // Checked before ec: when the deadline closes the socket, async_connect reports an aborted
        // operation, which would hide that the time ran out.
        if (*timedOut)
            throw boost::system::system_error(asio::error::timed_out);
        if (ec)
            throw boost::system::system_error(ec);
        opened = std::make_shared<Connection>(std::move(*socket));
        opened->setTimeout(kHelloTimeout);
        if (obfuscate)
            co_await opened->clientHandshake(hash);
    } catch (...) {
        failure = std::current_exception();
    }
    self->network.connectionClosed();
    self->connecting = false;
    if (!failure) {
        self->acceptConnection(opened, true);
        co_return;
    }
    if (opened)
        opened->close();
    log::debug("ED2K: cannot connect to {}: {}", self->describe(), errorText(failure));
    // A peer that merely offers obfuscation may not manage it: try plain next.
    if (obfuscate && (self->cryptOptions & 4) == 0)
        self->cryptOptions = 0;
    self->firewallAckPending = false;
    // The slot was to be announced after the hello, which will not come now, so it is given up for
    // the next waiter.
    if (self->slotPending) {
        self->slotPending = false;
        self->leaveUploadQueue();
    }
    // An attempt made by connect leaves the download state as it was, so its failure must not
    // change the retry time of the download.
    if (self->downloadState == DownloadState::Connecting) {
        ++self->failures;
        self->setDownloadState(DownloadState::Idle, backOffSeconds(self->failures));
    }
}

void PeerClient::acceptConnection(std::shared_ptr<Connection> adopted, bool weOpened)
{
    // The replaced connection's run still ends later and calls onDisconnected, which ignores it
    // because the pointer has moved on by then.
    if (connection && connection != adopted)
        connection->close();
    connecting = false;
    // Set now, not when the coroutine first runs, so that nothing in between
    // starts a second connection.
    connection = adopted;
    outgoing = weOpened;
    helloDone = false;
    asio::co_spawn(network.ioContext(), Coroutines::run(shared_from_this(), std::move(adopted), weOpened),
                   asio::detached);
}

asio::awaitable<void> PeerClient::Coroutines::run(std::shared_ptr<PeerClient> self,
                                                  std::shared_ptr<Connection> connection, bool weOpened)
{
    self->connection = connection;
    self->outgoing = weOpened;
    self->helloDone = false;
    self->network.connectionOpened();
    std::string reason = "closed";
    // The side that opened the connection speaks first; on an accepted one we wait for the peer's
    // hello and answer it in onHello.
    if (weOpened)
        self->sendHello(false);
    asio::steady_timer pause(connection->executor());
    while (connection->isOpen()) {
        try {
            // A source sending blocks is read no faster than the overall
            // limit allows: its bytes wait in the socket and TCP slows it.
            while (connection->isOpen() &&
                   (self->mergedInto ? *self->mergedInto : *self).downloadState == DownloadState::Transferring &&
                   !self->network.mayDownload(steadyNow())) {
                boost::system::error_code ignored;
                pause.expires_after(kDownloadLimiterPause);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            const Frame frame = co_await connection->readFrame();
            if (carriesBlockData(frame))
                self->network.chargeDownload(static_cast<int64_t>(frame.payload.size()), steadyNow());
            // Looked up for each frame, since the frame just handled may have been the hello that
            // merged this client into another. Exceptions thrown by the handlers, such as
            // ProtocolError, land below and end the connection with their text as the reason.
            PeerClient& target = self->mergedInto ? *self->mergedInto : *self;
            target.dispatch(frame);
        } catch (const std::exception& e) {
            reason = e.what();
            break;
        }
    }
    connection->close();
    self->network.connectionClosed();
    PeerClient& target = self->mergedInto ? *self->mergedInto : *self;
    target.onDisconnected(connection, reason);
}

void PeerClient::onDisconnected(const std::shared_ptr<Connection>& ended, const std::string& reason)
{
    // Only the end of the current connection counts. A replaced one reports here as well, and must
    // not wipe the state of its successor.
    if (ended != connection)
        return;
    connection.reset();
    helloDone = false;
    log::debug("ED2K: {} disconnected ({})", describe(), reason);
    inflaters.clear();
    releaseBlocks();
    uploadLoopRunning = false;
    uploadLoopConnection = nullptr;
    uploadSent.clear();
    // A slot nobody can use goes to the next waiter; a waiter keeps its place.
    if (uploadState == UploadState::Slot)
        leaveUploadQueue();
    // Comes after connection.reset(), so setDownloadState finds no connection and does not try to
    // close one.
    backOff(downloadState);
}

// --- hello

std::string PeerClient::helloPayload(bool withSizeByte) const
{
    PeerFeatures ours;
    ours.udpPort = network.udpPort();
    Endpoint current = network.currentServer();
    if (current.host == "0.0.0.0")
        current = {};
    return encodeHello(network.userHash(), network.clientId(), network.tcpPort(), current, "tulvex", ours,
                       withSizeByte);
}

void PeerClient::sendHello(bool answer)
{
    // A hello starts with a size byte and a hello answer does not; applyHello is told the same
    // difference when reading.
    send(ed2kProtocol, answer ? ed2kop::helloAnswer : ed2kop::hello, helloPayload(!answer));
}

// Everything is read before the first field is assigned, so a hello that fails to decode leaves
// the client unchanged.
void PeerClient::applyHello(std::string_view payload, bool withSizeByte)
{
    const uint64_t offset = withSizeByte ? 1 : 0;
    // Capabilities the hello does not announce read 0, not our defaults.
    PeerFeatures decoded = noFeatures();
    if (!decodeHelloFeatures(payload, offset, decoded))
        throw ProtocolError("Bad hello");
    // Skips the 16-byte user hash. In a hello with the size byte, the hash takes bytes 1 to 16,
    // the client ID 17 to 20 and the port 21 and 22. The server's address and port are the last 6
    // bytes, after tags of varying length, and so are found from the end.
    uint64_t cursor = offset + 16;
    const uint32_t helloId = readU32(payload, cursor);
    const uint16_t helloPort = readU16(payload, cursor);
    cursor = payload.size() - 6;
    const uint32_t serverAddress = readU32(payload, cursor);
    const uint16_t serverPort = readU16(payload, cursor);
    if (serverPort != 0 && serverAddress != 0)
        server = Endpoint{formatIpv4(serverAddress), serverPort, 0, {}};
    userHash = decoded.userHash;
    peerFeatures = decoded;
    udpPort = decoded.udpPort;
    // Supports and requests without requires gives 1 + 2 + 0 = 3.
    if (decoded.supportsCrypt)
        cryptOptions = static_cast<uint16_t>(1 + 2 * decoded.requestsCrypt + 4 * decoded.requiresCrypt);
    // On an accepted connection the port we knew need not be the one the peer listens on, so its
    // hello decides. When we dialled, tcpPort has just proved to work and is kept.
    if (helloPort != 0 && !outgoing)
        tcpPort = helloPort;
    // A value above 0xFFFFFF is a high ID, which stands for an address, so the address we know is
    // preferred. A low ID such as 5,000 is kept as it is.
    clientId = helloId > 0xFFFFFF && address != 0 ? address : helloId;
}

void PeerClient::onHello(std::string_view payload)
{
    applyHello(payload, true);
    auto self = shared_from_this();
    auto survivor = network.mergeClient(self);
    // The answer goes out before afterHello, so the peer sees it ahead of any file request or slot
    // message.
    if (survivor == self) {
        sendHello(true);
        afterHello();
        return;
    }
    auto moved = connection;
    if (survivor->connection && survivor->connection != moved) {
        auto older = survivor->connection;
        // Called while the survivor still points at the older connection, because onDisconnected
        // ignores any other. It returns blocks and ends an upload slot before the new connection
        // takes over.
        survivor->onDisconnected(older, "replaced by a newer connection");
        older->close();
    }
    survivor->connection = moved;
    survivor->outgoing = false;
    survivor->connecting = false;
    survivor->peerFeatures = peerFeatures;
    survivor->cryptOptions = cryptOptions;
    survivor->udpPort = udpPort;
    survivor->sendHello(true);
    survivor->afterHello();
    connection.reset();
    helloDone = false;
    // The run coroutine still belongs to this client, and from now on passes its frames and its
    // end to the survivor.
    mergedInto = survivor;
}

void PeerClient::afterHello()
{
    helloDone = true;
    if (!connection)
        return;
    if (task)
        reached = true;
    connection->setTimeout(kHelloTimeout);
    connection->allowLargeFrames();
    if (firewallAckPending) {
        firewallAckPending = false;
        send(emuleProtocol, emuleop::firewallCheckAck, {});
    }
    if (slotPending)
        startUploadSlot();
    // A queued download asks again only on a connection we opened. If the peer called us, it may
    // be about to grant the slot, and asking would move us from Queued back to Asking.
    if (taskDownloading() &&
        (downloadState == DownloadState::Idle || downloadState == DownloadState::Connecting ||
         (downloadState == DownloadState::Queued && outgoing)))
        sendFileRequests();
}

void PeerClient::onMuleInfo(std::string_view payload)
{
    // A protocol byte of 0xFF marks the peer's OS info (amuled sends one after
    // its hello): it announces no capabilities, so it must not clear them.
    const bool osInfo = payload.size() >= 2 && static_cast<uint8_t>(payload[1]) == 0xFF;
    PeerFeatures decoded = noFeatures();
    if (!osInfo && decodeMuleInfo(payload, decoded)) {
        // Copied field by field: what only the hello told, such as the crypt and large-file bits,
        // has to survive. The answer below is sent even when nothing could be decoded.
        peerFeatures.aichVersion = decoded.aichVersion;
        peerFeatures.unicode = decoded.unicode;
        peerFeatures.udpVersion = decoded.udpVersion;
        peerFeatures.compressionVersion = decoded.compressionVersion;
        peerFeatures.secureIdentVersion = decoded.secureIdentVersion;
        peerFeatures.sourceExchangeVersion = decoded.sourceExchangeVersion;
        peerFeatures.extendedRequestsVersion = decoded.extendedRequestsVersion;
        peerFeatures.multiPacket = decoded.multiPacket;
        if (decoded.udpPort != 0)
            udpPort = decoded.udpPort;
    }
    PeerFeatures ours;
    ours.udpPort = network.udpPort();
    send(emuleProtocol, emuleop::muleInfoAnswer, encodeMuleInfo(ours));
}

// --- dispatch

void PeerClient::dispatch(const Frame& packet)
{
    // The upload side looks first and returns false for a packet that is not a request to it; only
    // then do the download handlers see it.
    if (handleUploadPacket(packet))
        return;
    if (packet.protocol == ed2kProtocol)
        handleEd2kPacket(packet);
    else
        handleEmulePacket(packet);
}

}  // namespace tulvo::ed2k
