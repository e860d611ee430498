/*
 * Decides which peers may download from us and in what order. requestUpload puts a peer in
 * waiting_, and fillSlots moves the waiter with the highest score to active_ whenever there is
 * room. tick drops silent waiters, ends stalled or used-up slots and fills again, while remove
 * takes a peer out of both lists. The score is waiting time multiplied by a modifier from
 * creditMap_, which addUploaded and addDownloaded keep current.
 */
#include "ed2k/upload_queue.h"

#include <algorithm>
#include <cmath>

#include "ed2k/clock.h"
#include "ed2k/peer_client.h"
#include "ed2k/upload_host.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

UploadQueue::UploadQueue(UploadHost& network) : network_(network) {}

UploadQueue::~UploadQueue() = default;

// A lower value takes no slot away; fillSlots just gives no new ones until enough have ended.
void UploadQueue::setSlots(int64_t value)
{
    slots_ = static_cast<int32_t>(std::clamp<int64_t>(value, 1, 1'000'000));
}

bool UploadQueue::isWaiting(const PeerClient& client) const
{
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.client.get() == &client; });
}

bool UploadQueue::holdsSlot(const PeerClient& client) const
{
    return std::any_of(active_.begin(), active_.end(), [&](const Slot& s) { return s.client.get() == &client; });
}

// Returns the peer's rank, or 0 when it no longer waits: it holds a slot, or it left the queue
// while fillSlots tried to start one. Asking again renews lastSeen but keeps queuedAt, so the
// place in line is not lost.
uint16_t UploadQueue::requestUpload(const std::shared_ptr<PeerClient>& client, int64_t now)
{
    if (holdsSlot(*client))
        return 0;
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Waiter& w) { return w.client == client; });
    if (found != waiting_.end()) {
        found->lastSeen = now;
        fillSlots(now);
        return queueRank(*client, now);
    }
    // A peer that is not taken in still gets a rank of at least 1, since 0 would read as a slot.
    if (waiting_.size() >= waitingLimit || holdsShare(*client))
        return static_cast<uint16_t>(std::min<size_t>(std::max<size_t>(waiting_.size(), 1), largestRank));
    waiting_.push_back(Waiter{client, now, now});
    fillSlots(now);
    return queueRank(*client, now);
}

uint16_t UploadQueue::queueRank(const PeerClient& client, int64_t now) const
{
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Waiter& w) { return w.client.get() == &client; });
    if (found == waiting_.end())
        return 0;
    const double own = score(*found, now);
    size_t ahead = 0;
    // Only strictly higher scores count as ahead, so equal ones share a rank: scores 50, 30 and 30
    // give ranks 1, 2 and 2.
    for (const Waiter& w : waiting_)
        if (score(w, now) > own)
            ++ahead;
    return static_cast<uint16_t>(std::min<size_t>(ahead + 1, largestRank));
}

void UploadQueue::touch(const PeerClient& client, int64_t now)
{
    for (Waiter& w : waiting_)
        if (w.client.get() == &client)
            w.lastSeen = now;
}

void UploadQueue::remove(const PeerClient& client)
{
    std::erase_if(waiting_, [&](const Waiter& w) { return w.client.get() == &client; });
    auto found = std::find_if(active_.begin(), active_.end(), [&](const Slot& s) { return s.client.get() == &client; });
    if (found == active_.end())
        return;
    // Keeps the client alive through endUploadSlot, as the slot erased next may hold the last
    // reference to it.
    std::shared_ptr<PeerClient> held = found->client;
    active_.erase(found);
    held->endUploadSlot();
    // During fillSlots its own loop goes on to the next waiter.
    if (!filling_)
        fillSlots(steadyNow());
}

// Tells whether waiters from the same address, or for public addresses the same low 24 bits, have
// used up their share. 0x05030201 and 0x09030201 count as one network. Peers with address 0 are
// not limited here, as they would all look alike.
bool UploadQueue::holdsShare(const PeerClient& client) const
{
    if (client.address == 0)
        return false;
    const bool isPublic = isPublicAddress(client.address);
    size_t here = 0, nearby = 0;
    for (const Waiter& w : waiting_) {
        here += w.client->address == client.address ? 1 : 0;
        nearby += isPublic && (w.client->address & 0xFFFFFF) == (client.address & 0xFFFFFF) ? 1 : 0;
    }
    return here >= waitersPerAddress || nearby >= waitersPerNetwork;
}

// With times in nanoseconds, a peer with modifier 2 that waited 60 s scores 120 and passes one
// with modifier 1 that waited 100 s.
double UploadQueue::score(const Waiter& waiter, int64_t now) const
{
    return creditModifier(waiter.client->userHash) * static_cast<double>(now - waiter.queuedAt) / 1e9;
}

void UploadQueue::fillSlots(int64_t now)
{
    // Giving a slot may end it at once (a peer we cannot reach leaves the
    // queue from inside startUploadSlot); the loop takes the next waiter
    // instead of recursing through remove.
    if (filling_ || network_.stopped())
        return;
    filling_ = true;
    for (;;) {
        // A slot whose peer we are still calling back counts apart: a peer
        // that never answers costs nobody a slot while its call runs out,
        // and no more calls run at once than there are slots.
        int64_t live = 0, calling = 0;
        // Counted anew each round, because starting a slot can add to either count or remove the
        // slot again.
        for (const Slot& s : active_)
            ++(s.client->slotPending ? calling : live);
        if (live >= slots_)
            break;
        auto best = waiting_.end();
        double bestScore = 0;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            // A waiter without a connection would need a call, so it is passed over while the
            // calls are used up; connected waiters can still be chosen.
            if (!it->client->hasConnection() && calling >= slots_)
                continue;
            const double s = score(*it, now);
            if (best == waiting_.end() || s > bestScore) {
                best = it;
                bestScore = s;
            }
        }
        if (best == waiting_.end())
            break;
        // Copied before the erase ends the iterator. The slot is entered in active_ before it
        // starts, so that a remove from inside startUploadSlot finds it.
        std::shared_ptr<PeerClient> client = best->client;
        waiting_.erase(best);
        active_.push_back(Slot{client, now});
        client->startUploadSlot();
    }
    filling_ = false;
}

void UploadQueue::tick(int64_t now)
{
    // Silence alone is not enough: a waiter that still has a connection stays however long ago it
    // last asked.
    std::erase_if(waiting_, [&](const Waiter& w) {
        const bool gone = now - w.lastSeen > silentWaiterLimit && !w.client->hasConnection();
        // Out of the queue it is nothing to us, and the node may forget it.
        if (gone && w.client->uploadState == UploadState::Waiting)
            w.client->uploadState = UploadState::None;
        return gone;
    });
    // A peer that asks and never reads keeps its connection alive, not its
    // slot: the slot goes, and with it the connection and what waits in it.
    std::vector<std::shared_ptr<PeerClient>> stalled;
    std::erase_if(active_, [&](const Slot& s) {
        const bool over = s.client->uploadStalled(now);
        if (over)
            stalled.push_back(s.client);
        return over;
    });
    // Ended only after the walk over active_, so whatever these calls set off cannot change the
    // list while erase_if runs.
    for (const auto& client : stalled) {
        client->endUploadSlot();
        client->closeConnection("it read nothing of its upload slot");
    }
    // The time budget holds whether or not others wait; the byte budget
    // only gives way to them.
    std::vector<std::shared_ptr<PeerClient>> ended;
    std::erase_if(active_, [&](const Slot& s) {
        // startedAt is set when the slot is given, so time spent calling the peer back counts too.
        const bool over = now - s.startedAt > slotTimeBudget ||
                          (!waiting_.empty() && s.client->slotBytes > slotByteBudget);
        if (over)
            ended.push_back(s.client);
        return over;
    });
    for (const auto& client : ended) {
        client->endUploadSlot();
        // Back to the end of the line, its waiting time starting again.
        if (!isWaiting(*client) && !holdsSlot(*client)) {
            // Goes in directly, without the limits that requestUpload applies to newcomers.
            waiting_.push_back(Waiter{client, now, now});
            client->uploadState = UploadState::Waiting;
        }
    }
    // Slots whose client has left the Slot state are cleared out before filling, or they would
    // still be counted as taken.
    std::erase_if(active_, [](const Slot& s) { return s.client->uploadState != UploadState::Slot; });
    fillSlots(now);
}

// Takes the smaller of two measures, held between 1 and 10. With downloaded at 7 times
// creditThreshold and as much uploaded, the amount gives sqrt(7 + 2) = 3 and the ratio 2, so the
// result is 2; with nothing uploaded the ratio counts as 10 and the result is 3.
double UploadQueue::creditModifier(const std::string& userHash) const
{
    auto found = creditMap_.find(userHash);
    if (found == creditMap_.end() || found->second.downloaded < creditThreshold)
        return 1.0;
    const auto downloaded = static_cast<double>(found->second.downloaded);
    const auto uploaded = static_cast<double>(found->second.uploaded);
    const double byAmount = std::sqrt(downloaded / static_cast<double>(creditThreshold) + 2.0);
    const double byRatio = found->second.uploaded != 0 ? 2.0 * downloaded / uploaded : 10.0;
    return std::clamp(std::min(byAmount, byRatio), 1.0, 10.0);
}

bool UploadQueue::creditable(const std::string& userHash) const
{
    return userHash.size() == 16 && userHash != std::string(16, '\0') && userHash != network_.userHash();
}

// Creates the entry on first use; null means the hash earns no credit, and the callers then count
// nothing.
CreditEntry* UploadQueue::creditEntry(const std::string& userHash)
{
    if (!creditable(userHash))
        return nullptr;
    CreditEntry& entry = creditMap_[userHash];
    entry.userHash = userHash;
    return &entry;
}

void UploadQueue::addUploaded(const std::string& userHash, uint64_t bytes)
{
    if (CreditEntry* entry = creditEntry(userHash))
        entry->uploaded += bytes;
}

void UploadQueue::addDownloaded(const std::string& userHash, uint64_t bytes)
{
    if (CreditEntry* entry = creditEntry(userHash))
        entry->downloaded += bytes;
}

std::vector<CreditEntry> UploadQueue::credits() const
{
    std::vector<CreditEntry> out;
    out.reserve(creditMap_.size());
    for (const auto& [hash, entry] : creditMap_)
        out.push_back(entry);
    return out;
}

void UploadQueue::loadCredits(const std::vector<CreditEntry>& entries)
{
    // A loaded entry replaces the one in the map instead of adding to it, so bytes counted for
    // that hash before loading are lost; among duplicates the last wins.
    for (const CreditEntry& entry : entries)
        if (creditable(entry.userHash))
            creditMap_[entry.userHash] = entry;
}

}  // namespace tulvo::ed2k
