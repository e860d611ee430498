// Kad search and publish payloads, and source entries read as addresses.
#include "ed2k/kad_search.h"

#include <algorithm>

#include "core/text.h"
#include "ed2k/kad_packets.h"

namespace tulvo::ed2k {

namespace {

// The smallest entry on the wire: an id and a tag count of 0.
constexpr size_t minEntryBytes = hashLength + 1;

// Kad tags always carry their name as a counted string, also a one-byte id
// (u16 length 1, then the id): amuled reads no other form and drops a whole
// message with a compressed eD2k tag head (type | 0x80, id) in it.
std::string writeTagHead(const Tag& tag, uint8_t type)
{
    // A name of one byte or none is written from nameId instead, so code that builds such a tag
    // must set nameId. For type 0x03 and nameId 0xFE the head is 0x03, a u16 of 1, then 0xFE.
    const std::string name = tag.name.size() > 1 ? tag.name : std::string(1, static_cast<char>(tag.nameId));
    if (name.size() > maxText16)
        throw ProtocolError("ED2K text is too long.");
    return std::string(1, static_cast<char>(type)) + encodeU16(static_cast<uint16_t>(name.size())) + name;
}

std::string writeKadTag(const Tag& tag)
{
    switch (tag.kind) {
    case Tag::Kind::Integer:
        // The value alone decides the width, and wireType is not consulted: 4294967295 still goes
        // out as u32, 4294967296 as u64.
        if (tag.integer <= UINT32_MAX)
            return writeTagHead(tag, 0x03) + encodeU32(static_cast<uint32_t>(tag.integer));
        return writeTagHead(tag, 0x0B) + encodeU64(tag.integer);
    case Tag::Kind::String:
        // The counted form only: Kad has no short-string types.
        if (tag.text.size() > maxText16)
            throw ProtocolError("ED2K text is too long.");
        return writeTagHead(tag, 0x02) + encodeU16(static_cast<uint16_t>(tag.text.size())) + tag.text;
    default:
        throw ProtocolError("Unsupported Kad search tag.");
    }
}

Tag integerTag(uint8_t id, uint64_t value)
{
    Tag tag;
    tag.nameId = id;
    tag.kind = Tag::Kind::Integer;
    tag.wireType = value <= UINT32_MAX ? 0x03 : 0x0B;
    tag.integer = value;
    return tag;
}

// 32 hexadecimal digits, the first digit the high half of the first byte;
// empty for anything else.
std::string decodeBuddyHash(std::string_view text)
{
    // Malformed text gives an empty string rather than an error, so parseKadSource can ignore the
    // tag and keep the rest of the source.
    if (text.size() != 2 * hashLength)
        return {};
    return fromHex(text).value_or(std::string());
}

}  // namespace

// Goes over the tags twice: readTag moves the cursor to find where the entry ends, then
// parseTagList fills entry.tags from the same bytes behind a u32 count. The cursor moves as bytes
// are read, so after a throw it may stand inside the entry and the caller has to give up the
// payload.
KadSearchEntry readKadSearchEntry(std::string_view payload, uint64_t& cursor)
{
    KadSearchEntry entry;
    entry.id = readBytes(payload, cursor, hashLength);
    const uint8_t count = readU8(payload, cursor);
    const uint64_t first = cursor;
    for (uint8_t i = 0; i < count; ++i)
        readTag(payload, cursor);
    // The same bytes once more as a counted tag list, which judges them whole.
    const std::string list = encodeU32(count) + std::string(payload.substr(first, cursor - first));
    if (!parseTagList(list, entry.tags))
        throw ProtocolError("Bad Kad search tags.");
    return entry;
}

std::string writeKadSearchEntry(const KadSearchEntry& entry)
{
    checkHash(entry.id);
    // The count goes out as a single byte: 256 tags would wrap it to 0, and a reader would take
    // the first tag for whatever follows the entry.
    if (entry.tags.size() > maxKadSearchTags)
        throw ProtocolError("Too many Kad search tags.");
    std::string out = entry.id;
    out += static_cast<char>(entry.tags.size());
    for (const Tag& tag : entry.tags)
        out += writeKadTag(tag);
    return out;
}

std::string encodeKadKeywordSearch(std::string_view target, uint16_t start)
{
    checkHash(target);
    return std::string(target) + encodeU16(start);
}

std::string encodeKadSourceSearch(std::string_view target, uint16_t start, uint64_t fileSize)
{
    checkHash(target);
    return std::string(target) + encodeU16(start) + encodeU64(fileSize);
}

bool decodeKadSourceSearch(std::string_view payload, KadSourceSearch& out)
{
    // Exactly 16 + 2 + 8 = 26 bytes, so none of the reads below can run past the end, and out is
    // written only for a payload of the right size.
    if (payload.size() != hashLength + 2 + 8)
        return false;
    uint64_t cursor = 0;
    out.target = readBytes(payload, cursor, hashLength);
    out.start = readU16(payload, cursor);
    out.fileSize = readU64(payload, cursor);
    return true;
}

std::string encodeKadSearchResults(std::string_view senderId, std::string_view target,
                                   const std::vector<KadSearchEntry>& entries)
{
    checkHash(senderId);
    checkHash(target);
    if (entries.size() > maxKadSearchResults)
        throw ProtocolError("Too many Kad search results.");
    std::string out = std::string(senderId) + std::string(target) + encodeU16(static_cast<uint16_t>(entries.size()));
    for (const KadSearchEntry& entry : entries)
        out += writeKadSearchEntry(entry);
    return out;
}

bool decodeKadSearchResults(std::string_view payload, KadSearchResults& out)
{
    // Passes from 34 bytes on, two 16-byte ids and the u16 count, so an answer with no entries is
    // valid.
    if (payload.size() <= 2 * hashLength + 1)
        return false;
    try {
        uint64_t cursor = 0;
        KadSearchResults results;
        results.senderId = readBytes(payload, cursor, hashLength);
        results.target = readBytes(payload, cursor, hashLength);
        // A count of 65535 with 170 bytes left reserves 170 / 17 = 10 entries; reading an eleventh
        // throws at the latest, and the answer is refused.
        const uint16_t count = readU16(payload, cursor);
        // The count is the sender's word: room only for entries that can be there.
        results.entries.reserve(std::min<uint64_t>(count, (payload.size() - cursor) / minEntryBytes));
        for (uint16_t i = 0; i < count; ++i)
            results.entries.push_back(readKadSearchEntry(payload, cursor));
        // Bytes left over after the last entry refuse the whole answer. Because results is local,
        // out keeps its old value on each failure.
        if (cursor != payload.size())
            return false;
        out = std::move(results);
        return true;
    } catch (const ProtocolError&) {
        return false;
    }
}

std::string encodeKadSourcePublish(std::string_view target, std::string_view address, uint16_t tcpPort,
                                   std::string_view sourceId, uint64_t fileSize, uint16_t udpPort,
                                   uint16_t cryptOptions)
{
    checkHash(target);
    checkHash(sourceId);
    KadSearchEntry entry;
    entry.id = std::string(sourceId);
    // A size of exactly 2^32 already gets type 4, while 4294967295 still gets type 1. An unknown
    // size of 0 gives type 1 too.
    entry.tags.push_back(integerTag(kadtag::sourceType, fileSize >= (uint64_t{1} << 32) ? 4 : 1));
    // Without an address the tag is left out, and parseKadSource finds no source in such an entry.
    if (!address.empty())
        entry.tags.push_back(integerTag(kadtag::sourceAddress, kadAddressValue(address)));
    entry.tags.push_back(integerTag(kadtag::sourceTcpPort, tcpPort));
    if (udpPort != 0)
        entry.tags.push_back(integerTag(kadtag::sourceUdpPort, udpPort));
    if (cryptOptions != 0)
        entry.tags.push_back(integerTag(kadtag::encryption, cryptOptions));
    if (fileSize != 0)
        entry.tags.push_back(integerTag(kadtag::fileSize, fileSize));
    return std::string(target) + writeKadSearchEntry(entry);
}

bool decodeKadSourcePublish(std::string_view payload, KadSourcePublish& out)
{
    // More than the two ids is needed, since at least the tag-count byte follows them. Only the
    // form is judged here; whether the tags describe a usable source is left to parseKadSource.
    if (payload.size() <= 2 * hashLength)
        return false;
    try {
        uint64_t cursor = 0;
        KadSourcePublish publish;
        publish.target = readBytes(payload, cursor, hashLength);
        publish.entry = readKadSearchEntry(payload, cursor);
        if (cursor != payload.size())
            return false;
        out = std::move(publish);
        return true;
    } catch (const ProtocolError&) {
        return false;
    }
}

std::optional<KadSource> parseKadSource(const KadSearchEntry& entry)
{
    if (entry.tags.empty())
        return std::nullopt;
    KadSource source;
    // Held in full width until the range test, because 260 cut to eight bits would pass as type 4.
    // Without a type tag it stays 0, which is accepted.
    uint64_t type = 0;
    uint32_t address = 0;
    bool haveAddress = false;
    bool havePort = false;
    // Tags may come in any order, and a repeated integer tag overrides the earlier one. Unknown
    // ids and tags of an unexpected kind are skipped and do not cost the source.
    for (const Tag& tag : entry.tags) {
        if (tag.kind == Tag::Kind::String && tag.nameId == kadtag::buddyHash) {
            std::string hash = decodeBuddyHash(tag.text);
            if (!hash.empty())
                source.buddyHash = std::move(hash);
            continue;
        }
        if (tag.kind != Tag::Kind::Integer)
            continue;
        switch (tag.nameId) {
        case kadtag::sourceType:
            type = tag.integer;
            break;
        case kadtag::sourceAddress:
            address = static_cast<uint32_t>(tag.integer);
            haveAddress = true;
            break;
        case kadtag::sourceTcpPort:
            source.endpoint.port = static_cast<uint16_t>(tag.integer);
            havePort = true;
            break;
        case kadtag::sourceUdpPort:
            source.udpPort = static_cast<uint16_t>(tag.integer);
            break;
        case kadtag::serverAddress:
            // Kept in wire order, like every other address the node holds.
            source.serverAddress = __builtin_bswap32(static_cast<uint32_t>(tag.integer));
            break;
        case kadtag::serverPort:
            source.serverPort = static_cast<uint16_t>(tag.integer);
            break;
        case kadtag::encryption:
            source.endpoint.cryptOptions = static_cast<uint16_t>(tag.integer);
            break;
        default:
            break;
        }
    }
    if (!haveAddress || !havePort || source.endpoint.port == 0 || type > 6 || type == 2)
        return std::nullopt;
    source.sourceType = static_cast<uint8_t>(type);
    source.endpoint.host = kadAddressText(address);
    // Entries from readKadSearchEntry have an id of full length; the check matters for entries
    // built elsewhere.
    checkHash(entry.id);
    source.endpoint.userHash = kadIdFromHash(entry.id);
    return source;
}

std::vector<KadSource> parseKadSources(const KadSearchResults& results)
{
    // Unusable entries are left out, so the result can be shorter than the answer's list and
    // positions need not correspond.
    std::vector<KadSource> sources;
    for (const KadSearchEntry& entry : results.entries)
        if (std::optional<KadSource> source = parseKadSource(entry))
            sources.push_back(std::move(*source));
    return sources;
}

std::optional<Endpoint> directSourceEndpoint(const KadSearchEntry& entry)
{
    const std::optional<KadSource> source = parseKadSource(entry);
    // Types 3, 5 and 6 pass parseKadSource but yield no endpoint here.
    if (!source || (source->sourceType != 0 && source->sourceType != 1 && source->sourceType != 4))
        return std::nullopt;
    return source->endpoint;
}

}  // namespace tulvo::ed2k
