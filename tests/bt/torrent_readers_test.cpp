// The torrent and magnet readers: what counts as a torrent, what libtorrent
// refuses and with which codes, info-hash texts and resume data.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bt/magnet.h"
#include "bt/torrent_file.h"
#include "core/error.h"
#include "core/text.h"
#include "support/bencode.h"
#include "support/failure.h"

namespace tulvo::bt {
namespace {

// Computes the hash with OpenSSL directly, so the expected info hash does not come from the code
// under test.
std::string sha1Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The buffer is large enough for any digest OpenSSL offers. The call stores the real length in
    // size, 20 for SHA-1, and only that many bytes are turned into hexadecimal.
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
    return toHex(digest, size);
}

using tulvo::test::bstr;
using tulvo::test::failureOf;
using tulvo::test::Failure;
using tulvo::test::infoDict;
using tulvo::test::torrentOf;

TEST(LooksLikeTorrent, JudgesByFirstByteAndInfoKey)
{
    // The check is a cheap guess: a leading "d" and the text "4:info" somewhere after it.
    // "dxxxx4:infoyyyy" passes although it is not valid bencoding, so a true answer does not mean
    // that loadTorrent will accept the bytes.
    struct Case {
        const char* name;
        std::string bytes;
        bool expected;
    } cases[] = {
        {"torrent", torrentOf(infoDict("a", 1)), true},
        {"too short", "d4:", false},
        {"not a dictionary", "l4:infoe", false},
        {"no info key", "d3:fooi1ee", false},
        {"info key anywhere counts", "dxxxx4:infoyyyy", true},
        {"text file", "hello 4:info", false},
        {"empty", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(looksLikeTorrent(c.bytes), c.expected) << c.name;
}

TEST(LoadTorrent, ReadsMetadataAndInfoHash)
{
    const std::string info = infoDict("movie.mkv", 10);
    // The announce key sits outside the info dictionary. It makes the file's bytes differ from the
    // info bytes, so the two hashes below cannot be equal by accident.
    const std::string bytes = torrentOf(info, "8:announce" + bstr("http://127.0.0.1:1/announce"));
    TorrentParams params = loadTorrent(bytes);
    EXPECT_TRUE(params.hasMetadata());
    EXPECT_EQ(params.name(), "movie.mkv");
    EXPECT_EQ(params.fileCount(), 1);
    // The info hash is the SHA-1 of the info dictionary's bytes, not of the file.
    EXPECT_EQ(infoHashHex(params), sha1Hex(info));
    EXPECT_NE(infoHashHex(params), sha1Hex(bytes));

    // Copies keep the metadata; a moved-from record is empty but usable.
    TorrentParams copy = params;
    // The seed is added to the copy alone. It must not appear in params, and the info hash stays
    // equal because web seeds are not part of the info dictionary.
    copy.addWebSeed("http://127.0.0.1:2/seed");
    EXPECT_TRUE(copy.sameInfoHashes(params));
    EXPECT_EQ(copy.webSeeds(), std::vector<std::string>{"http://127.0.0.1:2/seed"});
    EXPECT_TRUE(params.webSeeds().empty());
    TorrentParams moved = std::move(copy);
    EXPECT_EQ(infoHashHex(moved), sha1Hex(info));
    // Reading the record after the move is intended: it must answer as one with no hash and no
    // metadata.
    EXPECT_EQ(infoHashHex(copy), "");
    EXPECT_FALSE(copy.hasMetadata());
}

TEST(LoadTorrent, RefusesWhatIsNotATorrentWithCode26)
{
    // Some of these are not bencoded at all or are cut short. Others are well formed but make no
    // torrent: info as a string, a missing name, a "pieces" value of 3 bytes where a multiple of
    // 20 is needed, and 200 nested lists.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"text", "just some text\n"},
        {"empty", ""},
        {"truncated", torrentOf(infoDict("a", 5)).substr(0, 30)},
        {"info is a string", "d4:info3:abce"},
        {"no name", torrentOf("d6:lengthi1e12:piece lengthi16384e6:pieces" + bstr(std::string(20, 'x')) + "e")},
        {"pieces of wrong size", torrentOf("d6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces3:abce")},
        {"deep nesting", "d4:info" + std::string(200, 'l') + std::string(200, 'e') + "e"},
    };
    for (const Case& c : cases) {
        const Failure f = failureOf([&] { loadTorrent(c.bytes); });
        EXPECT_EQ(f.code, ErrorCode::BadTorrent) << c.name;
        EXPECT_TRUE(f.message.starts_with("Invalid torrent file: ")) << c.name << ": " << f.message;
        // The message must be longer than its fixed prefix, so that some reason follows it.
        EXPECT_GT(f.message.size(), std::string("Invalid torrent file: ").size()) << c.name;
    }
}

TEST(LoadTorrent, ABencodingFaultIsNamedByItsByte)
{
    const std::string whole = torrentOf(infoDict("a", 5));
    // Byte positions count from 0. In "d3:abc?e" the "d" is byte 0 and "3:abc" takes bytes 1 to 5,
    // so the question mark is byte 6. For the truncated data the position is its length, 30, where
    // the next byte was expected.
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"text", "just some text\n", "Invalid torrent file: not bencoded data: no valid value at byte 0"},
        {"a bad value inside", "d3:abc?e", "Invalid torrent file: not bencoded data: no valid value at byte 6"},
        {"truncated", whole.substr(0, 30),
         "Invalid torrent file: the data ends in the middle of a value at byte 30; is the file cut short?"},
    };
    for (const Case& c : cases) {
        const Failure f = failureOf([&] { loadTorrent(c.bytes); });
        EXPECT_EQ(f.code, ErrorCode::BadTorrent) << c.name;
        EXPECT_EQ(f.message, c.message) << c.name;
    }
}

TEST(Magnet, RecognisesAndParsesLinks)
{
    // The scheme matches in either letter case, but it must stand at the very start and include
    // the colon.
    struct Case {
        const char* text;
        bool isMagnet;
    } recognise[] = {
        {"magnet:?xt=urn:btih:0123", true},
        {"MAGNET:?xt", true},
        {"Magnet:", true},
        {"magnet", false},
        {"http://magnet:x/", false},
        {"", false},
    };
    for (const auto& c : recognise)
        EXPECT_EQ(isMagnetUri(c.text), c.isMagnet) << c.text;

    // Forty hexadecimal digits stand for the 20 bytes of a v1 hash.
    const std::string hex = "0123456789abcdef0123456789abcdef01234567";
    // The tracker and web seed are percent-encoded in the link, and the seed must come back
    // decoded.
    TorrentParams hexLink =
        parseMagnet("magnet:?xt=urn:btih:" + hex + "&dn=name.iso&tr=http%3A%2F%2F127.0.0.1%3A1%2Fa&ws=http%3A%2F%2F127.0.0.1%3A2%2Fs");
    EXPECT_FALSE(hexLink.hasMetadata());
    EXPECT_EQ(infoHashHex(hexLink), hex);
    EXPECT_EQ(hexLink.name(), "name.iso");
    EXPECT_EQ(hexLink.webSeeds(), std::vector<std::string>{"http://127.0.0.1:2/s"});
    EXPECT_NE(hexLink.magnetUri().find(hex), std::string::npos);

    // Base32 form of the same hash, upper-case hex too.
    EXPECT_EQ(infoHashHex(parseMagnet("magnet:?xt=urn:btih:AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH")), hex);
    EXPECT_EQ(infoHashHex(parseMagnet("magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567")), hex);
    // A hash of another network beside ours is left to that network.
    EXPECT_EQ(infoHashHex(parseMagnet("magnet:?xt=urn:ed2k:nothing-we-read&xt=urn:btih:" + hex)), hex);

    // A v2-only link reports the 64-digit hash.
    const std::string v2 = "1220" + std::string("caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e");
    EXPECT_EQ(infoHashHex(parseMagnet("magnet:?xt=urn:btmh:" + v2)), v2.substr(4));
}

TEST(Magnet, RefusesBadLinksWithCode27)
{
    // A link needs at least one usable hash and no broken one: the valid btih in the second-last
    // case does not rescue the broken one beside it, whereas the ed2k entry in the test above is
    // passed over. Percent-encoding the colons does not hide a bad digit either.
    const char* cases[] = {
        "magnet:?dn=only-a-name",
        "magnet:?xt=urn:btih:0123",
        "magnet:?xt=urn:sha1:0123456789abcdef0123456789abcdef01234567",
        // The right lengths with digits that are not hexadecimal or base32.
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef0123456g",
        "magnet:?xt=urn:btih:AERUKZ4JVPG66AJDIVTYTK6N54ASGRL1",
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567a",
        "magnet:?xt=urn%3Abtih%3Azz23456789abcdef0123456789abcdef01234567",
        // A multihash with a bad digit, another hash function, a short digest.
        "magnet:?xt=urn:btmh:1220caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a30zz",
        "magnet:?xt=urn:btmh:1320caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e",
        "magnet:?xt=urn:btmh:1220caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a30",
        // A bad hash beside a good one, and a hash of zeros.
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&xt=urn:btih:xyz",
        "magnet:?xt=urn:btih:0000000000000000000000000000000000000000",
    };
    for (const char* text : cases) {
        const Failure f = failureOf([&] { parseMagnet(text); });
        EXPECT_EQ(f.code, ErrorCode::BadMagnet) << text;
        // Only the prefix is compared, so the reason after it may be worded freely.
        EXPECT_TRUE(f.message.starts_with("Invalid magnet link: ")) << text << ": " << f.message;
    }
}

TEST(InfoHashHex, EmptyWhenNoHashIsKnown)
{
    // A default-constructed record has no hash of either kind, and asking for one gives empty text
    // instead of an error.
    EXPECT_EQ(infoHashHex(TorrentParams()), "");
}

TEST(ResumeData, GarbageIsReportedWithLibtorrentsMessage)
{
    // Unlike loadTorrent and parseMagnet, this reader reports bad input through its return value
    // and the message argument, so no exception is expected here.
    TorrentParams params;
    std::string message;
    EXPECT_FALSE(readResumeData("not bencode", params, message));
    EXPECT_FALSE(message.empty());
}

}  // namespace
}  // namespace tulvo::bt
