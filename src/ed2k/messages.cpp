// Byte layouts of the eD2k peer messages.
#include "ed2k/messages.h"

#include <limits>

#include "ed2k/opcodes.h"

namespace tulvo::ed2k {

namespace {

constexpr std::string_view clientName = "tulvex";

uint64_t remaining(std::string_view payload, uint64_t cursor)
{
    return cursor >= payload.size() ? 0 : payload.size() - cursor;
}

char asByte(uint8_t opcode) { return static_cast<char>(opcode); }

uint8_t bits(uint32_t value, int shift, uint32_t mask) { return static_cast<uint8_t>((value >> shift) & mask); }

// The file name request's body after the opcode or hash: our part status for
// a peer of extended requests 1, and the complete-source count from 2.
void appendNameRequestExtras(std::string& out, const PartStatus& ours, const PeerFeatures& peer)
{
    if (peer.extendedRequestsVersion >= 1)
        appendPartStatus(out, ours);
    // The count goes out as 0 whatever our status holds. A peer of version 0 gets neither part.
    if (peer.extendedRequestsVersion > 1)
        out += encodeU16(0);
}

size_t sourceEntrySize(uint8_t version)
{
    // Version 1 has two 6-byte endpoints, 12 bytes; versions 2 and 3 add the 16-byte user hash for
    // 28; version 4 adds one byte of crypt options for 29. Other versions would also get 28, so
    // callers check the range first. The sizes must stay in step with appendSourceEntries and
    // readSourceEntries.
    return version == 1 ? 12 : version == 4 ? 29 : 28;
}

void checkSourceAnswer(uint8_t version, const std::vector<SourceEntry>& entries)
{
    if (version < 1 || version > 4)
        throw ProtocolError("Bad ED2K source exchange version.");
    if (entries.size() > maxSourceEntries)
        throw ProtocolError("Too many ED2K source exchange entries.");
}

void appendSourceEntries(std::string& out, uint8_t version, const std::vector<SourceEntry>& entries)
{
    out += encodeU16(static_cast<uint16_t>(entries.size()));
    for (const SourceEntry& entry : entries) {
        out += encodeEndpoint(entry.source);
        out += encodeEndpoint(entry.server);
        if (version >= 2) {
            checkHash(entry.userHash);
            out += entry.userHash;
        }
        if (version >= 4)
            out += static_cast<char>(entry.cryptOptions);
    }
}

// The count and the entries after the hash, with the size of every entry
// checked against the bytes present before any entry is stored.
bool readSourceEntries(std::string_view payload, uint64_t& cursor, uint8_t version, SourceList& list)
{
    const uint16_t count = readU16(payload, cursor);
    if (count > maxSourceEntries)
        return false;
    // Equality, not a minimum: the entries must fill the rest of the payload, so three version 4
    // entries need exactly 87 bytes. A failed check returns before the list is touched.
    if (remaining(payload, cursor) != count * sourceEntrySize(version))
        return false;
    list.version = version;
    list.entries.clear();
    list.entries.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        SourceEntry entry;
        entry.source = readEndpoint(payload, cursor);
        entry.server = readEndpoint(payload, cursor);
        if (version >= 2)
            entry.userHash = readBytes(payload, cursor, hashLength);
        if (version >= 4)
            entry.cryptOptions = readU8(payload, cursor);
        list.entries.push_back(std::move(entry));
    }
    return true;
}

// Reads the hash at the cursor and compares it with the expected one.
bool readMatchingHash(std::string_view payload, uint64_t& cursor, std::string_view expected)
{
    // A wrong length of the expected hash is the caller's error and throws; a well-formed hash
    // that differs just gives false.
    checkHash(expected);
    return readBytes(payload, cursor, hashLength) == expected;
}

}  // namespace

namespace {

// Which integer tag sets which capability, per message; other tags are read
// elsewhere or ignored.
struct FeatureTag {
    uint8_t nameId;
    void (*apply)(uint32_t value, PeerFeatures& peer);
};

// The cast keeps the low 16 bits, which suits both forms of the port tag: the plain port and the
// doubled one encodeHello writes.
void setUdpPort(uint32_t value, PeerFeatures& peer) { peer.udpPort = static_cast<uint16_t>(value); }
void setUdpVersion(uint32_t value, PeerFeatures& peer) { peer.udpVersion = static_cast<uint8_t>(value); }
void setCompression(uint32_t value, PeerFeatures& peer) { peer.compressionVersion = static_cast<uint8_t>(value); }
void setSourceExchange(uint32_t value, PeerFeatures& peer) { peer.sourceExchangeVersion = static_cast<uint8_t>(value); }
void setExtendedRequests(uint32_t value, PeerFeatures& peer) { peer.extendedRequestsVersion = static_cast<uint8_t>(value); }
// Only the low two bits count here, as encodeMuleInfo sends them; the same field in
// decodeMiscOptions1 is four bits wide.
void setSecureIdent(uint32_t value, PeerFeatures& peer) { peer.secureIdentVersion = static_cast<uint8_t>(value & 3); }

// The misc option decoders have the signature of a setter, so one packed tag can fill many fields
// through the same table.
constexpr FeatureTag helloFeatureTags[] = {
    {0x21, setUdpPort}, {0xF9, setUdpPort}, {0x22, setUdpVersion}, {0xFA, decodeMiscOptions1}, {0xFE, decodeMiscOptions2},
};
constexpr FeatureTag muleInfoFeatureTags[] = {
    {0x20, setCompression}, {0x21, setUdpPort}, {0x22, setUdpVersion}, {0x23, setSourceExchange},
    {0x25, setExtendedRequests}, {0x27, setSecureIdent}, {0xFA, decodeMiscOptions1}, {0xFE, decodeMiscOptions2},
};

template <size_t N>
void applyFeatureTags(const std::vector<Tag>& tags, const FeatureTag (&table)[N], PeerFeatures& peer)
{
    // Tags apply in message order, so a later one overwrites an earlier one for the same field: in
    // mule info, 0xFA after 0x22 replaces udpVersion. A capability whose tag is absent keeps the
    // value peer already had.
    for (const Tag& tag : tags) {
        if (tag.kind != Tag::Kind::Integer)
            continue;
        for (const FeatureTag& entry : table)
            if (entry.nameId == tag.nameId)
                entry.apply(static_cast<uint32_t>(tag.integer), peer);
    }
}

}  // namespace

uint32_t encodeMiscOptions1(const PeerFeatures& f)
{
    // Each field is masked to its width so that a large value cannot spill into its neighbour, and
    // cast before the shift so that the top bits do not overflow a signed int. With aichVersion 1,
    // unicode 1 and the rest 0 the result is 0x20000000 | 0x10000000 = 0x30000000. Shifts and
    // widths must match decodeMiscOptions1.
    return static_cast<uint32_t>(f.aichVersion & 7) << 29 | static_cast<uint32_t>(f.unicode & 1) << 28 |
           static_cast<uint32_t>(f.udpVersion & 15) << 24 | static_cast<uint32_t>(f.compressionVersion & 15) << 20 |
           static_cast<uint32_t>(f.secureIdentVersion & 15) << 16 |
           static_cast<uint32_t>(f.sourceExchangeVersion & 15) << 12 |
           static_cast<uint32_t>(f.extendedRequestsVersion & 15) << 8 | static_cast<uint32_t>(f.multiPacket & 1) << 1;
}

uint32_t encodeMiscOptions2(const PeerFeatures& f)
{
    // Bits 6 and 11 stay 0. The crypt bits are written as given, and the dependence between them
    // is applied by decodeMiscOptions2. With kadVersion 8 and largeFiles 1 alone the result is 8 |
    // 16 = 0x18.
    return static_cast<uint32_t>(f.kadVersion & 15) | static_cast<uint32_t>(f.largeFiles & 1) << 4 |
           static_cast<uint32_t>(f.extMultiPacket & 1) << 5 | static_cast<uint32_t>(f.supportsCrypt & 1) << 7 |
           static_cast<uint32_t>(f.requestsCrypt & 1) << 8 | static_cast<uint32_t>(f.requiresCrypt & 1) << 9 |
           static_cast<uint32_t>(f.sourceExchange2 & 1) << 10 | static_cast<uint32_t>(f.directUdpCallback & 1) << 12;
}

void decodeMiscOptions1(uint32_t value, PeerFeatures& f)
{
    f.aichVersion = bits(value, 29, 7);
    f.unicode = bits(value, 28, 1);
    f.udpVersion = bits(value, 24, 15);
    f.compressionVersion = bits(value, 20, 15);
    f.secureIdentVersion = bits(value, 16, 15);
    f.sourceExchangeVersion = bits(value, 12, 15);
    f.extendedRequestsVersion = bits(value, 8, 15);
    f.multiPacket = bits(value, 1, 1);
}

void decodeMiscOptions2(uint32_t value, PeerFeatures& f)
{
    value &= 0xFFFF;
    f.kadVersion = bits(value, 0, 15);
    f.largeFiles = bits(value, 4, 1);
    f.extMultiPacket = bits(value, 5, 1);
    f.sourceExchange2 = bits(value, 10, 1);
    f.supportsCrypt = bits(value, 7, 1);
    // Requesting means nothing without support, requiring nothing without both.
    f.requestsCrypt = f.supportsCrypt && bits(value, 8, 1);
    // Tests the reduced requestsCrypt, so support must be decoded first and requests second. A
    // value of 0x380 sets all three flags; 0x300, without bit 7, sets none.
    f.requiresCrypt = f.requestsCrypt && bits(value, 9, 1);
    f.directUdpCallback = bits(value, 12, 1);
}

std::string encodeHello(std::string_view userHash, uint32_t clientId, uint16_t tcpPort, const Endpoint& server,
                        std::string_view name, const PeerFeatures& ours, bool withSizeByte)
{
    checkHash(userHash);
    std::string out;
    // The byte is the hash length, 16. It moves the hash along by one, so decodeHelloFeatures then
    // needs offset 1 to find it.
    if (withSizeByte)
        out += '\x10';
    out += userHash;
    out += encodeU32(clientId);
    out += encodeU16(tcpPort);
    // The number of tags that follow; it has to change with them, or a parser would run into the
    // server address or stop early.
    out += encodeU32(7);
    out += stringTag(0x01, name);
    out += uint32Tag(0x11, 0x3C);
    // Multiplying by 65537 puts the port in both halves of the value: 0x1240 becomes 0x12401240.
    out += uint32Tag(0xF9, static_cast<uint32_t>(ours.udpPort) * 65537u);
    out += uint32Tag(0xFB, 0x03060000);  // compatible client 3, version 3.0.0
    out += uint32Tag(0xFA, encodeMiscOptions1(ours));
    out += uint32Tag(0xFE, encodeMiscOptions2(ours));
    out += uint32Tag(0xEF, 1);
    // Without a known server six zero bytes hold its place, because the decoder always cuts the
    // last six bytes off before parsing tags.
    if (!server.host.empty() && server.port != 0)
        out += encodeEndpoint(server);
    else
        out += std::string(6, '\0');
    return out;
}

bool decodeHelloFeatures(std::string_view payload, uint64_t offset, PeerFeatures& peer)
{
    // 16 for the hash, 4 for the client ID, 2 for the port and 6 for the server address. This also
    // keeps the length below from wrapping: at the minimum it is exactly 0.
    if (payload.size() < offset + 28)
        return false;
    peer.userHash = std::string(payload.substr(offset, hashLength));
    // Hash, client ID and port before the tags; the server address after them.
    const uint64_t begin = offset + 22;
    std::vector<Tag> tags;
    if (!parseTagList(payload.substr(begin, payload.size() - 6 - begin), tags))
        return false;
    applyFeatureTags(tags, helloFeatureTags, peer);
    return true;
}

std::string encodeMuleInfo(const PeerFeatures& ours)
{
    std::string out;
    out += static_cast<char>(ours.clientVersion);
    out += static_cast<char>(ours.protocolVersion);
    // Must equal the number of tags below, eight integers and one string.
    out += encodeU32(9);
    out += uint32Tag(0x20, ours.compressionVersion);
    out += uint32Tag(0x21, ours.udpPort);
    out += uint32Tag(0x22, ours.udpVersion);
    out += uint32Tag(0x23, ours.sourceExchangeVersion);
    out += uint32Tag(0x24, 0);
    out += uint32Tag(0x25, ours.extendedRequestsVersion);
    out += uint32Tag(0x26, 3);
    out += uint32Tag(0x27, ours.secureIdentVersion & 3);
    out += stringTag(0x55, clientName);
    return out;
}

bool decodeMuleInfo(std::string_view payload, PeerFeatures& peer)
{
    if (payload.size() < 6)
        return false;
    peer.clientVersion = static_cast<uint8_t>(payload[0]);
    peer.protocolVersion = static_cast<uint8_t>(payload[1]);
    std::vector<Tag> tags;
    if (!parseTagList(payload.substr(2), tags))
        return false;
    applyFeatureTags(tags, muleInfoFeatureTags, peer);
    return true;
}

std::string encodeFileStatus(std::string_view fileHash, const PartStatus& parts)
{
    checkHash(fileHash);
    std::string out(fileHash);
    appendPartStatus(out, parts);
    return out;
}

bool decodeFileStatus(std::string_view payload, std::string_view expectedHash, PartStatus& parts)
{
    uint64_t cursor = 0;
    if (!readMatchingHash(payload, cursor, expectedHash))
        return false;
    if (!readPartStatus(payload, cursor, parts))
        return false;
    return cursor == payload.size();
}

std::string encodeHashSet(std::string_view fileHash, const std::vector<std::string>& partHashes)
{
    checkHash(fileHash);
    if (partHashes.size() > maxHashSet)
        throw ProtocolError("ED2K hash set is too large.");
    std::string out(fileHash);
    out += encodeU16(static_cast<uint16_t>(partHashes.size()));
    for (const std::string& hash : partHashes) {
        // The hashes follow each other without lengths, so one of the wrong size would shift all
        // later ones.
        checkHash(hash);
        out += hash;
    }
    return out;
}

bool decodeHashSet(std::string_view payload, std::string_view expectedHash, std::vector<std::string>& partHashes)
{
    uint64_t cursor = 0;
    if (!readMatchingHash(payload, cursor, expectedHash))
        return false;
    // Held in 64 bits so that the product below cannot overflow; the largest count, 65535, asks
    // for 1048560 bytes. Bytes beyond the last hash are accepted and ignored.
    const uint64_t count = readU16(payload, cursor);
    // The claimed hashes must all be there before room is made for them.
    if (remaining(payload, cursor) < count * hashLength)
        throw ProtocolError("Truncated ED2K data.");
    partHashes.clear();
    partHashes.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
        partHashes.push_back(readBytes(payload, cursor, hashLength));
    return true;
}

std::string encodePartRequest(std::string_view fileHash, const std::vector<PartRange>& ranges, bool large)
{
    checkHash(fileHash);
    if (ranges.size() > maxPartRanges)
        throw ProtocolError("Too many ED2K part ranges.");
    // The 32-bit form can carry offsets only up to 0xFFFFFFFF. With the ranges checked here, the
    // casts in number lose nothing.
    const int64_t limit = large ? std::numeric_limits<int64_t>::max() : int64_t{0xFFFFFFFF};
    for (const auto& [start, end] : ranges)
        if (start < 0 || end < 0 || start > limit || end > limit || end <= start)
            throw ProtocolError("Bad ED2K part range.");
    const auto number = [large](int64_t value) {
        return large ? encodeU64(static_cast<uint64_t>(value)) : encodeU32(static_cast<uint32_t>(value));
    };
    std::string out(fileHash);
    // All starts come first, then all ends, with unused slots 0 in both. A single range from 0 to
    // 100 is sent as 0, 0, 0, 100, 0, 0.
    for (size_t i = 0; i < maxPartRanges; ++i)
        out += number(i < ranges.size() ? ranges[i].first : 0);
    for (size_t i = 0; i < maxPartRanges; ++i)
        out += number(i < ranges.size() ? ranges[i].second : 0);
    return out;
}

bool decodePartRequest(std::string_view payload, bool large, std::string& fileHash, std::vector<PartRange>& ranges)
{
    // The hash and six numbers: 16 + 6 * 8 = 64 or 16 + 6 * 4 = 40. The exact size means no read
    // below can run short.
    if (payload.size() != (large ? 64u : 40u))
        return false;
    uint64_t cursor = 0;
    fileHash = readBytes(payload, cursor, hashLength);
    uint64_t numbers[6];
    for (uint64_t& number : numbers)
        number = large ? readU64(payload, cursor) : readU32(payload, cursor);
    ranges.clear();
    for (size_t i = 0; i < maxPartRanges; ++i) {
        const uint64_t start = numbers[i];
        const uint64_t end = numbers[i + maxPartRanges];
        // Both numbers 0 mark an unused slot. A range that begins at 0 still has a nonzero end and
        // is kept.
        if (start == 0 && end == 0)
            continue;
        // An end past the signed range is no offset in any file.
        if (start >= end || end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return false;
        ranges.emplace_back(static_cast<int64_t>(start), static_cast<int64_t>(end));
    }
    return true;
}

std::optional<uint16_t> decodeQueueRank(std::string_view payload)
{
    if (payload.size() == 4) {
        const uint32_t rank = loadU32(payload);
        // Refused rather than cut: a cast would turn 65536 into rank 0.
        if (rank > 65535)
            return std::nullopt;
        return static_cast<uint16_t>(rank);
    }
    if (payload.size() == 2)
        return loadU16(payload);
    return std::nullopt;
}

Packet sourceRequest(std::string_view fileHash, const PeerFeatures& peer)
{
    checkHash(fileHash);
    Packet packet;
    packet.protocol = emuleProtocol;
    // The newer request wins when the peer has both. It puts a version byte of 4 and a 16-bit 0
    // before the hash, while the older one is the hash alone. A peer with neither, or with plain
    // version 1, gets a packet with no opcode or payload set here, which the caller has to check
    // for.
    if (peer.sourceExchange2 == 1) {
        packet.opcode = emuleop::sourceRequest2;
        packet.payload = '\x04' + encodeU16(0) + std::string(fileHash);
    } else if (peer.sourceExchangeVersion > 1) {
        packet.opcode = emuleop::sourceRequest;
        packet.payload = std::string(fileHash);
    }
    return packet;
}

// The version is not in the payload, so the receiver must know it by other means; decodeSources
// takes it as an argument.
std::string encodeSources(std::string_view fileHash, uint8_t version, const std::vector<SourceEntry>& entries)
{
    checkHash(fileHash);
    checkSourceAnswer(version, entries);
    std::string out(fileHash);
    appendSourceEntries(out, version, entries);
    return out;
}

std::string encodeSources2(std::string_view fileHash, uint8_t version, const std::vector<SourceEntry>& entries)
{
    checkHash(fileHash);
    checkSourceAnswer(version, entries);
    std::string out(1, static_cast<char>(version));
    out += fileHash;
    appendSourceEntries(out, version, entries);
    return out;
}

bool decodeSources(std::string_view payload, std::string_view expectedHash, uint8_t version, SourceList& list)
{
    checkHash(expectedHash);
    // A hash and a 16-bit count take 18 bytes, so an answer with no entries still passes.
    if (version < 1 || version > 4 || payload.size() <= 17)
        return false;
    uint64_t cursor = 0;
    if (!readMatchingHash(payload, cursor, expectedHash))
        return false;
    return readSourceEntries(payload, cursor, version, list);
}

bool decodeSources2(std::string_view payload, std::string_view expectedHash, SourceList& list)
{
    uint64_t cursor = 0;
    const uint8_t version = readU8(payload, cursor);
    // Both reads come before the version is judged, so a payload too short for them throws instead
    // of returning false.
    const bool sameFile = readMatchingHash(payload, cursor, expectedHash);
    if (version < 1 || version > 4 || !sameFile)
        return false;
    return readSourceEntries(payload, cursor, version, list);
}

std::string encodeFileNameRequest(std::string_view fileHash, const PartStatus& ours, const PeerFeatures& peer)
{
    checkHash(fileHash);
    std::string out(fileHash);
    appendNameRequestExtras(out, ours, peer);
    return out;
}

std::string encodeMultiPacket(std::string_view fileHash, int64_t fileSize, const PartStatus& ours,
                              const PeerFeatures& peer, bool withSize)
{
    checkHash(fileHash);
    if (fileSize < 0)
        throw ProtocolError("Bad ED2K multipacket file size.");
    std::string out(fileHash);
    if (withSize)
        out += encodeU64(static_cast<uint64_t>(fileSize));
    // From here on come opcodes, each directly followed by its own body if it has one. The hash at
    // the front serves them all, so the source request here omits it, unlike the packet from
    // sourceRequest.
    out += asByte(ed2kop::fileNameRequest);
    appendNameRequestExtras(out, ours, peer);
    if (ours.size() > 1)
        out += asByte(ed2kop::fileStatusRequest);
    if (peer.sourceExchange2 == 1) {
        out += asByte(emuleop::sourceRequest2);
        out += '\x04';  // source exchange version, then no options
        out += encodeU16(0);
    } else if (peer.sourceExchangeVersion > 1) {
        out += asByte(emuleop::sourceRequest);
    }
    if (peer.aichVersion != 0)
        out += asByte(emuleop::aichRequest);
    return out;
}

std::optional<MultiPacketAnswer> decodeMultiPacketAnswer(std::string_view payload, std::string_view fileHash)
{
    checkHash(fileHash);
    if (payload.size() < hashLength || payload.substr(0, hashLength) != fileHash)
        return std::nullopt;
    MultiPacketAnswer answer;
    uint64_t cursor = hashLength;
    // The answers carry no overall length, so an unknown opcode cannot be stepped over and ends
    // the decoding with nothing. A repeated answer replaces the earlier one.
    while (cursor < payload.size()) {
        switch (readU8(payload, cursor)) {
        case ed2kop::fileStatus:
            if (!readPartStatus(payload, cursor, answer.parts))
                return std::nullopt;
            answer.hasStatus = true;
            // An empty part status stands for a peer that has the whole file.
            answer.complete = answer.parts.empty();
            break;
        case ed2kop::fileNameAnswer:
            // The inner read runs before readBytes starts, so the cursor is already past the
            // length when the name is taken.
            answer.name = readBytes(payload, cursor, readU16(payload, cursor));
            answer.hasName = true;
            break;
        case emuleop::aichAnswer:
            if (remaining(payload, cursor) < 20)
                return std::nullopt;
            answer.aichHash = readBytes(payload, cursor, 20);
            answer.hasAich = true;
            break;
        default:
            return std::nullopt;
        }
    }
    return answer;
}

std::string encodeReask(std::string_view fileHash, uint16_t completeSources)
{
    checkHash(fileHash);
    return std::string(fileHash) + encodeU16(completeSources);
}

std::string encodeReask(std::string_view fileHash, const PartStatus& ours, uint16_t completeSources)
{
    checkHash(fileHash);
    std::string out(fileHash);
    appendPartStatus(out, ours);
    out += encodeU16(completeSources);
    return out;
}

std::optional<ReaskRequest> decodeReask(std::string_view payload)
{
    if (payload.size() < hashLength)
        return std::nullopt;
    ReaskRequest request;
    uint64_t cursor = 0;
    request.fileHash = readBytes(payload, cursor, hashLength);
    // Exactly two bytes after the hash are taken as the count, before a part status is tried. A
    // hash alone is valid too and leaves hasCompleteSources as it was constructed.
    if (payload.size() == hashLength + 2) {
        request.completeSources = readU16(payload, cursor);
        request.hasCompleteSources = true;
        return request;
    }
    if (cursor < payload.size()) {
        if (!readPartStatus(payload, cursor, request.parts))
            return std::nullopt;
        const uint64_t left = remaining(payload, cursor);
        // After a part status the count is optional, but one byte or more than two is an error.
        if (left == 2) {
            request.completeSources = readU16(payload, cursor);
            request.hasCompleteSources = true;
        } else if (left != 0) {
            return std::nullopt;
        }
    }
    return request;
}

std::string encodeReaskAck(const PartStatus& ours, uint16_t queueRank)
{
    std::string out;
    appendPartStatus(out, ours);
    out += encodeU16(queueRank);
    return out;
}

std::optional<ReaskAnswer> decodeReaskAck(std::string_view payload)
{
    ReaskAnswer answer;
    if (payload.size() == 2) {
        answer.queueRank = loadU16(payload);
        return answer;
    }
    if (payload.size() < 4)
        return std::nullopt;
    uint64_t cursor = 0;
    // The left side moves the cursor past the part status, so the order of the two tests matters:
    // what then remains must be the rank alone.
    if (!readPartStatus(payload, cursor, answer.parts) || remaining(payload, cursor) != 2)
        return std::nullopt;
    answer.queueRank = readU16(payload, cursor);
    return answer;
}

}  // namespace tulvo::ed2k
