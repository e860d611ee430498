// Fields, tags, part status and addresses of the eD2k wire format.
#include "ed2k/wire.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/text.h"

namespace tulvo::ed2k {

namespace {

// Shared by the throwing readers here; [[noreturn]] lets each of them fall through to its read
// without an else branch after the length test.
[[noreturn]] void truncated() { throw ProtocolError("Truncated ED2K data."); }

// Bytes left from the cursor. A cursor at or past the end gives 0, because the plain unsigned
// subtraction would wrap to a huge number and let the length tests pass.
uint64_t remaining(std::string_view payload, uint64_t cursor)
{
    return cursor >= payload.size() ? 0 : payload.size() - cursor;
}

// Does not check the length: bytes must hold at least sizeof(T) bytes. The readers here test that
// first, and other callers of loadU16, loadU32 and loadU64 must do it themselves.
template <typename T>
T loadLittleEndian(std::string_view bytes)
{
    T value = 0;
    // Byte i lands at bit 8 * i, so 34 12 gives 0x1234. The cast through unsigned char keeps a
    // byte of 0x80 or more from being sign-extended over the higher bits.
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

// Common body of readU16, readU32 and readU64. The length is tested before the unchecked load, and
// the cursor moves only after the load, so a throw leaves it where it was.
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
    // The count is compared with what is left instead of adding it to the cursor, since a sum with
    // a huge count could wrap around and pass.
    if (remaining(payload, cursor) < count)
        truncated();
    cursor += count;
}

// A little-endian number of 1 to 8 bytes.
uint64_t loadVariable(std::string_view bytes)
{
    uint64_t value = 0;
    // Runs from the last byte to the first, pushing earlier bytes up: 34 12 goes 0x12, then
    // 0x1234. No bytes give 0, and more than 8 would push the highest ones out.
    for (size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// How each tag type carries its value: a fixed size, or a length field of
// lengthSize bytes before it (counting bits for the boolean array). Values of
// the None kind are stepped over.
struct TagValueForm {
    uint8_t type;
    Tag::Kind kind;
    uint8_t fixedSize;
    uint8_t lengthSize;
    bool lengthInBits;
};
// At most one of fixedSize and lengthSize is nonzero in a row, and readTag lets a length field
// replace the fixed size. The compact strings 0x11 to 0x20 have no row because readTag derives
// their size from the type itself.
constexpr TagValueForm tagValueForms[] = {
    {0x01, Tag::Kind::Hash, 16, 0, false},
    {0x02, Tag::Kind::String, 0, 2, false},
    {0x03, Tag::Kind::Integer, 4, 0, false},
    {0x04, Tag::Kind::None, 4, 0, false},  // float
    {0x05, Tag::Kind::None, 1, 0, false},  // boolean
    {0x06, Tag::Kind::None, 0, 2, true},  // boolean array
    {0x07, Tag::Kind::Blob, 0, 4, false},
    {0x08, Tag::Kind::Integer, 2, 0, false},
    {0x09, Tag::Kind::Integer, 1, 0, false},
    {0x0A, Tag::Kind::None, 0, 1, false},  // short blob
    {0x0B, Tag::Kind::Integer, 8, 0, false},
};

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
    // Copies the bytes out, so the result stays valid after the payload's buffer is reused.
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
    // The 0x80 flag says that a one-byte name ID follows instead of a length and a name. Type 0x03
    // with name ID 0x02 becomes 83 02, which readTag splits again.
    return {static_cast<char>(type | 0x80), static_cast<char>(nameId)};
}

std::string uint32Tag(uint8_t nameId, uint32_t value) { return tagHead(0x03, nameId) + encodeU32(value); }

std::string uint64Tag(uint8_t nameId, uint64_t value) { return tagHead(0x0B, nameId) + encodeU64(value); }

std::string stringTag(uint8_t nameId, std::string_view text)
{
    // The length is folded into the type: 3 bytes of text give 0x13, sent as 0x93 with the flag,
    // and 16 bytes give 0x20. Empty text takes the 0x02 form below with a zero length, because
    // 0x10 is not a string type to readTag.
    if (!text.empty() && text.size() <= 16)
        return tagHead(static_cast<uint8_t>(0x10 + text.size()), nameId) + std::string(text);
    // The length travels in 16 bits; a longer text cannot be written.
    if (text.size() > maxText16)
        throw ProtocolError("ED2K text is too long.");
    return tagHead(0x02, nameId) + encodeU16(static_cast<uint16_t>(text.size())) + std::string(text);
}

// Reads the name, then picks the form of the value from the type, then its size, and last the
// value. The cursor must end exactly behind the value, because parseTagList reads the next tag
// from there.
Tag readTag(std::string_view payload, uint64_t& cursor)
{
    Tag tag;
    const uint8_t type = readU8(payload, cursor);
    tag.wireType = type & 0x7F;
    if (type & 0x80) {
        tag.nameId = readU8(payload, cursor);
    } else {
        // The inner readU16 finishes before readBytes starts, and both share the cursor by
        // reference, so the name is read from behind its length field.
        tag.name = readBytes(payload, cursor, readU16(payload, cursor));
        if (tag.name.size() == 1)
            tag.nameId = static_cast<uint8_t>(tag.name[0]);
    }

    TagValueForm form{tag.wireType, Tag::Kind::None, 0, 0, false};
    if (tag.wireType >= 0x11 && tag.wireType <= 0x20) {
        // Type 0x13 means 3 bytes of text with no length field before them.
        form = {tag.wireType, Tag::Kind::String, static_cast<uint8_t>(tag.wireType - 0x10), 0, false};
    } else {
        const auto* found = std::find_if(std::begin(tagValueForms), std::end(tagValueForms),
                                         [&](const TagValueForm& f) { return f.type == tag.wireType; });
        // Any other type carries no value we know how to step over; the
        // list's length test decides whether the rest still makes sense.
        if (found == std::end(tagValueForms))
            return tag;
        form = *found;
    }
    uint64_t size = form.fixedSize;
    if (form.lengthSize > 0) {
        // The length field is read as bytes too, so one routine serves its 1, 2 and 4 byte widths.
        // The size it yields is still unproven; readBytes and skipBytes test it against the
        // payload.
        size = loadVariable(readBytes(payload, cursor, form.lengthSize));
        if (form.lengthInBits)
            size = (size + 7) / 8;
    }
    tag.kind = form.kind;
    switch (form.kind) {
    case Tag::Kind::None:
        skipBytes(payload, cursor, size);
        break;
    case Tag::Kind::String:
        tag.text = readBytes(payload, cursor, size);
        break;
    case Tag::Kind::Integer:
        // The integer rows of the table are 1, 2, 4 or 8 bytes wide, so the value fits the 64-bit
        // field, zero-extended.
        tag.integer = loadVariable(readBytes(payload, cursor, size));
        break;
    case Tag::Kind::Hash:
    case Tag::Kind::Blob:
        tag.bytes = readBytes(payload, cursor, size);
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
    // A throw from a damaged tag leaves the tags read so far in the vector, so a caller that
    // catches it must not take them as the whole list.
    for (uint32_t i = 0; i < count; ++i)
        tags.push_back(readTag(bytes, cursor));
    // Bytes left over return false although tags has been filled; the result has to be checked
    // before the list is used.
    return cursor == bytes.size();
}

// --- part status

void appendPartStatus(std::string& out, const PartStatus& parts)
{
    if (parts.size() > maxPartStatusParts)
        throw ProtocolError("ED2K file status bitfield is too large.");
    out += encodeU16(static_cast<uint16_t>(parts.size()));
    // Rounded up to whole bytes: 10 parts take 2 bytes, and part 9 is bit 1 of the second one.
    // Unused high bits stay zero.
    std::string bits((parts.size() + 7) / 8, '\0');
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i])
            bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
    out += bits;
}

bool readPartStatus(std::string_view payload, uint64_t& cursor, PartStatus& parts)
{
    // Tested here so that a short payload is answered with false; readU16 alone would throw.
    if (remaining(payload, cursor) < 2)
        return false;
    const uint64_t count = readU16(payload, cursor);
    const uint64_t size = (count + 7) / 8;
    if (remaining(payload, cursor) < size)
        return false;
    // Sized only after the bits are known to be there. Until this line parts keeps its old
    // content, though the cursor has already passed the count.
    parts.assign(count, false);
    for (uint64_t i = 0; i < count; ++i)
        parts[i] = (static_cast<unsigned char>(payload[cursor + i / 8]) >> (i % 8)) & 1;
    cursor += size;
    return true;
}

// --- addresses and datagrams

std::string formatIpv4(uint32_t address)
{
    // 0x0100007F gives 127.0.0.1.
    return fmt::format("{}.{}.{}.{}", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                       address >> 24);
}

// Inverse of formatIpv4: takes four decimal numbers of 0 to 255 and throws ProtocolError for
// anything else, host names included. An empty piece, as in "1..2.3", fails in parseDecimal.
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
        // With "1.2.3" this turns false after the third number and the fourth round throws. With
        // "1.2.3.4.5" the position stops at the 5, and the test after the loop throws.
        more = dot != std::string_view::npos;
        position = more ? dot + 1 : text.size();
    }
    // One dot after the fourth number leaves no fifth piece.
    if (position < text.size())
        throw bad();
    return address;
}

// Takes 6 bytes, address then port. The crypt options and user hash are not part of this form and
// keep their defaults.
Endpoint readEndpoint(std::string_view payload, uint64_t& cursor)
{
    Endpoint endpoint;
    endpoint.host = formatIpv4(readU32(payload, cursor));
    endpoint.port = readU16(payload, cursor);
    return endpoint;
}

std::string encodeEndpoint(const Endpoint& endpoint)
{
    // The host must be dotted IPv4 text; a host name makes parseIpv4 throw.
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
