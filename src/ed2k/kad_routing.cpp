/*
 * Keeps the contacts a Kad node knows, sorted into buckets by XOR distance from its own id, and
 * picks those nearest a target. Sightings enter through add, which searches the bucket's contacts,
 * then its replacements, and only then makes a new entry; addressFits guards new entries and
 * changes of address. contactFailed works the other way, dropping a silent contact or putting a
 * waiting one in its place. nextRefreshTarget reads the lastChanged times that add sets. Nothing
 * here locks, so calls from several threads must not overlap.
 */
#include "ed2k/kad_routing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <stdexcept>

#include "ed2k/kad_state.h"
#include "ed2k/obfuscation.h"

namespace tulvo::ed2k {

namespace {

using Words = std::array<uint32_t, 4>;

// A contact that falls silent this often in a row with no replacement
// waiting is given up.
constexpr uint32_t maxFailures = 20;
constexpr int64_t selfLookupInterval = 900;
constexpr int64_t bucketRefreshGap = 45;
constexpr int64_t bucketStaleAfter = 900;
// One party holds few addresses: a contact per address in the table and two
// per /24 network in a bucket keep it from filling a bucket, or the part of
// the table near a target, with its own nodes.
constexpr size_t maxPerNetworkInBucket = 2;

[[noreturn]] void badIdLength()
{
    throw ProtocolError("Bad ED2K Kad id length.");
}

// std::array compares word by word from the first, so two results compared with < are ordered by
// distance without wide arithmetic.
Words distanceWords(std::string_view a, std::string_view b)
{
    const Words x = kadIdWords(a);
    const Words y = kadIdWords(b);
    return {x[0] ^ y[0], x[1] ^ y[1], x[2] ^ y[2], x[3] ^ y[3]};
}

// The first three octets, for addresses that the limits apply to.
std::optional<uint32_t> network24(std::string_view address)
{
    try {
        return parseIpv4(address) & 0x00FFFFFFu;  // wire order: first octet lowest
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
}

// A template because it searches lists of KadRoutingEntry and the router list of KadContact alike;
// the iterator points into the list itself, so callers can change or erase the element.
template <typename List>
auto findSame(List& list, const KadContact& contact)
{
    return std::find_if(list.begin(), list.end(),
                        [&](const KadContact& stored) { return sameKadContact(stored, contact); });
}

}  // namespace

KadRoutingTable::KadRoutingTable(std::string ownId, uint64_t bucketSize)
    : ownId_(std::move(ownId)), bucketSize_(bucketSize == 0 ? kadDefaultBucketSize : bucketSize),
      buckets_(kadBucketCount)
{
    if (ownId_.size() != kadIdLength)
        badIdLength();
}

size_t KadRoutingTable::bucketIndex(std::string_view id) const
{
    if (id.size() != kadIdLength)
        badIdLength();
    const Words d = distanceWords(ownId_, id);
    // The top four bits, when not all zero, choose the bucket alone: a distance starting with
    // hexadecimal 5 gives index 4.
    if ((d[0] >> 28) != 0)
        return (d[0] >> 28) - 1;
    for (size_t word = 0; word < d.size(); ++word) {
        // The top four bits are zero here, so the first word has at least 4 leading zeros and the
        // indexes go on at 11 + 4 = 15. A first word of 0 and a second of 0x01000000 give 11 + 32
        // + 7 = 50.
        if (d[word] != 0)
            return 11 + 32 * word + static_cast<size_t>(std::countl_zero(d[word]));
    }
    return kadBucketCount - 1;
}

void KadRoutingTable::update(KadRoutingEntry& entry, const KadContact& contact, bool verified, int64_t now)
{
    entry.id = contact.id;
    entry.address = contact.address;
    entry.udpPort = contact.udpPort;
    entry.tcpPort = contact.tcpPort;
    entry.version = contact.version;
    if (contact.udpKey != 0)
        entry.udpKey = contact.udpKey;  // a known key is never forgotten
    entry.lastSeen = static_cast<uint64_t>(now);
    if (entry.firstSeen == 0)
        entry.firstSeen = static_cast<uint64_t>(now);
    if (verified) {
        entry.verified = true;
        entry.failures = 0;
    }
}

void KadRoutingTable::add(const KadContact& contact, bool verified, int64_t now)
{
    if (!contact.isValid() || contact.id == ownId_)
        return;
    KadBucket& bucket = bucketOf(contact.id);
    // Set before the address is checked, so an offer that addressFits then refuses still counts as
    // a change and postpones the bucket's refresh.
    bucket.lastChanged = now;

    if (auto found = findSame(bucket.contacts, contact); found != bucket.contacts.end()) {
        // The limits matter again only when the address changes. The pointer keeps the entry from
        // being counted against itself, so it must point at the stored entry, not a copy. A
        // refused move leaves the old address and times in place.
        if (found->address != contact.address && !addressFits(bucket, contact.address, &*found))
            return;
        update(*found, contact, verified, now);
        std::rotate(found, found + 1, bucket.contacts.end());
        return;
    }
    if (auto found = findSame(bucket.replacements, contact); found != bucket.replacements.end()) {
        if (found->address != contact.address && !addressFits(bucket, contact.address, &*found))
            return;
        update(*found, contact, verified, now);
        // A waiting contact moves up only when it has sent a message itself and a place is free;
        // otherwise it keeps its position among the replacements.
        if (verified && bucket.contacts.size() < bucketSize_) {
            bucket.contacts.push_back(std::move(*found));
            bucket.replacements.erase(found);
        }
        return;
    }
    if (!addressFits(bucket, contact.address, nullptr))
        return;

    KadRoutingEntry entry;
    static_cast<KadContact&>(entry) = contact;
    entry.verified = verified;
    entry.firstSeen = static_cast<uint64_t>(now);
    entry.lastSeen = static_cast<uint64_t>(now);
    if (bucket.contacts.size() < bucketSize_) {
        bucket.contacts.push_back(std::move(entry));
        return;
    }
    // The constructor turns a size of 0 into the default, so a full list has an oldest entry to
    // erase.
    if (bucket.replacements.size() >= bucketSize_)
        bucket.replacements.erase(bucket.replacements.begin());
    bucket.replacements.push_back(std::move(entry));
}

bool KadRoutingTable::addressFits(const KadBucket& bucket, std::string_view address,
                                  const KadRoutingEntry* moving) const
{
    if (isPrivateAddress(address))
        return true;
    const std::optional<uint32_t> network = network24(address);
    if (!network)
        return false;
    for (const KadBucket& other : buckets_)
        for (const auto* list : {&other.contacts, &other.replacements})
            for (const KadRoutingEntry& entry : *list)
                if (&entry != moving && entry.address == address)
                    return false;
    size_t sameNetwork = 0;
    for (const auto* list : {&bucket.contacts, &bucket.replacements})
        for (const KadRoutingEntry& entry : *list)
            if (&entry != moving && network24(entry.address) == network && !isPrivateAddress(entry.address))
                ++sameNetwork;
    // The newcomer is not yet counted, hence the strict comparison: one neighbour stored gives 1 <
    // 2 and admits it, two refuse it.
    return sameNetwork < maxPerNetworkInBucket;
}

void KadRoutingTable::contactFailed(const KadContact& contact)
{
    if (contact.id.size() != kadIdLength)
        return;
    KadBucket& bucket = bucketOf(contact.id);
    if (auto found = findSame(bucket.contacts, contact); found != bucket.contacts.end()) {
        // A contact that never sent us a message is dropped at its first silence, even when no
        // replacement is waiting.
        if (!found->verified) {
            bucket.contacts.erase(found);
            return;
        }
        ++found->failures;
        // With a replacement waiting, one missed answer costs a verified contact its place, and
        // the count just raised goes with it. The count decides only while no replacement waits:
        // the 20th failure since the last message then removes the contact.
        if (!bucket.replacements.empty()) {
            *found = std::move(bucket.replacements.front());
            bucket.replacements.erase(bucket.replacements.begin());
        } else if (found->failures >= maxFailures) {
            bucket.contacts.erase(found);
        }
        return;
    }
    if (auto found = findSame(bucket.replacements, contact); found != bucket.replacements.end())
        bucket.replacements.erase(found);
}

std::vector<KadContact> KadRoutingTable::closest(std::string_view target, std::string_view excludeId, size_t max,
                                                 bool includeUnverified) const
{
    if (target.size() != kadIdLength || (!excludeId.empty() && excludeId.size() != kadIdLength))
        badIdLength();

    std::vector<std::pair<Words, const KadRoutingEntry*>> found;
    for (const KadBucket& bucket : buckets_) {
        for (const KadRoutingEntry& entry : bucket.contacts) {
            if (!entry.verified && !includeUnverified)
                continue;
            if (!excludeId.empty() && entry.id == excludeId)
                continue;
            found.emplace_back(distanceWords(target, entry.id), &entry);
        }
    }
    // Only the wanted front is sorted, and min keeps the range inside the vector when fewer
    // contacts are found than asked for.
    const size_t wanted = max == 0 ? found.size() : std::min(max, found.size());
    const auto nearer = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(wanted), found.end(), nearer);

    std::vector<KadContact> out;
    out.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i)
        out.push_back(found[i].second->contact());
    return out;
}

size_t KadRoutingTable::contactCount() const
{
    size_t count = 0;
    for (const KadBucket& bucket : buckets_)
        count += bucket.contacts.size();
    return count;
}

std::optional<std::string> KadRoutingTable::nextRefreshTarget(int64_t now)
{
    // The time is noted when the target is handed out, not when a lookup ends: after one at 1000
    // the next is due at 1900. A time of 0 means never, so a new table starts with its own id.
    if (lastSelfLookup_ == 0 || now - lastSelfLookup_ >= selfLookupInterval) {
        lastSelfLookup_ = now;
        return ownId_;
    }
    if (lastBucketRefresh_ != 0 && now - lastBucketRefresh_ < bucketRefreshGap)
        return std::nullopt;

    const KadBucket* stalest = nullptr;
    for (const KadBucket& bucket : buckets_) {
        if (bucket.lastChanged == 0 || now - bucket.lastChanged < bucketStaleAfter)
            continue;
        if (stalest == nullptr || bucket.lastChanged < stalest->lastChanged)
            stalest = &bucket;
    }
    if (stalest == nullptr)
        return std::nullopt;
    // The bucket's own lastChanged is not touched, so until add is offered a contact for it, the
    // same bucket can be chosen again 45 seconds later.
    lastBucketRefresh_ = now;
    return randomIdInBucket(static_cast<size_t>(stalest - buckets_.data()));
}

std::string KadRoutingTable::randomIdInBucket(size_t index) const
{
    if (index >= kadBucketCount)
        throw std::out_of_range("Kad bucket index out of range");
    // Unpredictable, not merely varied: these ids steer which nodes we ask.
    Words r = kadIdWords(randomBytes(kadIdLength));
    if (index <= 14) {
        r[0] = (r[0] >> 4) | (static_cast<uint32_t>(index + 1) << 28);
    } else {
        // The highest set bit of the distance sits at position index - 11.
        const size_t position = index - 11;
        // Index 50 gives position 39, so word 1 and bit 24: the first word becomes 0, that bit is
        // set and everything below it stays random. bucketIndex then finds 11 + 32 + 7 = 50 again.
        const size_t word = position / 32;
        const uint32_t bit = uint32_t{1} << (31 - position % 32);
        for (size_t i = 0; i < word; ++i)
            r[i] = 0;
        r[word] = (r[word] & (bit - 1)) | bit;
    }
    const Words own = kadIdWords(ownId_);
    std::string id;
    id.reserve(kadIdLength);
    for (size_t i = 0; i < own.size(); ++i)
        id += encodeU32(own[i] ^ r[i]);
    return id;
}

void KadRoutingTable::addRouter(const KadContact& contact)
{
    if (!contact.isValid())
        return;
    // Endpoints and contacts are matched by different rules: a router that sameKadContact
    // recognises at a new address or port has its contact overwritten below, while its earlier
    // endpoint stays listed beside the new one.
    const bool listed = std::any_of(routerEndpoints_.begin(), routerEndpoints_.end(), [&](const Endpoint& e) {
        return e.host == contact.address && e.port == contact.udpPort;
    });
    if (!listed) {
        Endpoint endpoint;
        endpoint.host = contact.address;
        endpoint.port = contact.udpPort;
        routerEndpoints_.push_back(std::move(endpoint));
    }
    if (auto found = findSame(routers_, contact); found != routers_.end())
        *found = contact;
    else
        routers_.push_back(contact);
}

std::optional<KadContact> KadRoutingTable::findByEndpoint(std::string_view host, uint16_t port) const
{
    // The address is compared as text, so host must be spelled as the contact stores it.
    const auto at = [&](const KadContact& c) { return c.address == host && c.udpPort == port; };
    for (const KadBucket& bucket : buckets_) {
        for (const auto* list : {&bucket.contacts, &bucket.replacements}) {
            if (auto found = std::find_if(list->begin(), list->end(), at); found != list->end())
                return found->contact();
        }
    }
    if (auto found = std::find_if(routers_.begin(), routers_.end(), at); found != routers_.end())
        return *found;
    return std::nullopt;
}

KadRoutingState KadRoutingTable::snapshot() const
{
    KadRoutingState state;
    state.ownId = ownId_;
    state.tableReserved = reserved_;
    state.lastBucketRefresh = static_cast<uint64_t>(lastBucketRefresh_);
    state.lastSelfLookup = static_cast<uint64_t>(lastSelfLookup_);
    state.routerEndpoints = routerEndpoints_;
    state.routers = routers_;
    state.buckets = buckets_;
    return state;
}

void KadRoutingTable::restore(const KadRoutingState& state)
{
    // Checked before anything is overwritten, so a rejected record leaves the table as it was.
    // Only the length is tested and ownId_ stays, so the caller must pass a record of this same
    // id.
    if (state.ownId.size() != kadIdLength)
        badIdLength();
    routerEndpoints_ = state.routerEndpoints;
    routers_ = state.routers;
    reserved_ = state.tableReserved;
    lastBucketRefresh_ = static_cast<int64_t>(state.lastBucketRefresh);
    lastSelfLookup_ = static_cast<int64_t>(state.lastSelfLookup);
    buckets_.assign(kadBucketCount, KadBucket{});

    // Every entry is placed afresh by its id, so a record whose buckets were
    // laid out differently (or damaged) still yields a consistent table.
    const auto place = [&](const KadRoutingEntry& entry, int64_t savedChanged, bool fromContacts) {
        // Our own id is never a contact: we would ask ourselves.
        if (entry.id.size() != kadIdLength || entry.id == ownId_)
            return;
        KadBucket& bucket = bucketOf(entry.id);
        // Taken over even if the address is refused just below. The time travels only with
        // entries, so a saved bucket without entries starts again at 0.
        bucket.lastChanged = std::max(bucket.lastChanged, savedChanged);
        // A record saved before the address limits held is brought within them.
        if (!addressFits(bucket, entry.address, nullptr))
            return;
        // Contacts beyond the bucket size become replacements, and entries that find the
        // replacements full as well are dropped.
        if (fromContacts && bucket.contacts.size() < bucketSize_)
            bucket.contacts.push_back(entry);
        else if (bucket.replacements.size() < bucketSize_)
            bucket.replacements.push_back(entry);
    };
    for (const KadBucket& saved : state.buckets) {
        for (const KadRoutingEntry& entry : saved.contacts)
            place(entry, saved.lastChanged, true);
        for (const KadRoutingEntry& entry : saved.replacements)
            place(entry, saved.lastChanged, false);
    }
}

}  // namespace tulvo::ed2k
