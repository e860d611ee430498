// The eDonkey download's life: preparing or resuming its output, checking an
// existing file part by part, taking sources, verifying parts as they fill,
// sharing once complete, and the ordered stop that closes the file only after
// every job of the run has finished.
#include "ed2k/ed2k_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "ed2k/clock.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/md4.h"
#include "ed2k/part_sink.h"
#include "ed2k/peer_client.h"
#include "ed2k/task_host.h"
#include "engine/download_claim.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/output.h"
#include "engine/rate_limiter.h"

namespace tulvo::ed2k {

// The steady timer behind tick(): each tick() that leaves the task downloading or sharing arms it
// for one second, and finish() cancels it. It is built on the engine's io_context, so its handler
// runs where that context is run.
struct Ed2kTask::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// A known address identifies a source together with its port, and the client id is then left at
// zero; the id counts only when the address is 0. offerSource() builds its keys in the same shape.
// The two must stay alike, or lookups in shutOut, unreachable and the client list would miss a
// source that is already known.
SourceKey sourceKeyOf(const PeerClient& client)
{
    if (client.address == 0)
        return SourceKey{0, client.clientId, client.tcpPort};
    return SourceKey{client.address, 0, client.tcpPort};
}

// Whole seconds, as the stored progress keeps them, so progressHolds() can compare for equality.
// Returns 0 when the file cannot be examined.
int64_t fileModifiedTime(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return static_cast<int64_t>(info.st_mtime);
}

// The link is moved into the member first and its size is then read from there, not from the
// emptied argument. Members are initialised in declaration order, so the class must declare link
// before parts.
Ed2kTask::Ed2kTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, Ed2kLink&& fileLink)
    : Task(engine, gid, std::move(options)),
      link(std::move(fileLink)),
      parts(static_cast<int64_t>(link.size)),
      timer(std::make_unique<Timer>(engine.ioContext()))
{
    // Part hashes that do not add up to the file hash are dropped, so that the
    // link shown later never carries them.
    const uint64_t count = hashSetLength(static_cast<int64_t>(link.size));
    // Stays false when the file needs no hash set or the link brings the wrong number of hashes,
    // so the link's hashes are then cleared as well. An exception from the root hash counts as a
    // mismatch and does not fail the construction.
    bool good = false;
    if (count > 0 && link.partHashes.size() == count) {
        try {
            good = ed2kRootHash(link.partHashes) == link.fileHash;
        } catch (const std::exception&) {
            good = false;
        }
    }
    if (good)
        hashSet = link.partHashes;
    else
        link.partHashes.clear();
}

// Defined here, after Timer is complete, because the unique_ptr member needs the full type to
// destroy it.
Ed2kTask::~Ed2kTask() = default;

// The "out" option wins and is used as given. The link's name goes through sanitizeFileName(), and
// if that leaves nothing the hexadecimal file hash serves as the name, so there is a name in every
// case.
std::string Ed2kTask::defaultPath() const
{
    std::string name = options()->get("out");
    if (name.empty())
        name = sanitizeFileName(link.name);
    if (name.empty())
        name = toHex(link.fileHash);
    return resolvePath(options()->get("dir"), name);
}

// Does nothing unless the task is idle. It refuses a file that another task holds, claims the file
// by its hash, resets what belongs to one run and hands over to prepare(), which ends by queueing
// the open; the rest of the start happens in onOpened().
void Ed2kTask::start()
{
    if (state != State::Idle)
        return;
    TaskHost& node = taskHost(engine());
    Ed2kTask* holder = node.findTask(link.fileHash);
    // A task that has not registered yet (still preparing or checking) holds
    // the file as much as a registered one: two runs must not share it.
    if (!holder) {
        // Registration with the host comes as late as beginTransfer(), so findTask() alone would
        // miss a task that is still opening or checking its output. Any state but Idle counts as
        // holding the file.
        for (const TaskPtr& other : engine().activeTasks()) {
            auto* task = dynamic_cast<Ed2kTask*>(other.get());
            if (task && task != this && task->state != State::Idle && task->link.fileHash == link.fileHash)
                holder = task;
        }
    }
    if (holder && holder != this)
        throwError(ErrorCode::DuplicateDownload, "The ED2K file {} is already being downloaded", toHex(link.fileHash));
    claimFile();
    // Servers this download names join the node's list (each entry once).
    node.addSources(options()->get("ed2k-server"), options()->get("ed2k-server-list"),
                    options()->get("ed2k-node-list"));
    endKind = EndKind::Stopped;
    completionAnnounced = false;
    corruptParts = 0;
    try {
        prepare();
    } catch (...) {
        // The file claim was taken before prepare(), and prepare() may have added the path claim
        // and the file door. All are given back, or this failed start would keep the file and path
        // from a later one.
        releaseClaims();
        throw;
    }
}

// Keyed on the content hash, where claimPath() is keyed on the output path: the same file under
// two names meets this claim, two files under one name meet the other.
void Ed2kTask::claimFile()
{
    const std::string hex = toHex(link.fileHash);
    fileClaim = DownloadClaim::take(engine().stateStore(), "ed2k-file:" + hex, "The ED2K file " + hex);
}

// Called once prepare() has settled the path, since renaming may still change it up to then.
void Ed2kTask::claimPath()
{
    pathClaim = DownloadClaim::take(engine().stateStore(), fileClaimKey(path), path);
}

void Ed2kTask::releaseClaims()
{
    fileDoor.release();
    pathClaim.reset();
    fileClaim.reset();
}

// Puts stored progress back into the part map. Verified bits beyond the file's part count are
// ignored. Stored ranges do not say who sent them, so they are noted under an empty key, which
// blameSenders() prints as "unknown". With queueFilled set, a part that the ranges complete is
// queued for hashing once the file is open.
void Ed2kTask::applyProgress(const Ed2kProgress& progress, bool queueFilled)
{
    const uint64_t bits = std::min<uint64_t>(progress.verified.size(), parts.partCount());
    for (uint64_t i = 0; i < bits; ++i)
        if (progress.verified[i])
            parts.markVerified(i);
    for (const auto& [begin, end] : progress.ranges) {
        noteSender(begin, end, SourceKey{});
        std::optional<uint64_t> filled = parts.addDownloaded(begin, end);
        if (filled && queueFilled)
            pendingVerify.push_back(*filled);
    }
    sharingTime = progress.sharingTime;
}

// Stored progress is believed when hash, existence, exact size and modification time all agree;
// one difference sends prepare() to its other branch, where the file is checked, fetched again,
// renamed or refused.
bool Ed2kTask::progressHolds(const Ed2kProgress& progress, const std::string& at) const
{
    return progress.fileHash == link.fileHash && fileExists(at)
           && fileSize(at) == static_cast<int64_t>(link.size) && progress.modifiedTime == fileModifiedTime(at);
}

// Adds the length of the verified parts to that of the stored ranges, for the log message in
// prepare(). A range whose end lies before its begin adds 0 instead of lowering the sum.
int64_t Ed2kTask::storedBytes(const Ed2kProgress& progress) const
{
    int64_t total = 0;
    const uint64_t bits = std::min<uint64_t>(progress.verified.size(), parts.partCount());
    for (uint64_t i = 0; i < bits; ++i) {
        if (!progress.verified[i])
            continue;
        const PartMap::Range range = parts.partRange(i);
        total += range.second - range.first;
    }
    for (const auto& [begin, end] : progress.ranges)
        total += std::max<int64_t>(end - begin, 0);
    return total;
}

// Takes part hashes from the link saved with the progress, so a resumed download need not ask a
// peer for them. They must be for this file, of the right count and add up to its hash. On any
// mismatch or parse error hashSet and link stay as they were.
bool Ed2kTask::takeStoredHashSet(const std::string& storedLink)
{
    try {
        Ed2kLink stored = parseEd2kLink(storedLink);
        if (stored.fileHash != link.fileHash
            || stored.partHashes.size() != hashSetLength(static_cast<int64_t>(link.size))
            || ed2kRootHash(stored.partHashes) != link.fileHash)
            return false;
        hashSet = stored.partHashes;
        link.partHashes = std::move(stored.partHashes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Clears the traces of the last run, picks the output path and decides between three ways to open
// it: as it stands with the stored progress applied, truncated, or kept and checked part by part.
// The decision travels as truncate and check to openJob(), and onOpened() carries on from there.
void Ed2kTask::prepare()
{
    state = State::Preparing;
    fileOpened = false;
    parts = PartMap(static_cast<int64_t>(link.size));
    blame.reset(parts.partCount());
    pendingVerify.clear();
    checkHashesPending = false;
    ++runNumber;
    unsettled.assign(parts.partCount(), false);
    settling = settleAgain = false;

    std::optional<Ed2kProgress> stored = taskHost(engine()).store().loadProgress(gid());
    // A stored path goes before the options, so a download that was given a numbered name earlier
    // finds its own file again.
    path = stored && !stored->path.empty() ? stored->path : defaultPath();
    const auto size = static_cast<int64_t>(link.size);
    // The link's name is the program's choice: a symbolic link there counts
    // as a file, dangling or not, and none to check or continue.
    fileOrigin = options()->isEmpty("out") ? NameOrigin::Program : NameOrigin::User;
    const NameOrigin origin = fileOrigin;
    const PathLook look = PathLook::at(path);
    const bool exists = nameTaken(path, origin, look);
    const bool foreignLink = origin == NameOrigin::Program && look.error == 0 && look.link;
    // -1 stands for a missing file. A foreign link gets size + 1, so it can never equal the wanted
    // size: for a file of 1000 bytes it counts as 1001.
    const int64_t existingSize = !exists ? -1 : foreignLink ? size + 1 : fileSize(path);

    bool truncate = false;
    bool check = false;
    // Neither truncate nor check is set here: the file is opened as it stands, and just the parts
    // that the stored ranges complete are hashed.
    if (stored && progressHolds(*stored, path)) {
        // The file is as we left it: trust the stored parts and ranges.
        applyProgress(*stored, true);
        if (hashSet.empty() && !stored->link.empty())
            takeStoredHashSet(stored->link);
    } else {
        if (stored && stored->fileHash == link.fileHash && stored->path == path) {
            const int64_t dropped = storedBytes(*stored);
            if (dropped > 0)
                log::info("{}: {} changed since its progress was stored ({} of {} bytes now): {} stored bytes are "
                          "checked or fetched again",
                          formatGid(gid()), path, std::max<int64_t>(existingSize, 0), size, dropped);
        }
        // The stored progress does not describe what is at this path, so the sharing time it
        // carried is not counted on either.
        sharingTime = 0;
        const Options& opts = *options();
        if (!exists) {
            truncate = true;
        } else if (foreignLink) {
            // A link under a name the program chose is not continued. With "allow-overwrite" the
            // path is kept, otherwise a numbered name is sought, and a refusal puts the task back
            // to Idle before the exception leaves.
            truncate = true;
            if (!opts.getBool("allow-overwrite")) {
                try {
                    path = numberedNameOrRefuse(path, opts, [this](const std::string& candidate) {
                        return engine().isPathInUse(candidate, gid());
                    });
                } catch (...) {
                    state = State::Idle;
                    throw;
                }
            }
        } else if (stored && stored->path == path) {
            // The path is this download's own from before, so neither "continue" nor
            // "allow-overwrite" is asked for. At full size its parts are checked; at another size
            // it is opened without truncation and with no part counted as present.
            check = existingSize == size;
        } else if (existingSize == size) {
            // For a wanted size of 1000 and no progress stored for this path: an existing file of
            // 1000 bytes is checked whatever the options say; with "continue", 1200 is refused and
            // 400 is checked; without it, either is overwritten, put under a numbered name or
            // refused.
            check = true;
        } else if (opts.getBool("continue") && existingSize > size) {
            // start() returns at once for a task that is not Idle, so the state goes back before
            // the throw; otherwise the download could not be started again.
            state = State::Idle;
            throwError(ErrorCode::CannotResume, "{} is larger than the ED2K file", path);
        } else if (opts.getBool("continue")) {
            check = true;
        } else if (opts.getBool("allow-overwrite")) {
            truncate = true;
        } else {
            // isPathInUse() is asked with this task's gid for each candidate, so a name can also
            // be turned down because of another download in the engine. Without renaming, or with
            // no name found, the existing file is left alone and the start fails.
            std::optional<std::string> renamed;
            if (opts.getBool("auto-file-renaming"))
                renamed = numberedName(path, isParenthesesStyle(opts.get("auto-file-renaming-style")),
                                       [this](const std::string& candidate) {
                                           return engine().isPathInUse(candidate, gid());
                                       });
            if (!renamed) {
                state = State::Idle;
                throwError(ErrorCode::FileExists, "{} already exists", path);
            }
            path = std::move(*renamed);
            truncate = true;
        }
    }

    // The path is final from here on. It is claimed before the door and the open job act on it,
    // because the open may truncate what it finds.
    claimPath();
    try {
        fileDoor.claim(path, origin, truncate, path);
    } catch (...) {
        state = State::Idle;
        throw;
    }
    openJob(truncate, isFullAllocation(options()->get("file-allocation")), check);
}

// Picks up the run after the open. If a stop came in the meantime the state has left Preparing,
// and all that remains is to let tryClose() see whether a close is still due.
void Ed2kTask::onOpened(std::error_code error, bool check)
{
    if (state != State::Preparing) {
        tryClose();
        return;
    }
    if (error) {
        finish(EndKind::Failed, isDiskFull(error) ? ErrorCode::DiskFull : ErrorCode::CannotOpen,
               fmt::format("Cannot open {}: {}", path, error.message()));
        tryClose();
        return;
    }
    fileOpened = true;
    log::info("{}: ED2K {} -> {}", formatGid(gid()), escapeControlBytes(link.name), path);
    if (check) {
        checkAll();
        return;
    }
    // The list is moved out first because verifyFilled() may put parts back on pendingVerify while
    // the loop runs. The clear() gives the moved-from vector a known empty state.
    std::vector<uint64_t> filled = std::move(pendingVerify);
    pendingVerify.clear();
    // Goes before the hashing: onPartVerified() drops results that arrive in any state but
    // Downloading.
    beginTransfer();
    for (uint64_t part : filled)
        verifyFilled(part);
}

// Judges an existing file. With part hashes, or for a file that needs no set, each part is
// compared by itself. With a set needed but not known, all digests are gathered and judged
// together. Either way the callback that finds no hash pending calls finishCheck(), which starts
// the transfer.
void Ed2kTask::checkAll()
{
    state = State::Checking;
    const uint64_t count = parts.partCount();
    log::debug("{}: checking {} ED2K parts of {}", formatGid(gid()), count, path);
    const uint64_t wanted = hashSetLength(static_cast<int64_t>(link.size));
    if (wanted > 0 && hashSet.empty()) {
        // Without the part hashes only the whole set can be judged: the
        // digests either add up to the file hash or wait for a peer's set.
        checkHashes.assign(count, std::string());
        // Parts that read as all zeros were most likely never written.
        auto holdingData = std::make_shared<uint64_t>(0);
        for (uint64_t i = 0; i < count; ++i) {
            readAndHash(i, [this, i, holdingData](std::string digest, bool blank) {
                checkHashes[i] = std::move(digest);
                *holdingData += blank ? 0 : 1;
                // Digests may arrive in any order; just the one that finds no other pending goes
                // on. After a stop the state is no longer Checking and the result is left unused.
                if (pendingHashes != 0 || state != State::Checking)
                    return;
                // A copy, because checkHashes itself must survive a refusal: acceptHashSet()
                // compares its digests with the set a peer sends later.
                std::vector<std::string> candidate = checkHashes;
                // The hash set of a file that ends exactly on a part boundary has one more entry
                // than the file has parts, the digest of no bytes. A file of two full parts gives
                // two digests here and needs a third.
                if (candidate.size() < hashSetLength(static_cast<int64_t>(link.size)))
                    candidate.push_back(md4(""));
                uint64_t kept = 0;
                if (acceptHashSet(std::move(candidate))) {
                    for (uint64_t part = 0; part < parts.partCount(); ++part)
                        parts.markVerified(part);
                } else {
                    // The digests did not add up, so at least one part differs, and which one
                    // cannot be told yet. No part is marked verified until acceptHashSet() brings
                    // the true hashes.
                    checkHashesPending = true;
                    kept = *holdingData;
                }
                finishCheck(kept);
            });
        }
        // With no parts there is no callback to end the check, so it ends here.
        if (count == 0)
            finishCheck(0);
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        hashPart(i, [this, i](bool matched) {
            if (matched)
                parts.markVerified(i);
            if (pendingHashes == 0 && state == State::Checking)
                finishCheck(0);
        });
    }
    if (count == 0)
        finishCheck(0);
}

// Calls done with true when the part's digest equals the expected one. An empty digest never
// matches, and neither does a part beyond the end of the set, whose expected hash is empty.
// Callers must make sure that a file needing a set has one, or its parts would be compared with
// the file hash.
void Ed2kTask::hashPart(uint64_t part, std::function<void(bool)> done)
{
    // A file of one part has no hash set: its part hash is the file hash.
    std::string expected = hashSet.empty() ? link.fileHash : (part < hashSet.size() ? hashSet[part] : std::string());
    readAndHash(part, [expected = std::move(expected), done = std::move(done)](std::string digest, bool) {
        done(!digest.empty() && digest == expected);
    });
}

void Ed2kTask::finishCheck(uint64_t kept)
{
    uint64_t verifiedCount = 0;
    for (bool bit : parts.verified())
        verifiedCount += bit ? 1 : 0;
    if (checkHashesPending)
        log::info("{}: {} of {} ED2K parts of {} verified; {} holding data kept, to be verified when the hash set "
                  "arrives",
                  formatGid(gid()), verifiedCount, parts.partCount(), path, kept);
    else
        log::info("{}: {} of {} ED2K parts of {} verified", formatGid(gid()), verifiedCount, parts.partCount(),
                  path);
    beginTransfer();
}

// Hashes a part whose bytes are all present. While the hash set is missing the part waits in
// pendingVerify, listed once however often it is reported, and acceptHashSet() sends it through
// here again.
void Ed2kTask::verifyFilled(uint64_t part)
{
    if (hashSetLength(static_cast<int64_t>(link.size)) > 0 && hashSet.empty()) {
        if (std::find(pendingVerify.begin(), pendingVerify.end(), part) == pendingVerify.end())
            pendingVerify.push_back(part);
        return;
    }
    hashPart(part, [this, part](bool matched) { onPartVerified(part, matched); });
}

// Takes the verdict on a filled part. Late results are ignored, both after the download has moved
// on and for a part already verified by another route. The last good part turns the download into
// sharing.
void Ed2kTask::onPartVerified(uint64_t part, bool matched)
{
    if (state != State::Downloading || parts.isVerified(part))
        return;
    if (matched) {
        clearSenders(part);
        parts.markVerified(part);
        unsettled[part] = true;
        log::debug("{}: ED2K part {} verified", formatGid(gid()), part);
        if (parts.allVerified())
            startSharing();
        return;
    }
    ++corruptParts;
    log::warn("{}: ED2K part {} of {} is corrupt; downloading it again", formatGid(gid()), part,
              escapeControlBytes(link.name));
    // The order matters: blameSenders() takes the record of who sent the part and queues reads of
    // the failed bytes. After that the part is marked corrupt, the sink forgets it, and sources
    // are asked for it again.
    blameSenders(part);
    parts.markCorrupt(part);
    sink->forget(part);
    askAgainFor(part);
}

// Brings forward the next attempt of clients in NoNeededParts that have this part; an empty bitmap
// means the peer has all of them. The min() can only move an attempt earlier, never put it off.
void Ed2kTask::askAgainFor(uint64_t part)
{
    // A source that found nothing left to give while the part was being
    // checked has it again to give now, without waiting out its delay.
    const int64_t now = steadyNow();
    for (const auto& client : clients) {
        const std::vector<bool>& has = client->peerParts;
        if (client->task == this && client->downloadState == DownloadState::NoNeededParts
            && (has.empty() || (part < has.size() && has[part])))
            client->nextAttempt = std::min(client->nextAttempt, now);
    }
    scheduleConnect();
}

// Splits [begin, end) at part borders, as blame is kept per part. A range from 10 bytes before the
// end of part 0 to 20 bytes into part 1 gives two notes, of 10 and 20 bytes. The end is exclusive,
// hence end - 1: a range ending on a border does not touch the next part.
void Ed2kTask::noteSender(int64_t begin, int64_t end, const SourceKey& sender)
{
    for (uint64_t part = PartMap::partOf(begin); begin < end && part <= PartMap::partOf(end - 1); ++part) {
        const PartMap::Range range = parts.partRange(part);
        blame.noteSent(part, std::max(begin, range.first), std::min(end, range.second), sender);
    }
}

// Handles the senders of a part that failed its hash: the part is set to be fetched from one
// source, sources already convicted are refused, and digests of each sent range are kept for
// comparison with a good copy, which clearSenders() makes later.
void Ed2kTask::blameSenders(uint64_t part)
{
    blame.refetchAlone(part);
    std::vector<SourceBlame::Sent> sent = blame.takeSent(part);
    std::vector<PartMap::Range> ranges;
    std::string shares;
    // One range per entry and in the order of sent, since failedDigests() receives sent and the
    // digests side by side.
    for (const SourceBlame::Sent& s : sent)
        ranges.push_back(s.range);
    std::map<SourceKey, int64_t> bytes;
    for (const SourceBlame::Sent& s : sent)
        bytes[s.sender] += s.range.second - s.range.first;
    const PartMap::Range whole = parts.partRange(part);
    // Each sender's share of the part in whole percent, rounded down: 333 of 1000 bytes shows as
    // 33%. The lower bound of 1 keeps the division from meeting zero.
    for (const auto& [key, count] : bytes)
        shares += fmt::format(" {} {}%", key == SourceKey{} ? std::string("unknown") : describeSource(key),
                              count * 100 / std::max<int64_t>(1, whole.second - whole.first));
    log::debug("{}: ED2K part {} was sent by{}; fetching it again from one source", formatGid(gid()), part, shares);
    refuseLiars(blame.failed(part, sent), false);
    // The digests read the failed copy: every write of it is queued before
    // them, and the part's new bytes after them.
    digestJob(std::move(ranges), [this, part, sent = std::move(sent)](std::vector<std::string> digests) {
        blame.failedDigests(part, sent, digests);
    });
}

// Runs when a part has verified. If blame names ranges from an earlier failed copy, the same
// ranges are digested again from the good one, and a source whose bytes differ is proven to have
// sent wrong data. With no such ranges, the sources are judged on the evidence gathered so far.
void Ed2kTask::clearSenders(uint64_t part)
{
    std::vector<SourceBlame::Sent> sent = blame.takeSent(part);
    std::vector<PartMap::Range> failedRanges = blame.verified(part, sent);
    if (failedRanges.empty()) {
        refuseLiars(blame.judgeAll(), false);
        return;
    }
    digestJob(failedRanges, [this, part, failedRanges, sent = std::move(sent)](std::vector<std::string> digests) {
        refuseLiars(blame.proved(part, failedRanges, digests, sent), true);
    });
}

// The flag changes the wording of the log and nothing else: a source is refused for the rest of
// the task's life either way.
void Ed2kTask::refuseLiars(const std::vector<SourceBlame::Liar>& liars, bool proven)
{
    for (const SourceBlame::Liar& liar : liars) {
        if (proven)
            log::warn("{}: ED2K source {} {} of {} that differ from the verified part; not asking it again",
                      formatGid(gid()), describeSource(liar.source), liar.reason, escapeControlBytes(link.name));
        else
            log::warn("{}: ED2K source {} {} of {} that failed their hash; not asking it again", formatGid(gid()),
                      describeSource(liar.source), liar.reason, escapeControlBytes(link.name));
        refuseSource(liar.source);
    }
}

void Ed2kTask::refuseSender(const PeerClient& client, std::string_view why)
{
    log::warn("{}: ED2K source {} {}; not asking it again", formatGid(gid()), client.describe(), why);
    refuseSource(sourceKeyOf(client));
}

// Shuts a source out of this download. A key already in shutOut ends the call, so its clients are
// dropped once. beginTransfer() clears unreachable but not shutOut, so the refusal also holds for
// later runs of the same task.
void Ed2kTask::refuseSource(const SourceKey& key)
{
    if (!shutOut.insert(key).second)
        return;
    // A copy: dropping a client may change the list.
    auto candidates = clients;
    for (const auto& client : candidates)
        if (client->task == this && sourceKeyOf(*client) == key)
            client->dropDownload();
    dropDetached();
}

bool Ed2kTask::needsHashSet() const
{
    return hashSetLength(static_cast<int64_t>(link.size)) > 0 && hashSet.empty();
}

// Answers true when no set is needed or one is already held, without looking at the hashes passed
// in. Otherwise they must have the right count and add up to the file hash, so a peer's set cannot
// replace the known hash with another. Parts that waited for the set are then hashed.
bool Ed2kTask::acceptHashSet(std::vector<std::string> hashes)
{
    const uint64_t wanted = hashSetLength(static_cast<int64_t>(link.size));
    if (wanted == 0 || !hashSet.empty())
        return true;
    if (hashes.size() != wanted)
        return false;
    try {
        if (ed2kRootHash(hashes) != link.fileHash)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    hashSet = std::move(hashes);
    link.partHashes = hashSet;
    log::debug("{}: ED2K hash set of {} accepted", formatGid(gid()), escapeControlBytes(link.name));

    std::vector<uint64_t> waiting = std::move(pendingVerify);
    pendingVerify.clear();
    for (uint64_t part : waiting)
        verifyFilled(part);

    if (checkHashesPending) {
        checkHashesPending = false;
        // Digests from the check still stand for parts nothing was written to since.
        for (uint64_t j = 0; j < parts.partCount() && j < checkHashes.size(); ++j) {
            // Bytes downloaded into a part since the check have overwritten what its digest was
            // taken from, so a digest counts only where nothing of the part is covered. Other
            // parts go the normal way through verifyFilled().
            const PartMap::Range range = parts.partRange(j);
            if (!parts.isVerified(j) && parts.downloaded().coveredIn(range.first, range.second) == 0
                && checkHashes[j] == hashSet[j]) {
                parts.markVerified(j);
                log::debug("{}: ED2K part {} kept by the check verified", formatGid(gid()), j);
            }
        }
        checkHashes.clear();
        // The check itself can also end with all parts verified, but then the state is still
        // Checking and finishCheck() makes the change to sharing.
        if (parts.allVerified() && state == State::Downloading)
            startSharing();
    }
    return true;
}

// Registers the task with the host once per run, then either shares at once or starts downloading
// from the link's own sources. The closing tick() starts the one-second rhythm.
void Ed2kTask::beginTransfer()
{
    if (!registered) {
        taskHost(engine()).addTask(*this, link.fileHash);
        registered = true;
    }
    if (parts.allVerified()) {
        // Complete at start: nothing was downloaded in this run to announce.
        completionAnnounced = true;
        startSharing();
        return;
    }
    state = State::Downloading;
    // A new run tries again what the last one could not reach.
    unreachable.clear();
    for (const Endpoint& source : link.sources)
        addSource(source, 0, Endpoint{}, originLink);
    tick();
}

void Ed2kTask::addSource(const Endpoint& source, uint32_t clientId, const Endpoint& server, SourceOrigin origin)
{
    offerSource(source, clientId, server, origin, sourceVia(origin));
}

// Decides whether a source is worth keeping, and returns true if it was attached or put in line.
// Port 0, this client itself, refused or unreachable sources and ones already listed are turned
// away. A low id has no usable address, so such a source is known by id and port.
bool Ed2kTask::offerSource(const Endpoint& source, uint32_t clientId, const Endpoint& server, SourceOrigin origin,
                           SourceVia via)
{
    if (state != State::Downloading || source.port == 0)
        return false;
    TaskHost& node = taskHost(engine());
    std::optional<uint32_t> address;
    try {
        address = parseIpv4(source.host);
    } catch (const std::exception&) {
        address.reset();
    }
    SourceKey sourceKey{0, clientId, source.port};
    if (isLowId(clientId)) {
        if (clientId == node.clientId() && source.port == node.tcpPort())
            return false;
    } else {
        if (!address || *address == 0) {
            log::debug("{}: ignoring ED2K source {}:{}", formatGid(gid()), escapeControlBytes(source.host),
                       source.port);
            return false;
        }
        // A source named in the link is exempt from this test; those from servers, Kad or peers
        // are not.
        if (origin != originLink && isForbiddenPeerAddress(*address))
            return false;
        if (source.port == node.tcpPort()
            && ((*address & 0xFF) == 127 || (node.publicAddress() && *node.publicAddress() == *address)))
            return false;
        sourceKey = SourceKey{*address, 0, source.port};
    }
    if (shutOut.count(sourceKey) != 0 || unreachable.contains(sourceKey))
        return false;
    SourceQueue::Entry entry{source, clientId, server, origin, sourceKey};
    // One origin holds a share of the clients, and sources wait in line while
    // the list is full: each origin's turn comes, whatever another sent.
    if (clients.size() < clientLimit && underShare(via) && untried.empty())
        return attachSource(entry, via);
    for (const auto& client : clients)
        if (sourceKeyOf(*client) == sourceKey)
            return false;
    if (!untried.push(via, std::move(entry)))
        return false;
    // The entry may be admitted at once: there can be room in the list while those ahead of it are
    // held back by their share.
    admitUntried();
    return true;
}

// Gets the client for this source from the host and ties it to this download. The client may not
// accept the attachment or may be listed already; both answer false. The list, viaOf and viaCount
// grow together here, and dropDetached() takes them back together.
bool Ed2kTask::attachSource(const SourceQueue::Entry& entry, SourceVia via)
{
    TaskHost& node = taskHost(engine());
    const uint32_t key = isLowId(entry.clientId) ? 0 : entry.key.address;
    std::shared_ptr<PeerClient> client = node.getClient(key, entry.source.port, entry.clientId);
    client->updateSource(entry.source, entry.clientId, entry.server);
    client->attachDownload(this, entry.origin);
    if (client->task != this || std::find(clients.begin(), clients.end(), client) != clients.end())
        return false;
    viaOf[client.get()] = via;
    ++viaCount[via];
    clients.push_back(std::move(client));
    scheduleConnect();
    return true;
}

// The upper half of via is the origin and the count is kept per whole value, so two vias of Kad
// origin each have their own share of viaShare clients.
bool Ed2kTask::underShare(SourceVia via)
{
    // A Kad node names what it likes; the link, the servers and peers'
    // exchanges take the room there is.
    return via >> 32 != originKad || viaCount[via] < viaShare;
}

// Removes clients whose task is no longer this one; dropping a client and removing it from the
// list are separate steps. viaOf is keyed by raw pointer, so its entry must go before the client
// can be freed, or a new client at the same address would inherit it.
void Ed2kTask::dropDetached()
{
    std::erase_if(clients, [this](const std::shared_ptr<PeerClient>& client) {
        if (client->task == this)
            return false;
        if (auto found = viaOf.find(client.get()); found != viaOf.end()) {
            if (--viaCount[found->second] == 0)
                viaCount.erase(found->second);
            viaOf.erase(found);
        }
        return true;
    });
}

void Ed2kTask::giveWayToUntried()
{
    if (untried.empty())
        return;
    // A source that never answered and failed its attempt is not tried again
    // while sources nobody tried wait: a list of dead addresses is gone
    // through in seconds, not one back-off at a time.
    bool dropped = false;
    auto candidates = clients;
    for (const auto& client : candidates)
        if (client->task == this && client->origin != originLink && client->failures > 0 && !client->reached
            && client->downloadState == DownloadState::Idle && !client->hasConnection()) {
            // Noted before the drop, so the same source is turned away if it is offered again
            // during this run. The next beginTransfer() forgets the note.
            unreachable.add(sourceKeyOf(*client));
            client->dropDownload();
            dropped = true;
        }
    if (dropped)
        dropDetached();
    admitUntried();
}

// Fills free places from the line. take() yields nothing when all who wait are over their share,
// which ends the loop even with room left. A source may have been refused while it waited, so
// shutOut is asked again.
void Ed2kTask::admitUntried()
{
    while (clients.size() < clientLimit && !untried.empty()) {
        auto next = untried.take([this](SourceVia via) { return underShare(via); });
        if (!next)
            return;
        if (shutOut.count(next->second.key) == 0)
            attachSource(next->second, next->first);
    }
}

bool Ed2kTask::hasReachableSource() const
{
    return std::any_of(clients.begin(), clients.end(), [this](const std::shared_ptr<PeerClient>& client) {
        return client->task == this && client->reached;
    });
}

// Many events may ask for connections within one turn; the flag folds them into one posted call.
// Posting also keeps connectMore() from running inside a loop over the clients, and the captured
// self keeps the task alive until then.
void Ed2kTask::scheduleConnect()
{
    if (state != State::Downloading || connectPosted)
        return;
    connectPosted = true;
    boost::asio::post(engine().ioContext(), [self = self()] {
        // Cleared before the call, so a request made from within connectMore() posts a new round
        // and is not lost.
        self->connectPosted = false;
        self->connectMore();
    });
}

// Starts asking sources while fewer than connectWindow are connecting or asking. Clients whose
// next attempt lies ahead are passed over. One that lacked the file is asked again only if it has
// no failures.
void Ed2kTask::connectMore()
{
    if (state != State::Downloading)
        return;
    giveWayToUntried();
    const int64_t now = steadyNow();
    int busy = 0;
    for (const auto& client : clients)
        if (client->downloadState == DownloadState::Connecting || client->downloadState == DownloadState::Asking)
            ++busy;
    // A copy: asking may fail at once and change the list.
    auto candidates = clients;
    for (const auto& client : candidates) {
        if (busy >= connectWindow)
            break;
        if (client->task != this || client->nextAttempt > now)
            continue;
        const DownloadState s = client->downloadState;
        if (s == DownloadState::Idle || s == DownloadState::NoNeededParts
            || (s == DownloadState::NoFile && client->failures == 0)) {
            client->ask();
            ++busy;
        }
    }
}

// The one-second heartbeat. While downloading it flushes gathered writes, drops idle clients that
// failed too often and looks for new ones; while sharing it tests whether sharing is over. In any
// other state it returns without arming the timer, and the rhythm stops.
void Ed2kTask::tick()
{
    if (state != State::Downloading && state != State::Sharing)
        return;
    settleVerified();
    if (state == State::Downloading) {
        // Bytes of a slow peer wait no longer than this.
        flushWrites();
        auto candidates = clients;
        for (const auto& client : candidates)
            if (client->task == this && client->failures >= failureLimit
                && client->downloadState == DownloadState::Idle && !client->hasConnection())
                client->dropDownload();
        dropDetached();
        admitUntried();
        connectMore();
    } else {
        checkSharingEnd();
        // checkSharingEnd() may have finished the task, and the timer must not be armed again
        // after that.
        if (state != State::Sharing)
            return;
    }
    // tick() is also called directly, as by startSharing() while a wait is pending. Setting a new
    // expiry cancels that wait, whose handler then gets an error and does nothing, so the calls do
    // not multiply into several rhythms.
    timer->timer.expires_after(std::chrono::seconds(1));
    timer->timer.async_wait([self = self()](const boost::system::error_code& error) {
        if (!error)
            self->tick();
    });
}

// The parts this client may be asked for: those it has, an empty bitmap meaning all, less those
// that blame reserves for another source.
std::vector<bool> Ed2kTask::offeredBy(const PeerClient* client, const std::vector<bool>& peerParts) const
{
    // A part that failed its hash is fetched again by one source alone, so
    // that its next copy has one sender to answer for it.
    std::vector<bool> offered(parts.partCount(), true);
    for (uint64_t part = 0; part < offered.size(); ++part)
        offered[part] = (peerParts.empty() || (part < peerParts.size() && peerParts[part])) && blame.mayTake(part, client);
    return offered;
}

bool Ed2kTask::othersHold(const PeerClient* client, const std::vector<bool>& peerParts) const
{
    return state == State::Downloading && parts.heldByOthers(client, offeredBy(client, peerParts));
}

// Picks the next blocks to ask of this client and tells blame who takes each block's part, the
// counterpart of mayTake() in offeredBy().
std::vector<PartMap::Range> Ed2kTask::pickBlocks(const PeerClient* client, const std::vector<bool>& peerParts,
                                                 size_t maxBlocks)
{
    if (state != State::Downloading)
        return {};
    std::vector<PartMap::Range> blocks = parts.pickBlocks(client, offeredBy(client, peerParts), maxBlocks, availability(),
                                                          options()->getBool("ed2k-preview-priority"), steadyNow());
    for (const PartMap::Range& block : blocks)
        blame.took(PartMap::partOf(block.first), client);
    return blocks;
}

// Counts for each part the queued or transferring clients that have it. With three parts, one
// client with an empty bitmap and one with only the first and third parts give 2, 1, 2.
std::vector<int32_t> Ed2kTask::availability() const
{
    std::vector<int32_t> counts(parts.partCount(), 0);
    for (const auto& client : clients) {
        if (client->downloadState != DownloadState::Queued && client->downloadState != DownloadState::Transferring)
            continue;
        for (uint64_t i = 0; i < counts.size(); ++i)
            if (client->peerParts.empty() || (i < client->peerParts.size() && client->peerParts[i]))
                ++counts[i];
    }
    return counts;
}

// A request is found by its owner and first byte; the end of the range plays no part.
void Ed2kTask::releaseRequest(const PeerClient* client, PartMap::Range range)
{
    parts.releaseRequest(client, range.first);
}

void Ed2kTask::releaseOwner(const PeerClient* client)
{
    parts.releaseOwner(client);
    blame.released(client);
}

// True if one single request of this client covers all of [begin, end). With a request for [0,
// 100), [20, 60) is covered and [80, 120) is not. The map is ordered by first byte, so the search
// stops at the first request that begins later.
bool Ed2kTask::hasRequest(const PeerClient* client, int64_t begin, int64_t end) const
{
    const PartMap::Requests& requests = parts.requested();
    for (auto it = requests.begin(); it != requests.end() && it->first <= begin; ++it)
        if (it->second.owner == client && it->second.end >= end)
            return true;
    return false;
}

bool Ed2kTask::wantsFrom(const std::vector<bool>& peerParts) const
{
    return state == State::Downloading && parts.wantsFrom(peerParts);
}

// Takes bytes from a peer, or from an unknown sender when from is null. What reaches past the
// file's end is cut off: in a file of 1000 bytes, 200 bytes at 900 leave 100. The sender is noted
// before the loop, so the record is complete when a filled part goes to verifyFilled().
void Ed2kTask::receiveData(int64_t offset, std::string_view bytes, const PeerClient* from)
{
    if (state != State::Downloading || bytes.empty() || offset < 0)
        return;
    const int64_t end = std::min<int64_t>(offset + static_cast<int64_t>(bytes.size()), static_cast<int64_t>(link.size));
    if (end <= offset)
        return;
    bytes = bytes.substr(0, static_cast<size_t>(end - offset));
    const int64_t now = steadyNow();
    downloadMeter.advance(now);
    downloadMeter.add(end - offset, now);
    // Present from now on: the write is gathered or queued, and the part's
    // digest queues behind it on the same output.
    noteSender(offset, end, from ? sourceKeyOf(*from) : SourceKey{});
    // The sink takes a part at a time: its runs and digests are a part's.
    for (int64_t at = offset; at < end;) {
        // Ends the piece at the next part border or at the end of the data, whichever comes first,
        // so each filled part is reported by itself.
        const int64_t partEnd = std::min<int64_t>(end, static_cast<int64_t>(PartMap::partOf(at) + 1) * partSize);
        sink->take(at, bytes.substr(static_cast<size_t>(at - offset), static_cast<size_t>(partEnd - at)));
        std::optional<uint64_t> filled = parts.addDownloaded(at, partEnd);
        if (filled)
            verifyFilled(*filled);
        at = partEnd;
    }
}

bool Ed2kTask::writesBehind() const
{
    return sink && sink->full();
}

void Ed2kTask::flushWrites()
{
    if (sink)
        sink->flush();
}

void Ed2kTask::resumeRequests()
{
    // A copy: a client that finds nothing left to ask may leave the list.
    auto candidates = clients;
    for (const auto& client : candidates)
        if (client->task == this && client->downloadState == DownloadState::Transferring)
            client->requestBlocks();
}

// Answers through done, by index into ranges. With no sink, or outside downloading and sharing,
// each range is answered with nullopt before this call returns, so a caller must be ready for done
// to run inside it.
void Ed2kTask::readBlocks(std::vector<Range> ranges, bool packable, BlockDone done)
{
    if (!sink || (state != State::Downloading && state != State::Sharing)) {
        for (size_t i = 0; i < ranges.size(); ++i)
            done(i, std::nullopt);
        return;
    }
    // A file whose blocks do not shrink is not packed again: zlib would
    // cost more than every byte it could save.
    blockJob(std::move(ranges), packable && compressFailures < packingGivenUp, std::move(done));
}

// Counts in any state, so bytes given away during the download also go towards the "seed-ratio"
// limit.
void Ed2kTask::addUploaded(uint64_t bytes)
{
    const int64_t now = steadyNow();
    uploaded += bytes;
    uploadMeter.advance(now);
    uploadMeter.add(static_cast<int64_t>(bytes), now);
}

// An empty bitmap stands for the whole file, the same meaning that peerParts has when a peer sends
// one.
std::vector<bool> Ed2kTask::partBitmap() const
{
    if (parts.allVerified())
        return {};
    return parts.verified();
}

bool Ed2kTask::hasVerifiedPart() const
{
    if (state != State::Downloading && state != State::Sharing)
        return false;
    const std::vector<bool>& bits = parts.verified();
    return std::find(bits.begin(), bits.end(), true) != bits.end();
}

// The list is moved out before any client is dropped, so whatever a drop sets off finds an empty
// list and cannot change the one being walked. Waiting sources go too.
void Ed2kTask::releaseClients()
{
    std::vector<std::shared_ptr<PeerClient>> taken = std::move(clients);
    clients.clear();
    viaOf.clear();
    viaCount.clear();
    untried.clear();
    for (const auto& client : taken)
        if (client->task == this)
            client->dropDownload();
}

// Turns a fully verified download into a shared one. Clients are let go, gathered writes flushed
// and verified parts settled before completion is announced, and the progress is saved before
// tick() can end the sharing, which it does at once if a limit is already met.
void Ed2kTask::startSharing()
{
    releaseClients();
    state = State::Sharing;
    sharingSince = steadyNow();
    flushWrites();
    settleVerified();
    // Announced once per run. beginTransfer() sets the flag beforehand for a file that was already
    // complete, so a restart does not report it again.
    if (!completionAnnounced && parts.downloadedBytes() == static_cast<int64_t>(link.size)) {
        completionAnnounced = true;
        log::notice("Download complete: {}", path);
        engine().emit(Event::BtComplete, *this);
    }
    saveResume();
    tick();
}

// Earlier sharing time plus that of the current stretch, with nanoseconds cut to whole seconds: 90
// stored and 30.9 running give 120. finish() adds the stretch to sharingTime and leaves Sharing,
// so it is not counted twice.
int64_t Ed2kTask::sharedSeconds() const
{
    int64_t seconds = sharingTime;
    if (state == State::Sharing)
        seconds += (steadyNow() - sharingSince) / 1'000'000'000;
    return seconds;
}

// Either limit ends the sharing. "seed-time" is in minutes, so 1.5 means 90 seconds; left empty it
// sets no limit, while 0 ends sharing at the first test. "seed-ratio" compares bytes uploaded with
// the file size: 2.0 on 1000 bytes is met at 2000, and 0 sets no limit.
void Ed2kTask::checkSharingEnd()
{
    if (state != State::Sharing)
        return;
    const Options& opts = *options();
    bool done = false;
    if (!opts.isEmpty("seed-time"))
        done = static_cast<double>(sharedSeconds()) >= opts.getDouble("seed-time") * 60.0;
    const double ratio = opts.getDouble("seed-ratio");
    if (!done && ratio > 0 && link.size > 0)
        done = static_cast<double>(uploaded) >= ratio * static_cast<double>(link.size);
    if (!done)
        return;
    log::notice("{}: sharing of {} finished", formatGid(gid()), escapeControlBytes(link.name));
    finish(EndKind::Completed, ErrorCode::None, std::string());
}

void Ed2kTask::optionChanged(std::string_view name)
{
    if (name == "seed-ratio" || name == "seed-time")
        checkSharingEnd();
}

// A file without parts does not count as complete.
bool Ed2kTask::dataComplete() const
{
    return parts.partCount() > 0 && parts.allVerified();
}

bool Ed2kTask::countsAsActive() const
{
    return !(state == State::Sharing && options()->getBool("detach-share-only"));
}

// Keeps the callback for the end of the ordered stop. An idle task has nothing to close and calls
// it at once; it is moved out first, so a callback that calls stop() again finds the member free.
void Ed2kTask::stop(bool /*force*/, std::function<void()> done)
{
    stopDone = std::move(done);
    if (state == State::Idle) {
        auto callback = std::move(stopDone);
        stopDone = nullptr;
        if (callback)
            callback();
        return;
    }
    finish(EndKind::Stopped, ErrorCode::None, std::string());
}

// The common way out of a run, for a stop, a failure or the end of sharing. The first call decides
// the outcome: once Stopping, later calls change nothing. In an idle task a failure is passed
// straight to fail().
void Ed2kTask::finish(EndKind kind, ErrorCode code, std::string message)
{
    if (state == State::Idle || state == State::Stopping) {
        if (state == State::Idle && kind == EndKind::Failed)
            fail(code, std::move(message));
        return;
    }
    endKind = kind;
    endCode = code;
    endMessage = std::move(message);
    // Done while the state is still the old one and before the close is queued, so the gathered
    // bytes go to the file ahead of it.
    flushWrites();
    settleVerified();
    const State previous = state;
    if (previous == State::Sharing)
        sharingTime += (steadyNow() - sharingSince) / 1'000'000'000;
    state = State::Stopping;
    timer->timer.cancel();
    // Follows the change to Stopping: a client dropped now may call back into the task, and
    // scheduleConnect() ignores requests outside Downloading.
    releaseClients();
    if (registered) {
        taskHost(engine()).removeTask(*this, link.fileHash);
        registered = false;
    }
    // A check cut short leaves parts of unknown content: stored now they
    // would read as missing and be fetched again, so the next start checks.
    if (previous == State::Checking)
        fileOpened = false;
    if (previous == State::Preparing) {
        // The close queues behind the open and stops an allocation under
        // way at once.
        closeJob();
        return;
    }
    tryClose();
}

// Closes the file once no reads, hashes or sink jobs are outstanding, as they still use the
// output. It may be called whenever one of them ends: until the last is done it returns without
// effect, and closing keeps a second close from starting.
void Ed2kTask::tryClose()
{
    if (state != State::Stopping || closing || pendingIo > 0 || pendingHashes > 0 || (sink && sink->jobs() > 0))
        return;
    closeJob();
}

}  // namespace tulvo::ed2k
