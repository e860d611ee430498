// The byte-level vocabulary of the eD2k protocols: little-endian fields,
// tags and tag lists, part status bitfields, IPv4 addresses and datagrams.
// Every function is pure. Damaged or over-limit data throws ProtocolError;
// readers check that bytes are present before anything is sized by a count
// a peer sent, so a short payload claiming a huge blob costs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::ed2k {

// Malformed or over-limit data from a peer, a server, a file or a link; the
// caller drops that message, connection or input.
class ProtocolError : public std::runtime_error {
public:
    explicit ProtocolError(const std::string& message) : std::runtime_error(message) {}
};

// One message of a TCP connection; a packed 0xD4 message arrives unpacked as 0xC5.
struct Packet {
    uint8_t protocol = 0;  // 0xE3 eDonkey, 0xC5 eMule extensions
    uint8_t opcode = 0;
    std::string payload;
};

// A packet as a connection received it, read where it lies: the payload
// stays valid until that connection's next read.
struct Frame {
    uint8_t protocol = 0;
    uint8_t opcode = 0;
    std::string_view payload;

    Frame() = default;
    Frame(uint8_t protocolByte, uint8_t opcodeByte, std::string_view bytes)
        : protocol(protocolByte), opcode(opcodeByte), payload(bytes)
    {
    }
    // NOLINTNEXTLINE(google-explicit-constructor): a built packet reads as one received
    Frame(const Packet& packet) : protocol(packet.protocol), opcode(packet.opcode), payload(packet.payload) {}
};

struct Tag {
    enum class Kind : uint8_t { None = 0, String = 1, Integer = 2, Hash = 3, Blob = 4 };

    uint8_t nameId = 0;  // also set when a long name is exactly one byte
    std::string name;  // empty for a tag named by nameId only
    uint8_t wireType = 0;  // without the 0x80 flag
    Kind kind = Kind::None;
    std::string text;  // String
    uint64_t integer = 0;  // Integer, zero-extended
    std::string bytes;  // Hash (16 bytes) or Blob
};

// An address as messages, links and sources carry it. host is dotted IPv4
// text or a host name as written; a low client ID is shown as dotted text too.
struct Endpoint {
    std::string host;
    uint16_t port = 0;
    uint16_t cryptOptions = 0;  // the peer's crypt-option bits; 0 when not given
    std::string userHash;  // 16 bytes, or empty when unknown

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One flag per part (9,728,000 bytes each), true when the sender has it complete.
using PartStatus = std::vector<bool>;

inline constexpr size_t hashLength = 16;
inline constexpr uint32_t maxTagCount = 10000;
inline constexpr size_t maxPartStatusParts = 65535;
inline constexpr size_t maxText16 = 65535;

// --- fields

uint8_t readU8(std::string_view payload, uint64_t& cursor);
std::string readBytes(std::string_view payload, uint64_t& cursor, uint64_t count);
uint16_t readU16(std::string_view payload, uint64_t& cursor);
uint32_t readU32(std::string_view payload, uint64_t& cursor);
uint64_t readU64(std::string_view payload, uint64_t& cursor);

// The caller has made sure that enough bytes are there.
uint16_t loadU16(std::string_view bytes);
uint32_t loadU32(std::string_view bytes);
uint64_t loadU64(std::string_view bytes);
std::string encodeU16(uint16_t value);
std::string encodeU32(uint32_t value);
std::string encodeU64(uint64_t value);

// Throws "Bad ED2K hash length." unless the hash is 16 bytes.
void checkHash(std::string_view hash);

// A whole decimal number: digits only (no sign), leading zeros allowed.
std::optional<uint64_t> parseDecimal(std::string_view text);

// --- tags

std::string tagHead(uint8_t type, uint8_t nameId);
std::string uint32Tag(uint8_t nameId, uint32_t value);
std::string uint64Tag(uint8_t nameId, uint64_t value);
// Short texts (1 to 16 bytes) use the compact string types 0x11 to 0x20.
std::string stringTag(uint8_t nameId, std::string_view text);
Tag readTag(std::string_view payload, uint64_t& cursor);
// The whole byte string as a 32-bit count and that many tags. False for
// fewer than 4 bytes, more than 10,000 tags or bytes left over; a tag cut
// short throws.
bool parseTagList(std::string_view bytes, std::vector<Tag>& tags);

// --- part status

// 16-bit part count, then one bit per part, least significant bit first.
void appendPartStatus(std::string& out, const PartStatus& parts);
// False when the count or its bits are not all there.
bool readPartStatus(std::string_view payload, uint64_t& cursor, PartStatus& parts);

// --- addresses and datagrams

// A client ID below 2^24 (0 excepted) is a low ID: a peer behind a firewall,
// reached only through its server.
inline bool isLowId(uint32_t clientId)
{
    return clientId >= 1 && clientId <= 0xFFFFFF;
}

// Addresses a peer-supplied source may not name: "this network", loopback,
// multicast and reserved. A remote peer or server must not steer us at our
// own services or at a multicast group; a source the user wrote is trusted.
inline bool isForbiddenPeerAddress(uint32_t address)
{
    const uint32_t first = address & 0xFF;  // wire order: first octet lowest
    return first == 0 || first == 127 || first >= 224;
}

// Not loopback, private, shared or link-local: a /24 of such addresses is
// one household or laboratory, while a public /24 is one stranger's reach.
inline bool isPublicAddress(uint32_t wire)
{
    const uint32_t a = wire & 0xFF, b = (wire >> 8) & 0xFF;
    return !(a == 0 || a == 10 || a == 127 || (a == 100 && (b & 0xC0) == 64) || (a == 169 && b == 254) ||
             (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || a >= 224);
}

// The lowest byte is the first number of the dotted text.
std::string formatIpv4(uint32_t address);
uint32_t parseIpv4(std::string_view text);
Endpoint readEndpoint(std::string_view payload, uint64_t& cursor);
std::string encodeEndpoint(const Endpoint& endpoint);
std::string makeDatagram(uint8_t protocol, uint8_t opcode, std::string_view payload);

}  // namespace tulvo::ed2k
