/*
 * Flattens a KadRoutingState into one byte string and rebuilds it from such a string. Encoding
 * checks the own id and the list sizes first, then appends the fields in a fixed order; decoding
 * matches the magic, picks a layout row by version number and lets that row decide which optional
 * fields are read. One cursor passes by reference through the readers, so the order of the read
 * calls is the format and must mirror the order of the writes. No field is tagged, so one added or
 * moved on one side alone shifts everything after it.
 */
#include "ed2k/kad_state.h"

#include <algorithm>
#include <limits>

namespace tulvo::ed2k {

namespace {

constexpr size_t maxListItems = 65535;
constexpr uint64_t maxEntryListItems = std::numeric_limits<uint32_t>::max();

// The smallest byte size of one item of each list: a count read from the
// record may reserve room only for as many items as the rest could hold.
constexpr size_t minString = 2;
constexpr size_t minEndpoint = minString + 2;
// The router's udpKey is left out, because version 4 records have none: counting it would make the
// minimum too large for them and reserve too little room.
constexpr size_t minRouter = kadIdLength + minString + 2 + 2 + 1;
// Comes to 45 bytes with a 16-byte id and an empty address: 16 + 2 + 2 + 2 + 1 for the contact, 1
// + 1 for the flags, 4 for failures and 8 + 8 for the times.
constexpr size_t minEntry = kadIdLength + minString + 2 + 2 + 1 + 1 + 1 + 4 + 8 + 8;
constexpr size_t minBucket = 8 + 4 + 4;

// Which optional fields a record version carries.
struct VersionLayout {
    uint32_t version;
    bool extras;  // spare numbers, firewalled flag, observed addresses
    bool routers;
    bool routerKeys;
    bool secret;
};

// A version without a row, such as 2, is refused. A new format version needs a row here, along
// with matching changes in readRecord and encodeKadState, or the program could not read back its
// own records.
constexpr VersionLayout versionLayouts[] = {
    {1, false, false, false, false},
    {3, true, false, false, false},
    {4, true, true, false, false},
    {5, true, true, true, false},
    {6, true, true, true, true},
};

// --- writing

void putString(std::string& out, std::string_view text)
{
    // A longer text would have its length cut by the cast, and the reader would then take the rest
    // of it for the next fields.
    if (text.size() > maxText16)
        throw ProtocolError("ED2K Kad routing state string is too large.");
    out += encodeU16(static_cast<uint16_t>(text.size()));
    out += text;
}

void putCount16(std::string& out, size_t count)
{
    out += encodeU16(static_cast<uint16_t>(count));  // checked against 65535 before writing
}

// Routers and entries begin alike: id, address, UDP port, TCP port, version.
void putContact(std::string& out, const KadContact& contact)
{
    // The id goes out without a length, so a wrong size would shift every later field.
    checkHash(contact.id);
    out += contact.id;
    putString(out, contact.address);
    out += encodeU16(contact.udpPort);
    out += encodeU16(contact.tcpPort);
    out += static_cast<char>(contact.version);
}

void putEntries(std::string& out, const std::vector<KadRoutingEntry>& entries)
{
    if (entries.size() > maxEntryListItems)
        throw ProtocolError("ED2K Kad routing state has too many nodes.");
    out += encodeU32(static_cast<uint32_t>(entries.size()));
    for (const KadRoutingEntry& entry : entries) {
        putContact(out, entry);
        out += static_cast<char>(entry.verified ? 1 : 0);
        out += static_cast<char>(entry.reserved ? 1 : 0);
        out += encodeU32(entry.failures);
        out += encodeU64(entry.firstSeen);
        out += encodeU64(entry.lastSeen);
    }
}

// --- reading (every reader throws ProtocolError on truncation)

std::string readString(std::string_view bytes, uint64_t& cursor)
{
    const uint16_t length = readU16(bytes, cursor);
    return readBytes(bytes, cursor, length);
}

void readContact(std::string_view bytes, uint64_t& cursor, KadContact& contact)
{
    contact.id = readBytes(bytes, cursor, kadIdLength);
    contact.address = readString(bytes, cursor);
    contact.udpPort = readU16(bytes, cursor);
    contact.tcpPort = readU16(bytes, cursor);
    contact.version = readU8(bytes, cursor);
}

// Caps a claimed count by what the remaining bytes could hold, for use in reserve only. With 40
// bytes left, a claim of 65535 endpoints at 4 bytes each gives min(65535, 40 / 4) = 10.
size_t affordable(std::string_view bytes, uint64_t cursor, uint64_t count, size_t itemSize)
{
    const uint64_t left = cursor <= bytes.size() ? bytes.size() - cursor : 0;
    return static_cast<size_t>(std::min(count, left / itemSize));
}

std::vector<KadRoutingEntry> readEntries(std::string_view bytes, uint64_t& cursor)
{
    const uint32_t count = readU32(bytes, cursor);
    std::vector<KadRoutingEntry> entries;
    entries.reserve(affordable(bytes, cursor, count, minEntry));
    // The loop runs to the claimed count, not the reserved one: with too few bytes a reader
    // throws, and the partial list is dropped with the exception.
    for (uint32_t i = 0; i < count; ++i) {
        KadRoutingEntry entry;
        readContact(bytes, cursor, entry);
        // Any nonzero byte reads as true, though the writer puts only 0 or 1.
        entry.verified = readU8(bytes, cursor) != 0;
        entry.reserved = readU8(bytes, cursor) != 0;
        entry.failures = readU32(bytes, cursor);
        entry.firstSeen = readU64(bytes, cursor);
        entry.lastSeen = readU64(bytes, cursor);
        entries.push_back(std::move(entry));
    }
    return entries;
}

KadRoutingState readRecord(std::string_view bytes, uint64_t& cursor, const VersionLayout& layout)
{
    KadRoutingState state;
    state.ownId = readBytes(bytes, cursor, kadIdLength);
    state.tableReserved = readU64(bytes, cursor);
    state.lastBucketRefresh = readU64(bytes, cursor);
    state.lastSelfLookup = readU64(bytes, cursor);
    if (layout.extras) {
        state.spare1 = readU64(bytes, cursor);
        state.spare2 = readU64(bytes, cursor);
        state.spare3 = readU64(bytes, cursor);
        state.spare4 = readU32(bytes, cursor);
    }
    // The secret lies between spare4 and the firewalled flag, which is why the extras are read in
    // two parts.
    if (layout.secret)
        state.udpKeySecret = readU32(bytes, cursor);
    if (layout.extras) {
        state.tcpFirewalled = readU8(bytes, cursor) != 0;
        const uint16_t count = readU16(bytes, cursor);
        state.observedAddresses.reserve(affordable(bytes, cursor, count, minString));
        for (uint16_t i = 0; i < count; ++i)
            state.observedAddresses.push_back(readString(bytes, cursor));
    }

    const uint16_t endpointCount = readU16(bytes, cursor);
    state.routerEndpoints.reserve(affordable(bytes, cursor, endpointCount, minEndpoint));
    for (uint16_t i = 0; i < endpointCount; ++i) {
        Endpoint endpoint;
        endpoint.host = readString(bytes, cursor);
        endpoint.port = readU16(bytes, cursor);
        state.routerEndpoints.push_back(std::move(endpoint));
    }

    if (layout.routers) {
        const uint16_t count = readU16(bytes, cursor);
        state.routers.reserve(affordable(bytes, cursor, count, minRouter));
        for (uint16_t i = 0; i < count; ++i) {
            KadContact router;
            readContact(bytes, cursor, router);
            if (layout.routerKeys)
                router.udpKey = readU32(bytes, cursor);
            state.routers.push_back(std::move(router));
        }
    }

    const uint16_t bucketCount = readU16(bytes, cursor);
    state.buckets.reserve(affordable(bytes, cursor, bucketCount, minBucket));
    for (uint16_t i = 0; i < bucketCount; ++i) {
        KadBucket bucket;
        bucket.lastChanged = static_cast<int64_t>(readU64(bytes, cursor));
        bucket.contacts = readEntries(bytes, cursor);
        bucket.replacements = readEntries(bytes, cursor);
        state.buckets.push_back(std::move(bucket));
    }
    return state;
}

}  // namespace

std::string encodeKadState(const KadRoutingState& state)
{
    checkHash(state.ownId);
    // Checked before anything is written, because putCount16 casts without a test: 65536 items
    // would be recorded as 0.
    if (state.buckets.size() > maxListItems || state.routerEndpoints.size() > maxListItems ||
        state.routers.size() > maxListItems || state.observedAddresses.size() > maxListItems)
        throw ProtocolError("ED2K Kad routing state is too large.");

    std::string out(kadStateMagic);
    out += encodeU32(kadStateVersion);
    out += state.ownId;
    out += encodeU64(state.tableReserved);
    out += encodeU64(state.lastBucketRefresh);
    out += encodeU64(state.lastSelfLookup);
    out += encodeU64(state.spare1);
    out += encodeU64(state.spare2);
    out += encodeU64(state.spare3);
    out += encodeU32(state.spare4);
    out += encodeU32(state.udpKeySecret);
    out += static_cast<char>(state.tcpFirewalled ? 1 : 0);
    putCount16(out, state.observedAddresses.size());
    for (const std::string& address : state.observedAddresses)
        putString(out, address);
    putCount16(out, state.routerEndpoints.size());
    for (const Endpoint& endpoint : state.routerEndpoints) {
        putString(out, endpoint.host);
        out += encodeU16(endpoint.port);
    }
    putCount16(out, state.routers.size());
    for (const KadContact& router : state.routers) {
        putContact(out, router);
        // putContact leaves udpKey out, so bucket entries are stored without one and only routers
        // get it appended.
        out += encodeU32(router.udpKey);
    }
    putCount16(out, state.buckets.size());
    for (const KadBucket& bucket : state.buckets) {
        out += encodeU64(static_cast<uint64_t>(bucket.lastChanged));
        putEntries(out, bucket.contacts);
        putEntries(out, bucket.replacements);
    }
    return out;
}

bool decodeKadState(std::string_view bytes, KadRoutingState& out)
{
    try {
        uint64_t cursor = 0;
        // Input shorter than the magic makes readBytes throw, which the catch below turns into
        // false as well.
        if (readBytes(bytes, cursor, kadStateMagic.size()) != kadStateMagic)
            return false;
        const uint32_t version = readU32(bytes, cursor);
        const auto* layout = std::find_if(std::begin(versionLayouts), std::end(versionLayouts),
                                          [&](const VersionLayout& l) { return l.version == version; });
        if (layout == std::end(versionLayouts))
            return false;
        // Built in a local and moved to out only after the last check, so a failure halfway leaves
        // the caller's state as it was.
        KadRoutingState state = readRecord(bytes, cursor, *layout);
        // Bytes left over mean the record does not fit the layout its version promised.
        if (cursor != bytes.size())
            return false;
        out = std::move(state);
        return true;
    } catch (const ProtocolError&) {
        return false;  // truncated: the caller starts a fresh node
    }
}

}  // namespace tulvo::ed2k
