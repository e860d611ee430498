/*
 * Keeps the record of one peer consistent as a download is attached, changes state and is dropped.
 * A client serves at most one download task at a time, and the task pointer decides whether a
 * download state may be set at all. The connection is shared with the upload side, so the download
 * side closes it only while the upload state is None.
 */
#include "ed2k/client.h"

#include <chrono>

#include "core/log.h"
#include "ed2k/network.h"

namespace tulvo::ed2k {

namespace {

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const char* downloadStateName(DownloadState state)
{
    static const char* const names[] = {"none",   "idle", "connecting", "asking", "queued",
                                        "none",   "no needed parts", "no file"};
    // A negative value becomes a huge index here and falls back to "none" like any other value out
    // of range.
    auto index = static_cast<size_t>(state);
    return index < std::size(names) ? names[index] : "none";
}

Client::Client(Network& network, uint32_t address, uint16_t tcpPort)
    : network(network), address(address), tcpPort(tcpPort), clientId(address)
{
}

void Client::attachDownload(Ed2kTask* download, uint32_t sourceOrigin)
{
    // The first task keeps the client: a second attach changes nothing until dropDownload has
    // cleared the pointer.
    if (task)
        return;
    task = download;
    origin = sourceOrigin;
    downloadState = DownloadState::Idle;
    // Zero lies before any later clock reading, so no wait is left over from an earlier task.
    nextAttempt = 0;
    failures = 0;
    peerParts.clear();
    peerComplete = false;
    sourcesAsked = false;
}

void Client::updateSource(const Endpoint& source, uint32_t lowId, const Endpoint& serverEndpoint)
{
    // A known hash is never replaced, and one that is not 16 bytes long is ignored.
    if (userHash.empty() && source.userHash.size() == 16)
        userHash = source.userHash;
    if (source.cryptOptions != 0)
        cryptOptions = source.cryptOptions;
    // A low ID counts only without an address; otherwise clientId stays the address set by the
    // constructor.
    if (lowId != 0 && address == 0)
        clientId = lowId;
    if (!serverEndpoint.host.empty() && serverEndpoint.port != 0)
        server = serverEndpoint;
}

void Client::dropDownload()
{
    if (!task)
        return;
    pendingBlocks.clear();
    task = nullptr;
    downloadState = DownloadState::None;
    queueRank = 0;
    // A connection still being set up is left alone here, as is one the upload side uses.
    if (uploadState == UploadState::None && hasConnection() && !connecting)
        closeConnection("source no longer needed");
}

void Client::ask()
{
    // Connecting and asking belong to the peer exchange; until it is there a
    // source waits, due again in a second.
}

void Client::setDownloadState(DownloadState state, int64_t seconds)
{
    // Block requests belong to the state being left, so they go even when no task remains.
    pendingBlocks.clear();
    if (!task) {
        downloadState = DownloadState::None;
        return;
    }
    downloadState = state;
    if (!hasConnection())
        connecting = false;
    // The delay is turned into nanoseconds: 2 seconds puts the next attempt 2,000,000,000 past
    // now.
    nextAttempt = steadyNow() + seconds * 1'000'000'000;
    // Transferring is the one state that keeps a connection the upload side does not need; for
    // others the state's name becomes the logged reason.
    if (hasConnection() && state != DownloadState::Transferring && uploadState == UploadState::None)
        closeConnection(downloadStateName(state));
}

void Client::closeConnection(const std::string& reason)
{
    if (!connection)
        return;
    log::debug("ED2K: closing connection to {}: {}", describe(), reason);
    connection.reset();
    // The hello belongs to the connection, so a later one must start without it.
    helloDone = false;
}

void Client::tick(int64_t)
{
    // Time-outs, reasks and reconnects belong to the peer exchange.
}

std::string Client::describe() const
{
    if (address == 0)
        return "low ID " + std::to_string(clientId) + ":" + std::to_string(tcpPort);
    return formatIpv4(address) + ":" + std::to_string(tcpPort);
}

}  // namespace tulvo::ed2k
