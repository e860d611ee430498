// The Kad node's picture of the network around its own id: 139 buckets of at
// most K contacts ordered by XOR distance from the own id, each with up to K
// replacements waiting for a place, the routers the node bootstraps from, and
// the times that drive the periodic refresh. The table sends nothing and keeps
// no timers: the node passes every time in, as whole seconds of the steady
// clock, and saves and restores the table through the routing-state record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/kad_packets.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

struct KadRoutingState;

inline constexpr size_t kadBucketCount = 139;
inline constexpr uint64_t kadDefaultBucketSize = 10;

// A contact as the table keeps it: the contact's own fields, then what the
// table learnt about it.
struct KadRoutingEntry : KadContact {
    bool verified = false;  // the contact itself sent us a message
    bool reserved = false;  // never set here; carried through the saved record
    uint32_t failures = 0;
    uint64_t firstSeen = 0;
    uint64_t lastSeen = 0;

    const KadContact& contact() const { return *this; }

    friend bool operator==(const KadRoutingEntry&, const KadRoutingEntry&) = default;
};

struct KadBucket {
    std::vector<KadRoutingEntry> contacts;  // at most K, most recently updated at the back
    std::vector<KadRoutingEntry> replacements;  // at most K, oldest first
    int64_t lastChanged = 0;  // last time a usable contact of this bucket was offered; 0 = never

    friend bool operator==(const KadBucket&, const KadBucket&) = default;
};

class KadRoutingTable {
public:
    // Throws ProtocolError "Bad ED2K Kad id length." unless ownId is 16
    // bytes. A bucket size of 0 means the usual 10.
    explicit KadRoutingTable(std::string ownId, uint64_t bucketSize = kadDefaultBucketSize);

    const std::string& ownId() const { return ownId_; }
    uint64_t bucketSize() const { return bucketSize_; }

    // 0 to 14 from the top four bits of the distance, else 11 plus the
    // position of its highest set bit (15 to 138); the own id falls into 138.
    // Throws "Bad ED2K Kad id length." for an id that is not 16 bytes.
    size_t bucketIndex(std::string_view id) const;

    // verified: the contact itself sent us a message (not merely named in an
    // answer). Unusable contacts and the own id are ignored. A full bucket
    // never loses a contact here: newcomers wait among its replacements.
    // The table holds one contact per IPv4 address and a bucket (with its
    // replacements) two per /24 network; a contact beyond that, or a known
    // one moving to such an address, is ignored. Private addresses (a LAN,
    // this machine) are exempt.
    void add(const KadContact& contact, bool verified, int64_t now);
    // The contact did not answer in time.
    void contactFailed(const KadContact& contact);

    // Bucket contacts (never replacements) nearest the target first. An
    // empty excludeId excludes nothing; max 0 means no limit. Throws "Bad
    // ED2K Kad id length." for a target or exclude id of the wrong length.
    std::vector<KadContact> closest(std::string_view target, std::string_view excludeId, size_t max,
                                    bool includeUnverified) const;
    std::vector<KadContact> closest(std::string_view target, size_t max, bool includeUnverified) const
    {
        return closest(target, {}, max, includeUnverified);
    }
    // Bucket contacts only; replacements do not count.
    size_t contactCount() const;

    // The id to look up next to keep the table fresh: the own id every 900 s,
    // else a random id in the bucket left unchanged longest (900 s or more),
    // at most one bucket every 45 s.
    std::optional<std::string> nextRefreshTarget(int64_t now);
    // A fresh random id whose bucket index is index (0 to 138).
    std::string randomIdInBucket(size_t index) const;

    // Keeps a usable contact as a router; the same contact again overwrites it.
    void addRouter(const KadContact& contact);
    std::vector<KadContact> routers() const { return routers_; }
    const std::vector<Endpoint>& routerEndpoints() const { return routerEndpoints_; }

    // The stored contact at that address and UDP port: buckets in index
    // order (contacts, then replacements), then routers.
    std::optional<KadContact> findByEndpoint(std::string_view host, uint16_t port) const;

    const std::vector<KadBucket>& buckets() const { return buckets_; }

    // The table's part of the routing-state record; the node adds its own.
    KadRoutingState snapshot() const;
    // Takes a record of this table's own id: routers and times as they are,
    // every saved entry re-bucketed. Throws "Bad ED2K Kad id length." for a
    // record whose own id is not 16 bytes.
    void restore(const KadRoutingState& state);

private:
    KadBucket& bucketOf(std::string_view id) { return buckets_[bucketIndex(id)]; }
    // Whether a contact at address may join the bucket within the address
    // limits; moving: the entry that changes its address, not counted.
    bool addressFits(const KadBucket& bucket, std::string_view address, const KadRoutingEntry* moving) const;
    // Copies a newer sighting of the contact into its entry.
    static void update(KadRoutingEntry& entry, const KadContact& contact, bool verified, int64_t now);

    std::string ownId_;
    uint64_t bucketSize_ = kadDefaultBucketSize;
    std::vector<KadBucket> buckets_;
    std::vector<Endpoint> routerEndpoints_;
    std::vector<KadContact> routers_;  // first-added order
    uint64_t reserved_ = 0;  // only carried through the saved record
    int64_t lastBucketRefresh_ = 0;
    int64_t lastSelfLookup_ = 0;
};

}  // namespace tulvo::ed2k
