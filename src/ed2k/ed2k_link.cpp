// Reading and writing ED2K links. Every check runs in link order, so a link
// with several faults reports the first one met.
#include "ed2k/ed2k_link.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tulvo::ed2k {

namespace {

// A character's position is its five-bit value: "A" is 0, "Z" 25, "2" 26 and "7" 31.
// formatAichHash indexes this string and parseAichHash searches it, so the order must stay as it
// is.
constexpr std::string_view base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 20 bytes are 160 bits, exactly 32 characters of five bits, so a whole hash leaves no bits over.
constexpr size_t aichLength = 20;

struct TypeWord {
    Ed2kLink::Type type;
    std::string_view word;
};
// parseEd2kLink compares these words exactly, letter case included, and hands the matching one to
// parseListLink for its check and messages.
constexpr TypeWord typeWords[] = {
    {Ed2kLink::Type::File, "file"},
    {Ed2kLink::Type::Server, "server"},
    {Ed2kLink::Type::ServerList, "serverlist"},
    {Ed2kLink::Type::NodesList, "nodeslist"},
    {Ed2kLink::Type::Search, "search"},
};

// Being [[noreturn]], it lets callers use a checked value straight after the test, and lets
// parseEd2kLink end without a return.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args)
{
    throw ProtocolError(fmt::format(format, std::forward<Args>(args)...));
}

// Only the non-empty pieces: doubled separators and separators at either end
// add nothing.
std::vector<std::string_view> splitFields(std::string_view text, char separator)
{
    // The pieces are views into text, so the caller keeps that text alive while it uses them.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // After the last piece start is one past the size, which ends the loop. With start equal to
    // the size, as after a trailing separator, the piece found is empty and dropped. "a||b|" gives
    // "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string parseEd2kHash(std::string_view text)
{
    std::optional<std::string> bytes;
    // The length is checked before decoding, so text of another length never reaches fromHex and
    // fails like bad digits do.
    if (text.size() == 2 * hashLength)
        bytes = fromHex(text);
    if (!bytes || bytes->size() != hashLength)
        fail("Bad ED2K hash.");
    return *bytes;
}

uint16_t parsePort(std::string_view text)
{
    const std::optional<uint64_t> port = parseDecimal(text);
    // The range is checked on the 64-bit value: narrowed first, 65536 would wrap to 0 and 65537
    // would pass as port 1.
    if (!port || *port < 1 || *port > 65535)
        fail("Bad ED2K port: {}", text);
    return static_cast<uint16_t>(*port);
}

// "p=": part hashes joined by ":".
void readPartHashes(std::string_view list, Ed2kLink& link)
{
    const auto pieces = splitFields(list, ':');
    // "p=" with nothing but colons after it is an error, whereas an empty source list simply adds
    // no sources.
    if (pieces.empty())
        fail("Bad ED2K part hash list.");
    for (std::string_view piece : pieces)
        link.partHashes.push_back(parseEd2kHash(piece));
}

// "sources,": host:port[:crypt options[:user hash]] entries joined by ",".
void readSources(std::string_view list, Ed2kLink& link)
{
    for (std::string_view entry : splitFields(list, ',')) {
        const auto pieces = splitFields(entry, ':');
        // The entry is split before the host is decoded, so an escaped colon in the host stays
        // part of it. A bare one counts as a separator, and more than four pieces are refused.
        if (pieces.size() < 2 || pieces.size() > 4)
            fail("Bad ED2K endpoint: {}", entry);
        Endpoint source;
        source.host = percentDecode(pieces[0]);
        source.port = parsePort(pieces[1]);
        if (pieces.size() > 2) {
            const std::optional<uint64_t> crypt = parseDecimal(pieces[2]);
            if (!crypt || *crypt > 65535)
                fail("Bad ED2K crypt options: {}", pieces[2]);
            source.cryptOptions = static_cast<uint16_t>(*crypt);
        }
        // The user hash is only found by its place after the crypt options, so a link that has a
        // hash must spell out the options even when they are 0.
        if (pieces.size() > 3)
            source.userHash = parseEd2kHash(pieces[3]);
        link.sources.push_back(std::move(source));
    }
}

Ed2kLink parseFileLink(const std::vector<std::string_view>& fields)
{
    if (fields.size() < 6)
        fail("Malformed ED2K file link.");
    Ed2kLink link;
    link.type = Ed2kLink::Type::File;
    // A path separator in a name would reach into other directories.
    link.name = replaceAll(replaceAll(percentDecode(fields[2]), "/", "_"), "\\", "_");
    const std::optional<uint64_t> size = parseDecimal(fields[3]);
    if (!size || *size < 1 || *size > maxEd2kFileSize)
        fail("Bad ED2K file size: {}", fields[3]);
    link.size = *size;
    link.fileHash = parseEd2kHash(fields[4]);
    if (link.name.empty())
        fail("ED2K file link has empty file name.");
    // Optional fields may come in any order. Repeated "p=" and "sources," fields add to their
    // lists, while a later "h=" replaces the earlier one.
    for (size_t i = 5; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        if (field.starts_with("p="))
            readPartHashes(field.substr(2), link);
        else if (field.starts_with("h="))
            link.aichHash = parseAichHash(field.substr(2));
        else if (field.starts_with("sources,"))
            readSources(field.substr(8), link);
        // Anything else, the closing "/" included, is not ours to judge.
    }
    return link;
}

Ed2kLink parseServerLink(const std::vector<std::string_view>& fields)
{
    // The count must match exactly: prefix, word, host, port and "/". Unlike a file link, this
    // form takes no optional fields.
    if (fields.size() != 5 || fields[4] != "/")
        fail("Malformed ED2K server link.");
    Ed2kLink link;
    link.type = Ed2kLink::Type::Server;
    link.serverHost = percentDecode(fields[2]);
    link.serverPort = parsePort(fields[3]);
    if (link.serverHost.empty())
        fail("ED2K server link has empty host.");
    return link;
}

Ed2kLink parseSearchLink(const std::vector<std::string_view>& fields)
{
    if (fields.size() != 4 || fields[3] != "/")
        fail("Malformed ED2K search link.");
    Ed2kLink link;
    link.type = Ed2kLink::Type::Search;
    link.name = percentDecode(fields[2]);
    if (link.name.empty())
        fail("ED2K search link has empty keyword.");
    return link;
}

Ed2kLink parseListLink(const std::vector<std::string_view>& fields, Ed2kLink::Type type, std::string_view word)
{
    if (fields.size() != 4 || fields[0] != "ed2k://" || fields[1] != word || fields[3] != "/")
        fail("Malformed ED2K {} link.", word);
    Ed2kLink link;
    link.type = type;
    link.url = percentDecode(fields[2]);
    if (link.url.empty())
        fail("ED2K {} link has empty URL.", word);
    return link;
}

}  // namespace

bool isEd2kLink(std::string_view text) { return istartsWith(text, "ed2k://"); }

Ed2kLink parseEd2kLink(std::string_view text)
{
    // Some sites escape every separator; only then is "%7C" a separator.
    std::string unescaped(text);
    // Without this test a name holding an escaped separator, such as "a%7Cb", would be cut in two.
    // In a link with plain separators it stays whole here and is decoded later as part of the
    // name.
    if (istartsWith(text, "ed2k://%7C"))
        unescaped = replaceAll(replaceAll(text, "%7C", "|"), "%7c", "|");
    // The fields point into unescaped, which therefore has to live until the link is built.
    const auto fields = splitFields(unescaped, '|');
    if (fields.size() < 2 || fields[0] != "ed2k://")
        fail("Malformed ED2K link.");
    for (const TypeWord& entry : typeWords) {
        if (fields[1] != entry.word)
            continue;
        switch (entry.type) {
        case Ed2kLink::Type::File:
            return parseFileLink(fields);
        case Ed2kLink::Type::Server:
            return parseServerLink(fields);
        case Ed2kLink::Type::Search:
            return parseSearchLink(fields);
        case Ed2kLink::Type::ServerList:
        case Ed2kLink::Type::NodesList:
            return parseListLink(fields, entry.type, entry.word);
        }
    }
    fail("Unsupported ED2K link type: {}", fields[1]);
}

// The optional parts are written in the order part hashes, AICH hash, sources, each closed by "|"
// and left out when empty. A hash of the wrong length throws, so no half-written link is returned.
std::string formatEd2kLink(const Ed2kLink& link)
{
    if (link.type != Ed2kLink::Type::File)
        fail("Only ED2K file links can be serialized.");
    checkHash(link.fileHash);
    std::string text = fmt::format("ed2k://|file|{}|{}|{}|", percentEncode(link.name), link.size, toHex(link.fileHash));
    if (!link.partHashes.empty()) {
        text += "p=";
        for (size_t i = 0; i < link.partHashes.size(); ++i) {
            checkHash(link.partHashes[i]);
            if (i > 0)
                text += ':';
            text += toHex(link.partHashes[i]);
        }
        text += '|';
    }
    if (!link.aichHash.empty()) {
        if (link.aichHash.size() != aichLength)
            fail("Bad ED2K AICH hash length.");
        text += "h=" + formatAichHash(link.aichHash) + "|";
    }
    if (!link.sources.empty()) {
        text += "sources,";
        for (size_t i = 0; i < link.sources.size(); ++i) {
            const Endpoint& source = link.sources[i];
            if (i > 0)
                text += ',';
            text += fmt::format("{}:{}", percentEncode(source.host), source.port);
            // With a user hash the options are written even when 0, giving "host:4662:0:hash";
            // otherwise readSources would take the hash for the options.
            if (source.cryptOptions != 0 || !source.userHash.empty())
                text += fmt::format(":{}", source.cryptOptions);
            if (!source.userHash.empty()) {
                checkHash(source.userHash);
                text += ":" + toHex(source.userHash);
            }
        }
        text += '|';
    }
    text += '/';
    return text;
}

Endpoint parseEndpoint(std::string_view text)
{
    // The last colon splits, so a host with colons of its own works: "::1:4662" gives "::1" and
    // 4662. An empty host or port is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        fail("Bad ED2K endpoint: {}", text);
    Endpoint endpoint;
    endpoint.host = percentDecode(text.substr(0, colon));
    endpoint.port = parsePort(text.substr(colon + 1));
    return endpoint;
}

std::string formatAichHash(std::string_view hash)
{
    std::string text;
    uint32_t buffer = 0;
    int pending = 0;
    // Bits are taken from the top: buffer collects bytes and pending counts its low bits not yet
    // written. The byte 0xFF gives 0xFF >> 3 = 31, "7", with three bits left. Older bits stay
    // above them until they shift out, and the mask hides them.
    for (unsigned char byte : hash) {
        buffer = (buffer << 8) | byte;
        pending += 8;
        while (pending >= 5) {
            pending -= 5;
            text += base32Alphabet[(buffer >> pending) & 31];
        }
    }
    // The rest is filled with zero bits on the right: the three bits left of 0xFF become 28, "4",
    // so the text is "74". A 20-byte hash never gets here.
    if (pending > 0)
        text += base32Alphabet[(buffer << (5 - pending)) & 31];
    return text;
}

std::string parseAichHash(std::string_view text)
{
    std::string bytes;
    uint32_t buffer = 0;
    int pending = 0;
    for (char c : text) {
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        const size_t value = base32Alphabet.find(upper);
        if (value == std::string_view::npos)
            fail("Bad ED2K AICH hash.");
        // The reverse of formatAichHash: five bits go in per character, and a byte comes out once
        // eight wait. "74" gives 31, then 31 * 32 + 28 = 1020 with ten bits pending; 1020 >> 2 is
        // 0xFF, and two bits remain.
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            bytes += static_cast<char>((buffer >> pending) & 0xFF);
        }
        // Bits left at the end are dropped unchecked.
    }
    if (bytes.size() != aichLength)
        fail("Bad ED2K AICH hash.");
    return bytes;
}

}  // namespace tulvo::ed2k
