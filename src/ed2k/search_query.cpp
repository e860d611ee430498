// The query side of a keyword search: the server expression and Kad's word.
#include "ed2k/search_query.h"

#include <cstdint>
#include <limits>

#include "core/text.h"
#include "ed2k/md4.h"

namespace tulvo::ed2k {

namespace {

// Turns a search query into the bytes a server reads, and separately reduces its keyword to the
// single word, and that word's MD4, used for Kad. For servers, the query first becomes a flat list
// of terms, which are then encoded one by one and joined by ANDs. The Kad path uses the keyword
// alone, so sizes, types and source counts have no effect on it. No state is kept between calls.
struct SearchTerm {
    enum class Kind : int32_t { Keyword = 0, String = 1, Numeric = 2 };
    Kind kind = Kind::Keyword;
    std::string text;
    uint8_t tagId = 0;
    uint8_t op = 0;
    uint64_t value = 0;
};

constexpr uint8_t kMinimum = 0x01;
constexpr uint8_t kMaximum = 0x02;
constexpr size_t kMaxTerms = 30;

// The keyword term is added unconditionally, so the list is never empty; an empty keyword is only
// refused later, in encodeTerm.
std::vector<SearchTerm> termsOf(const SearchQuery& query)
{
    using Kind = SearchTerm::Kind;
    std::vector<SearchTerm> terms;
    terms.push_back({Kind::Keyword, query.keyword});
    if (!query.fileType.empty())
        terms.push_back({Kind::String, query.fileType, 0x03});
    // Testing for more than zero also drops negative sizes, which the cast would turn into huge
    // unsigned values.
    if (query.minSize > 0)
        terms.push_back({Kind::Numeric, {}, 0x02, kMinimum, static_cast<uint64_t>(query.minSize)});
    if (query.maxSize > 0)
        terms.push_back({Kind::Numeric, {}, 0x02, kMaximum, static_cast<uint64_t>(query.maxSize)});
    if (query.minSourceCount != 0)
        terms.push_back({Kind::Numeric, {}, 0x15, kMinimum, query.minSourceCount});
    if (query.minCompleteSourceCount != 0)
        terms.push_back({Kind::Numeric, {}, 0x30, kMinimum, query.minCompleteSourceCount});
    if (!query.extension.empty())
        terms.push_back({Kind::String, query.extension, 0x04});
    return terms;
}

// The one-byte tag name that ends string and numeric terms.
std::string tagName(uint8_t tagId)
{
    return encodeU16(1) + std::string(1, static_cast<char>(tagId));
}

std::string encodeTerm(const SearchTerm& term, bool allow64)
{
    switch (term.kind) {
    case SearchTerm::Kind::Keyword:
        if (term.text.empty())
            throw ProtocolError("ED2K search keyword is empty.");
        // The limit also keeps the length within the 16 bits written in front of the text.
        if (term.text.size() > maxSearchKeywordBytes)
            throw ProtocolError("ED2K search keyword is too long.");
        return '\x01' + encodeU16(static_cast<uint16_t>(term.text.size())) + term.text;
    case SearchTerm::Kind::String:
        if (term.text.size() > maxSearchTagValueBytes)
            throw ProtocolError("ED2K search tag value is too long.");
        return '\x02' + encodeU16(static_cast<uint16_t>(term.text.size())) + term.text + tagName(term.tagId);
    case SearchTerm::Kind::Numeric:
        break;
    }
    constexpr uint64_t max32 = std::numeric_limits<uint32_t>::max();
    // A value of exactly 2^32 - 1 still takes the 32-bit form; only larger ones need the 64-bit
    // one.
    if (allow64 && term.value > max32)
        return '\x08' + encodeU64(term.value) + static_cast<char>(term.op) + tagName(term.tagId);
    // Servers without 64-bit support read "at least 4 GiB - 1" as the nearest they can.
    const auto value = static_cast<uint32_t>(term.value > max32 ? max32 : term.value);
    return '\x03' + encodeU32(value) + static_cast<char>(term.op) + tagName(term.tagId);
}

bool isWordByte(unsigned char c)
{
    // Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character never splits a word.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

}  // namespace

std::string encodeSearchExpression(const SearchQuery& query, bool allow64)
{
    const std::vector<SearchTerm> terms = termsOf(query);
    if (terms.size() > kMaxTerms)
        throw ProtocolError("Too many ED2K search terms.");
    // Prefix notation: each AND stands before the term it joins to the rest.
    std::string out;
    for (size_t i = 0; i < terms.size(); ++i) {
        // The last term gets no AND: three terms A, B, C are written as AND A AND B C, and a lone
        // keyword stands bare.
        if (i + 1 < terms.size())
            out += std::string(2, '\0');
        out += encodeTerm(terms[i], allow64);
    }
    return out;
}

std::string kadKeyword(const SearchQuery& query)
{
    // Lowered before the word is chosen, because the hash depends on its exact bytes.
    const std::string keyword = toLower(query.keyword);
    std::string best;
    size_t bestLength = 0;
    size_t i = 0;
    while (i < keyword.size()) {
        if (!isWordByte(static_cast<unsigned char>(keyword[i]))) {
            ++i;
            continue;
        }
        const size_t begin = i;
        size_t characters = 0;
        for (; i < keyword.size() && isWordByte(static_cast<unsigned char>(keyword[i])); ++i) {
            const auto c = static_cast<unsigned char>(keyword[i]);
            if (c < 0x80 || c > 0xBF)  // continuation bytes add no character
                ++characters;
        }
        // Length is compared in characters, not bytes, so two Cyrillic letters (four bytes) are
        // too short. On a tie the earlier word stays: "red blue pink" gives "blue".
        if (characters >= 3 && characters > bestLength) {
            best = keyword.substr(begin, i - begin);
            bestLength = characters;
        }
    }
    return best;
}

std::string kadKeywordHash(const SearchQuery& query)
{
    const std::string word = kadKeyword(query);
    // A keyword that is not empty can still end here: "ab 12" has no word of three characters.
    if (word.empty())
        throw ProtocolError("ED2K Kad search keyword is empty.");
    return md4(word);
}

}  // namespace tulvo::ed2k
