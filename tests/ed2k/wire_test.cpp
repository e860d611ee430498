// Fields, tags, part status, addresses and peer messages of the eD2k wire
// format, byte for byte, with their limits and failure texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "ed2k/messages.h"
#include "ed2k/wire.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

std::string hex(std::string_view bytes) { return toHex(bytes); }
// Spaces are stripped before decoding, so literals can be grouped by field. Calling value() turns
// a mistyped literal into a thrown error instead of an empty input that might pass by accident.
std::string bytesOf(std::string_view hexText) { return fromHex(replaceAll(hexText, " ", "")).value(); }

// Both are 16 bytes, the length checkHash accepts, and they differ, so a decoder that is handed
// otherHash fails on the mismatch and not on the length.
const std::string fileHash(16, '\x11');
const std::string otherHash(16, '\x22');

// Joins a 32-bit tag count and the tags as given, without checking them. A tag cut short still
// counts, which lets a test promise more bytes than the list holds.
std::string tagList(const std::vector<std::string>& tags)
{
    std::string out = encodeU32(static_cast<uint32_t>(tags.size()));
    for (const auto& tag : tags)
        out += tag;
    return out;
}

TEST(Ed2kFields, NumbersAreLittleEndianAndReadsStopAtTheEnd)
{
    EXPECT_EQ(hex(encodeU16(0x1234)), "3412");
    EXPECT_EQ(hex(encodeU32(0x12345678)), "78563412");
    EXPECT_EQ(hex(encodeU64(0x0102030405060708)), "0807060504030201");
    EXPECT_EQ(loadU32(bytesOf("78563412")), 0x12345678u);
    EXPECT_EQ(loadU64(bytesOf("0807060504030201")), 0x0102030405060708u);

    const std::string data = "abc";
    // Reads take the cursor by reference and advance it by what they consumed. Two bytes from
    // offset 1 end at 3, the size of the data, so the one-byte read that follows has nothing left.
    uint64_t cursor = 1;
    EXPECT_EQ(readBytes(data, cursor, 2), "bc");
    EXPECT_EQ(cursor, 3u);
    EXPECT_EQ(errorOf([&] { readU8(data, cursor); }), "Truncated ED2K data.");
    cursor = 0;
    EXPECT_EQ(errorOf([&] { readBytes(data, cursor, 4); }), "Truncated ED2K data.");
    // A failed read leaves the cursor where it was, so the position still marks the start of the
    // field that did not fit.
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(errorOf([] { checkHash(std::string(15, 'x')); }), "Bad ED2K hash length.");
    // errorOf yields an empty text when nothing is thrown, so comparing with "" asserts success
    // here and in the case tables below.
    EXPECT_EQ(errorOf([] { checkHash(std::string(16, 'x')); }), "");
}

// A compact tag has the type with bit 0x80 set, a one-byte name id and then the value. Strings of
// 1 to 16 bytes fold their length into the type as 0x10 plus length: one byte gives 0x11, written
// 0x91, and 16 bytes give 0x20, written 0xA0. Other lengths take type 0x02 with a 16-bit length,
// so 17 bytes start 82 01 11 00.
TEST(Ed2kTags, WritersUseTheCompactFormsWhereTheyFit)
{
    struct Case {
        std::string name, bytes, hexOut;
    } const cases[] = {
        {"uint32", uint32Tag(0x11, 0x3C), "83113c000000"},
        {"uint64", uint64Tag(0x3A, 0x100000000), "8b3a0000000001000000"},
        {"string of 1 byte", stringTag(0x01, "a"), "910161"},
        {"string of 16 bytes uses 0xA0", stringTag(0x01, std::string(16, 'x')).substr(0, 2), "a001"},
        {"string of 17 bytes uses 0x82", stringTag(0x01, std::string(17, 'x')).substr(0, 4), "82011100"},
        {"empty string uses 0x82 with length 0", stringTag(0x01, ""), "82010000"},
        {"tag head sets the flag", tagHead(0x02, 0x55), "8255"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(c.bytes), c.hexOut) << c.name;
    // 65,535 is the largest length the 16-bit field can hold, so one byte more has to throw
    // instead of wrapping to a length of 0.
    EXPECT_EQ(errorOf([] { stringTag(1, std::string(65536, 'x')); }), "ED2K text is too long.");
}

// Tag keeps integer, text and bytes as separate fields, and the kind tells which one was filled.
// Each row also pins the other fields to their empty values, so a reader that puts a blob into
// text fails here.
TEST(Ed2kTags, ReaderFillsTheValueFieldOfEveryType)
{
    struct Case {
        std::string name, bytes;
        Tag::Kind kind;
        uint64_t integer;
        std::string text, value;
    } const cases[] = {
        {"hash", bytesOf("8101") + fileHash, Tag::Kind::Hash, 0, "", fileHash},
        {"string", bytesOf("820203006162 63"), Tag::Kind::String, 0, "abc", ""},
        {"uint32", bytesOf("8303ffffffff"), Tag::Kind::Integer, 0xFFFFFFFF, "", ""},
        {"blob", bytesOf("87070200000078 79"), Tag::Kind::Blob, 0, "", "xy"},
        {"uint16", bytesOf("88080201"), Tag::Kind::Integer, 0x0102, "", ""},
        {"uint8", bytesOf("8909fe"), Tag::Kind::Integer, 0xFE, "", ""},
        {"uint64", bytesOf("8b0b0100000000000080"), Tag::Kind::Integer, 0x8000000000000001, "", ""},
        {"short string", bytesOf("93016162 63"), Tag::Kind::String, 0, "abc", ""},
        {"float is stepped over", bytesOf("84040000803f"), Tag::Kind::None, 0, "", ""},
        {"unknown type reads head only", bytesOf("e101"), Tag::Kind::None, 0, "", ""},
    };
    for (const auto& c : cases) {
        uint64_t cursor = 0;
        const Tag tag = readTag(c.bytes, cursor);
        // The cursor must land exactly behind the value, because in a list the next tag starts
        // there. This matters for the float too: its four bytes are consumed although its kind is
        // None.
        EXPECT_EQ(cursor, c.bytes.size()) << c.name;
        EXPECT_EQ(tag.kind, c.kind) << c.name;
        EXPECT_EQ(tag.integer, c.integer) << c.name;
        EXPECT_EQ(tag.text, c.text) << c.name;
        EXPECT_EQ(tag.bytes, c.value) << c.name;
    }
}

// Without bit 0x80 in the type byte, a 16-bit name length and the name itself follow. 03 01 00 01
// is type 3 with a one-byte name of value 1, which fills both name and nameId. The two-byte name
// "kk" leaves nameId at 0.
TEST(Ed2kTags, LongNameOfOneByteAlsoSetsTheId)
{
    const std::string bytes = bytesOf("03010001") + encodeU32(7);
    uint64_t cursor = 0;
    const Tag tag = readTag(bytes, cursor);
    EXPECT_EQ(tag.nameId, 1);
    EXPECT_EQ(tag.name, "\x01");
    EXPECT_EQ(tag.integer, 7u);

    const std::string longName = bytesOf("0302006b6b") + encodeU32(7);
    cursor = 0;
    EXPECT_EQ(readTag(longName, cursor).nameId, 0);
}

TEST(Ed2kTags, ListsHoldAtMostTenThousandTagsAndNothingElse)
{
    std::vector<Tag> tags;
    const std::string tag = uint32Tag(1, 2);
    std::string full = encodeU32(10000);
    for (int i = 0; i < 10000; ++i)
        full += tag;
    EXPECT_TRUE(parseTagList(full, tags));
    EXPECT_EQ(tags.size(), 10000u);

    // This list really holds 10,001 complete tags, so the limit on the count is what rejects it,
    // not missing bytes.
    std::string over = encodeU32(10001);
    for (int i = 0; i < 10001; ++i)
        over += tag;
    EXPECT_FALSE(parseTagList(over, tags));
    EXPECT_FALSE(parseTagList(tagList({tag}) + "x", tags)) << "one byte left over";
    EXPECT_FALSE(parseTagList("\x01\x00\x00", tags)) << "shorter than the count";
    // Two kinds of failure have to be told apart by callers: a bad count or leftover bytes return
    // false, while a tag that runs out of bytes throws. The second tag here has its two head bytes
    // but just two of the four value bytes.
    EXPECT_EQ(errorOf([&] { parseTagList(tagList({tag, tag.substr(0, 4)}), tags); }), "Truncated ED2K data.");
}

TEST(Ed2kTags, ValuesOfUnkeptTypesAreSteppedOverMidList)
{
    const std::vector<std::string> skipped = {
        bytesOf("84010000803f"),  // float
        bytesOf("850101"),  // boolean
        bytesOf("8601 0900 ff01"),  // boolean array of 9 bits: two bytes
        bytesOf("8a01 03 616263"),  // short blob
    };
    // Each skipped value sits between two tags that are kept. If its size were misjudged by a
    // single byte, the tag behind it would be read from the wrong place and "end" would not come
    // out.
    for (const std::string& middle : skipped) {
        std::vector<Tag> tags;
        ASSERT_TRUE(parseTagList(tagList({uint32Tag(0x20, 5), middle, stringTag(0x55, "end")}), tags)) << hex(middle);
        // A skipped tag still takes its place in the list with kind None, so positions match the
        // order on the wire.
        ASSERT_EQ(tags.size(), 3u);
        EXPECT_EQ(tags[1].kind, Tag::Kind::None);
        EXPECT_EQ(tags[2].text, "end");
    }
}

TEST(Ed2kTags, CountsFromAPeerAllocateNothingBeforeTheBytesArePresent)
{
    // A 4 GiB blob, 65,535 hashes and 500 sources promised by a few bytes.
    std::vector<Tag> tags;
    EXPECT_EQ(errorOf([&] { parseTagList(encodeU32(1) + bytesOf("8701ffffffff"), tags); }), "Truncated ED2K data.");
    std::vector<std::string> hashes;
    EXPECT_EQ(errorOf([&] { decodeHashSet(fileHash + bytesOf("ffff"), fileHash, hashes); }), "Truncated ED2K data.");
    SourceList list;
    // The count f401 is 500, the highest one accepted, so it passes the limit and the length has
    // to stop it: 500 entries of 12 bytes need 6,000 bytes and two are there.
    EXPECT_FALSE(decodeSources(fileHash + bytesOf("f401") + "xy", fileHash, 1, list));
    PartStatus parts;
    uint64_t cursor = 0;
    // 65,535 parts need 8,192 bytes of bits and one is present. Part status reports this by
    // returning false, whereas the tag list and the hash set above throw.
    EXPECT_FALSE(readPartStatus(bytesOf("ffff00"), cursor, parts));
}

// A status is a 16-bit part count followed by the bits, rounded up to whole bytes. Part i is bit i
// % 8 of byte i / 8: the third part alone is bit 2, written 04, and the ninth part opens a second
// byte with 01.
TEST(Ed2kPartStatus, BitsRunFromTheLowestBitOfTheFirstByte)
{
    struct Case {
        std::string name;
        PartStatus parts;
        std::string hexOut;
    } const cases[] = {
        {"no parts", {}, "0000"},
        {"nine parts", {true, false, false, false, false, false, false, false, true}, "0900" "01" "01"},
        {"third part", {false, false, true}, "0300" "04"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendPartStatus(out, c.parts);
        EXPECT_EQ(hex(out), c.hexOut) << c.name;
        PartStatus back;
        uint64_t cursor = 0;
        ASSERT_TRUE(readPartStatus(out, cursor, back)) << c.name;
        EXPECT_EQ(back, c.parts) << c.name;
        EXPECT_EQ(cursor, out.size()) << c.name;
    }
    std::string out;
    // The count field is 16 bits wide, so 65,536 parts would be written as 0 if they were not
    // refused.
    EXPECT_EQ(errorOf([&] { appendPartStatus(out, PartStatus(65536)); }), "ED2K file status bitfield is too large.");
    PartStatus back;
    uint64_t cursor = 0;
    EXPECT_FALSE(readPartStatus(bytesOf("0900ff"), cursor, back)) << "bits of part 8 missing";
}

TEST(Ed2kAddresses, DottedTextAndSixByteForm)
{
    // The address goes out in dotted order but the port is little-endian: 4662 is 0x1236 and is
    // written 36 12.
    EXPECT_EQ(hex(encodeEndpoint({"1.2.3.4", 4662, 0, ""})), "01020304" "3612");
    // The first number of the dotted text is the lowest byte of the integer. 12345 is 0x3039, so
    // 0x39 gives 57 and 0x30 gives 48.
    EXPECT_EQ(formatIpv4(12345), "57.48.0.0");
    uint64_t cursor = 0;
    const Endpoint read = readEndpoint(bytesOf("c0a801023612"), cursor);
    EXPECT_EQ(read.host, "192.168.1.2");
    EXPECT_EQ(read.port, 4662);

    // The parser accepts leading zeros and a single trailing dot, but no second trailing dot,
    // empty number, sign or value above 255. Tightening or loosening it changes which texts are
    // accepted as addresses.
    struct Case {
        std::string text;
        bool ok;
    } const cases[] = {
        {"1.2.3.4", true}, {"01.02.03.04", true}, {"1.2.3.4.", true}, {"255.255.255.255", true},
        {"1.2.3", false}, {"1.2.3.4.5", false}, {"256.1.1.1", false}, {"1..2.3", false},
        {"1.2.3.4..", false}, {"-0.1.2.3", false}, {"", false}, {"a.b.c.d", false},
    };
    for (const auto& c : cases) {
        const std::string error = errorOf([&] { parseIpv4(c.text); });
        EXPECT_EQ(error, c.ok ? "" : "Bad ED2K IPv4 address: " + c.text) << c.text;
    }
    EXPECT_EQ(parseIpv4("01.02.03.04"), 0x04030201u);
    EXPECT_EQ(hex(makeDatagram(0xC5, 0x90, "ab")), "c5906162");
}

TEST(Ed2kHello, LayoutTagsAndServerAddress)
{
    PeerFeatures ours;
    ours.udpPort = 4672;
    const std::string userHash(16, '\x0E');
    // The last argument selects the form: true puts the hash length 0x10 in front of the user
    // hash, false starts with the hash itself. Everything behind the hash has the same layout in
    // both.
    const std::string hello = encodeHello(userHash, 0x01020304, 4662, {"10.0.0.1", 4661, 0, ""}, "tulvex", ours, true);
    EXPECT_EQ(hello[0], '\x10');
    EXPECT_EQ(hello.substr(1, 16), userHash);
    // Offset 17 is the length byte plus the hash. The ten bytes are the id in four, the port in
    // two and the tag count in four, here seven tags.
    EXPECT_EQ(hex(hello.substr(17, 10)), "04030201" "3612" "07000000");
    EXPECT_EQ(hex(hello.substr(hello.size() - 6)), "0a000001" "3512");
    // Multiplying by 65537 puts the same port into the upper and the lower 16 bits of the value.
    // The tag is searched for by content, so its place in the list is not fixed here.
    EXPECT_NE(hello.find(uint32Tag(0xF9, 4672u * 65537u)), std::string::npos);
    EXPECT_NE(hello.find(uint32Tag(0xFB, 0x03060000)), std::string::npos);

    const std::string answer = encodeHello(userHash, 5, 4662, {}, "tulvex", ours, false);
    EXPECT_EQ(answer.substr(0, 16), userHash);
    EXPECT_EQ(hex(answer.substr(answer.size() - 6)), "000000000000") << "no server: six zero bytes";
    // The server field holds four address bytes, so a host name cannot be encoded and throws
    // instead of being resolved.
    EXPECT_EQ(errorOf([&] { encodeHello(userHash, 5, 1, {"srv.example", 4661, 0, ""}, "x", ours, false); }),
              "Bad ED2K IPv4 address: srv.example");

    // Round trip of every advertised capability through both forms.
    PeerFeatures peer;
    // The preset 9 must be replaced by the 4 that is sent, which shows that decoding overwrites a
    // value already held for the peer.
    peer.udpVersion = 9;
    PeerFeatures changed;
    changed.aichVersion = 0;
    changed.udpVersion = 4;
    changed.sourceExchange2 = 0;
    // This survives the round trip because the default options also carry the support and request
    // bits, 0x080 and 0x100. Without them the decoder would read the requirement as 0.
    changed.requiresCrypt = 1;
    changed.kadVersion = 9;
    changed.udpPort = 1234;
    // The second argument is the offset of the user hash: 1 skips the length byte of this form,
    // while the answer form below is read from 0.
    ASSERT_TRUE(decodeHelloFeatures(encodeHello(userHash, 5, 1, {}, "x", changed, true), 1, peer));
    EXPECT_EQ(peer.userHash, userHash);
    EXPECT_EQ(peer.aichVersion, 0);
    EXPECT_EQ(peer.udpVersion, 4);
    EXPECT_EQ(peer.sourceExchange2, 0);
    EXPECT_EQ(peer.requiresCrypt, 1);
    EXPECT_EQ(peer.kadVersion, 9);
    EXPECT_EQ(peer.udpPort, 1234);
    // 27 bytes cover the 26 up to the end of the tag count but cannot hold the six-byte server
    // address, so the result is false and not a truncation error.
    EXPECT_FALSE(decodeHelloFeatures(answer.substr(0, 27), 0, peer));
}

// The three bits form a ladder: 0x100 counts if 0x080 is set, and 0x200 counts if both lower ones
// are. So 0x280 leaves support alone, and 0x300 yields nothing because its lowest step is missing.
TEST(Ed2kHello, CryptBitsCountOnlyWithTheBitsBelowThem)
{
    struct Case {
        uint32_t misc2;
        uint8_t supports, requests, requires_;
    } const cases[] = {
        {0x080, 1, 0, 0}, {0x100, 0, 0, 0}, {0x180, 1, 1, 0}, {0x280, 1, 0, 0}, {0x380, 1, 1, 1}, {0x300, 0, 0, 0},
    };
    for (const auto& c : cases) {
        PeerFeatures f;
        decodeMiscOptions2(c.misc2, f);
        EXPECT_EQ(f.supportsCrypt, c.supports) << std::hex << c.misc2;
        EXPECT_EQ(f.requestsCrypt, c.requests) << std::hex << c.misc2;
        EXPECT_EQ(f.requiresCrypt, c.requires_) << std::hex << c.misc2;
    }
    PeerFeatures defaults;
    // These pin the packed defaults that peers see. Changing a default in PeerFeatures or moving a
    // bit field shows up here even when encoder and decoder still agree with each other.
    EXPECT_EQ(encodeMiscOptions1(defaults), 0x30103202u);
    EXPECT_EQ(encodeMiscOptions2(defaults), 0x5B8u);
}

TEST(Ed2kMuleInfo, AnswerCarriesNineTagsAndInfoIsRead)
{
    PeerFeatures ours;
    ours.udpPort = 4672;
    // 7 is more than the message passes on: tag 0x27 carries 3, and the decoder on the other side
    // gets 3 as well.
    ours.secureIdentVersion = 7;
    const std::string info = encodeMuleInfo(ours);
    EXPECT_EQ(hex(info.substr(0, 6)), "3c01" "09000000");
    std::vector<Tag> tags;
    ASSERT_TRUE(parseTagList(info.substr(2), tags));
    ASSERT_EQ(tags.size(), 9u);
    EXPECT_EQ(tags[7].nameId, 0x27);
    EXPECT_EQ(tags[7].integer, 3u);
    EXPECT_EQ(tags[8].text, "tulvex");

    PeerFeatures peer;
    peer.udpPort = 1;
    ASSERT_TRUE(decodeMuleInfo(info, peer));
    EXPECT_EQ(peer.udpPort, 4672);
    EXPECT_EQ(peer.secureIdentVersion, 3);
    // The explicit length keeps the zero bytes, at which a plain literal would end. Five bytes are
    // one short of the two head bytes and the 32-bit count.
    EXPECT_FALSE(decodeMuleInfo(std::string("\x3c\x01\x00\x00\x00", 5), peer));
    PeerFeatures untouched;
    EXPECT_FALSE(decodeMuleInfo(info + "x", untouched));
    EXPECT_EQ(untouched.udpPort, 0) << "tag fields are set only when the list parses";
}

// A file status must match the expected hash and end exactly after its bits. Wrong hash, extra
// byte or missing bits return false, but a payload too short for the hash itself throws, as does
// an expected hash of the wrong length.
TEST(Ed2kMessages, FileStatusAndHashSet)
{
    const PartStatus parts = {true, false, true};
    const std::string status = encodeFileStatus(fileHash, parts);
    PartStatus back;
    EXPECT_TRUE(decodeFileStatus(status, fileHash, back));
    EXPECT_EQ(back, parts);
    EXPECT_FALSE(decodeFileStatus(status, otherHash, back));
    EXPECT_FALSE(decodeFileStatus(status + "x", fileHash, back));
    EXPECT_FALSE(decodeFileStatus(status.substr(0, 18), fileHash, back));
    EXPECT_EQ(errorOf([&] { decodeFileStatus(status.substr(0, 15), fileHash, back); }), "Truncated ED2K data.");
    EXPECT_EQ(errorOf([&] { decodeFileStatus(status, "short", back); }), "Bad ED2K hash length.");

    const std::vector<std::string> hashes = {std::string(16, 'a'), std::string(16, 'b')};
    const std::string set = encodeHashSet(fileHash, hashes);
    EXPECT_EQ(set.size(), 16u + 2 + 32);
    std::vector<std::string> read;
    // Unlike the file status, a hash set may be followed by further bytes, which are ignored.
    EXPECT_TRUE(decodeHashSet(set + "extra", fileHash, read));
    EXPECT_EQ(read, hashes);
    EXPECT_FALSE(decodeHashSet(set, otherHash, read));
    EXPECT_EQ(errorOf([&] { decodeHashSet(set.substr(0, set.size() - 1), fileHash, read); }),
              "Truncated ED2K data.");
    EXPECT_EQ(errorOf([&] { encodeHashSet(fileHash, std::vector<std::string>(65536, std::string(16, 'a'))); }),
              "ED2K hash set is too large.");
    EXPECT_EQ(errorOf([&] { encodeHashSet(fileHash, {"short"}); }), "Bad ED2K hash length.");
}

TEST(Ed2kMessages, PartRequestsInBothForms)
{
    const std::vector<PartRange> ranges = {{0, 10}, {100, 200}};
    const std::string small = encodePartRequest(fileHash, ranges, false);
    // Three starts come first and three ends after them, with zeros in the unused slots. The pairs
    // are therefore split: 0 and 100 stand in the first half, 10 and 200 in the second.
    EXPECT_EQ(hex(small.substr(16)), "00000000" "64000000" "00000000" "0a000000" "c8000000" "00000000");
    std::string hash;
    std::vector<PartRange> read;
    EXPECT_TRUE(decodePartRequest(small, false, hash, read));
    EXPECT_EQ(hash, fileHash);
    EXPECT_EQ(read, ranges);
    const std::string large = encodePartRequest(fileHash, {{0x100000000, 0x100000010}}, true);
    EXPECT_EQ(large.size(), 64u);
    EXPECT_TRUE(decodePartRequest(large, true, hash, read));
    EXPECT_EQ(read, (std::vector<PartRange>{{0x100000000, 0x100000010}}));
    // The flag fixes the expected size: 16 + 6 * 4 = 40 bytes with 32-bit offsets, 16 + 6 * 8 = 64
    // with 64-bit ones.
    EXPECT_FALSE(decodePartRequest(large, false, hash, read)) << "64 bytes are not the 32-bit form";

    EXPECT_TRUE(decodePartRequest(fileHash + std::string(24, '\0'), false, hash, read));
    EXPECT_TRUE(read.empty()) << "all-zero pairs are no ranges";
    // A pair of 0 and 0 marks an unused slot and is skipped, but 5 and 5 is a real range without
    // bytes, which rejects the whole request.
    EXPECT_FALSE(decodePartRequest(fileHash + encodeU32(5) + std::string(8, '\0') + encodeU32(5) + std::string(8, '\0'),
                                   false, hash, read))
        << "start equal to end";

    struct Case {
        std::string name;
        std::vector<PartRange> ranges;
        bool large;
        std::string error;
    } const cases[] = {
        {"four ranges", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, true, "Too many ED2K part ranges."},
        {"start equal to end", {{5, 5}}, true, "Bad ED2K part range."},
        {"negative start", {{-1, 5}}, true, "Bad ED2K part range."},
        {"end above 32 bits", {{0, 0x100000000}}, false, "Bad ED2K part range."},
        {"end of 32 bits", {{0, 0xFFFFFFFF}}, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { encodePartRequest(fileHash, c.ranges, c.large); }), c.error) << c.name;
}

TEST(Ed2kMessages, QueueRankAndSourceRequest)
{
    // The rank comes as four or two bytes, told apart by length. A 32-bit rank above 65,535 gives
    // no result instead of being cut down to 16 bits.
    EXPECT_EQ(decodeQueueRank(encodeU32(65535)), 65535);
    EXPECT_EQ(decodeQueueRank(encodeU32(70000)), std::nullopt);
    EXPECT_EQ(decodeQueueRank(encodeU16(7)), 7);
    EXPECT_EQ(decodeQueueRank("abc"), std::nullopt);

    PeerFeatures peer;
    Packet request = sourceRequest(fileHash, peer);
    EXPECT_EQ(request.opcode, 0x83);
    EXPECT_EQ(hex(request.payload.substr(0, 3)), "040000");
    peer.sourceExchange2 = 0;
    request = sourceRequest(fileHash, peer);
    EXPECT_EQ(request.opcode, 0x81);
    EXPECT_EQ(request.payload, fileHash);
    peer.sourceExchangeVersion = 1;
    // Opcode 0 means there is no request to send: the newer form is switched off and version 1 is
    // too low for the older one.
    EXPECT_EQ(sourceRequest(fileHash, peer).opcode, 0);
}

TEST(Ed2kMessages, SourceAnswersHaveOneEntrySizePerVersion)
{
    const SourceEntry entry{{"1.2.3.4", 4662, 0, ""}, {"5.6.7.8", 4661, 0, ""}, std::string(16, 'u'), 0x03};
    struct Case {
        uint8_t version;
        // An entry is two endpoints of six bytes each, 12 in all. Version 2 adds the 16-byte user
        // hash for 28, and version 4 adds one byte of crypt options for 29.
        size_t entrySize;
    } const cases[] = {{1, 12}, {2, 28}, {3, 28}, {4, 29}};
    for (const auto& c : cases) {
        const std::string answer = encodeSources(fileHash, c.version, {entry, entry});
        EXPECT_EQ(answer.size(), 18 + 2 * c.entrySize) << int(c.version);
        SourceList list;
        ASSERT_TRUE(decodeSources(answer, fileHash, c.version, list)) << int(c.version);
        ASSERT_EQ(list.entries.size(), 2u);
        EXPECT_EQ(list.entries[1].source.host, "1.2.3.4");
        EXPECT_EQ(list.entries[1].server.port, 4661);
        // Fields that a version does not carry come back empty or zero, although the encoder was
        // given values for them.
        EXPECT_EQ(list.entries[1].userHash, c.version >= 2 ? entry.userHash : "");
        EXPECT_EQ(list.entries[1].cryptOptions, c.version == 4 ? 3 : 0);
        EXPECT_FALSE(decodeSources(answer + "x", fileHash, c.version, list)) << "one byte more";
        EXPECT_FALSE(decodeSources(answer.substr(0, answer.size() - 1), fileHash, c.version, list)) << "one less";

        // This form puts the version in front of the hash, so the decoder takes it from the
        // payload and returns it in the list instead of being told.
        const std::string answer2 = encodeSources2(fileHash, c.version, {entry, entry});
        EXPECT_EQ(static_cast<uint8_t>(answer2[0]), c.version);
        ASSERT_TRUE(decodeSources2(answer2, fileHash, list));
        EXPECT_EQ(list.version, c.version);
        EXPECT_FALSE(decodeSources2(answer2 + "x", fileHash, list));
    }
    SourceList list;
    EXPECT_FALSE(decodeSources(encodeSources(fileHash, 1, {entry}), otherHash, 1, list));
    EXPECT_FALSE(decodeSources(encodeSources(fileHash, 1, {entry}), fileHash, 5, list));
    EXPECT_FALSE(decodeSources(fileHash + encodeU16(0).substr(0, 1), fileHash, 1, list)) << "17 bytes";
    // The payload is exactly as long as 501 entries need, so the limit of 500 is what refuses it.
    EXPECT_FALSE(decodeSources(fileHash + encodeU16(501) + std::string(501 * 12, '\0'), fileHash, 1, list));
    // Version and hash are present but the count is missing. This form throws here, while the
    // older one returns false for a payload that ends inside its count.
    EXPECT_EQ(errorOf([&] { decodeSources2("\x01" + fileHash, fileHash, list); }), "Truncated ED2K data.");
    EXPECT_EQ(errorOf([&] { encodeSources(fileHash, 0, {}); }), "Bad ED2K source exchange version.");
    EXPECT_EQ(errorOf([&] { encodeSources2(fileHash, 5, {}); }), "Bad ED2K source exchange version.");
    EXPECT_EQ(errorOf([&] { encodeSources(fileHash, 1, std::vector<SourceEntry>(501, entry)); }),
              "Too many ED2K source exchange entries.");
    EXPECT_EQ(errorOf([&] { encodeSources(fileHash, 1, std::vector<SourceEntry>(500, entry)); }), "");
}

TEST(Ed2kMessages, MultiPacketRequestAndAnswer)
{
    PeerFeatures peer;
    const PartStatus ours = {true, false};
    // The last argument adds the 64-bit size behind the hash. The sub-requests follow without
    // lengths of their own, so both sides must agree on what each opcode carries: 0x58 is followed
    // by the part status and a 16-bit count.
    const std::string request = encodeMultiPacket(fileHash, 19456000, ours, peer, true);
    std::string expected = fileHash + encodeU64(19456000) + "\x58";
    appendPartStatus(expected, ours);
    expected += encodeU16(0) + "\x4F" + "\x83\x04" + encodeU16(0) + "\x9E";
    EXPECT_EQ(hex(request), hex(expected));

    PeerFeatures plain = peer;
    plain.extendedRequestsVersion = 0;
    plain.sourceExchange2 = 0;
    plain.sourceExchangeVersion = 0;
    plain.aichVersion = 0;
    // With those versions at 0 and a single part, just the bare 0x58 remains. Writing a status the
    // peer does not expect would make it read the bits as further opcodes.
    EXPECT_EQ(hex(encodeMultiPacket(fileHash, 5, {true}, plain, false)), hex(fileHash + "\x58"));
    EXPECT_EQ(errorOf([&] { encodeMultiPacket(fileHash, -1, ours, peer, false); }), "Bad ED2K multipacket file size.");

    std::string answer = fileHash + "\x59" + encodeU16(4) + "name" + "\x50";
    // A status of zero parts stands for a complete file, which is why complete is expected below
    // although no bit was sent.
    appendPartStatus(answer, {});
    answer += "\x9D" + std::string(20, 'h');
    const auto read = decodeMultiPacketAnswer(answer, fileHash);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "name");
    EXPECT_TRUE(read->hasStatus && read->complete);
    EXPECT_EQ(read->aichHash, std::string(20, 'h'));

    const auto empty = decodeMultiPacketAnswer(fileHash, fileHash);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->hasName || empty->hasStatus || empty->hasAich);
    EXPECT_FALSE(decodeMultiPacketAnswer(otherHash, fileHash));
    EXPECT_FALSE(decodeMultiPacketAnswer(fileHash + "\x77", fileHash)) << "unknown opcode";
    EXPECT_FALSE(decodeMultiPacketAnswer(fileHash + "\x9D" + std::string(19, 'h'), fileHash));
    EXPECT_FALSE(decodeMultiPacketAnswer(fileHash + std::string("\x50\x09\x00", 3), fileHash));
    // Failures differ by field: a name shorter than its length throws, while a short status or
    // hash in the lines above gives no result.
    EXPECT_EQ(errorOf([&] { decodeMultiPacketAnswer(fileHash + std::string("\x59\x05\x00", 3) + "abc", fileHash); }),
              "Truncated ED2K data.");
}

// A reask has no field that names its form, so the length decides. Two bytes after the hash could
// be a status of zero parts or a count, and are taken as the count. With three parts, 19 bytes are
// hash and status and 21 include the count; 20 and 22 fit neither.
TEST(Ed2kMessages, ReaskLengthsDecideTheForm)
{
    const PartStatus parts = {true, true, false};
    std::string withParts = fileHash;
    appendPartStatus(withParts, parts);
    struct Case {
        std::string name, payload;
        bool ok;
        PartStatus parts;
        bool hasCount;
    } const cases[] = {
        {"hash only", fileHash, true, {}, false},
        {"17 bytes", fileHash + "x", false, {}, false},
        {"18 bytes: hash and count", fileHash + encodeU16(9), true, {}, true},
        {"hash and status", withParts, true, parts, false},
        {"hash, status and count", withParts + encodeU16(9), true, parts, true},
        {"one byte after the count", withParts + encodeU16(9) + "x", false, {}, false},
        {"one byte after the status", withParts + "x", false, {}, false},
        {"15 bytes", fileHash.substr(1), false, {}, false},
    };
    for (const auto& c : cases) {
        const auto request = decodeReask(c.payload);
        ASSERT_EQ(request.has_value(), c.ok) << c.name;
        if (!request)
            continue;
        EXPECT_EQ(request->fileHash, fileHash) << c.name;
        EXPECT_EQ(request->parts, c.parts) << c.name;
        EXPECT_EQ(request->hasCompleteSources, c.hasCount) << c.name;
        if (c.hasCount) {
            EXPECT_EQ(request->completeSources, 9) << c.name;
        }
    }
    EXPECT_EQ(encodeReask(fileHash, parts, 0), withParts + encodeU16(0));
    // The overload without parts writes hash and count, 18 bytes, which the decoder takes for the
    // form without a status.
    EXPECT_EQ(encodeReask(fileHash, 0), fileHash + encodeU16(0));

    const std::string ack = encodeReaskAck(parts, 42);
    const auto answer = decodeReaskAck(ack);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->parts, parts);
    EXPECT_EQ(answer->queueRank, 42);
    // Two bytes are the rank alone, with no status in front. The full form above is three bytes of
    // status and two of rank, so one byte more or less is rejected below.
    EXPECT_EQ(decodeReaskAck(encodeU16(7))->queueRank, 7);
    for (std::string bad : {std::string(), std::string("x"), std::string("xyz"), ack + "x", ack.substr(0, 4)})
        EXPECT_FALSE(decodeReaskAck(bad)) << bad.size() << " bytes";
}

}  // namespace
}  // namespace tulvo::ed2k
