// Who may download from us: a few upload slots, a waiting list ranked by
// seconds waited times the credit a peer earned by uploading to us, the end
// of a slot after a byte or time budget while others wait, and the credit
// table (bytes sent to and received from each peer, by user hash) that the
// node loads from and saves to its store. Runs on the engine's loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ed2k/ed2k_state_store.h"

namespace tulvo::ed2k {

class PeerClient;
class UploadHost;

class UploadQueue {
public:
    static constexpr size_t waitingLimit = 5000;
    static constexpr uint16_t largestRank = 0xFFFF;
    // One part of 9,728,000 bytes and 20,480 more end a slot when others wait.
    static constexpr uint64_t slotByteBudget = 9'748'479;
    static constexpr int64_t slotTimeBudget = 3600LL * 1'000'000'000;
    static constexpr int64_t silentWaiterLimit = 3600LL * 1'000'000'000;
    static constexpr uint64_t creditThreshold = 1'048'576;
    // Waiters one address, and one public /24, may hold: as many as the
    // silent connections the node takes from them, so that one party with
    // many user hashes cannot stand in front of everyone else.
    static constexpr size_t waitersPerAddress = 4;
    static constexpr size_t waitersPerNetwork = 32;

    explicit UploadQueue(UploadHost& network);
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // max(1, value); more slots are filled at the next request or tick.
    void setSlots(int64_t value);
    int32_t slots() const { return slots_; }

    // 0 when the client holds (or was just given) a slot, else its rank.
    uint16_t requestUpload(const std::shared_ptr<PeerClient>& client, int64_t now);
    // Its rank among the waiters, or 0 when it is not waiting.
    uint16_t queueRank(const PeerClient& client, int64_t now) const;
    void touch(const PeerClient& client, int64_t now);
    // Out of the queue; a slot it held is ended and given to the next waiter.
    void remove(const PeerClient& client);
    void tick(int64_t now);

    // 1 to 10: how much faster the waiting time of this peer counts.
    double creditModifier(const std::string& userHash) const;
    void addUploaded(const std::string& userHash, uint64_t bytes);
    void addDownloaded(const std::string& userHash, uint64_t bytes);
    std::vector<CreditEntry> credits() const;
    void loadCredits(const std::vector<CreditEntry>& entries);

    size_t waitingCount() const { return waiting_.size(); }
    size_t activeCount() const { return active_.size(); }
    size_t creditCount() const { return creditMap_.size(); }
    bool isWaiting(const PeerClient& client) const;
    bool holdsSlot(const PeerClient& client) const;

private:
    struct Waiter {
        std::shared_ptr<PeerClient> client;
        int64_t queuedAt = 0;
        int64_t lastSeen = 0;
    };
    struct Slot {
        std::shared_ptr<PeerClient> client;
        int64_t startedAt = 0;
    };

    double score(const Waiter& waiter, int64_t now) const;
    // Its address, or its public /24, holds its share of the waiting list.
    bool holdsShare(const PeerClient& client) const;
    void fillSlots(int64_t now);
    // Only a real user hash of someone else earns or keeps credit.
    bool creditable(const std::string& userHash) const;
    CreditEntry* creditEntry(const std::string& userHash);

    UploadHost& network_;
    int32_t slots_ = 3;
    std::vector<Waiter> waiting_;  // arrival order
    std::vector<Slot> active_;  // grant order
    std::map<std::string, CreditEntry> creditMap_;
    bool filling_ = false;
};

}  // namespace tulvo::ed2k
