/*
 * Keeps two in-memory collections: requests waiting for an answer, and source entries published
 * under a target id. An answer takes out the earliest added request that matches it, and
 * takeExpired takes out those that waited too long, so a stored request is handed back at most
 * once. In the source store, slotIndex_ maps a target to a position in slots_, and within a slot,
 * entries and endpoints run in parallel by index.
 */
#include "ed2k/kad_pending.h"

#include <algorithm>

namespace tulvo::ed2k {

void KadPendingRequests::add(KadPendingRequest request)
{
    requests_.push_back(std::move(request));
}

std::optional<KadPendingRequest> KadPendingRequests::take(const Endpoint& endpoint, uint8_t expectedOpcode)
{
    // The null target skips the target comparison, so a request for any target can match.
    return takeFirst(endpoint, expectedOpcode, nullptr);
}

std::optional<KadPendingRequest> KadPendingRequests::take(const Endpoint& endpoint, uint8_t expectedOpcode,
                                                          std::string_view target)
{
    return takeFirst(endpoint, expectedOpcode, &target);
}

std::optional<KadPendingRequest> KadPendingRequests::takeFirst(const Endpoint& endpoint, uint8_t expectedOpcode,
                                                               const std::string_view* target)
{
    const auto found = std::find_if(requests_.begin(), requests_.end(), [&](const KadPendingRequest& r) {
        return r.expectedOpcode == expectedOpcode && r.endpoint.host == endpoint.host &&
               r.endpoint.port == endpoint.port && (target == nullptr || r.target == *target);
    });
    if (found == requests_.end())
        return std::nullopt;
    // Moved out before the erase, which destroys or overwrites the element. Erasing in place keeps
    // the rest in the order they were added.
    KadPendingRequest request = std::move(*found);
    requests_.erase(found);
    return request;
}

std::vector<KadPendingRequest> KadPendingRequests::takeExpired(int64_t now, int64_t timeout)
{
    std::vector<KadPendingRequest> expired;
    // A request that has waited exactly the timeout is expired: sent at 100 with timeout 30, it
    // stays at 129 and is taken at 130. The stable partition keeps both groups in order.
    const auto kept = std::stable_partition(requests_.begin(), requests_.end(),
                                            [&](const KadPendingRequest& r) { return now - r.sentAt < timeout; });
    std::move(kept, requests_.end(), std::back_inserter(expired));
    requests_.erase(kept, requests_.end());
    return expired;
}

void KadSourceStore::add(const std::string& target, KadSearchEntry entry)
{
    if (target.size() != kadIdLength || entry.id.size() != kadIdLength)
        throw ProtocolError("Bad ED2K Kad id length.");
    // The size before the push is the index the new slot will get; for a known target the stored
    // index stays. Lengths are checked first so that a bad entry leaves no empty slot.
    auto [position, fresh] = slotIndex_.try_emplace(target, slots_.size());
    if (fresh)
        slots_.push_back(Slot{target, {}, {}});
    Slot& slot = slots_[position->second];

    // One source stays one entry: republished under a new id but still at
    // the same reachable address, it replaces what it published before.
    std::optional<Endpoint> endpoint = directSourceEndpoint(entry);
    // The first match by id or endpoint is replaced in place, so positions and total_ do not
    // change. An entry without a direct endpoint can match by id only.
    for (size_t i = 0; i < slot.entries.size(); ++i) {
        const std::optional<Endpoint>& known = slot.endpoints[i];
        const bool sameEndpoint =
            endpoint && known && known->host == endpoint->host && known->port == endpoint->port;
        if (slot.entries[i].id == entry.id || sameEndpoint) {
            slot.entries[i].id = std::move(entry.id);
            slot.entries[i].tags = std::move(entry.tags);
            slot.endpoints[i] = std::move(endpoint);
            return;
        }
    }
    slot.entries.push_back(std::move(entry));
    slot.endpoints.push_back(std::move(endpoint));
    ++total_;
}

std::vector<KadSearchEntry> KadSourceStore::slice(std::string_view target, size_t start, size_t max) const
{
    if (target.size() != kadIdLength)
        throw ProtocolError("Bad ED2K Kad id length.");
    const auto found = slotIndex_.find(target);
    if (found == slotIndex_.end())
        return {};
    const std::vector<KadSearchEntry>& entries = slots_[found->second].entries;
    if (start >= entries.size())
        return {};
    // A max of 0 means everything from start on. Limiting max to the rest avoids overflow in the
    // sum: with 10 entries, start 8 and max 5, end is 10.
    const size_t end = max == 0 ? entries.size() : start + std::min(max, entries.size() - start);
    return {entries.begin() + static_cast<std::ptrdiff_t>(start), entries.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace tulvo::ed2k
