// What the engine, the console, the session file and RPC read of an eDonkey
// download, and its progress in the eDonkey store across runs: verified part
// bits plus the ranges present in the other parts, valid only while the
// file's size and last-write time are what they were when saved.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/options.h"
#include "core/text.h"
#include "ed2k/clock.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/peer_client.h"
#include "ed2k/task_host.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/rate_limiter.h"
#include "engine/state_store.h"

namespace tulvo::ed2k {

int64_t Ed2kTask::totalLength() const
{
    return static_cast<int64_t>(link.size);
}

int64_t Ed2kTask::completedLength() const
{
    return parts.downloadedBytes();
}

int64_t Ed2kTask::downloadSpeed() const
{
    return state == State::Downloading ? downloadMeter.rate(RateLimiter::steadyNow()) : 0;
}

int64_t Ed2kTask::receivedLength() const
{
    return downloadMeter.total();
}

int64_t Ed2kTask::uploadSpeed() const
{
    return state == State::Downloading || state == State::Sharing ? uploadMeter.rate(RateLimiter::steadyNow()) : 0;
}

int64_t Ed2kTask::uploadLength() const
{
    return static_cast<int64_t>(uploaded);
}

int32_t Ed2kTask::connections() const
{
    return static_cast<int32_t>(std::count_if(clients.begin(), clients.end(),
                                              [](const auto& client) { return client->hasConnection(); }));
}

std::vector<FileEntry> Ed2kTask::files() const
{
    FileEntry entry;
    entry.index = 1;
    entry.path = path.empty() ? defaultPath() : path;
    entry.length = static_cast<int64_t>(link.size);
    entry.completedLength = parts.downloadedBytes();
    entry.selected = true;
    entry.uris.push_back(FileUri{formatEd2kLink(link), state != State::Idle, std::string()});
    return {entry};
}

std::vector<std::string> Ed2kTask::uris() const
{
    return {formatEd2kLink(link)};
}

void Ed2kTask::writeStatus(Json& out, const std::vector<std::string>& keys) const
{
    Task::writeStatus(out, keys);
    if (wantsKey(keys, "seeder"))
        out["seeder"] = state == State::Sharing ? "true" : "false";
    if (wantsKey(keys, "pieceLength"))
        out["pieceLength"] = std::to_string(partSize);
    if (wantsKey(keys, "numPieces"))
        out["numPieces"] = std::to_string(parts.partCount());
    if (wantsKey(keys, "bitfield"))
        out["bitfield"] = toHex(Ed2kStateStore::packBits(parts.verified()));
    if (state == State::Checking && wantsKey(keys, "verifyIntegrityPending"))
        out["verifyIntegrityPending"] = "true";
    if (!wantsKey(keys, "ed2k"))
        return;

    Json ed2k = Json::object();
    ed2k["ed2kLink"] = formatEd2kLink(link);
    ed2k["hash"] = toHex(link.fileHash);
    ed2k["name"] = link.name;
    ed2k["length"] = std::to_string(link.size);
    ed2k["completedLength"] = std::to_string(parts.downloadedBytes());
    ed2k["partHashCount"] = std::to_string(hashSet.size());
    if (!link.aichHash.empty())
        ed2k["aichRoot"] = toHex(link.aichHash);
    size_t queued = 0, accepted = 0, dead = 0, lowId = 0, callbackWaiting = 0;
    for (const auto& client : clients) {
        queued += client->downloadState == DownloadState::Queued;
        accepted += client->downloadState == DownloadState::Transferring;
        dead += client->downloadState == DownloadState::NoFile || client->failures > 0;
        lowId += isLowId(client->clientId);
        callbackWaiting += client->downloadState == DownloadState::Connecting && isLowId(client->clientId);
    }
    ed2k["peerCount"] = std::to_string(clients.size());
    ed2k["queuedPeerCount"] = std::to_string(queued);
    ed2k["acceptedPeerCount"] = std::to_string(accepted);
    ed2k["deadPeerCount"] = std::to_string(dead);
    ed2k["lowIdPeerCount"] = std::to_string(lowId);
    ed2k["callbackWaitingPeerCount"] = std::to_string(callbackWaiting);
    ed2k["sharingTime"] = std::to_string(sharedSeconds());
    ed2k["corruptPartCount"] = std::to_string(corruptParts);
    if (TaskHost* node = existingTaskHost(engine()))
        node->status(ed2k);
    out["ed2k"] = std::move(ed2k);
}

void Ed2kTask::saveResume()
{
    // Only a file opened in this run is known to match what is recorded;
    // mid-run states save at their end.
    if (!fileOpened || (state != State::Idle && state != State::Downloading && state != State::Sharing))
        return;
    Ed2kProgress progress;
    progress.gid = gid();
    progress.fileHash = link.fileHash;
    progress.fileSize = static_cast<int64_t>(link.size);
    progress.link = formatEd2kLink(link);
    progress.path = path;
    progress.modifiedTime = fileModifiedTime(path);
    progress.sharingTime = sharedSeconds();
    // A part whose bytes are not durable yet is recorded as bytes to hash
    // again, never as verified.
    progress.verified = parts.verified();
    for (size_t i = 0; i < progress.verified.size() && i < unsettled.size(); ++i)
        progress.verified[i] = progress.verified[i] && !unsettled[i];
    progress.complete = std::find(progress.verified.begin(), progress.verified.end(), false) == progress.verified.end();
    for (const auto& [begin, end] : parts.downloaded()) {
        if (end <= begin)
            continue;
        for (uint64_t i = PartMap::partOf(begin); i <= PartMap::partOf(end - 1); ++i) {
            if (i < progress.verified.size() && progress.verified[i])
                continue;
            const PartMap::Range range = parts.partRange(i);
            progress.ranges.emplace_back(std::max(begin, range.first), std::min(end, range.second));
        }
    }
    taskHost(engine()).store().saveProgress(progress);
}

void Ed2kTask::loadResume()
{
    std::optional<Ed2kProgress> stored;
    if (TaskHost* node = existingTaskHost(engine())) {
        stored = node->store().loadProgress(gid());
    } else {
        // One read, without starting the eDonkey node for a download that may
        // never run in this session.
        Ed2kStateStore store(storeFilePath(engine()));
        stored = store.loadProgress(gid());
    }
    // What a start would trust, no more: a file cut short or changed since
    // shows none of its stored parts.
    if (!stored || !progressHolds(*stored, stored->path))
        return;
    path = stored->path;
    applyProgress(*stored, false);
}

void Ed2kTask::dropResume()
{
    if (TaskHost* node = existingTaskHost(engine()))
        node->store().removeProgress(gid());
}

}  // namespace tulvo::ed2k
