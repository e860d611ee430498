// The download half of a peer client: asking for the download's file, the
// answers, the hash set, waiting in the peer's queue and taking the blocks
// it sends. Bytes reach the file only inside ranges this client requested.
#include "ed2k/peer_client.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "ed2k/clock.h"
#include "ed2k/connection.h"
#include "ed2k/opcodes.h"
#include "ed2k/part_map.h"
#include "ed2k/peer_client_host.h"
#include "ed2k/peer_file.h"

namespace tulvo::ed2k {

namespace {

constexpr int64_t kTransferTimeout = 100;
// 29 minutes between asks while queued.
constexpr int64_t kReaskInterval = 1740;
constexpr int64_t kUdpReaskWait = 30;
constexpr int64_t kRetryDelay = 60;
constexpr int64_t kNoNeededPartsDelay = 600;
constexpr int64_t kNoFileDelay = 3600;
constexpr int64_t kNoCallbackDelay = 1200;
constexpr size_t kBlocksOutstanding = 3;
constexpr size_t kSourceAskLimit = 200;
// Unrequested block bytes a source may send before it is dropped: blocks
// still on their way after we gave them up, and a quarter of what it sent
// us that we asked for.
constexpr uint64_t kStrayAllowance = 1 << 20;
// Disjoint runs a block may arrive in. Peers send a block in order, in
// pieces of kilobytes; one scattered in tiny pieces with gaps would make
// every record of what arrived grow by the piece.
constexpr size_t kBlockRuns = 64;

}  // namespace

// Empty without a download, which no 16-byte hash from a packet equals.
std::string PeerClient::fileHash() const
{
    return task ? task->fileHash() : std::string();
}

int64_t PeerClient::fileSize() const
{
    return task ? static_cast<int64_t>(task->fileLength()) : 0;
}

bool PeerClient::taskDownloading() const
{
    return task && task->downloading();
}

void PeerClient::handleEd2kPacket(const Frame& packet)
{
    std::string_view p = packet.payload;
    switch (packet.opcode) {
    case ed2kop::hello:
        onHello(p);
        break;
    case ed2kop::helloAnswer:
        // An answer comes on a connection we opened, so unlike in onHello the connection stays
        // with this client whatever the merge returns.
        applyHello(p, false);
        network.mergeClient(shared_from_this());
        afterHello();
        break;
    case ed2kop::sendingPart:
        onPartPacket(p, false);
        break;
    case ed2kop::noSuchFile:
        // The hash is compared because the answer may concern a file asked for earlier; it must
        // not put the present download into NoFile for an hour.
        if (task && p.size() >= 16 && p.substr(0, 16) == fileHash()) {
            log::debug("ED2K: {} does not have the file", describe());
            setDownloadState(DownloadState::NoFile, kNoFileDelay);
        }
        break;
    case ed2kop::fileStatus:
        onFileStatusPacket(p);
        break;
    case ed2kop::hashSetAnswer:
        onHashSetAnswer(p);
        break;
    case ed2kop::acceptUploadRequest:
        onUploadAccepted();
        break;
    case ed2kop::outOfPartRequests:
        onSlotEnded();
        break;
    case ed2kop::fileNameAnswer:
        if (task && p.size() > 17 && p.substr(0, 16) == fileHash())
            onFileNameAnswer();
        break;
    case ed2kop::queueRank:
        if (auto rank = decodeQueueRank(p))
            onQueueRank(*rank);
        break;
    default:
        break;  // the upload side's requests, and what we do not speak
    }
}

void PeerClient::handleEmulePacket(const Frame& packet)
{
    std::string_view p = packet.payload;
    switch (packet.opcode) {
    case emuleop::muleInfo:
        onMuleInfo(p);
        break;
    case emuleop::compressedPart:
        onPackedPartPacket(p, false);
        break;
    case emuleop::compressedPart64:
        onPackedPartPacket(p, true);
        break;
    case emuleop::sendingPart64:
        onPartPacket(p, true);
        break;
    case emuleop::queueRanking:
        if (p.size() >= 2)
            onQueueRank(loadU16(p.substr(0, 2)));
        break;
    case emuleop::multiPacketAnswer:
        onMultipacketAnswer(p);
        break;
    default:
        break;
    }
}

void PeerClient::onPartPacket(std::string_view p, bool large)
{
    // The file hash, then the range's start and end, 32 or 64 bits each.
    const size_t width = large ? 8 : 4;
    if (p.size() < 16 + 2 * width)
        throw ProtocolError("Bad part");
    const auto begin = static_cast<int64_t>(large ? loadU64(p.substr(16, 8)) : loadU32(p.substr(16, 4)));
    const auto end = static_cast<int64_t>(large ? loadU64(p.substr(24, 8)) : loadU32(p.substr(20, 4)));
    // The data starts at byte 24 with 32-bit offsets (16 + 2 * 4) and at byte 32 with 64-bit ones
    // (16 + 2 * 8).
    onPartData(begin, end, p.substr(16 + 2 * width));
}

void PeerClient::onPackedPartPacket(std::string_view p, bool large)
{
    // The file hash, the block's start (32 or 64 bits) and the packed length.
    const size_t head = large ? 28 : 24;
    if (p.size() < head)
        throw ProtocolError("Bad compressed part");
    const auto begin = static_cast<int64_t>(large ? loadU64(p.substr(16, 8)) : loadU32(p.substr(16, 4)));
    onPackedPart(begin, p.substr(head));
}

void PeerClient::onFileStatusPacket(std::string_view p)
{
    if (!task)
        return;
    PartStatus parts;
    if (!decodeFileStatus(p, fileHash(), parts))
        throw ProtocolError("Bad file status");
    // A status without a bitmap means that the peer has the whole file.
    onFileStatus(parts, parts.empty());
}

void PeerClient::onHashSetAnswer(std::string_view p)
{
    if (!task)
        return;
    std::vector<std::string> hashes;
    // A set that does not decode or that the download refuses ends the connection through the
    // exception. An accepted one resumes the exchange that onFileStatus held up to ask for it.
    if (!decodeHashSet(p, fileHash(), hashes) || !task->acceptHashSet(std::move(hashes)))
        throw ProtocolError("Bad hash set");
    sendUploadRequest();
}

void PeerClient::onMultipacketAnswer(std::string_view p)
{
    if (!task)
        return;
    auto answer = decodeMultiPacketAnswer(p, fileHash());
    if (!answer)
        throw ProtocolError("Bad multipacket answer");
    if (answer->hasName)
        onFileNameAnswer();
    // A file of at most one part needs no bitmap, so a missing status then counts as complete. For
    // a larger file without one, nothing follows and the state stays Asking.
    if (answer->hasStatus)
        onFileStatus(answer->parts, answer->parts.empty());
    else if (fileSize() <= partSize)
        onFileStatus({}, true);
}

void PeerClient::onUploadAccepted()
{
    // The download may have stopped or finished while we were queued; cancelling hands the slot
    // back instead of holding it unused.
    if (!taskDownloading()) {
        send(ed2kProtocol, ed2kop::cancelTransfer, {});
        return;
    }
    log::debug("ED2K: {} granted an upload slot", describe());
    waitingForOthers = false;
    // The state must be set before requestBlocks, which does nothing outside Transferring, and
    // lastData starts the stall clock so that tick does not measure from an earlier transfer.
    downloadState = DownloadState::Transferring;
    queueRank = 0;
    lastData = steadyNow();
    if (connection)
        connection->setTimeout(kTransferTimeout);
    requestBlocks();
}

void PeerClient::onSlotEnded()
{
    if (downloadState != DownloadState::Transferring)
        return;
    log::debug("ED2K: {} ended our upload slot", describe());
    // The blocks go back to the download for other sources. The state is set directly, not through
    // setDownloadState, which could close the connection; we go on waiting in the peer's queue.
    releaseBlocks();
    downloadState = DownloadState::Queued;
    nextAttempt = steadyNow() + kReaskInterval * kSecond;
    task->scheduleConnect();
}

// --- asking

void PeerClient::sendFileRequests()
{
    if (!task || !connection)
        return;
    // From here a lost connection counts as a failure in backOff. Clearing hashSetAsked lets each
    // new round ask for the hash set once more.
    downloadState = DownloadState::Asking;
    hashSetAsked = false;
    // Sources are asked for once per attachment, and only while the download knows fewer than 200.
    const bool askSources = !sourcesAsked && task->sources().size() < kSourceAskLimit;
    const std::string hash = fileHash();
    const PartStatus ours = task->partBitmap();
    // The answer to the name request already counts as a complete status for
    // a one-part file; asking for the status too would make the peer's answer
    // start a second upload request.
    const bool severalParts = fileSize() > partSize;
    if (peerFeatures.multiPacket) {
        // A copy with some capabilities set to 0, so that the packet leaves out those questions:
        // AICH in every case, and sources when they are not due. The stored features stay as the
        // peer announced them.
        PeerFeatures asked = peerFeatures;
        asked.aichVersion = 0;
        if (!askSources)
            asked.sourceExchangeVersion = asked.sourceExchange2 = 0;
        const bool withSize = peerFeatures.extMultiPacket != 0;
        // The status request goes in only when our bitmap has more than one bit.
        send(emuleProtocol, withSize ? emuleop::multiPacketExt : emuleop::multiPacket,
             encodeMultiPacket(hash, fileSize(), ours, asked, withSize));
    } else {
        send(ed2kProtocol, ed2kop::fileNameRequest, encodeFileNameRequest(hash, ours, peerFeatures));
        if (severalParts)
            send(ed2kProtocol, ed2kop::fileStatusRequest, hash);
        if (askSources) {
            Packet request = sourceRequest(hash, peerFeatures);
            if (request.opcode != 0)
                send(request.protocol, request.opcode, request.payload);
        }
    }
    // Set even when the peer has no source request form we can use, so later rounds do not try
    // again.
    if (askSources)
        sourcesAsked = true;
}

void PeerClient::onFileNameAnswer()
{
    // Stands in for the status of a one-part file. Multipacket peers are left out because
    // onMultipacketAnswer reports the status itself, and doing both would send two upload
    // requests.
    if (downloadState == DownloadState::Asking && fileSize() <= partSize && !peerFeatures.multiPacket)
        onFileStatus({}, true);
}

void PeerClient::onFileStatus(const std::vector<bool>& parts, bool complete)
{
    // A status that arrives late, for instance during a transfer, is ignored so that it cannot
    // restart the exchange.
    if (downloadState != DownloadState::Asking && downloadState != DownloadState::Queued)
        return;
    peerComplete = complete;
    peerParts = complete ? std::vector<bool>{} : parts;
    // A bitmap of another length would not line up with our parts, so the connection ends here
    // before wantsFrom uses it.
    if (!complete && parts.size() != task->partCount())
        throw ProtocolError("File status of the wrong size");
    if (task->wantsFrom(peerParts)) {
        // Without part hashes the upload request waits for onHashSetAnswer to send it.
        // hashSetAsked keeps a second status in the same round from asking twice.
        if (!task->needsHashSet()) {
            sendUploadRequest();
        } else if (!hashSetAsked) {
            hashSetAsked = true;
            send(ed2kProtocol, ed2kop::hashSetRequest, fileHash());
        }
        return;
    }
    log::debug("ED2K: {} has no part we need", describe());
    setDownloadState(DownloadState::NoNeededParts, kNoNeededPartsDelay);
}

void PeerClient::sendUploadRequest()
{
    // The state is checked here for both callers: a hash set that comes after the slot was granted
    // must not ask for another.
    if ((downloadState == DownloadState::Asking || downloadState == DownloadState::Queued) && connection)
        send(ed2kProtocol, ed2kop::startUploadRequest, fileHash());
}

void PeerClient::onQueueRank(uint16_t rank)
{
    // A rank that arrives during a transfer is out of date and would take us out of it.
    if (!task || downloadState == DownloadState::Transferring)
        return;
    log::debug("ED2K: queued at {} with rank {}", describe(), rank);
    downloadState = DownloadState::Queued;
    queueRank = rank;
    // The peer answered, so the back-off starts from 120 seconds again. The connection is closed
    // while we wait, and backOff leaves Queued alone when it ends.
    failures = 0;
    nextAttempt = steadyNow() + kReaskInterval * kSecond;
    if (uploadState == UploadState::None)
        closeConnection("queued");
}

// --- blocks

void PeerClient::requestBlocks()
{
    if (downloadState != DownloadState::Transferring || !task)
        return;
    if (pendingBlocks.size() >= kBlocksOutstanding)
        return;
    // Requests follow what the download has written, not what arrived: a fast
    // peer must not fill memory with bytes the disk has yet to take.
    if (task->writesBehind())
        return;
    // Tops up to three blocks: with one pending, it picks at most two.
    auto blocks = task->pickBlocks(this, peerParts, kBlocksOutstanding - pendingBlocks.size());
    if (!blocks.empty()) {
        waitingForOthers = false;
        for (const auto& block : blocks) {
            pendingBlocks.push_back(block);
            // A block asked of this peer before may start at the same offset, so its record is
            // emptied; old ranges would make the new block look complete too early.
            receivedByBlock[block.first].clear();
        }
        const bool large = static_cast<uint64_t>(fileSize()) >= kLargeFile;
        if (large)
            send(emuleProtocol, emuleop::requestParts64, encodePartRequest(fileHash(), blocks, true));
        else
            send(ed2kProtocol, ed2kop::requestParts, encodePartRequest(fileHash(), blocks, false));
        return;
    }
    // Nothing new to ask for, but blocks are still on their way: onBlockDone calls again after
    // each of them.
    if (!pendingBlocks.empty())
        return;
    // What is left is asked of another source: this one keeps its slot and
    // takes those blocks if that source leaves them unanswered (tick asks
    // again), instead of going idle beside a source that sends nothing.
    if (task->othersHold(this, peerParts)) {
        if (!waitingForOthers)
            log::debug("ED2K: {} waits for blocks asked of other sources", describe());
        waitingForOthers = true;
        return;
    }
    log::debug("ED2K: nothing left to request from {}", describe());
    // Sent first, because setDownloadState may close the connection.
    send(ed2kProtocol, ed2kop::cancelTransfer, {});
    setDownloadState(task->wantsFrom(peerParts) ? DownloadState::Idle : DownloadState::NoNeededParts, kRetryDelay);
}

bool PeerClient::noteStray(size_t bytes)
{
    strayBytes += bytes;
    // With 4 MiB received that we asked for, the limit is 1 MiB + 1 MiB = 2 MiB; reaching it
    // exactly is still allowed. Both counters start over in attachDownload.
    if (!task || strayBytes <= kStrayAllowance + askedBytes / 4)
        return false;
    task->refuseSender(*this, fmt::format("sent {} bytes of {} we did not ask for", strayBytes,
                                          escapeControlBytes(task->fileName())));
    return true;
}

// Takes one unpacked range, from a plain packet or from onPackedPart. The state is checked first,
// then the range, then whether we asked for it; only bytes that pass all three are credited and
// given to the download.
void PeerClient::onPartData(int64_t begin, int64_t end, std::string_view data)
{
    if (!task)
        return;
    if (downloadState != DownloadState::Transferring) {
        noteStray(data.size());
        return;
    }
    // The range must be exactly as long as its data: 100 to 150 needs 50 bytes, and an empty range
    // is refused.
    if (begin >= end || end - begin != static_cast<int64_t>(data.size()))
        throw ProtocolError("Bad part range");
    // Only what we asked this peer for: anything else may be stale, hostile
    // or overlap parts already verified.
    if (!task->hasRequest(this, begin, end)) {
        noteStray(data.size());
        return;
    }
    const auto block = std::find_if(pendingBlocks.begin(), pendingBlocks.end(), [&](const auto& pending) {
        return pending.first <= begin && end <= pending.second;
    });
    // Holds a copy, not the iterator, because the queue may change before the block is finished
    // below.
    std::optional<std::pair<int64_t, int64_t>> done;
    if (block != pendingBlocks.end()) {
        IntervalSet& received = receivedByBlock[block->first];
        received.add(begin, end);
        if (received.size() > kBlockRuns) {
            task->refuseSender(*this, fmt::format("sent a block of {} in more than {} scattered pieces",
                                                  escapeControlBytes(task->fileName()), kBlockRuns));
            return;
        }
        // For a block from 0 to 100, receiving 0 to 60 twice leaves it open although 120 bytes
        // came; only 60 to 100 completes it.
        if (received.contains(block->first, block->second))
            done = *block;
    }
    askedBytes += data.size();
    const int64_t now = steadyNow();
    lastData = now;
    downloadSpeed.add(static_cast<int64_t>(data.size()), now);
    network.creditDownload(userHash, data.size());
    // The bytes are handed over before onBlockDone releases the request, so the block is not free
    // for another source while its last piece is still outside the download.
    task->receiveData(begin, data, this);
    if (done)
        onBlockDone(*done);
}

void PeerClient::onPackedPart(int64_t begin, std::string_view packed)
{
    if (!task)
        return;
    auto target = std::find_if(pendingBlocks.begin(), pendingBlocks.end(),
                               [begin](const auto& block) { return block.first <= begin && begin < block.second; });
    // Counted by packed size, since nothing is unpacked for a block we are not waiting for.
    if (downloadState != DownloadState::Transferring || target == pendingBlocks.end()) {
        noteStray(packed.size());
        return;
    }
    // Copied because onPartData may finish the block and remove it from pendingBlocks.
    const auto block = *target;
    // One inflater per block, kept between packets because a block is a single compressed stream
    // spread over several of them.
    auto& inflater = inflaters[block.first];
    if (!inflater)
        inflater = std::make_unique<Inflater>();
    // Read before inflating, which moves it on. For a block from 1,000 to 5,000 with 1,500 bytes
    // already out, room is 2,500 and the new bytes start at 2,500. The room keeps a small packet
    // from unpacking past the block's end.
    const uint64_t produced = inflater->produced();
    std::string output;
    const auto room = static_cast<size_t>(block.second - block.first) - static_cast<size_t>(produced);
    if (!inflater->inflateChunk(output, packed, block.first, room))
        throw ProtocolError("Bad compressed data");
    if (output.empty())
        return;
    if (!inflater->active())
        inflaters.erase(block.first);
    // Each piece continues where the block's earlier pieces ended, whatever
    // offset its header repeats.
    const int64_t from = block.first + static_cast<int64_t>(produced);
    const int64_t to = from + static_cast<int64_t>(output.size());
    onPartData(from, to, output);
}

// Our own records go first, so requestBlocks finds a place free and asks for the next block.
// Dropping the inflater lets a later request with the same start begin a new stream.
void PeerClient::onBlockDone(std::pair<int64_t, int64_t> block)
{
    pendingBlocks.erase(std::remove(pendingBlocks.begin(), pendingBlocks.end(), block), pendingBlocks.end());
    receivedByBlock.erase(block.first);
    inflaters.erase(block.first);
    task->releaseRequest(this, block);
    requestBlocks();
}

// --- timing

void PeerClient::tick(int64_t now)
{
    if (downloadState == DownloadState::Transferring) {
        if (pendingBlocks.empty()) {
            // Nothing asked of it, nothing owed: silence is not a stall.
            lastData = now;
            // Tried on every tick, because the disk may have caught up or another source may have
            // left its blocks since the last try.
            requestBlocks();
            return;
        }
        // Counts from the last accepted bytes, so unrequested data does not keep the transfer
        // alive.
        if (now - lastData > kTransferTimeout * kSecond) {
            log::debug("ED2K: {} stopped sending", describe());
            send(ed2kProtocol, ed2kop::cancelTransfer, {});
            setDownloadState(DownloadState::Idle, kRetryDelay);
        }
        return;
    }
    // The callback deadline set by ask has passed. It applies to low IDs only; a connection we
    // open ourselves has its own timeout in openConnection.
    if (downloadState == DownloadState::Connecting && connecting && isLowId() && now > nextAttempt) {
        connecting = false;
        setDownloadState(DownloadState::Idle, kNoCallbackDelay);
        return;
    }
    if (downloadState == DownloadState::Queued && !connection && now >= nextAttempt && taskDownloading()) {
        // UDP needs a known address and port and version 3 or later. A reask still unanswered also
        // selects TCP, which then waits until more than 30 seconds have gone by before asking.
        const bool byTcp = udpPort == 0 || peerFeatures.udpVersion < 3 || address == 0 || udpReaskSent != 0;
        if (byTcp) {
            if (udpReaskSent == 0 || now - udpReaskSent > kUdpReaskWait * kSecond) {
                udpReaskSent = 0;
                ask();
            }
            return;
        }
        // nextAttempt is left in the past, so later ticks come back here and notice when the
        // answer stays out. An answer clears this mark and sets the next time.
        udpReaskSent = now;
        const std::string payload = peerFeatures.udpVersion >= 4
                                        ? encodeReask(fileHash(), task->partBitmap(), 0)
                                        : encodeReask(fileHash(), 0);
        network.sendDatagram(address, udpPort, makeDatagram(emuleProtocol, udpop::reask, payload));
    }
}

void PeerClient::handleDatagram(uint8_t opcode, std::string_view payload)
{
    switch (opcode) {
    case udpop::reaskAck: {
        // An acknowledgement that comes after we have left the queue, such as when TCP was tried
        // meanwhile, no longer applies.
        if (downloadState != DownloadState::Queued)
            break;
        auto answer = decodeReaskAck(payload);
        if (!answer)
            break;
        udpReaskSent = 0;
        queueRank = answer->queueRank;
        // An empty peerParts means that the peer has everything, so a bitmap that is missing or
        // marks no part does not replace what we know.
        if (std::find(answer->parts.begin(), answer->parts.end(), true) != answer->parts.end())
            peerParts = answer->parts;
        nextAttempt = steadyNow() + kReaskInterval * kSecond;
        break;
    }
    case udpop::fileNotFound:
        udpReaskSent = 0;
        setDownloadState(DownloadState::NoFile, kNoFileDelay);
        break;
    // The peer is busy but still has the file, so we ask again after the usual interval and do not
    // count a failure.
    case udpop::queueFull:
        udpReaskSent = 0;
        nextAttempt = steadyNow() + kReaskInterval * kSecond;
        break;
    case udpop::reask:
        onReask(payload);
        break;
    default:
        break;
    }
}

}  // namespace tulvo::ed2k
