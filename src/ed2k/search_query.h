// Keyword searches on the wire: the expression a search request to an eD2k
// server carries, the server's answer and Kad's keyword answers decoded into
// one kind of search result, and the word of a keyword that Kad looks for.
// Every function is pure; damaged input or a query that cannot be written
// throws ProtocolError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/kad_search.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

// What an RPC client asked for; 0 and empty texts mean "no condition".
struct SearchQuery {
    std::string keyword;  // never empty
    std::string fileType;
    std::string extension;
    int64_t minSize = 0;
    int64_t maxSize = 0;
    uint32_t minSourceCount = 0;
    uint32_t minCompleteSourceCount = 0;
};

// One hit, from a server answer or a Kad keyword answer.
struct SearchResult {
    std::string hash;  // 16 bytes
    std::string name;
    uint64_t size = 0;  // below 2^63
    uint32_t sourceCount = 0;
    uint32_t completeSourceCount = 0;
    std::string fileType;
    std::string extension;  // without the dot
    std::string mediaArtist;
    std::string mediaAlbum;
    std::string mediaTitle;
    std::string mediaLength;
    uint32_t mediaBitrate = 0;
    std::string mediaCodec;
    std::string sourceNetwork;  // "server", "kad", or "both" once merged
    std::string link;  // the ED2K file link; empty for Kad results
    std::vector<Endpoint> sources;  // named in a server answer
    std::vector<Tag> tags;  // as read
};

struct SearchResultBatch {
    std::vector<SearchResult> results;
    bool more = false;  // the server holds more results than it sent
};

inline constexpr size_t maxSearchKeywordBytes = 450;
inline constexpr size_t maxSearchTagValueBytes = 20;
// What one result may carry once decoded. Longer texts come only from a
// broken or hostile answer: a name longer than any file name can be drops
// its result, every other text is cut (splitting no UTF-8 sequence).
inline constexpr size_t maxResultNameBytes = 255;
inline constexpr size_t maxResultTextBytes = 128;

// The expression of a server search (opcode 0x16). allow64 lets sizes of 4 GiB
// and more travel in 64 bits; servers without that flag get 2^32 - 1.
std::string encodeSearchExpression(const SearchQuery& query, bool allow64);

// The payload of a server's search answer (opcode 0x33). False for any
// violation (the caller drops the whole answer, which may be half-filled); a
// tag list running past the payload throws "Truncated ED2K data.". An entry
// whose name is over maxResultNameBytes is left out, the rest still read.
bool parseServerSearchResults(std::string_view payload, SearchResultBatch& batch, const std::string& network);

// Copies one tag into the field its id or name selects; the two size parts
// collect the low and high 32-bit halves of the size. Texts other than the
// name are cut to maxResultTextBytes.
void applyResultTag(SearchResult& result, const Tag& tag, uint64_t& sizeLow, uint64_t& sizeHigh);

// Sets size, network, an extension taken from the name when no tag gave one,
// and the file link. False (result untouched) for a size of 2^63 or more.
bool finishSearchResult(SearchResult& result, uint64_t sizeLow, uint64_t sizeHigh, const std::string& network);

// Entries without a 16-byte id, a name, a usable size, or with a name over
// maxResultNameBytes are skipped. Links stay empty: the hash is still in
// Kad's byte order.
std::vector<SearchResult> searchResultsFromKad(const std::vector<KadSearchEntry>& entries,
                                               const std::string& network);

// The longest word (at least three characters) of the keyword, in lower case;
// empty when there is none.
std::string kadKeyword(const SearchQuery& query);
// MD4 of kadKeyword; throws "ED2K Kad search keyword is empty." without one.
std::string kadKeywordHash(const SearchQuery& query);

}  // namespace tulvo::ed2k
