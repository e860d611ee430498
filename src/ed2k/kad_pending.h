// Two small containers of the Kad node. KadPendingRequests remembers every
// request still waiting for its answer, so that an answer counts only when it
// comes from the endpoint that was asked with the opcode that was expected,
// and silence shows as a time-out. KadSourceStore keeps the sources other
// nodes published to us, per target, for the source searches we answer.
// Neither is saved; both live on the event loop inside the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/kad_packets.h"
#include "ed2k/kad_search.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

// What a request was for; the node names it in its time-out log line.
enum class KadRequestKind : int32_t {
    bootstrap = 0,
    sourceLookup = 1,
    keywordLookup = 2,
    refresh = 3,
    firewallCheck = 4,
};

struct KadPendingRequest {
    Endpoint endpoint;  // host = the contact's address, port = its UDP port
    KadContact contact;
    KadRequestKind kind = KadRequestKind::bootstrap;
    uint8_t expectedOpcode = 0;
    std::string target;  // the lookup's target; empty outside lookups
    int64_t sentAt = 0;  // seconds of the steady clock
    // How many contacts a contact request asked for; an answer naming more
    // counts only that many.
    size_t contactsWanted = 0;
};

class KadPendingRequests {
public:
    void add(KadPendingRequest request);
    // The first request to that endpoint (host text and port) expecting that
    // opcode, taken out of the list.
    std::optional<KadPendingRequest> take(const Endpoint& endpoint, uint8_t expectedOpcode);
    // As above, for the request of that lookup target only.
    std::optional<KadPendingRequest> take(const Endpoint& endpoint, uint8_t expectedOpcode,
                                          std::string_view target);
    // Every request sent timeout seconds ago or longer, in the order sent.
    std::vector<KadPendingRequest> takeExpired(int64_t now, int64_t timeout);

    size_t size() const { return requests_.size(); }

private:
    // target null: any target.
    std::optional<KadPendingRequest> takeFirst(const Endpoint& endpoint, uint8_t expectedOpcode,
                                               const std::string_view* target);

    std::vector<KadPendingRequest> requests_;  // order added
};

class KadSourceStore {
public:
    // Under target, replacing the entry with the same id or, when both can be
    // reached directly, the same endpoint; else appended. Throws
    // ProtocolError "Bad ED2K Kad id length." unless target and id are 16 bytes.
    void add(const std::string& target, KadSearchEntry entry);
    // Entries start .. start + max of the target (max 0: to the end); empty
    // when the target is unknown or start is past its last entry.
    std::vector<KadSearchEntry> slice(std::string_view target, size_t start, size_t max) const;
    size_t totalCount() const { return total_; }

private:
    struct Slot {
        std::string target;
        std::vector<KadSearchEntry> entries;  // order added
        std::vector<std::optional<Endpoint>> endpoints;  // each entry's direct-source endpoint
    };

    std::vector<Slot> slots_;  // order their targets first appeared
    std::map<std::string, size_t, std::less<>> slotIndex_;  // target -> position in slots_
    size_t total_ = 0;
};

}  // namespace tulvo::ed2k
