// The upload half of a peer client: answering a peer's questions about a file
// we share, its place in our upload queue, the slot the queue gives it, the
// loop that reads the blocks it requested and sends them in pieces under the
// overall upload limit, source exchange, multipackets, UDP reasks and the
// Kad firewall acknowledgement. The bytes a peer gets reach it only from
// parts we have verified.
#include "ed2k/peer_client.h"

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "ed2k/clock.h"
#include "ed2k/connection.h"
#include "ed2k/opcodes.h"
#include "ed2k/part_map.h"
#include "ed2k/peer_client_host.h"
#include "ed2k/peer_file.h"

namespace tulvo::ed2k {

namespace asio = boost::asio;

namespace {

constexpr int64_t kSlotTimeout = 100;
// Pieces wait while this much is unsent: enough to keep the socket's buffer
// full between two wake-ups of the writer, which a smaller figure multiplies.
constexpr size_t kUnsentLimit = 262'144;
constexpr auto kLimiterPause = std::chrono::milliseconds(50);
constexpr auto kReadWait = std::chrono::seconds(3600);
constexpr size_t kSourceLimit = 500;
constexpr size_t kSentMemory = 32;
// A slot whose peer reads nothing for this long is taken back, whatever it asks.
constexpr int64_t kUnreadLimit = 30;
// Requests read ahead in one job: as many as a part request names.
constexpr size_t kReadBatch = 3;

// Every part the range touches is one we verified (a complete file shares all).
bool rangeShared(const PeerFile& file, int64_t begin, int64_t end)
{
    const std::vector<bool> shared = file.partBitmap();
    if (shared.empty())
        return true;
    for (int64_t part = begin / partSize; part <= (end - 1) / partSize; ++part)
        if (static_cast<size_t>(part) >= shared.size() || !shared[static_cast<size_t>(part)])
            return false;
    return true;
}

}  // namespace

// One slot's sending on one connection: blocks read ahead, sent in pieces
// as the connection and the upload limit allow. Handlers run at every
// suspension and may end the slot, drop the file or replace the connection:
// each step looks again before going on.
struct PeerClient::UploadLoop {
    // One block being read for upload: of which file and range, and once done
    // the block (none when the read fell short).
    struct PendingRead {
        explicit PendingRead(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        std::string fileHash;
        int64_t begin = 0;
        int64_t end = 0;
        std::optional<PeerFile::Block> block;
        bool done = false;
    };

    static asio::awaitable<void> run(std::shared_ptr<PeerClient> self, std::shared_ptr<Connection> connection);

    UploadLoop(std::shared_ptr<PeerClient> client, std::shared_ptr<Connection> served)
        : self(std::move(client)), c(*self), connection(std::move(served))
    {
    }

    // Sends the block of the oldest request; false when the loop is to end
    // (why says so).
    asio::awaitable<bool> serveOldest(PeerFile& file);
    asio::awaitable<std::shared_ptr<PendingRead>> awaitBlock(PeerFile& file, int64_t begin, int64_t end);
    // Reads the requests from the given one on, up to a batch of them, in one job.
    void readFrom(PeerFile& file, size_t first);
    // Sends the block in pieces; false when serving stopped on the way.
    asio::awaitable<bool> sendBlock(PeerFile& file, int64_t begin, const PeerFile::Block& block,
                                    std::shared_ptr<const void> owner);
    void sendPiece(const PeerFile& file, int64_t begin, std::string_view sending, size_t offset, bool packed,
                   const std::shared_ptr<const void>& owner);
    asio::awaitable<void> waitForLimiter(asio::steady_timer& timer);
    void credit(PeerFile& file, uint64_t bytes);
    bool stillServing(const PeerFile* file) const
    {
        return c.uploadState == UploadState::Slot && c.uploadTask == file && c.connection == connection &&
               connection->isOpen();
    }
    // Why the loop stopped serving, for the debug log.
    const char* whyNot(const PeerFile* file) const;
    void end(const std::string& failure);

    std::shared_ptr<PeerClient> self;
    PeerClient& c;
    std::shared_ptr<Connection> connection;
    // The next requests' blocks are read while this one goes out, so the
    // connection does not wait for the disk between blocks; oldest first.
    std::deque<std::shared_ptr<PendingRead>> reads;
    std::string ended;
};

// --- answers about a file

PeerFile* PeerClient::findSharedFile(const std::string& fileHash) const
{
    PeerFile* found = network.findFile(fileHash);
    return found && found->hasVerifiedPart() ? found : nullptr;
}

std::string PeerClient::encodeFileNameAnswer(const PeerFile& file)
{
    const size_t n = std::min<size_t>(file.fileName().size(), maxText16);
    std::string out = file.fileHash();
    out += encodeU16(static_cast<uint16_t>(n));
    out.append(file.fileName(), 0, n);
    return out;
}

bool PeerClient::handleUploadPacket(const Frame& packet)
{
    std::string_view p = packet.payload;
    if (packet.protocol == ed2kProtocol) {
        switch (packet.opcode) {
        case ed2kop::fileNameRequest:
            onFileNameRequest(p);
            return true;
        case ed2kop::fileStatusRequest:
            onStatusRequest(p);
            return true;
        case ed2kop::hashSetRequest:
            onHashSetRequest(p);
            return true;
        case ed2kop::startUploadRequest:
            onUploadRequest(p);
            return true;
        case ed2kop::requestParts:
            onPartRequest(p, false);
            return true;
        case ed2kop::cancelTransfer:
            log::debug("ED2K: {} cancelled its download", describe());
            leaveUploadQueue();
            return true;
        default:
            return false;
        }
    }
    switch (packet.opcode) {
    case emuleop::requestParts64:
        onPartRequest(p, true);
        return true;
    case emuleop::sourceRequest:
        onSourceRequest(p, false);
        return true;
    case emuleop::sourceRequest2:
        onSourceRequest(p, true);
        return true;
    case emuleop::sourceAnswer:
        onSourceAnswer(p, false);
        return true;
    case emuleop::sourceAnswer2:
        onSourceAnswer(p, true);
        return true;
    case emuleop::multiPacket:
        onMultipacket(p, false);
        return true;
    case emuleop::multiPacketExt:
        onMultipacket(p, true);
        return true;
    case emuleop::firewallCheckAck:
        network.confirmTcpPortOpen(address);
        return true;
    default:
        return false;
    }
}

void PeerClient::onFileNameRequest(std::string_view payload)
{
    if (payload.size() < 16)
        throw ProtocolError("Bad file request");
    const std::string hash(payload.substr(0, 16));
    if (PeerFile* shared = findSharedFile(hash))
        send(ed2kProtocol, ed2kop::fileNameAnswer, encodeFileNameAnswer(*shared));
    else
        send(ed2kProtocol, ed2kop::noSuchFile, hash);
}

void PeerClient::onStatusRequest(std::string_view payload)
{
    if (payload.size() != 16)
        throw ProtocolError("Bad status request");
    const std::string hash(payload);
    if (PeerFile* shared = findSharedFile(hash))
        send(ed2kProtocol, ed2kop::fileStatus, encodeFileStatus(hash, shared->partBitmap()));
    else
        send(ed2kProtocol, ed2kop::noSuchFile, hash);
}

void PeerClient::onHashSetRequest(std::string_view payload)
{
    if (payload.size() != 16)
        throw ProtocolError("Bad hash set request");
    const std::string hash(payload);
    PeerFile* shared = findSharedFile(hash);
    if (!shared || shared->needsHashSet())
        send(ed2kProtocol, ed2kop::noSuchFile, hash);
    else
        send(ed2kProtocol, ed2kop::hashSetAnswer, encodeHashSet(hash, shared->partHashes()));
}

// --- the queue and the slot

void PeerClient::onUploadRequest(std::string_view payload)
{
    if (payload.size() < 16)
        throw ProtocolError("Bad upload request");
    const std::string hash(payload.substr(0, 16));
    PeerFile* shared = findSharedFile(hash);
    if (!shared) {
        send(ed2kProtocol, ed2kop::noSuchFile, hash);
        return;
    }
    if (uploadState == UploadState::Slot && uploadTask == shared) {
        send(ed2kProtocol, ed2kop::acceptUploadRequest, {});
        return;
    }
    uploadTask = shared;
    const uint16_t rank = network.queueForUpload(shared_from_this(), steadyNow());
    if (rank == 0 || uploadState == UploadState::Slot)
        return;
    // A full waiting list answers a rank without taking the peer in.
    uploadState = network.waitsForUpload(*this) ? UploadState::Waiting : UploadState::None;
    if (peerFeatures.multiPacket != 0 || peerFeatures.kadVersion != 0)
        send(emuleProtocol, emuleop::queueRanking, encodeU16(rank) + std::string(10, '\0'));
    else
        send(ed2kProtocol, ed2kop::queueRank, encodeU32(rank));
}

void PeerClient::startUploadSlot()
{
    if (!uploadTask) {
        leaveUploadQueue();
        return;
    }
    if (connection && helloDone) {
        log::debug("ED2K: upload slot for {}", describe());
        uploadState = UploadState::Slot;
        slotPending = false;
        slotBytes = 0;
        uploadSent.clear();
        send(ed2kProtocol, ed2kop::acceptUploadRequest, {});
        connection->setTimeout(kSlotTimeout);
        return;
    }
    slotPending = true;
    uploadState = UploadState::Slot;
    if (connection || connecting)
        return;  // announced after the hello
    if (!isLowId() && address != 0) {
        // The slot is ours to give: the connection limit does not apply.
        connecting = true;
        startOpenConnection();
        return;
    }
    slotPending = false;
    leaveUploadQueue();
}

void PeerClient::endUploadSlot()
{
    if (uploadState != UploadState::Slot)
        return;
    log::debug("ED2K: ending the upload slot of {}", describe());
    if (connection && helloDone && !slotPending)
        send(ed2kProtocol, ed2kop::outOfPartRequests, {});
    uploadState = UploadState::None;
    slotPending = false;
    uploadRequests.clear();
    uploadSent.clear();
}

void PeerClient::leaveUploadQueue()
{
    network.dropFromUploadQueue(*this);
    // Not (or no longer) in the queue's lists: nothing of the queue is left.
    if (uploadState == UploadState::Slot)
        endUploadSlot();
    if (uploadState == UploadState::Waiting)
        uploadState = UploadState::None;
}

bool PeerClient::uploadStalled(int64_t now) const
{
    if (uploadState != UploadState::Slot || !connection || !connection->isOpen())
        return false;
    const int64_t since = connection->unreadSince();
    return since != 0 && now - since > kUnreadLimit * kSecond;
}

// --- blocks

void PeerClient::onPartRequest(std::string_view payload, bool large)
{
    std::string hash;
    std::vector<PartRange> ranges;
    if (!decodePartRequest(payload, large, hash, ranges))
        throw ProtocolError("Bad part request");
    if (uploadState != UploadState::Slot || slotPending || !uploadTask || hash != uploadTask->fileHash()) {
        log::debug("ED2K: ignored a part request from {}: {}", describe(),
                   uploadState != UploadState::Slot ? "no upload slot"
                   : slotPending                    ? "slot not yet announced"
                                                    : "another file");
        return;
    }
    const auto size = static_cast<int64_t>(uploadTask->fileLength());
    for (const auto& [begin, end] : ranges)
        if (end > size || end - begin > largestPartRequest)
            throw ProtocolError("Bad part request");
    std::string asked;
    for (const auto& range : ranges) {
        const bool held = std::find(uploadRequests.begin(), uploadRequests.end(), range) != uploadRequests.end();
        const bool sent = std::find(uploadSent.begin(), uploadSent.end(), range) != uploadSent.end();
        const bool full = !held && !sent && uploadRequests.size() >= mostHeldRanges;
        if (!held && !sent && !full)
            uploadRequests.push_back(range);
        asked += fmt::format(" {}-{}{}", range.first, range.second,
                             held ? " (held)" : sent ? " (sent)" : full ? " (dropped: too many held)" : "");
    }
    log::debug("ED2K: {} requested{}", describe(), asked);
    startUploadLoop();
}

void PeerClient::startUploadLoop()
{
    // A loop still winding down on an earlier connection serves nobody: it
    // must not keep the current one waiting.
    if ((uploadLoopRunning && uploadLoopConnection == connection.get()) || !connection)
        return;
    uploadLoopRunning = true;
    uploadLoopConnection = connection.get();
    asio::co_spawn(network.ioContext(), UploadLoop::run(shared_from_this(), connection), asio::detached);
}

asio::awaitable<void> PeerClient::UploadLoop::run(std::shared_ptr<PeerClient> self,
                                                  std::shared_ptr<Connection> connection)
{
    UploadLoop loop(std::move(self), std::move(connection));
    std::string failure;
    try {
        for (;;) {
            PeerFile* file = loop.c.uploadTask;
            if (loop.c.uploadRequests.empty() || !file || !loop.stillServing(file)) {
                loop.ended = file ? loop.whyNot(file) : "no file to upload";
                break;
            }
            if (!co_await loop.serveOldest(*file))
                break;
        }
    } catch (const std::exception& e) {
        failure = e.what();
        loop.ended = failure;
    }
    loop.end(failure);
}

const char* PeerClient::UploadLoop::whyNot(const PeerFile* file) const
{
    if (c.connection != connection)
        return "the connection was replaced or lost";
    if (!connection->isOpen())
        return "the connection closed";
    if (c.uploadState != UploadState::Slot)
        return "the slot ended";
    if (c.uploadTask != file)
        return "the peer asked for another file";
    return "no requests left";
}

void PeerClient::UploadLoop::readFrom(PeerFile& file, size_t first)
{
    std::vector<PeerFile::Range> ranges;
    std::vector<std::shared_ptr<PendingRead>> batch;
    for (size_t i = first; i < c.uploadRequests.size() && batch.size() < kReadBatch; ++i) {
        const auto [begin, end] = c.uploadRequests[i];
        // A range we do not share is refused in its turn, before any byte of it is read.
        if (!rangeShared(file, begin, end))
            break;
        auto read = std::make_shared<PendingRead>(connection->executor());
        read->fileHash = file.fileHash();
        read->begin = begin;
        read->end = end;
        ranges.emplace_back(begin, end);
        batch.push_back(read);
        reads.push_back(std::move(read));
    }
    if (batch.empty())
        return;
    file.readBlocks(std::move(ranges), c.peerFeatures.compressionVersion != 0,
                    [batch](size_t index, std::optional<PeerFile::Block> block) {
                        PendingRead& read = *batch[index];
                        read.block = std::move(block);
                        read.done = true;
                        read.timer.cancel();
                    });
}

auto PeerClient::UploadLoop::awaitBlock(PeerFile& file, int64_t begin, int64_t end)
    -> asio::awaitable<std::shared_ptr<PendingRead>>
{
    // Reads of ranges no longer asked for first (the slot or the file
    // changed, or the peer asked again) are left to finish unseen.
    auto wanted = [&](const std::shared_ptr<PendingRead>& read) {
        return read->fileHash == file.fileHash() && read->begin == begin && read->end == end;
    };
    while (!reads.empty() && !wanted(reads.front()))
        reads.pop_front();
    if (reads.empty())
        readFrom(file, 0);
    if (reads.empty())
        throw ProtocolError("Requested a part we do not share");
    std::shared_ptr<PendingRead> read = std::move(reads.front());
    reads.pop_front();
    boost::system::error_code ec;
    while (!read->done) {
        read->timer.expires_after(kReadWait);
        co_await read->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return read;
}

asio::awaitable<bool> PeerClient::UploadLoop::serveOldest(PeerFile& file)
{
    const auto [begin, end] = c.uploadRequests.front();
    // Every part the range touches must be one we verified, before any byte
    // of it is read.
    if (!rangeShared(file, begin, end))
        throw ProtocolError("Requested a part we do not share");
    std::shared_ptr<PendingRead> read = co_await awaitBlock(file, begin, end);
    if (!read->block || !stillServing(&file)) {
        ended = read->block ? whyNot(&file) : "the block could not be read";
        co_return false;
    }
    // The read keeps the block until the connection has written it.
    const PeerFile::Block& block = *read->block;
    // The last block read ahead is taken: the requests after it are read together.
    if (reads.empty())
        readFrom(file, 1);
    if (!co_await sendBlock(file, begin, block, read))
        co_return false;
    log::debug("ED2K: sent {}-{} to {}{}", begin, end, c.describe(), block.packed.empty() ? "" : " packed");
    c.uploadSent.emplace_back(begin, end);
    if (c.uploadSent.size() > kSentMemory)
        c.uploadSent.pop_front();
    if (!c.uploadRequests.empty() && c.uploadRequests.front() == std::make_pair(begin, end))
        c.uploadRequests.pop_front();
    co_return true;
}

asio::awaitable<void> PeerClient::UploadLoop::waitForLimiter(asio::steady_timer& timer)
{
    boost::system::error_code ec;
    while (!c.network.mayUpload(steadyNow())) {
        timer.expires_after(kLimiterPause);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<bool> PeerClient::UploadLoop::sendBlock(PeerFile& file, int64_t begin, const PeerFile::Block& block,
                                                        std::shared_ptr<const void> owner)
{
    const bool packed = !block.packed.empty();
    const std::string_view sending = packed ? std::string_view(block.packed) : block.data.view();
    asio::steady_timer pause(connection->executor());
    uint64_t credited = 0;
    for (size_t offset = 0; offset < sending.size(); offset += uploadPiece) {
        co_await waitForLimiter(pause);
        co_await connection->waitForSpace(kUnsentLimit);
        if (!stillServing(&file)) {
            ended = whyNot(&file);
            co_return false;
        }
        const size_t piece = std::min(uploadPiece, sending.size() - offset);
        sendPiece(file, begin, sending, offset, packed, owner);
        const int64_t now = steadyNow();
        c.network.chargeUpload(static_cast<int64_t>(piece), now);
        c.uploadSpeed.add(static_cast<int64_t>(piece), now);
        // File bytes covered so far: exact when plain, in proportion when packed.
        const uint64_t covered = static_cast<uint64_t>(offset + piece) * block.data.size() / sending.size();
        credit(file, covered - credited);
        credited = covered;
    }
    co_return true;
}

void PeerClient::UploadLoop::sendPiece(const PeerFile& file, int64_t begin, std::string_view sending, size_t offset,
                                       bool packed, const std::shared_ptr<const void>& owner)
{
    const size_t piece = std::min(uploadPiece, sending.size() - offset);
    const bool large = file.fileLength() >= kLargeFile;
    std::string head = file.fileHash();
    const std::string_view bytes = sending.substr(offset, piece);
    if (packed) {
        // Every piece of a packed block names the block's start and its packed length.
        head += large ? encodeU64(static_cast<uint64_t>(begin)) : encodeU32(static_cast<uint32_t>(begin));
        head += encodeU32(static_cast<uint32_t>(sending.size()));
        connection->send(emuleProtocol, large ? emuleop::compressedPart64 : emuleop::compressedPart, head, bytes,
                         owner);
        return;
    }
    const auto from = static_cast<uint64_t>(begin) + offset;
    const uint64_t to = from + piece;
    head += large ? encodeU64(from) + encodeU64(to)
                  : encodeU32(static_cast<uint32_t>(from)) + encodeU32(static_cast<uint32_t>(to));
    connection->send(large ? emuleProtocol : ed2kProtocol, large ? emuleop::sendingPart64 : ed2kop::sendingPart, head,
                     bytes, owner);
}

void PeerClient::UploadLoop::credit(PeerFile& file, uint64_t bytes)
{
    c.slotBytes += bytes;
    file.addUploaded(bytes);
    c.network.creditUpload(c.userHash, bytes);
}

void PeerClient::UploadLoop::end(const std::string& failure)
{
    log::debug("ED2K: upload loop for {} ended: {} ({} requests left)", c.describe(), ended, c.uploadRequests.size());
    // A newer loop may serve a newer connection by now: its flag is its own.
    if (c.uploadLoopConnection == connection.get()) {
        c.uploadLoopRunning = false;
        c.uploadLoopConnection = nullptr;
    }
    if (!failure.empty() && c.connection == connection) {
        // Closing gives the slot back to the queue at once; the peer may ask again.
        c.closeConnection(failure);
    }
}

// --- source exchange

std::string PeerClient::collectSources(const PeerClient* requester, const PeerFile& file, uint8_t version,
                                       bool secondForm)
{
    std::vector<SourceEntry> entries;
    for (const auto& client : file.sources()) {
        if (entries.size() >= kSourceLimit)
            break;
        if (client.get() == requester ||
            (requester && client->address == requester->address && client->tcpPort == requester->tcpPort))
            continue;
        if (client->isLowId() || client->address == 0 || client->failures > 0)
            continue;
        if (client->downloadState != DownloadState::Queued && client->downloadState != DownloadState::Transferring)
            continue;
        SourceEntry entry;
        entry.source = Endpoint{formatIpv4(client->address), client->tcpPort, 0, {}};
        entry.server = Endpoint{"0.0.0.0", 0, 0, {}};
        entry.userHash = client->userHash.size() == 16 ? client->userHash : std::string(16, '\0');
        entry.cryptOptions = static_cast<uint8_t>(client->cryptOptions & 0xFF);
        entries.push_back(std::move(entry));
    }
    if (version == 0 || entries.empty())
        return {};
    return secondForm ? encodeSources2(file.fileHash(), version, entries)
                      : encodeSources(file.fileHash(), version, entries);
}

void PeerClient::onSourceRequest(std::string_view payload, bool secondForm)
{
    uint8_t version = peerFeatures.sourceExchangeVersion;
    std::string hash;
    if (secondForm) {
        if (payload.size() < 19)
            return;
        version = static_cast<uint8_t>(payload[0]);
        hash = std::string(payload.substr(3, 16));
    } else {
        if (payload.size() < 16)
            return;
        hash = std::string(payload.substr(0, 16));
    }
    PeerFile* found = network.findFile(hash);
    if (!found)
        return;
    const std::string answer = collectSources(this, *found, version, secondForm);
    if (!answer.empty())
        send(emuleProtocol, secondForm ? emuleop::sourceAnswer2 : emuleop::sourceAnswer, answer);
}

void PeerClient::onSourceAnswer(std::string_view payload, bool secondForm)
{
    if (!task)
        return;
    SourceList list;
    try {
        const bool decoded = secondForm
                                 ? decodeSources2(payload, task->fileHash(), list)
                                 : decodeSources(payload, task->fileHash(), peerFeatures.sourceExchangeVersion, list);
        if (!decoded)
            return;
    } catch (const ProtocolError&) {
        return;  // a damaged answer costs the peer nothing but its sources
    }
    PeerFile* download = task;
    for (const SourceEntry& entry : list.entries)
        download->addSource(Endpoint{entry.source.host, entry.source.port, entry.cryptOptions, entry.userHash}, 0,
                            entry.server, originExchange);
    log::debug("ED2K: {} sent {} sources", describe(), list.entries.size());
}

// --- multipackets and reasks

void PeerClient::onMultipacket(std::string_view payload, bool withSize)
{
    uint64_t cursor = 0;
    const std::string hash = readBytes(payload, cursor, hashLength);
    if (withSize)
        readU64(payload, cursor);
    PeerFile* shared = findSharedFile(hash);
    if (!shared) {
        send(ed2kProtocol, ed2kop::noSuchFile, hash);
        return;
    }
    std::string answer = hash;
    bool sourcesAsked = false;
    bool secondForm = false;
    uint8_t version = 0;
    bool reading = true;
    while (reading && cursor < payload.size()) {
        const uint8_t opcode = readU8(payload, cursor);
        switch (opcode) {
        case ed2kop::fileStatusRequest:
            answer += static_cast<char>(ed2kop::fileStatus);
            answer += encodeFileStatus(hash, shared->partBitmap()).substr(hashLength);
            break;
        case ed2kop::fileNameRequest: {
            PartStatus theirs;
            if (!readPartStatus(payload, cursor, theirs))
                throw ProtocolError("Bad part status");
            readU16(payload, cursor);
            answer += static_cast<char>(ed2kop::fileNameAnswer);
            answer += encodeFileNameAnswer(*shared).substr(hashLength);
            break;
        }
        case emuleop::sourceRequest:
            sourcesAsked = true;
            secondForm = false;
            version = peerFeatures.sourceExchangeVersion;
            break;
        case emuleop::sourceRequest2:
            version = readU8(payload, cursor);
            readU16(payload, cursor);
            sourcesAsked = true;
            secondForm = true;
            break;
        case emuleop::aichRequest:
            break;
        default:
            reading = false;  // what we do not know ends what we read
            break;
        }
    }
    send(emuleProtocol, emuleop::multiPacketAnswer, answer);
    if (sourcesAsked) {
        const std::string sources = collectSources(this, *shared, version, secondForm);
        if (!sources.empty())
            send(emuleProtocol, secondForm ? emuleop::sourceAnswer2 : emuleop::sourceAnswer, sources);
    }
}

void PeerClient::onReask(std::string_view payload)
{
    const std::optional<ReaskRequest> request = decodeReask(payload);
    if (!request)
        return;
    PeerFile* found = network.findFile(request->fileHash);
    const int64_t now = steadyNow();
    uint8_t opcode = udpop::fileNotFound;
    std::string answer;
    if (found && found->hasVerifiedPart()) {
        const uint16_t rank = network.reaskRank(*this, now);
        if (rank == 0) {
            opcode = udpop::queueFull;
        } else {
            opcode = udpop::reaskAck;
            answer = peerFeatures.udpVersion < 4 ? encodeU16(rank) : encodeReaskAck(found->partBitmap(), rank);
        }
    }
    network.sendDatagram(address, udpPort, makeDatagram(emuleProtocol, opcode, answer));
}

// --- Kad

void PeerClient::sendFirewallCheckAck()
{
    if (connection) {
        if (helloDone)
            send(emuleProtocol, emuleop::firewallCheckAck, {});
        else
            firewallAckPending = true;
        return;
    }
    if (connecting || address == 0 || !network.canConnect())
        return;
    connecting = true;
    firewallAckPending = true;
    startOpenConnection();
}

}  // namespace tulvo::ed2k
