// The answer side of a keyword search: server answers (opcode 0x33) and Kad
// keyword entries become SearchResults through one tag table.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/text.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/search_query.h"

namespace tulvo::ed2k {

namespace {

constexpr uint32_t kMaxResultsPerAnswer = 10000;
// Hash, client ID, port and the tag count: the least an entry can be.
constexpr uint64_t kEntryHead = 16 + 4 + 2 + 4;
constexpr uint32_t kFirstHighId = 0x1000000;
constexpr size_t kMaxNameExtension = 7;

using TextField = std::string SearchResult::*;

// A string tag fills the field of the first row its id or its name matches;
// names are compared exactly, so "album" fills nothing.
struct StringTagRow {
    uint8_t id;
    const char* name;  // nullptr: only the id counts
    TextField field;
};

constexpr StringTagRow kStringTags[] = {
    {0x01, nullptr, &SearchResult::name},
    {0x03, nullptr, &SearchResult::fileType},
    {0x04, nullptr, &SearchResult::extension},
    {0xD0, "Artist", &SearchResult::mediaArtist},
    {0xD1, "Album", &SearchResult::mediaAlbum},
    {0xD2, "Title", &SearchResult::mediaTitle},
    {0xD3, "length", &SearchResult::mediaLength},
    {0xD5, "codec", &SearchResult::mediaCodec},
};

bool matches(const Tag& tag, uint8_t id, const char* name)
{
    return (tag.nameId != 0 && tag.nameId == id) || (name != nullptr && tag.name == name);
}

void applyIntegerTag(SearchResult& result, const Tag& tag, uint64_t& sizeLow, uint64_t& sizeHigh)
{
    const auto low32 = static_cast<uint32_t>(tag.integer);
    if (matches(tag, 0x02, nullptr))
        sizeLow = tag.integer;
    else if (matches(tag, 0x3A, nullptr))
        sizeHigh = tag.integer;
    else if (matches(tag, 0x15, nullptr))
        result.sourceCount = low32;
    else if (matches(tag, 0x30, nullptr))
        result.completeSourceCount = low32;
    else if (matches(tag, 0xD3, nullptr))
        result.mediaLength = std::to_string(tag.integer);
    else if (matches(tag, 0xD4, "bitrate"))
        result.mediaBitrate = low32;
}

}  // namespace

void applyResultTag(SearchResult& result, const Tag& tag, uint64_t& sizeLow, uint64_t& sizeHigh)
{
    if (tag.kind == Tag::Kind::Integer) {
        applyIntegerTag(result, tag, sizeLow, sizeHigh);
    } else if (tag.kind == Tag::Kind::String) {
        const auto* row = std::find_if(std::begin(kStringTags), std::end(kStringTags),
                                       [&](const StringTagRow& r) { return matches(tag, r.id, r.name); });
        if (row == std::end(kStringTags))
            return;
        // The name is judged whole by the callers; a cut one would be another file's name.
        if (row->field == &SearchResult::name)
            result.name = tag.text;
        else
            result.*(row->field) = cutUtf8(tag.text, maxResultTextBytes);
    }
}

bool finishSearchResult(SearchResult& result, uint64_t sizeLow, uint64_t sizeHigh, const std::string& network)
{
    const uint64_t size = sizeLow | ((sizeHigh & 0xFFFFFFFFu) << 32);
    if (size >> 63)
        return false;
    result.size = size;
    result.sourceNetwork = network;
    if (result.extension.empty()) {
        const size_t dot = result.name.rfind('.');
        if (dot != std::string::npos) {
            const size_t length = result.name.size() - dot - 1;
            if (length >= 1 && length <= kMaxNameExtension)
                result.extension = toLower(std::string_view(result.name).substr(dot + 1));
        }
    }
    Ed2kLink link;
    link.name = result.name;
    link.size = result.size;
    link.fileHash = result.hash;
    link.sources = result.sources;
    result.link = formatEd2kLink(link);
    return true;
}

bool parseServerSearchResults(std::string_view payload, SearchResultBatch& batch, const std::string& network)
{
    if (payload.size() < 4)
        return false;
    uint64_t cursor = 0;
    const uint32_t count = readU32(payload, cursor);
    if (count > kMaxResultsPerAnswer)
        return false;
    batch.results.clear();
    // Only as many as the bytes can hold: the count is the server's word.
    batch.results.reserve(std::min<uint64_t>(count, (payload.size() - cursor) / kEntryHead));
    for (uint32_t i = 0; i < count; ++i) {
        if (payload.size() - cursor < 22)
            return false;
        SearchResult result;
        result.hash = readBytes(payload, cursor, hashLength);
        const uint32_t clientId = readU32(payload, cursor);
        const uint16_t port = readU16(payload, cursor);
        // A low ID is reachable only through its server: no source of ours.
        if (clientId >= kFirstHighId && port != 0)
            result.sources.push_back(Endpoint{formatIpv4(clientId), port, 0, {}});
        const uint32_t tagCount = readU32(payload, cursor);
        if (tagCount > maxTagCount)
            return false;
        for (uint32_t t = 0; t < tagCount; ++t)
            result.tags.push_back(readTag(payload, cursor));
        uint64_t sizeLow = 0;
        uint64_t sizeHigh = 0;
        for (const Tag& tag : result.tags)
            applyResultTag(result, tag, sizeLow, sizeHigh);
        if (!finishSearchResult(result, sizeLow, sizeHigh, network))
            return false;
        if (result.name.size() <= maxResultNameBytes)
            batch.results.push_back(std::move(result));
    }
    batch.more = false;
    if (payload.size() - cursor == 1) {
        batch.more = payload[cursor] != 0;
        ++cursor;
    }
    return cursor == payload.size();
}

std::vector<SearchResult> searchResultsFromKad(const std::vector<KadSearchEntry>& entries,
                                               const std::string& network)
{
    std::vector<SearchResult> results;
    for (const KadSearchEntry& entry : entries) {
        if (entry.id.size() != hashLength)
            continue;
        SearchResult result;
        result.hash = entry.id;
        result.tags = entry.tags;
        uint64_t sizeLow = 0;
        uint64_t sizeHigh = 0;
        for (const Tag& tag : result.tags)
            applyResultTag(result, tag, sizeLow, sizeHigh);
        if (result.name.empty() || result.name.size() > maxResultNameBytes
            || !finishSearchResult(result, sizeLow, sizeHigh, network))
            continue;
        // Made from Kad's byte order; the search service links the final hash.
        result.link.clear();
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace tulvo::ed2k
