/*
 * Converts Kad ids, contacts and message payloads between bytes and C++ values, and compares ids
 * by XOR distance. Encoders that take ids or contact lists throw on a wrong length or an oversized
 * count, while decoders test the payload size before reading and return false on a mismatch.
 * Contact lists go through writeContacts and readContacts, and the bootstrap response and the
 * hellos share nodeHead and readNodeHead. No state is kept between calls, but a decoder that
 * returns false may already have filled part of its output.
 */
#include "ed2k/kad_packets.h"

#include <fmt/format.h>

namespace tulvo::ed2k {

namespace {

// The contacts after a count: the remaining bytes must hold exactly that
// many, so a count a peer made up reserves nothing.
bool readContacts(std::string_view payload, uint64_t& cursor, uint64_t count, std::vector<KadContact>& out)
{
    // The cursor must not be past the end, or the unsigned subtraction wraps; callers ensure this
    // with their minimum size test. A count of 2 needs exactly 50 bytes left, so 49 and 51 both
    // fail.
    if (payload.size() - cursor != count * kadContactLength)
        return false;
    out.clear();
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
        out.push_back(readKadContact(payload, cursor));
    return true;
}

// id, TCP port and version: how the bootstrap response and the hellos start.
std::string nodeHead(std::string_view id, uint16_t tcpPort, uint8_t version)
{
    checkHash(id);
    std::string out(id);
    out += encodeU16(tcpPort);
    out += static_cast<char>(version);
    return out;
}

// Works for any record with id, tcpPort and version members. It consumes 19 bytes, which the
// callers have checked for.
template <typename Record>
void readNodeHead(std::string_view payload, uint64_t& cursor, Record& out)
{
    out.id = readBytes(payload, cursor, kadIdLength);
    out.tcpPort = readU16(payload, cursor);
    out.version = readU8(payload, cursor);
}

std::string writeContacts(const std::vector<KadContact>& contacts)
{
    std::string out;
    out.reserve(contacts.size() * kadContactLength);
    for (const KadContact& contact : contacts)
        out += writeKadContact(contact);
    return out;
}

}  // namespace

std::array<uint32_t, 4> kadIdWords(std::string_view id)
{
    checkHash(id);
    return {loadU32(id.substr(0, 4)), loadU32(id.substr(4, 4)), loadU32(id.substr(8, 4)),
            loadU32(id.substr(12, 4))};
}

std::string kadDistance(std::string_view a, std::string_view b)
{
    checkHash(a);
    checkHash(b);
    std::string out(kadIdLength, '\0');
    for (size_t i = 0; i < kadIdLength; ++i)
        out[i] = static_cast<char>(a[i] ^ b[i]);
    return out;
}

bool kadDistanceLess(std::string_view a, std::string_view b)
{
    // Arrays compare from the front and word 0 is the most significant, so this is a 128-bit
    // comparison. Comparing the raw strings would give another order: bytes 00 01 00 00 are the
    // word 256 and 01 00 00 00 the word 1, yet the second string sorts higher.
    return kadIdWords(a) < kadIdWords(b);
}

bool kadCloser(std::string_view target, std::string_view a, std::string_view b)
{
    // Same order as kadDistanceLess on two kadDistance results, but without building the strings.
    // The first differing word decides: for target word 5, a word 4 and b word 1, the distances
    // are 1 and 4, so a is nearer. Equal distances mean equal ids and give false, which keeps this
    // usable as a strict sort order.
    const auto t = kadIdWords(target), x = kadIdWords(a), y = kadIdWords(b);
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t dx = t[i] ^ x[i], dy = t[i] ^ y[i];
        if (dx != dy)
            return dx < dy;
    }
    return false;
}

std::string kadIdFromHash(std::string_view hash)
{
    checkHash(hash);
    std::string out(kadIdLength, '\0');
    // Bytes 0 1 2 3 of a group become 3 2 1 0 while the groups keep their places, so a second call
    // restores the input.
    for (size_t group = 0; group < kadIdLength; group += 4)
        for (size_t i = 0; i < 4; ++i)
            out[group + i] = hash[group + 3 - i];
    return out;
}

bool KadContact::isValid() const
{
    // Private addresses pass this test; isPrivateAddress answers that separately. On UDP port 53,
    // version 5 is refused and version 6 accepted.
    return id.size() == kadIdLength && !address.empty() && address != "0.0.0.0" && udpPort != 0 &&
           version >= 2 && !(udpPort == 53 && version <= 5);
}

bool sameKadEndpoint(const KadContact& a, const KadContact& b)
{
    return a.address == b.address && a.udpPort == b.udpPort;
}

bool sameKadContact(const KadContact& stored, const KadContact& candidate)
{
    // Without the empty test, two contacts that both lack an id would count as the same one.
    return (!stored.id.empty() && stored.id == candidate.id) || sameKadEndpoint(stored, candidate);
}

bool isPrivateAddress(std::string_view address)
{
    uint32_t wire = 0;
    try {
        wire = parseIpv4(address);
    } catch (const ProtocolError&) {
        return false;
    }
    const uint32_t first = wire & 0xFF;
    const uint32_t second = (wire >> 8) & 0xFF;
    return first == 10 || first == 127 || (first == 172 && second >= 16 && second <= 31)
        || (first == 192 && second == 168);
}

std::string kadAddressText(uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

uint32_t kadAddressValue(std::string_view text)
{
    return __builtin_bswap32(parseIpv4(text));
}

std::string writeKadContact(const KadContact& contact)
{
    // The fields add up to 16 + 4 + 2 + 2 + 1 = 25 bytes, which must stay equal to
    // kadContactLength, and readKadContact must read them in this order. udpKey is not sent, so a
    // contact read back has it at 0.
    checkHash(contact.id);
    std::string out = contact.id;
    out += encodeU32(kadAddressValue(contact.address));
    out += encodeU16(contact.udpPort);
    out += encodeU16(contact.tcpPort);
    out += static_cast<char>(contact.version);
    return out;
}

KadContact readKadContact(std::string_view payload, uint64_t& cursor)
{
    KadContact contact;
    contact.id = readBytes(payload, cursor, kadIdLength);
    contact.address = kadAddressText(readU32(payload, cursor));
    contact.udpPort = readU16(payload, cursor);
    contact.tcpPort = readU16(payload, cursor);
    contact.version = readU8(payload, cursor);
    return contact;
}

std::string encodeKadBootstrapResponse(std::string_view id, uint16_t tcpPort, uint8_t version,
                                       const std::vector<KadContact>& contacts)
{
    checkHash(id);
    // The count travels in 16 bits; without this limit 65536 contacts would be announced as 0.
    if (contacts.size() > 0xFFFF)
        throw ProtocolError("Too many ED2K Kad contacts.");
    std::string out = nodeHead(id, tcpPort, version);
    out += encodeU16(static_cast<uint16_t>(contacts.size()));
    out += writeContacts(contacts);
    return out;
}

bool decodeKadBootstrapResponse(std::string_view payload, KadBootstrapResponse& out)
{
    // 16 id bytes, port, version and a two-byte count make 21, the size of a response without
    // contacts.
    if (payload.size() < kadIdLength + 5)
        return false;
    uint64_t cursor = 0;
    readNodeHead(payload, cursor, out);
    const uint16_t count = readU16(payload, cursor);
    return readContacts(payload, cursor, count, out.contacts);
}

std::string encodeKadHello(std::string_view id, uint16_t tcpPort, uint8_t version, bool requestsAck,
                           bool tcpFirewalled, bool udpFirewalled)
{
    // An ack request from a node with firewalled UDP gives 4 + 1 = 5. With no flag set, the tag is
    // left out and decodeKadHello reads all three as false.
    const uint32_t options = (requestsAck ? 4u : 0u) | (tcpFirewalled ? 2u : 0u) | (udpFirewalled ? 1u : 0u);
    std::string out = nodeHead(id, tcpPort, version);
    if (options == 0) {
        out += '\0';
    } else {
        // Kad tags carry their name with a 16-bit length even when it is one
        // byte: amuled reads no compact tag names in Kad messages and drops
        // a hello that has one. The options fit a one-byte integer tag.
        out += '\x01';
        out += '\x09';
        out += encodeU16(1);
        out += static_cast<char>(kadHelloOptionsTag);
        out += static_cast<char>(options);
    }
    return out;
}

bool decodeKadHello(std::string_view payload, KadHello& out)
{
    if (payload.size() < kadIdLength + 4)
        return false;
    uint64_t cursor = 0;
    readNodeHead(payload, cursor, out);
    const uint8_t count = readU8(payload, cursor);
    // Every tag takes at least two bytes (type and name).
    if (payload.size() - cursor < 2u * count)
        return false;
    // The eD2k list reader with the one-byte count in place of its own.
    if (!parseTagList(encodeU32(count) + std::string(payload.substr(cursor)), out.tags))
        return false;
    // Clears what a reused record may still hold, since a hello without the options tag must read
    // as false. If the tag occurs more than once, the last integer one wins.
    out.requestsAck = out.tcpFirewalled = out.udpFirewalled = false;
    for (const Tag& tag : out.tags) {
        if (tag.nameId != kadHelloOptionsTag || tag.kind != Tag::Kind::Integer)
            continue;
        out.requestsAck = (tag.integer & 4) != 0;
        out.tcpFirewalled = (tag.integer & 2) != 0;
        out.udpFirewalled = (tag.integer & 1) != 0;
    }
    return true;
}

std::string encodeKadHelloAck(std::string_view id)
{
    checkHash(id);
    // Appending the character adds one zero byte, for 17 in total; an empty-looking string literal
    // would add nothing.
    return std::string(id) + '\0';
}

std::string encodeKadRequest(uint8_t type, std::string_view target, std::string_view receiverId)
{
    checkHash(target);
    checkHash(receiverId);
    std::string out(1, static_cast<char>(type));
    out += target;
    out += receiverId;
    return out;
}

bool decodeKadRequest(std::string_view payload, KadRequest& out)
{
    // Exactly 33 bytes: the type and two ids. Trailing bytes are refused too.
    if (payload.size() != 1 + 2 * kadIdLength)
        return false;
    out.type = static_cast<uint8_t>(payload[0]);
    out.target = std::string(payload.substr(1, kadIdLength));
    out.receiverId = std::string(payload.substr(1 + kadIdLength));
    return true;
}

std::string encodeKadResponse(std::string_view target, const std::vector<KadContact>& contacts)
{
    checkHash(target);
    // Here the count is a single byte, so 256 contacts would be announced as 0.
    if (contacts.size() > 0xFF)
        throw ProtocolError("Too many ED2K Kad response contacts.");
    std::string out(target);
    out += static_cast<char>(contacts.size());
    out += writeContacts(contacts);
    return out;
}

bool decodeKadResponse(std::string_view payload, KadResponse& out)
{
    if (payload.size() < kadIdLength + 1)
        return false;
    uint64_t cursor = 0;
    out.target = readBytes(payload, cursor, kadIdLength);
    const uint8_t count = readU8(payload, cursor);
    return readContacts(payload, cursor, count, out.contacts);
}

std::string encodeKadPublishResponse(std::string_view target, uint8_t load)
{
    checkHash(target);
    return std::string(target) + static_cast<char>(load);
}

bool decodeKadPublishResponse(std::string_view payload, KadPublishResponse& out)
{
    if (payload.size() != kadIdLength + 1)
        return false;
    out.target = std::string(payload.substr(0, kadIdLength));
    out.load = static_cast<uint8_t>(payload[kadIdLength]);
    return true;
}

std::string encodeKadFirewallCheck(uint16_t tcpPort, std::string_view userHash, uint8_t connectOptions)
{
    checkHash(userHash);
    std::string out = encodeU16(tcpPort);
    out += userHash;
    out += static_cast<char>(connectOptions);
    return out;
}

bool decodeKadFirewallCheck(std::string_view payload, KadFirewallCheck& out)
{
    // 2 + 16 + 1 bytes. The user hash is copied as it stands, without the byte reversal of
    // kadIdFromHash.
    if (payload.size() != 2 + hashLength + 1)
        return false;
    out.tcpPort = loadU16(payload.substr(0, 2));
    out.userHash = std::string(payload.substr(2, hashLength));
    out.connectOptions = static_cast<uint8_t>(payload[2 + hashLength]);
    return true;
}

std::string encodeKadAddress(std::string_view address)
{
    return encodeU32(kadAddressValue(address));
}

bool decodeKadAddress(std::string_view payload, std::string& address)
{
    if (payload.size() != 4)
        return false;
    address = kadAddressText(loadU32(payload));
    return true;
}

}  // namespace tulvo::ed2k
