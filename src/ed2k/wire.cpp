// Fields, tags, part status and addresses of the eD2k wire format.
#include "ed2k/wire.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tulvo::ed2k {

namespace {

[[noreturn]] void truncated() { throw ProtocolError("Truncated ED2K data."); }

uint64_t remaining(std::string_view payload, uint64_t cursor)
{
    return cursor >= payload.size() ? 0 : payload.size() - cursor;
}

template <typename T>
T loadLittleEndian(std::string_view bytes)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

template <typename T>
std::string encodeLittleEndian(T value)
{
    std::string out(sizeof(T), '\0');
    for (size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

template <typename T>
T readLittleEndian(std::string_view payload, uint64_t& cursor)
{
    if (remaining(payload, cursor) < sizeof(T))
        truncated();
    const T value = loadLittleEndian<T>(payload.substr(cursor, sizeof(T)));
    cursor += sizeof(T);
    return value;
}

// Moves the cursor over a value the tag list does not keep.
void skipBytes(std::string_view payload, uint64_t& cursor, uint64_t count)
{
    if (remaining(payload, cursor) < count)
        truncated();
    cursor += count;
}

}  // namespace

uint8_t readU8(std::string_view payload, uint64_t& cursor)
{
    if (cursor >= payload.size())
        truncated();
    return static_cast<uint8_t>(payload[cursor++]);
}

std::string readBytes(std::string_view payload, uint64_t& cursor, uint64_t count)
{
    // Tested before anything is allocated: the count may come from a peer.
    if (remaining(payload, cursor) < count)
        truncated();
    std::string out(payload.substr(cursor, count));
    cursor += count;
    return out;
}

uint16_t readU16(std::string_view payload, uint64_t& cursor) { return readLittleEndian<uint16_t>(payload, cursor); }
uint32_t readU32(std::string_view payload, uint64_t& cursor) { return readLittleEndian<uint32_t>(payload, cursor); }
uint64_t readU64(std::string_view payload, uint64_t& cursor) { return readLittleEndian<uint64_t>(payload, cursor); }

uint16_t loadU16(std::string_view bytes) { return loadLittleEndian<uint16_t>(bytes); }
uint32_t loadU32(std::string_view bytes) { return loadLittleEndian<uint32_t>(bytes); }
uint64_t loadU64(std::string_view bytes) { return loadLittleEndian<uint64_t>(bytes); }
std::string encodeU16(uint16_t value) { return encodeLittleEndian(value); }
std::string encodeU32(uint32_t value) { return encodeLittleEndian(value); }
std::string encodeU64(uint64_t value) { return encodeLittleEndian(value); }

void checkHash(std::string_view hash)
{
    if (hash.size() != hashLength)
        throw ProtocolError("Bad ED2K hash length.");
}

std::optional<uint64_t> parseDecimal(std::string_view text)
{
    // parseUnsigned takes "-0"; a field of a link or an address does not.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    const std::optional<int64_t> value = parseUnsigned(text);
    if (!value)
        return std::nullopt;
    return static_cast<uint64_t>(*value);
}

// --- tags

std::string tagHead(uint8_t type, uint8_t nameId)
{
    return {static_cast<char>(type | 0x80), static_cast<char>(nameId)};
}

std::string uint32Tag(uint8_t nameId, uint32_t value) { return tagHead(0x03, nameId) + encodeU32(value); }

std::string uint64Tag(uint8_t nameId, uint64_t value) { return tagHead(0x0B, nameId) + encodeU64(value); }

std::string stringTag(uint8_t nameId, std::string_view text)
{
    if (!text.empty() && text.size() <= 16)
        return tagHead(static_cast<uint8_t>(0x10 + text.size()), nameId) + std::string(text);
    // The length travels in 16 bits; a longer text cannot be written.
    if (text.size() > maxText16)
        throw ProtocolError("ED2K text is too long.");
    return tagHead(0x02, nameId) + encodeU16(static_cast<uint16_t>(text.size())) + std::string(text);
}

Tag readTag(std::string_view payload, uint64_t& cursor)
{
    Tag tag;
    const uint8_t type = readU8(payload, cursor);
    tag.wireType = type & 0x7F;
    if (type & 0x80) {
        tag.nameId = readU8(payload, cursor);
    } else {
        tag.name = readBytes(payload, cursor, readU16(payload, cursor));
        if (tag.name.size() == 1)
            tag.nameId = static_cast<uint8_t>(tag.name[0]);
    }
    switch (tag.wireType) {
    case 0x01:
        tag.kind = Tag::Kind::Hash;
        tag.bytes = readBytes(payload, cursor, hashLength);
        break;
    case 0x02:
        tag.kind = Tag::Kind::String;
        tag.text = readBytes(payload, cursor, readU16(payload, cursor));
        break;
    case 0x03:
        tag.kind = Tag::Kind::Integer;
        tag.integer = readU32(payload, cursor);
        break;
    case 0x04:  // float
        skipBytes(payload, cursor, 4);
        break;
    case 0x05:  // boolean
        skipBytes(payload, cursor, 1);
        break;
    case 0x06: {  // boolean array: a bit count, then the bits
        const uint64_t bits = readU16(payload, cursor);
        skipBytes(payload, cursor, (bits + 7) / 8);
        break;
    }
    case 0x07:
        tag.kind = Tag::Kind::Blob;
        tag.bytes = readBytes(payload, cursor, readU32(payload, cursor));
        break;
    case 0x08:
        tag.kind = Tag::Kind::Integer;
        tag.integer = readU16(payload, cursor);
        break;
    case 0x09:
        tag.kind = Tag::Kind::Integer;
        tag.integer = readU8(payload, cursor);
        break;
    case 0x0A:  // short blob, not kept
        skipBytes(payload, cursor, readU8(payload, cursor));
        break;
    case 0x0B:
        tag.kind = Tag::Kind::Integer;
        tag.integer = readU64(payload, cursor);
        break;
    default:
        if (tag.wireType >= 0x11 && tag.wireType <= 0x20) {
            tag.kind = Tag::Kind::String;
            tag.text = readBytes(payload, cursor, tag.wireType - 0x10);
        }
        // Any other type carries no value we know how to step over; the
        // list's length test decides whether the rest still makes sense.
        break;
    }
    return tag;
}

bool parseTagList(std::string_view bytes, std::vector<Tag>& tags)
{
    if (bytes.size() < 4)
        return false;
    uint64_t cursor = 0;
    const uint32_t count = readU32(bytes, cursor);
    if (count > maxTagCount)
        return false;
    // No reserve by the count: the tags must prove they are there.
    tags.clear();
    for (uint32_t i = 0; i < count; ++i)
        tags.push_back(readTag(bytes, cursor));
    return cursor == bytes.size();
}

// --- part status

void appendPartStatus(std::string& out, const PartStatus& parts)
{
    if (parts.size() > maxPartStatusParts)
        throw ProtocolError("ED2K file status bitfield is too large.");
    out += encodeU16(static_cast<uint16_t>(parts.size()));
    std::string bits((parts.size() + 7) / 8, '\0');
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i])
            bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
    out += bits;
}

bool readPartStatus(std::string_view payload, uint64_t& cursor, PartStatus& parts)
{
    if (remaining(payload, cursor) < 2)
        return false;
    const uint64_t count = readU16(payload, cursor);
    const uint64_t size = (count + 7) / 8;
    if (remaining(payload, cursor) < size)
        return false;
    parts.assign(count, false);
    for (uint64_t i = 0; i < count; ++i)
        parts[i] = (static_cast<unsigned char>(payload[cursor + i / 8]) >> (i % 8)) & 1;
    cursor += size;
    return true;
}

// --- addresses and datagrams

std::string formatIpv4(uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                       address >> 24);
}

uint32_t parseIpv4(std::string_view text)
{
    const auto bad = [text] { return ProtocolError(fmt::format("Bad ED2K IPv4 address: {}", text)); };
    uint32_t address = 0;
    size_t position = 0;
    bool more = true;  // a piece follows the last one read
    for (int i = 0; i < 4; ++i) {
        if (!more)
            throw bad();
        const size_t dot = text.find('.', position);
        const std::string_view piece =
            text.substr(position, dot == std::string_view::npos ? std::string_view::npos : dot - position);
        const std::optional<uint64_t> value = parseDecimal(piece);
        if (!value || *value > 255)
            throw bad();
        address |= static_cast<uint32_t>(*value) << (8 * i);
        more = dot != std::string_view::npos;
        position = more ? dot + 1 : text.size();
    }
    // One dot after the fourth number leaves no fifth piece.
    if (position < text.size())
        throw bad();
    return address;
}

Endpoint readEndpoint(std::string_view payload, uint64_t& cursor)
{
    Endpoint endpoint;
    endpoint.host = formatIpv4(readU32(payload, cursor));
    endpoint.port = readU16(payload, cursor);
    return endpoint;
}

std::string encodeEndpoint(const Endpoint& endpoint)
{
    return encodeU32(parseIpv4(endpoint.host)) + encodeU16(endpoint.port);
}

std::string makeDatagram(uint8_t protocol, uint8_t opcode, std::string_view payload)
{
    std::string out;
    out.reserve(2 + payload.size());
    out += static_cast<char>(protocol);
    out += static_cast<char>(opcode);
    out += payload;
    return out;
}

}  // namespace tulvo::ed2k
