// The routing-state record "ZQED2KKAD": the Kad node's routing table, its
// verify-key secret and the public addresses other nodes reported for it,
// kept across restarts under the meta key "kad_state". Written always as
// version 6; versions 1, 3, 4, 5 and 6 are read. The reader trusts nothing in
// the bytes: it never throws, sizes nothing by a count it read, and accepts
// a record only when the last bucket ends exactly at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/kad_packets.h"
#include "ed2k/kad_routing.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

inline constexpr std::string_view kadStateMagic = "ZQED2KKAD";
inline constexpr uint32_t kadStateVersion = 6;

struct KadRoutingState {
    std::string ownId;  // 16 bytes
    std::vector<KadBucket> buckets;  // 139 when written by the table
    std::vector<Endpoint> routerEndpoints;  // host and port only
    std::vector<KadContact> routers;
    uint64_t tableReserved = 0;
    uint64_t lastBucketRefresh = 0;  // seconds of the steady clock
    uint64_t lastSelfLookup = 0;
    uint64_t spare1 = 0;  // written as 0, read and not used
    uint64_t spare2 = 0;
    uint64_t spare3 = 0;
    uint32_t spare4 = 0;
    uint32_t udpKeySecret = 0;  // 0 in records before version 6
    std::vector<std::string> observedAddresses;  // dotted IPv4
    bool tcpFirewalled = true;

    friend bool operator==(const KadRoutingState&, const KadRoutingState&) = default;
};

// Version 6. Throws ProtocolError, before anything is returned: "Bad ED2K
// hash length." for an own, router or entry id that is not 16 bytes; "ED2K
// Kad routing state is too large." for more than 65535 buckets, router
// endpoints, routers or addresses; "ED2K Kad routing state string is too
// large." for a text over 65535 bytes; "ED2K Kad routing state has too many
// nodes." for an entry list over 2^32 - 1.
std::string encodeKadState(const KadRoutingState& state);
// True with out filled for a whole, valid record of a version it reads;
// false otherwise, out untouched. Never throws for malformed bytes.
bool decodeKadState(std::string_view bytes, KadRoutingState& out);

}  // namespace tulvo::ed2k
