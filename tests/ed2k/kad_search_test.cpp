// Kad search and publish payloads byte for byte, their refusals, and source
// entries read as addresses (type rules, Kad-order addresses, buddy hashes).
#include "ed2k/kad_search.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "ed2k/kad_packets.h"
#include "ed2k/wire.h"
#include "kad_tags.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

// Two distinct ids, so that swapping the answering node's id with an entry's id would show up in
// the checks.
const std::string searcherA(16, '\xA1');
const std::string searcherB(16, '\xB2');
const std::string target = "0123456789abcdef";


// Lays out sender id, target and a u16 count, 34 bytes in all, then the entries as given. The
// count is not derived from the entries, which lets the cases claim more than they carry.
std::string results(uint16_t count, const std::string& entries)
{
    return searcherA + target + encodeU16(count) + entries;
}

TEST(KadSearch, EntryRoundTripsIntegerAndStringTags)
{
    // 4662 fits 32 bits, while 1 << 32 is the first value that needs 64. Name id 0x02 appears once
    // as an integer and once as text, so the tag's kind, not its name, must choose the form
    // written.
    KadSearchEntry entry{searcherB, {intTag(0xFD, 4662), intTag(0x02, uint64_t{1} << 32), textTag(0x01, "name.avi"),
                               textTag(0x02, std::string(40, 'x'))}};
    const std::string bytes = writeKadSearchEntry(entry);
    // The count byte, then every tag with its name counted ([type][u16 1][id]):
    // u32 (0x03) for small and u64 (0x0B) for large integers, strings as 0x02
    // with a u16 length, also short ones. amuled reads no compressed tag head.
    EXPECT_EQ(toHex(bytes.substr(16)), "04"
                                       "030100fd36120000"
                                       "0b0100020000000001000000"
                                       "02010001" "0800" + toHex("name.avi") +
                                       "02010002" "2800" + toHex(std::string(40, 'x')));

    // The reader starts at the cursor and moves it past what it read. Ending exactly at the size
    // of the buffer shows that it consumed the whole entry, which is what lets entries be read one
    // after another.
    uint64_t cursor = 0;
    const KadSearchEntry read = readKadSearchEntry(bytes, cursor);
    EXPECT_EQ(cursor, bytes.size());
    EXPECT_EQ(read.id, searcherB);
    ASSERT_EQ(read.tags.size(), 4u);
    EXPECT_EQ(read.tags[0].nameId, 0xFD);
    EXPECT_EQ(read.tags[0].integer, 4662u);
    EXPECT_EQ(read.tags[1].integer, uint64_t{1} << 32);
    EXPECT_EQ(read.tags[2].nameId, 0x01);
    EXPECT_EQ(read.tags[2].text, "name.avi");
    EXPECT_EQ(read.tags[3].text, std::string(40, 'x'));
}

// A source publish as amuled 2.3.3 sends it to the node nearest the file
// (taken off the wire after decryption): target, source id, 4 tags, each
// [type][u16 1][id][value] with the smallest integer type: source type 1,
// TCP port 4702, file size (id 0x02) 2000077, encryption options 2.
const std::string amuledPublish = fromHex(
    "4b36a2c326371413f69f5dc6404cfe99" "332fc1382b420e3f49d61511b86fecd6" "04"
    "090100ff01" "080100fd5e12" "03010002cd841e00" "090100f302").value();

TEST(KadSearch, PublishReadsAndWritesAsAmuledDoes)
{
    KadSourcePublish publish;
    ASSERT_TRUE(decodeKadSourcePublish(amuledPublish, publish));
    EXPECT_EQ(toHex(publish.target), "4b36a2c326371413f69f5dc6404cfe99");
    std::vector<std::pair<uint8_t, uint64_t>> tags;
    for (const Tag& tag : publish.entry.tags)
        tags.emplace_back(tag.nameId, tag.integer);
    // The one-byte (09), two-byte (08) and four-byte (03) forms all come out as plain integers.
    // Values are little-endian: 5e12 is 0x125E, or 4702, and cd841e00 is 0x1E84CD, or 2000077.
    EXPECT_EQ(tags, (std::vector<std::pair<uint8_t, uint64_t>>{{0xFF, 1}, {0xFD, 4702}, {0x02, 2000077}, {0xF3, 2}}));

    // Ours: the same head and tag form (u32 integers), our UDP port added.
    const std::string ours = encodeKadSourcePublish(publish.target, "", 4702, publish.entry.id, 2000077, 4672, 1);
    // The first 32 bytes, target and source id, equal the captured ones. The empty address adds no
    // tag, so five follow: type, TCP port, UDP port 4672 (0x1240, written 4012), encryption
    // options and size. The options value is 1 here against 2 in the capture, because 1 was passed
    // in.
    EXPECT_EQ(toHex(ours), toHex(amuledPublish.substr(0, 32)) + "05"
                                                                 "030100ff01000000"
                                                                 "030100fd5e120000"
                                                                 "030100fc40120000"
                                                                 "030100f301000000"
                                                                 "03010002cd841e00");
}

TEST(KadSearch, WritersRefuseWhatPeersCannotRead)
{
    // A blob is neither integer nor text, the two kinds the entry writer can put out.
    Tag blob;
    blob.nameId = 0x10;
    blob.kind = Tag::Kind::Blob;
    blob.bytes = "xyz";
    // An empty error string means the call must succeed. The limits come from the count fields:
    // one byte holds at most 255 tags, and a u16 at most 65535 results, so 256 and 65536 are the
    // first values refused. The row with both a short id and 256 tags fixes which check runs
    // first.
    const struct {
        const char* name;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {"256 tags", [] { writeKadSearchEntry({searcherA, std::vector<Tag>(256, intTag(1, 1))}); },
         "Too many Kad search tags."},
        {"255 tags are fine", [] { writeKadSearchEntry({searcherA, std::vector<Tag>(255, intTag(1, 1))}); }, ""},
        {"blob tag", [&] { writeKadSearchEntry({searcherA, {blob}}); }, "Unsupported Kad search tag."},
        {"short entry id", [] { writeKadSearchEntry({"short", {}}); }, "Bad ED2K hash length."},
        {"id tested before the tag count",
         [] { writeKadSearchEntry({"short", std::vector<Tag>(256, intTag(1, 1))}); }, "Bad ED2K hash length."},
        {"short keyword target", [] { encodeKadKeywordSearch("x", 0); }, "Bad ED2K hash length."},
        {"short source target", [] { encodeKadSourceSearch("x", 0, 1); }, "Bad ED2K hash length."},
        {"short sender id", [] { encodeKadSearchResults("x", target, {}); }, "Bad ED2K hash length."},
        {"too many results",
         [] { encodeKadSearchResults(searcherA, target, std::vector<KadSearchEntry>(65536, {searcherB, {}})); },
         "Too many Kad search results."},
        {"publish address not IPv4", [] { encodeKadSourcePublish(target, "host.example", 1, searcherA, 1, 0, 0); },
         "Bad ED2K IPv4 address: host.example"},
        {"publish source id", [] { encodeKadSourcePublish(target, "", 1, "x", 1, 0, 0); }, "Bad ED2K hash length."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.call), c.error) << c.name;
}

TEST(KadSearch, SourceSearchIsExactlyTwentySixBytes)
{
    // Sixteen bytes of target, two of start and eight of size make 26. The size is above 32 bits,
    // so a four-byte field would lose part of it.
    const std::string payload = encodeKadSourceSearch(target, 7, 123456789012ULL);
    ASSERT_EQ(payload.size(), 26u);
    // The keyword form is the target plus a two-byte number, 18 bytes with no size field.
    EXPECT_EQ(encodeKadKeywordSearch(target, 0), target + std::string(2, '\0'));
    KadSourceSearch search;
    // The length must match exactly: one byte less and one byte more are both refused.
    EXPECT_FALSE(decodeKadSourceSearch(payload.substr(0, 25), search));
    EXPECT_FALSE(decodeKadSourceSearch(payload + "x", search));
    ASSERT_TRUE(decodeKadSourceSearch(payload, search));
    EXPECT_EQ(search.target, target);
    EXPECT_EQ(search.start, 7);
    EXPECT_EQ(search.fileSize, 123456789012ULL);
}

TEST(KadSearch, SearchResultsDecodeOnlyWholeAnswers)
{
    // This is the compact tag head, where the high bit of the type byte (0x80 | 0x03) says that a
    // one-byte name id follows with no name length. The writer does not produce it, but the reader
    // has to take it.
    const std::string oneTag = std::string("\x83\xfd", 2) + encodeU32(4662);
    // Sixteen bytes of id, one of tag count and six of tag: 23 bytes per entry.
    const std::string entry = searcherB + '\x01' + oneTag;
    // An answer is accepted only if its count and its bytes agree exactly. The head alone takes 34
    // bytes, so 33 fail even with count 0. A count of 65535 over a single 23-byte entry has to
    // fail as well, rather than return the one entry that is there.
    const struct {
        const char* name;
        std::string payload;
        bool accepted;
        size_t entries;
    } cases[] = {
        {"count 0 and nothing after", results(0, ""), true, 0},
        {"33 bytes", results(0, "").substr(0, 33), false, 0},
        {"count 1 without an entry", results(1, ""), false, 0},
        {"one entry", results(1, entry), true, 1},
        {"a byte left over", results(1, entry + "x"), false, 0},
        {"tag count 2, one tag there", results(1, searcherB + '\x02' + oneTag), false, 0},
        {"count 65535 in a short datagram", results(65535, entry), false, 0},
        {"two entries", results(2, entry + entry), true, 2},
    };
    for (const auto& c : cases) {
        KadSearchResults decoded;
        EXPECT_EQ(decodeKadSearchResults(c.payload, decoded), c.accepted) << c.name;
        // The number of entries is checked for accepted answers only; the cases make no demand on
        // the output after a refusal.
        if (c.accepted) {
            EXPECT_EQ(decoded.entries.size(), c.entries) << c.name;
        }
    }
    // Our own writer uses the counted name form, so this covers the other tag head that the loop
    // above does not.
    KadSearchResults decoded;
    ASSERT_TRUE(decodeKadSearchResults(encodeKadSearchResults(searcherA, target, {{searcherB, {intTag(0xFD, 4662)}}}), decoded));
    EXPECT_EQ(decoded.senderId, searcherA);
    EXPECT_EQ(decoded.target, target);
    ASSERT_EQ(decoded.entries.size(), 1u);
    EXPECT_EQ(decoded.entries[0].id, searcherB);
}

TEST(KadSearch, PublishTagsInPeerOrder)
{
    // Optional fields leave no tag when unset: an empty address drops 0xFE, UDP port 0 drops 0xFC,
    // options 0 drop 0xF3 and size 0 drops 0x02. The tags that remain keep their order. The type
    // turns from 1 to 4 at exactly 1 << 32 bytes.
    const struct {
        const char* name;
        std::string address;
        uint64_t size;
        uint16_t udpPort;
        uint16_t crypt;
        std::vector<uint8_t> ids;
        uint64_t type;
    } cases[] = {
        {"our own publish", "", 1000, 4672, 1, {0xFF, 0xFD, 0xFC, 0xF3, 0x02}, 1},
        {"with an address, no UDP port", "10.0.0.1", 1000, 0, 0, {0xFF, 0xFE, 0xFD, 0x02}, 1},
        {"4 GiB file is type 4", "", uint64_t{1} << 32, 0, 1, {0xFF, 0xFD, 0xF3, 0x02}, 4},
        {"just below 4 GiB is type 1", "", (uint64_t{1} << 32) - 1, 0, 0, {0xFF, 0xFD, 0x02}, 1},
        {"size 0 has no size tag", "", 0, 0, 0, {0xFF, 0xFD}, 1},
    };
    for (const auto& c : cases) {
        const std::string payload = encodeKadSourcePublish(target, c.address, 4662, searcherA, c.size, c.udpPort, c.crypt);
        KadSourcePublish publish;
        ASSERT_TRUE(decodeKadSourcePublish(payload, publish)) << c.name;
        EXPECT_EQ(publish.target, target);
        EXPECT_EQ(publish.entry.id, searcherA);
        std::vector<uint8_t> ids;
        for (const Tag& tag : publish.entry.tags)
            ids.push_back(tag.nameId);
        EXPECT_EQ(ids, c.ids) << c.name;
        // The type has to be the first tag, whichever others are present.
        EXPECT_EQ(publish.entry.tags[0].integer, c.type) << c.name;
        // The size is the last tag, and its 64-bit form takes 1 type byte, 2 of name length, 1 of
        // name id and 8 of value. Its type byte therefore stands 12 from the end.
        if (c.size >= (uint64_t{1} << 32)) {
            // The size tag goes out in its 64-bit form.
            EXPECT_EQ(static_cast<uint8_t>(payload[payload.size() - 12]), 0x0B) << c.name;
            EXPECT_EQ(publish.entry.tags.back().integer, c.size);
        }
        if (!c.address.empty()) {
            EXPECT_EQ(publish.entry.tags[1].integer, 0x0A000001u) << c.name;
        }
    }
    KadSourcePublish publish;
    // A valid payload to damage in three ways: cut to its first 32 bytes it has no tag count, one
    // extra byte is left over after the last tag, and one byte less breaks off the last value.
    const std::string good = encodeKadSourcePublish(target, "", 4662, searcherA, 1, 0, 0);
    EXPECT_FALSE(decodeKadSourcePublish(good.substr(0, 32), publish));
    EXPECT_FALSE(decodeKadSourcePublish(good + "x", publish));
    EXPECT_FALSE(decodeKadSourcePublish(good.substr(0, good.size() - 1), publish));
}

TEST(KadSearch, SourceEntriesParseByTypeAddressAndPort)
{
    const Tag address = intTag(0xFE, 0x0A000001);
    const Tag port = intTag(0xFD, 4662);
    // The type tag appears before or after the others, since its position must not matter. For
    // rejected rows the type column is not compared. Type 257 would pass as 1 if it were cut to a
    // byte before the check, so the row pins the test to the full value.
    const struct {
        const char* name;
        std::vector<Tag> tags;
        bool accepted;
        uint8_t type;
        bool direct;
    } cases[] = {
        {"type 1", {address, port, intTag(0xFF, 1)}, true, 1, true},
        {"no type counts as 0", {address, port}, true, 0, true},
        {"type 4", {intTag(0xFF, 4), address, port}, true, 4, true},
        {"type 3 accepted, not direct", {intTag(0xFF, 3), address, port}, true, 3, false},
        {"type 6 accepted, not direct", {intTag(0xFF, 6), address, port}, true, 6, false},
        {"type 2 rejected", {address, port, intTag(0xFF, 2)}, false, 0, false},
        {"type 7 rejected", {address, port, intTag(0xFF, 7)}, false, 0, false},
        {"type 257 rejected (whole value counts)", {address, port, intTag(0xFF, 257)}, false, 0, false},
        {"port 0 rejected", {address, intTag(0xFD, 0)}, false, 0, false},
        {"no address", {port}, false, 0, false},
        {"no port", {address}, false, 0, false},
        {"address as text is skipped", {textTag(0xFE, "10.0.0.1"), port}, false, 0, false},
        {"later tag overrides", {address, intTag(0xFD, 0), port}, true, 0, true},
        {"no tags", {}, false, 0, false},
    };
    for (const auto& c : cases) {
        const KadSearchEntry entry{searcherA, c.tags};
        const std::optional<KadSource> source = parseKadSource(entry);
        ASSERT_EQ(source.has_value(), c.accepted) << c.name;
        // Direct is narrower than accepted: types 3 and 6 still parse with address and port, yet
        // give no endpoint to connect to.
        EXPECT_EQ(directSourceEndpoint(entry).has_value(), c.direct) << c.name;
        if (!source)
            continue;
        EXPECT_EQ(source->sourceType, c.type) << c.name;
        EXPECT_EQ(source->endpoint.host, "10.0.0.1") << c.name;
        EXPECT_EQ(source->endpoint.port, 4662) << c.name;
        // The entry's id is in Kad order, so it is converted before it serves as the user hash of
        // the endpoint.
        EXPECT_EQ(source->endpoint.userHash, kadIdFromHash(searcherA)) << c.name;
    }
}

TEST(KadSearch, SourceEntryOptionalFields)
{
    // Mixed case on purpose: the closing FF has to read the same as ff.
    const std::string buddy = "00112233445566778899aabbccddeeFF";
    const KadSearchEntry entry{
        "0123456789abcdef",
        {intTag(0xFE, 0xC0A80105), intTag(0xFD, 0x10000 + 4662), intTag(0xFC, 4672), intTag(0xFB, 0x01020304),
         intTag(0xFA, 4661), intTag(0xF3, 0x1F), textTag(0xF8, buddy)}};
    const std::optional<KadSource> source = parseKadSource(entry);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->endpoint.host, "192.168.1.5");
    EXPECT_EQ(source->endpoint.port, 4662);  // the low 16 bits
    EXPECT_EQ(source->endpoint.cryptOptions, 0x1F);
    // The conversion reverses the bytes within each group of four and leaves the groups in place:
    // 0123 becomes 3210, 4567 becomes 7654.
    EXPECT_EQ(source->endpoint.userHash, "32107654ba98fedc");
    EXPECT_EQ(source->udpPort, 4672);
    EXPECT_EQ(formatIpv4(source->serverAddress), "1.2.3.4");
    EXPECT_EQ(source->serverPort, 4661);
    EXPECT_EQ(toHex(source->buddyHash), "00112233445566778899aabbccddeeff");

    // 31 digits, 33 digits and a character that is not hex. A malformed buddy hash costs only that
    // field; the source itself is still accepted.
    for (const std::string& bad : {buddy.substr(0, 31), buddy + "0", "g" + buddy.substr(1)}) {
        KadSearchEntry withBad = entry;
        withBad.tags.back() = textTag(0xF8, bad);
        const std::optional<KadSource> parsed = parseKadSource(withBad);
        ASSERT_TRUE(parsed) << bad;
        EXPECT_TRUE(parsed->buddyHash.empty()) << bad;
    }

    // The two middle entries have no address, one being empty and the other holding just a port,
    // so they are skipped without failing the answer. The first and last are identical and both
    // count, since parsing does not merge duplicates.
    KadSearchResults answer{searcherA, target, {entry, {searcherB, {}}, {searcherB, {intTag(0xFD, 1)}}, entry}};
    EXPECT_EQ(parseKadSources(answer).size(), 2u);
}

}  // namespace
}  // namespace tulvo::ed2k
