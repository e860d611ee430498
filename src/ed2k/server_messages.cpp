// The codecs of the messages between us and an eD2k server. Decoders answer
// false for a message that is to be ignored and throw ProtocolError for one
// that ends the connection.
#include "ed2k/server_session.h"

namespace tulvo::ed2k {

namespace {

// Tags of the login: what we are and what we can.
constexpr uint8_t loginTagVersion = 0x11;
constexpr uint32_t loginVersion = 60;
constexpr uint8_t loginTagFlags = 0x20;
// Zlib, a new-style hello, large files, crypt layer supported and requested,
// Unicode names: the server then hands us sources with crypt options (0x44).
constexpr uint32_t loginFlags = 0x0000071D;
constexpr uint8_t loginTagMuleVersion = 0xFB;
constexpr uint32_t loginMuleVersion = 0x03060000;

// The id counts when the tag's name is at most one byte long; a longer name has to match as text.
// Both spellings of a tag are thus accepted, and a tag that holds no string is refused whatever
// its id.
bool isTextTag(const Tag& tag, uint8_t id, const char* name)
{
    return tag.kind == Tag::Kind::String && ((tag.name.size() <= 1 && tag.nameId == id) || tag.name == name);
}

}  // namespace

std::string encodeLoginRequest(std::string_view userHash, uint32_t clientId, uint16_t tcpPort,
                               std::string_view clientName)
{
    checkHash(userHash);
    std::string out(userHash);
    out += encodeU32(clientId);
    out += encodeU16(tcpPort);
    // The number of tags appended below. It has to change together with them, as the reader of the
    // message relies on it to find the end.
    out += encodeU32(4);
    out += uint32Tag(loginTagVersion, loginVersion);
    out += uint32Tag(loginTagFlags, loginFlags);
    out += stringTag(0x01, clientName);
    out += uint32Tag(loginTagMuleVersion, loginMuleVersion);
    return out;
}

// A size below 2^32 takes four bytes. A larger one is marked by a zero in that place and follows
// in eight bytes: 4294967295 is sent as itself, 4294967296 as 0 and then the full value.
std::string encodeSourceRequest(std::string_view fileHash, uint64_t size)
{
    checkHash(fileHash);
    if (size >= (uint64_t{1} << 63))
        throw ProtocolError("Bad ED2K file size.");
    std::string out(fileHash);
    if (size < (uint64_t{1} << 32))
        return out + encodeU32(static_cast<uint32_t>(size));
    return out + encodeU32(0) + encodeU64(size);
}

bool decodeServerList(std::string_view payload, std::vector<Endpoint>& servers)
{
    if (payload.empty())
        return false;
    const auto count = static_cast<uint8_t>(payload[0]);
    // An entry is a four-byte address and a two-byte port, so a count of 3 needs 19 bytes. Bytes
    // after the last entry are tolerated, and a short message leaves the caller's list as it was.
    if (payload.size() < 1 + 6 * size_t{count})
        return false;
    servers.clear();
    uint64_t cursor = 1;
    for (unsigned i = 0; i < count; ++i)
        servers.push_back(readEndpoint(payload, cursor));
    return true;
}

bool decodeServerStatus(std::string_view payload, uint32_t& users, uint32_t& files)
{
    if (payload.size() < 8)
        return false;
    users = loadU32(payload);
    files = loadU32(payload.substr(4));
    return true;
}

bool decodeCallbackRequested(std::string_view payload, Endpoint& peer)
{
    // Six bytes are the address and port alone; 23 add one byte of crypt options and a 16-byte
    // user hash. Lengths of 7 to 22 fit neither form.
    if (payload.size() != 6 && payload.size() < 23)
        return false;
    uint64_t cursor = 0;
    peer = readEndpoint(payload, cursor);
    if (payload.size() >= 23) {
        peer.cryptOptions = readU8(payload, cursor);
        peer.userHash = readBytes(payload, cursor, hashLength);
    }
    return true;
}

bool decodeServerMessage(std::string_view payload, std::string& text)
{
    // The length prefix must match exactly: a text of 5 bytes comes in a payload of 7.
    if (payload.size() < 2 || loadU16(payload) != payload.size() - 2)
        return false;
    text = payload.substr(2);
    return true;
}

bool decodeIdChange(std::string_view payload, uint32_t& clientId, uint32_t& flags)
{
    if (payload.size() < 4)
        throw ProtocolError("Bad ID change");
    clientId = loadU32(payload);
    // Flags are optional. Zero makes offerFiles send our own ID and port in place of the special
    // IDs.
    flags = payload.size() >= 8 ? loadU32(payload.substr(4)) : 0;
    return true;
}

bool decodeServerIdent(std::string_view payload, std::string& name, std::string& description)
{
    // 22 bytes skipped plus the four of the tag count read next.
    if (payload.size() < 26)
        return false;
    uint64_t cursor = 22;  // the server's hash and address are not used
    const uint32_t count = readU32(payload, cursor);
    if (count > maxTagCount)
        return false;
    name.clear();
    description.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const Tag tag = readTag(payload, cursor);
        if (isTextTag(tag, 0x01, "name"))
            name = tag.text;
        else if (isTextTag(tag, 0x0B, "description"))
            description = tag.text;
    }
    return true;
}

// Sources are gathered aside and handed over once the whole message has been read, so a refused
// one leaves the caller's vector untouched. An entry takes 6 bytes, 7 with crypt options, and 23
// when bit 0x80 says that a user hash follows.
bool decodeFoundSources(std::string_view payload, std::string_view fileHash, bool withCryptOptions,
                        std::vector<FoundSource>& sources)
{
    if (payload.size() < hashLength || payload.substr(0, hashLength) != fileHash)
        return false;
    uint64_t cursor = hashLength;
    const uint8_t count = readU8(payload, cursor);
    std::vector<FoundSource> found;
    for (unsigned i = 0; i < count; ++i) {
        FoundSource source;
        const uint32_t address = readU32(payload, cursor);
        source.clientId = address;
        source.endpoint.host = formatIpv4(address);
        source.endpoint.port = readU16(payload, cursor);
        if (withCryptOptions) {
            source.endpoint.cryptOptions = readU8(payload, cursor);
            if (source.endpoint.cryptOptions & 0x80)
                source.endpoint.userHash = readBytes(payload, cursor, hashLength);
        }
        found.push_back(std::move(source));
    }
    // Bytes left over mean that the entries were not laid out as assumed, so none of them is used.
    if (cursor != payload.size())
        return false;
    sources = std::move(found);
    return true;
}

}  // namespace tulvo::ed2k
