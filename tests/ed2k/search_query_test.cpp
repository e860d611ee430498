// Keyword searches byte for byte: the server expression with its limits, the
// server's answer with its counts, sources and more-results flag, the tag
// table that fills a result, Kad entries and the word Kad searches for.
#include "ed2k/search_query.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "ed2k/md4.h"
#include "ed2k/wire.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

// Builds wire bytes by hand from small encoders and compares what the search functions make of
// them with literal hex, field values or error texts. For server answers the helpers nest: tag
// strings go into answerEntry, entries into answer, and the whole into parseServerSearchResults.
// Kad results skip that framing: their tags are decoded one by one with readTag and handed over in
// KadSearchEntry objects. applyResultTag and finishSearchResult, the steps that fill and complete
// a result, are also called directly. The tests share only constant hashes, so they can run in any
// order.
std::string hex(std::string_view bytes) { return toHex(bytes); }

// A string tag named by a text rather than an id byte.
std::string namedStringTag(std::string_view name, std::string_view text)
{
    // Type byte, name length, name, then the value: "codec" with "mp3" gives 02, 0500, the name,
    // 0300, the text. Search expressions use the opposite order, value first and tag name last.
    return std::string(1, '\x02') + encodeU16(static_cast<uint16_t>(name.size())) + std::string(name) +
           encodeU16(static_cast<uint16_t>(text.size())) + std::string(text);
}

// The value has a fixed width, so no length goes before it: "bitrate" with 320 gives 03, 0700, the
// name, 40010000.
std::string namedUint32Tag(std::string_view name, uint32_t value)
{
    return std::string(1, '\x03') + encodeU16(static_cast<uint16_t>(name.size())) + std::string(name) +
           encodeU32(value);
}

// One entry of a 0x33 answer.
std::string answerEntry(const std::string& hash, uint32_t clientId, uint16_t port, const std::vector<std::string>& tags)
{
    // The head takes 16 + 4 + 2 + 4 = 26 bytes, a number the truncation test relies on. The tag
    // count comes from the vector and so agrees with the tags; cases that need a wrong count
    // assemble their bytes themselves.
    std::string out = hash + encodeU32(clientId) + encodeU16(port) + encodeU32(static_cast<uint32_t>(tags.size()));
    for (const auto& tag : tags)
        out += tag;
    return out;
}

// The trailer follows the last entry and stands for the optional more-results byte. Left empty,
// the answer simply ends after its entries, which the parser also accepts.
std::string answer(const std::vector<std::string>& entries, std::string_view trailer = {})
{
    std::string out = encodeU32(static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries)
        out += entry;
    return out + std::string(trailer);
}

// Sixteen bytes is the length a hash must have. Two different values let a test tell which of
// several entries survived.
const std::string hashA(16, '\xAA');
const std::string hashB(16, '\xBB');

SearchQuery queryOf(const std::string& keyword, const std::string& fileType = "", const std::string& extension = "")
{
    SearchQuery query;
    query.keyword = keyword;
    query.fileType = fileType;
    query.extension = extension;
    return query;
}

// Bypasses parsing, so that finishSearchResult can be tried with size parts given as plain
// arguments.
SearchResult named(const std::string& name)
{
    SearchResult result;
    result.hash = hashA;
    result.name = name;
    return result;
}

// The expression is in prefix form: 0000 stands before the left operand of each AND, and the last
// term has none of its own. The seven terms of the full query therefore carry six operators.
TEST(Ed2kSearchExpression, TermsAreJoinedByAndOperatorsInFixedOrder)
{
    SearchQuery keywordOnly;
    keywordOnly.keyword = "abc";
    EXPECT_EQ(hex(encodeSearchExpression(keywordOnly, false)), "010300616263");

    SearchQuery withType = keywordOnly;
    withType.fileType = "Audio";
    // A text term is 02, its length, its bytes, then a tag name of length one: 0100 followed by
    // the id, here 03 for the file type.
    EXPECT_EQ(hex(encodeSearchExpression(withType, false)), "0000" "010300616263" "020500417564696f" "0100" "03");

    SearchQuery all;
    all.keyword = "k";
    all.fileType = "Video";
    // A number term is 03, the value with its low byte first, a comparison byte, then the tag
    // name. 1000 becomes e8030000. Minimums carry comparison 01 and the maximum carries 02; both
    // sizes share id 02, so only that byte tells them apart.
    all.minSize = 1000;
    all.maxSize = 2000;
    all.minSourceCount = 3;
    all.minCompleteSourceCount = 4;
    all.extension = "avi";
    EXPECT_EQ(hex(encodeSearchExpression(all, true)),
              "0000" "0101006b"
              "0000" "020500566964656f" "0100" "03"
              "0000" "03e8030000" "01" "0100" "02"
              "0000" "03d0070000" "02" "0100" "02"
              "0000" "0303000000" "01" "0100" "15"
              "0000" "0304000000" "01" "0100" "30"
              "020300617669" "0100" "04");
}

// The second argument tells whether the server takes 64-bit numbers. 5000000000 lies above 2^32 =
// 4294967296, so it needs type 08 and eight bytes.
TEST(Ed2kSearchExpression, SizesOf4GiBAndMoreNeedTheServersSixtyFourBitFlag)
{
    SearchQuery query;
    query.keyword = "k";
    query.minSize = 5000000000;
    const std::string size64 = hex(encodeU64(5000000000));
    EXPECT_EQ(hex(encodeSearchExpression(query, true)), "0000" "0101006b" "08" + size64 + "01" "0100" "02");
    // Without the flag the bound is capped at 4294967295 instead of wrapping round to a small
    // number. The server may then return smaller files than asked for; the search service filters
    // by the real minimum when it merges.
    EXPECT_EQ(hex(encodeSearchExpression(query, false)), "0000" "0101006b" "03ffffffff" "01" "0100" "02");
    // Below 2^32 the 32-bit form serves either way.
    query.minSize = 4294967295;
    EXPECT_EQ(hex(encodeSearchExpression(query, true)), "0000" "0101006b" "03ffffffff" "01" "0100" "02");
}

// Each limit is tried from its edge: the longest accepted text where there is one, then one byte
// more. An expected "" means that nothing was thrown. errorOf catches only ProtocolError, so
// another exception type would escape and fail the test.
TEST(Ed2kSearchExpression, LimitsRefuseWhatAServerWouldMisread)
{
    struct Case {
        const char* name;
        SearchQuery query;
        const char* error;
    };
    const Case cases[] = {
        {"keyword of 450 bytes", queryOf(std::string(450, 'a')), ""},
        {"keyword of 451 bytes", queryOf(std::string(451, 'a')), "ED2K search keyword is too long."},
        {"empty keyword", queryOf(""), "ED2K search keyword is empty."},
        {"file type of 20 bytes", queryOf("k", std::string(20, 't')), ""},
        {"file type of 21 bytes", queryOf("k", std::string(21, 't')), "ED2K search tag value is too long."},
        {"extension of 21 bytes", queryOf("k", "", std::string(21, 'e')), "ED2K search tag value is too long."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { encodeSearchExpression(c.query, true); }), c.error) << c.name;
}

TEST(Ed2kSearchAnswer, CountsSourcesAndTheMoreFlagAreRead)
{
    // The client id doubles as an IPv4 address with its first octet in the low byte: 0x0100007F
    // travels as 7F 00 00 01 and reads as 127.0.0.1.
    const std::string high = answerEntry(hashA, 0x0100007F, 4662,
                                         {stringTag(0x01, "Song.MP3"), uint32Tag(0x02, 1234), uint32Tag(0x15, 7),
                                          uint32Tag(0x30, 2)});
    SearchResultBatch batch;
    ASSERT_TRUE(parseServerSearchResults(answer({high}, std::string(1, '\x01')), batch, "server"));
    EXPECT_TRUE(batch.more);
    ASSERT_EQ(batch.results.size(), 1u);
    const SearchResult& r = batch.results[0];
    EXPECT_EQ(r.hash, hashA);
    EXPECT_EQ(r.name, "Song.MP3");
    EXPECT_EQ(r.size, 1234u);
    EXPECT_EQ(r.sourceCount, 7u);
    EXPECT_EQ(r.completeSourceCount, 2u);
    // No extension tag was sent, so this is taken from the name and put in small letters, while
    // the name keeps its own case.
    EXPECT_EQ(r.extension, "mp3");
    EXPECT_EQ(r.sourceNetwork, "server");
    EXPECT_EQ(r.tags.size(), 4u);
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].host, "127.0.0.1");
    EXPECT_EQ(r.sources[0].port, 4662);
    EXPECT_EQ(r.link, "ed2k://|file|Song.MP3|1234|aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa|sources,127.0.0.1:4662|/");

    // For a refused payload only the return value is compared; what the batch holds afterwards is
    // left open, so callers must not read it.
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        bool more;
        size_t results;
    };
    const std::string plain = answerEntry(hashB, 0, 0, {stringTag(0x01, "b")});
    // The refusals cover each level: too short for the four-byte count, a count beyond the limit,
    // 21 bytes where a head needs 26, and more than one byte after the last entry. A single
    // trailing byte is the flag.
    const Case cases[] = {
        {"three bytes", std::string(3, '\0'), false, false, 0},
        {"count 10001", encodeU32(10001), false, false, 0},
        {"no results", encodeU32(0), true, false, 0},
        {"trailing 0x00", answer({plain}, std::string(1, '\0')), true, false, 1},
        {"trailing 0x01", answer({plain}, std::string(1, '\x01')), true, true, 1},
        {"two trailing bytes", answer({plain}, std::string(2, '\x01')), false, false, 1},
        {"count above the entries", encodeU32(2) + plain, false, false, 1},
        {"entry shorter than its head", encodeU32(1) + std::string(21, '\0'), false, false, 0},
        {"tag count over the list limit", encodeU32(1) + hashA + encodeU32(0) + encodeU16(0) + encodeU32(10001),
         false, false, 0},
    };
    for (const Case& c : cases) {
        SearchResultBatch b;
        // Starts as true so that a parser which merely left the flag alone would fail the rows
        // that expect false.
        b.more = true;
        EXPECT_EQ(parseServerSearchResults(c.payload, b, "server"), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(b.more, c.more) << c.name;
            EXPECT_EQ(b.results.size(), c.results) << c.name;
        }
    }
    // Refusal takes two forms, and callers must handle both: wrong counts, heads and trailers
    // return false, but a tag cut short throws. The cut keeps the count, the 26-byte head and two
    // bytes of the tag.
    SearchResultBatch cut;
    const std::string truncated = answer({plain}).substr(0, 4 + 26 + 2);  // inside the one tag
    EXPECT_EQ(errorOf([&] { parseServerSearchResults(truncated, cut, "server"); }), "Truncated ED2K data.");
}

// 16777216 is 2^24, the first id whose top byte is not zero; one less is a low id, which is no
// address. Port 0 rules a source out even with a high id.
TEST(Ed2kSearchAnswer, OnlyHighIdsWithAPortNameASource)
{
    struct Case {
        uint32_t id;
        uint16_t port;
        const char* source;  // "" for none
    };
    const Case cases[] = {
        {16777215, 4662, ""},
        {16777216, 0, ""},
        {16777216, 4662, "0.0.0.1"},
    };
    for (const Case& c : cases) {
        SearchResultBatch batch;
        ASSERT_TRUE(parseServerSearchResults(answer({answerEntry(hashA, c.id, c.port, {stringTag(0x01, "x")})}),
                                             batch, "server"));
        const auto& sources = batch.results.at(0).sources;
        EXPECT_EQ(sources.empty() ? "" : sources[0].host, c.source) << c.id << ":" << c.port;
    }
}

// The size arrives as two tags: 5 in the low part and 1 in the high part make 1 * 4294967296 + 5 =
// 4294967301.
TEST(Ed2kSearchAnswer, SizePartsJoinAndTooLargeSizesRefuseTheAnswer)
{
    SearchResultBatch batch;
    ASSERT_TRUE(parseServerSearchResults(
        answer({answerEntry(hashA, 0, 0, {stringTag(0x01, "big"), uint32Tag(0x02, 5), uint32Tag(0x3A, 1)})}), batch,
        "server"));
    EXPECT_EQ(batch.results.at(0).size, 4294967301u);
    EXPECT_EQ(batch.results[0].link, "ed2k://|file|big|4294967301|aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa|/");

    const std::string tooLarge =
        answer({answerEntry(hashA, 0, 0, {stringTag(0x01, "big"), uint32Tag(0x02, 5), uint32Tag(0x3A, 0x80000000)})});
    // A high part of 0x80000000 would set bit 63 of the size. Here that refuses the whole answer,
    // whereas a Kad entry with the same tag is merely skipped.
    EXPECT_FALSE(parseServerSearchResults(tooLarge, batch, "server"));
    // Only the high part's low 32 bits count.
    SearchResult r = named("");
    // 0x100000001 is reduced to 1 before the parts are joined, and 1 * 2^32 + 1 happens to give
    // the same number again.
    EXPECT_TRUE(finishSearchResult(r, 1, 0x100000001, "kad"));
    EXPECT_EQ(r.size, 0x100000001u);
    SearchResult untouched = named("");
    // The size is checked before anything is written, so a refused result gets neither a network
    // nor a link.
    EXPECT_FALSE(finishSearchResult(untouched, 0, 0x80000000, "kad"));
    EXPECT_TRUE(untouched.sourceNetwork.empty());
    EXPECT_TRUE(untouched.link.empty());
}

// A pointer to member names the field each row should fill, so one table covers them all. Names
// must match in case, as the "album" row shows, and a value of the wrong type leaves the field
// alone, except that a numeric length becomes text.
TEST(Ed2kSearchAnswer, TagTableFillsFieldsByIdOrExactName)
{
    struct Case {
        const char* name;
        std::string tag;
        std::string SearchResult::*field;
        const char* value;
    };
    const Case cases[] = {
        {"file type by id", stringTag(0x03, "Audio"), &SearchResult::fileType, "Audio"},
        {"extension by id", stringTag(0x04, "ogg"), &SearchResult::extension, "ogg"},
        {"artist by id", stringTag(0xD0, "A"), &SearchResult::mediaArtist, "A"},
        {"artist by name", namedStringTag("Artist", "A"), &SearchResult::mediaArtist, "A"},
        {"album by id", stringTag(0xD1, "B"), &SearchResult::mediaAlbum, "B"},
        {"album by name", namedStringTag("Album", "B"), &SearchResult::mediaAlbum, "B"},
        {"album in small letters", namedStringTag("album", "B"), &SearchResult::mediaAlbum, ""},
        {"title by name", namedStringTag("Title", "C"), &SearchResult::mediaTitle, "C"},
        {"length as text", namedStringTag("length", "3:20"), &SearchResult::mediaLength, "3:20"},
        {"length as number", uint32Tag(0xD3, 200), &SearchResult::mediaLength, "200"},
        {"codec by id", stringTag(0xD5, "mp3"), &SearchResult::mediaCodec, "mp3"},
        {"codec by name", namedStringTag("codec", "mp3"), &SearchResult::mediaCodec, "mp3"},
        {"name as a number is ignored", uint32Tag(0x01, 5), &SearchResult::name, ""},
    };
    for (const Case& c : cases) {
        uint64_t cursor = 0;
        const Tag tag = readTag(c.tag, cursor);
        SearchResult r;
        // The two halves of the size come in separate tags, so they are collected outside the
        // result until finishSearchResult joins them.
        uint64_t low = 0;
        uint64_t high = 0;
        applyResultTag(r, tag, low, high);
        EXPECT_EQ(r.*(c.field), c.value) << c.name;
    }
    // Checked apart from the table because the bitrate is a number and the table's pointers reach
    // only string fields.
    for (const std::string& bitrate : {uint32Tag(0xD4, 320), namedUint32Tag("bitrate", 320)}) {
        uint64_t cursor = 0;
        SearchResult r;
        uint64_t low = 0;
        uint64_t high = 0;
        applyResultTag(r, readTag(bitrate, cursor), low, high);
        EXPECT_EQ(r.mediaBitrate, 320u);
    }
}

TEST(Ed2kSearchAnswer, OverLongTextsAreCutAndAnOverLongNameDropsOnlyItsResult)
{
    const std::string longest(maxResultNameBytes, 'n');
    // "é" is two bytes: a cut never halves it.
    const std::string artist = std::string(maxResultTextBytes - 1, 'a') + "\xC3\xA9";
    SearchResultBatch batch;
    ASSERT_TRUE(parseServerSearchResults(
        answer({answerEntry(hashA, 0, 0, {stringTag(0x01, longest + "n"), uint32Tag(0x02, 1)}),
                answerEntry(hashB, 0, 0,
                            {stringTag(0x01, longest), uint32Tag(0x02, 1), stringTag(0xD0, artist),
                             stringTag(0xD1, std::string(65000, 'b')), namedStringTag("codec", std::string(300, 'c')),
                             stringTag(0x03, std::string(200, 't'))})}),
        batch, "server"));
    // The answer was accepted although its first entry is gone: an over-long name costs one
    // result, while other over-long texts are shortened.
    ASSERT_EQ(batch.results.size(), 1u);
    const SearchResult& kept = batch.results[0];
    EXPECT_EQ(kept.hash, hashB);
    EXPECT_EQ(kept.name, longest);
    // The text is one byte over the limit, and a cut exactly at the limit would split the last
    // character. The whole character goes, leaving one byte less than the limit allows.
    EXPECT_EQ(kept.mediaArtist, std::string(maxResultTextBytes - 1, 'a'));
    EXPECT_EQ(kept.mediaAlbum, std::string(maxResultTextBytes, 'b'));
    EXPECT_EQ(kept.mediaCodec, std::string(maxResultTextBytes, 'c'));
    EXPECT_EQ(kept.fileType, std::string(maxResultTextBytes, 't'));

    // Kad entries alike.
    KadSearchEntry tooLong{hashA, {}};
    KadSearchEntry fits{hashB, {}};
    // The pairs hold pointers so that the tags are added to tooLong and fits themselves, not to
    // copies.
    for (const auto& [entry, name] : {std::pair{&tooLong, longest + "n"}, std::pair{&fits, longest}}) {
        uint64_t cursor = 0;
        const std::string bytes = stringTag(0x01, name);
        entry->tags.push_back(readTag(bytes, cursor));
    }
    const auto results = searchResultsFromKad({tooLong, fits}, "kad");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].hash, hashB);
}

// The text after the last dot counts, in small letters and up to seven characters; eight give
// none. An extension that is already set wins over the name, so "mkv" stays although the name ends
// in AVI.
TEST(Ed2kSearchAnswer, ExtensionComesFromTheNameWhenNoTagGivesOne)
{
    struct Case {
        const char* name;
        const char* extensionTag;  // nullptr: none
        const char* extension;
    };
    const Case cases[] = {
        {"Movie.AVI", nullptr, "avi"},
        {"archive.tar.gz", nullptr, "gz"},
        {"ends in a dot.", nullptr, ""},
        {"long.abcdefgh", nullptr, ""},
        {"seven.abcdefg", nullptr, "abcdefg"},
        {"nodot", nullptr, ""},
        {"Movie.AVI", "mkv", "mkv"},
    };
    for (const Case& c : cases) {
        SearchResult r = named(c.name);
        // Assigning a null pointer to a std::string is undefined, so rows without a tag must leave
        // the field empty.
        if (c.extensionTag)
            r.extension = c.extensionTag;
        ASSERT_TRUE(finishSearchResult(r, 1, 0, "server"));
        EXPECT_EQ(r.extension, c.extension) << c.name;
    }
}

TEST(Ed2kSearchAnswer, KadEntriesWithoutIdNameOrUsableSizeAreSkipped)
{
    auto tags = [](const std::vector<std::string>& wire) {
        std::vector<Tag> out;
        for (const auto& bytes : wire) {
            uint64_t cursor = 0;
            out.push_back(readTag(bytes, cursor));
        }
        return out;
    };
    // The middle three each have one reason to be skipped: a 15-byte id, no name, a size too
    // large. The last has no size tag at all and is still kept, so a missing size is no such
    // reason.
    const std::vector<KadSearchEntry> entries = {
        {hashA, tags({stringTag(0x01, "first.ogg"), uint32Tag(0x02, 10), uint32Tag(0x15, 3)})},
        {std::string(15, 'x'), tags({stringTag(0x01, "short id")})},
        {hashB, tags({uint32Tag(0x02, 10)})},
        {hashB, tags({stringTag(0x01, "huge"), uint32Tag(0x3A, 0x80000000)})},
        {hashB, tags({stringTag(0x01, "second")})},
    };
    const auto results = searchResultsFromKad(entries, "kad");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].name, "first.ogg");
    EXPECT_EQ(results[0].size, 10u);
    EXPECT_EQ(results[0].sourceCount, 3u);
    EXPECT_EQ(results[0].extension, "ogg");
    EXPECT_EQ(results[0].sourceNetwork, "kad");
    EXPECT_EQ(results[0].tags.size(), 3u);
    // The parser leaves the link of a Kad result empty; the search service makes one when it
    // writes the JSON.
    EXPECT_TRUE(results[0].link.empty());
    EXPECT_EQ(results[1].name, "second");
}

// Length is counted in characters, not bytes: two accented letters take four bytes but are still
// too short. Spaces, hyphens and underscores separate words, and between words of equal length the
// first wins.
TEST(Ed2kSearchKadKeyword, TheLongestWordOfThreeCharactersOrMore)
{
    struct Case {
        const char* keyword;
        const char* word;
    };
    const Case cases[] = {
        {"Abc DEF Ghijk lmno", "ghijk"},
        {"a b cd", ""},
        {"abcd efgh", "abcd"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9 ab", "\xC3\xA9\xC3\xA9\xC3\xA9"},  // three two-byte characters
        {"\xC3\xA9\xC3\xA9 abc", "abc"},  // four bytes, two characters
        {"one-two_three", "three"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SearchQuery query;
        query.keyword = c.keyword;
        EXPECT_EQ(kadKeyword(query), c.word) << c.keyword;
    }
    SearchQuery query;
    query.keyword = "The Song";
    // "song" beats "the" by four characters to three, and the hash is taken over the word in small
    // letters.
    EXPECT_EQ(kadKeywordHash(query), md4("song"));
    query.keyword = "a bc";
    // With no usable word kadKeyword returns an empty string, but the hash function throws instead
    // of hashing nothing.
    EXPECT_EQ(errorOf([&] { kadKeywordHash(query); }), "ED2K Kad search keyword is empty.");
}

}  // namespace
}  // namespace tulvo::ed2k
