// HLS playlists: what ffmpeg writes is listed exactly (files, byte ranges,
// keys, times), and malformed, oversized or unsafe playlists are refused.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "media/streaming/client_error.h"
#include "media/streaming/hls_playlist.h"
#include "media_fixtures.h"

namespace tulvo::media::streaming {
namespace {

using test::fixturePath;
using test::fixtureUrl;
using test::localPathOf;
using test::makeFixtures;
using test::readBytes;

// One name serves as both path and URL, so relative URIs in the playlist resolve to fixture URLs,
// which localPathOf() and fixtureName() can turn back into files.
HlsMediaPlaylist fixtureMedia(const std::string& name)
{
    return parseHlsMedia(readBytes(fixturePath(name)), fixtureUrl(name));
}

// Cuts the base off by its length without comparing it, so the URL has to lie below kMediaBase;
// substr throws for one that is shorter than the base.
std::string fixtureName(const std::string& url)
{
    return url.substr(test::kMediaBase.size());
}

// Times are cumulative, ranges whole, durations add up to ffprobe's.
void expectTimeline(const HlsMediaPlaylist& playlist, const std::string& name)
{
    // In whole microseconds, so the starts and the total can be compared exactly. Each start has
    // to be the sum of the durations before it.
    int64_t start = 0;
    for (const auto& segment : playlist.segments) {
        EXPECT_EQ(segment.start, start) << segment.uri;
        // Needs its own check, since a segment of length 0 would not disturb the running sum.
        EXPECT_GT(segment.duration, 0) << segment.uri;
        start += segment.duration;
    }
    EXPECT_EQ(playlist.totalDuration(), start);
    // Only the comparison with the probed duration has slack: 10'000 microseconds, or 10 ms.
    EXPECT_NEAR(static_cast<double>(playlist.totalDuration()), static_cast<double>(test::probedDuration(name)),
                10'000)
        << name;
}

TEST(HlsFixtures, TsVodListsEverySegmentFfmpegWrote)
{
    makeFixtures("ts");
    const auto playlist = fixtureMedia("ts/index.m3u8");
    EXPECT_TRUE(playlist.endList);
    EXPECT_EQ(playlist.playlistType, HlsPlaylistType::Vod);
    // A vector and not a set, so the comparison below checks the order as well. fixtureFiles()
    // returns sorted names, which means the playlist has to list the segments in name order.
    std::vector<std::string> listed;
    for (const auto& segment : playlist.segments) {
        listed.push_back(fixtureName(segment.uri));
        // 0 and -1 stand for the whole file. In the two fields after them, -1 means that no key
        // and no initialization section applies; other values are indexes into playlist.keys and
        // playlist.maps.
        EXPECT_EQ(segment.first, 0);
        EXPECT_EQ(segment.last, -1);
        EXPECT_EQ(segment.key, -1);
        EXPECT_EQ(segment.map, -1);
        // The name has already been added, hence the - 1: the first segment has sequence number 0.
        EXPECT_EQ(segment.sequence, static_cast<int64_t>(listed.size()) - 1);
        // Every MPEG-TS packet begins with the sync byte 0x47, so the first byte of a segment must
        // be one.
        EXPECT_EQ(readBytes(localPathOf(segment.uri)).substr(0, 1), "\x47") << "not MPEG-TS: " << segment.uri;
    }
    const auto files = test::fixtureFiles("ts", ".ts");
    EXPECT_EQ(listed, std::vector<std::string>(files.begin(), files.end()));
    EXPECT_GE(listed.size(), 3u);
    expectTimeline(playlist, "ts/index.m3u8");
}

TEST(HlsFixtures, SingleFileFmp4RangesCoverTheFileFromTheMapOn)
{
    makeFixtures("fmp4");
    const auto playlist = fixtureMedia("fmp4/index.m3u8");
    // Must stop the test on failure, because maps[0] is used right below.
    ASSERT_EQ(playlist.maps.size(), 1u);
    ASSERT_GE(playlist.segments.size(), 3u);
    const HlsMap& map = playlist.maps[0];
    const std::string file = readBytes(localPathOf(map.uri));
    EXPECT_EQ(map.first, 0);
    EXPECT_EQ(file.substr(4, 4), "ftyp");
    // Range ends are inclusive, so the byte after the map is last + 1. Each segment has to begin
    // at `next`; with the check against the file size after the loop, this proves that no byte
    // after the map is skipped or listed twice.
    int64_t next = map.last + 1;
    for (const auto& segment : playlist.segments) {
        EXPECT_EQ(segment.uri, map.uri);
        EXPECT_EQ(segment.map, 0);
        EXPECT_EQ(segment.first, next) << "ranges must follow each other";
        // Has to stop the test: with a reversed range the length computed below could turn
        // negative and become a huge size_t.
        ASSERT_GT(segment.last, segment.first);
        // Each range is one fragment: its indexes, then its movie fragment box.
        const std::string range = file.substr(static_cast<size_t>(segment.first),
                                              static_cast<size_t>(segment.last - segment.first + 1));
        // Offset of the current box within the range. Leading sidx boxes are skipped by their
        // size, which is big-endian, stands before the type and includes the header: a sidx of 44
        // bytes at offset 0 puts the next box at 44.
        size_t box = 0;
        while (range.substr(box + 4, 4) == "sidx") {
            uint32_t size = 0;
            for (size_t i = 0; i < 4; ++i)
                size = size << 8 | static_cast<uint8_t>(range[box + i]);
            box += size;
        }
        EXPECT_EQ(range.substr(box + 4, 4), "moof") << segment.first;
        next = segment.last + 1;
    }
    EXPECT_EQ(next, static_cast<int64_t>(file.size())) << "the last range ends at the end of the file";
    expectTimeline(playlist, "fmp4/index.m3u8");
}

TEST(HlsFixtures, Aes128KeyWithItsIvAppliesToEverySegment)
{
    makeFixtures("aes");
    const auto playlist = fixtureMedia("aes/index.m3u8");
    // One key serves the entire playlist, so each segment below refers to it by index 0.
    ASSERT_EQ(playlist.keys.size(), 1u);
    EXPECT_EQ(playlist.keys[0].method, HlsKeyMethod::Aes128);
    EXPECT_EQ(playlist.keys[0].uri, fixtureUrl("aes/key.bin"));
    // The key file holds 16 raw bytes, the key length of AES-128, and not a hexadecimal text.
    EXPECT_EQ(readBytes(localPathOf(playlist.keys[0].uri)), "0123456789abcdef");
    // The IV written in the playlist holds for all segments alike. Without one it would change
    // with the sequence number from segment to segment.
    const Iv expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto files = test::fixtureFiles("aes", ".ts");
    // The equal count, together with the lookup of each name below, ties the playlist to the files
    // in the directory.
    ASSERT_EQ(playlist.segments.size(), files.size());
    for (const auto& segment : playlist.segments) {
        EXPECT_EQ(segment.key, 0);
        EXPECT_EQ(playlist.segmentIv(segment), expected);
        EXPECT_TRUE(files.count(fixtureName(segment.uri))) << segment.uri;
    }
    expectTimeline(playlist, "aes/index.m3u8");
}

TEST(HlsFixtures, MasterWithTwoQualitiesAudioAndSubtitles)
{
    makeFixtures("master");
    // Kept for the end of the test, where the same text is given to the media playlist parser.
    const std::string text = readBytes(fixturePath("master/master.m3u8"));
    ASSERT_TRUE(isHlsMasterPlaylist(text));
    const auto master = parseHlsMaster(text, fixtureUrl("master/master.m3u8"));

    ASSERT_EQ(master.variants.size(), 3u);  // ffmpeg lists the audio stream as a variant too
    EXPECT_EQ(master.variants[0].uri, fixtureUrl("master/stream_0.m3u8"));
    EXPECT_EQ(master.variants[0].width, 160);
    EXPECT_EQ(master.variants[0].height, 96);
    EXPECT_EQ(master.variants[1].width, 80);
    EXPECT_EQ(master.variants[1].height, 48);
    EXPECT_GT(master.variants[0].bandwidth, master.variants[1].bandwidth);
    // The loop includes the variant that ffmpeg writes for the audio stream, so it checks just
    // what all three share: the AAC codec and the two group names.
    for (const auto& variant : master.variants) {
        EXPECT_NE(variant.codecs.find("mp4a.40.2"), std::string::npos) << variant.codecs;
        EXPECT_EQ(variant.audioGroup, "group_aud");
        EXPECT_EQ(variant.subtitlesGroup, "sub");
    }
    EXPECT_EQ(master.variants[0].codecs.substr(0, 5), "avc1.");

    // The indexes below rely on the audio rendition coming first and the subtitles second.
    ASSERT_EQ(master.renditions.size(), 2u);
    const HlsRendition& audio = master.renditions[0];
    EXPECT_EQ(audio.type, HlsRendition::Type::Audio);
    EXPECT_EQ(audio.groupId, "group_aud");
    EXPECT_EQ(audio.language, "en");
    EXPECT_TRUE(audio.isDefault);
    EXPECT_EQ(audio.uri, fixtureUrl("master/stream_2.m3u8"));
    const HlsRendition& subtitles = master.renditions[1];
    EXPECT_EQ(subtitles.type, HlsRendition::Type::Subtitles);
    EXPECT_EQ(subtitles.groupId, "sub");
    EXPECT_EQ(subtitles.uri, fixtureUrl("master/stream_0_vtt.m3u8"));

    // Every media playlist the master names, together, lists every segment file.
    std::set<std::string> listed;
    // The set is shared by all four playlists, so a segment named twice fails on insertion,
    // whether the repeat is in one playlist or in two.
    for (const std::string name : {"master/stream_0.m3u8", "master/stream_1.m3u8", "master/stream_2.m3u8",
                                    "master/stream_0_vtt.m3u8"}) {
        const auto playlist = fixtureMedia(name);
        // Without this, an empty playlist would give the loop below nothing to check.
        ASSERT_FALSE(playlist.segments.empty()) << name;
        for (const auto& segment : playlist.segments)
            EXPECT_TRUE(listed.insert(fixtureName(segment.uri)).second) << segment.uri;
        // Start times and durations are compared for the three TS playlists only, not for the
        // subtitles.
        if (name.find("vtt") == std::string::npos)
            expectTimeline(playlist, name);
    }
    auto files = test::fixtureFiles("master", ".ts");
    // Segments and subtitle files together make up the expected set. The extensions differ, so no
    // name can collide in the merge.
    files.merge(test::fixtureFiles("master", ".vtt"));
    EXPECT_EQ(listed, files);

    try {
        parseHlsMedia(text, fixtureUrl("master/stream_0.m3u8"));
        FAIL() << "a master where a media playlist is due must be refused";
    } catch (const FormatError& e) {
        // The entire message has to match here, while the tables further down look only for a part
        // of it.
        EXPECT_STREQ(e.what(), "media playlist expected");
    }
}

TEST(HlsAttributes, QuotedStringsHexAndEnumerations)
{
    // The result is a list of name and value pairs in written order. Quotes are removed, and a
    // comma or an equals sign between them belongs to the value. Hexadecimal values stay text with
    // their case unchanged, and the blank before NAME is dropped.
    const auto attributes =
        parseAttributeList(R"(BANDWIDTH=800000,CODECS="avc1.4d401f,mp4a.40.2",IV=0x0A0b,DEFAULT=YES, NAME="a=b")");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"BANDWIDTH", "800000"}, {"CODECS", "avc1.4d401f,mp4a.40.2"}, {"IV", "0x0A0b"},
        {"DEFAULT", "YES"},      {"NAME", "a=b"},
    };
    EXPECT_EQ(attributes, expected);
    // Three faults: a quote that is never closed, a name without an equals sign, and text between
    // a closing quote and the next comma.
    for (std::string_view bad : {"NAME=\"unterminated", "NOVALUE", "A=\"x\"junk"})
        EXPECT_THROW(parseAttributeList(bad), FormatError) << bad;
}

// Resolving a relative URI replaces index.m3u8: a.ts lands in /live/, and ../keys/k1 goes up one
// level to /keys/k1.
const std::string kPlaylistBase = "https://cdn.example/live/index.m3u8";

// Tags differ in their reach: a key stays in force until the next EXT-X-KEY, whereas EXTINF,
// EXT-X-BYTERANGE and EXT-X-DISCONTINUITY belong to the next URI alone. The text also uses CRLF
// line ends, which must not end up in the URIs.
TEST(HlsMedia, TagsApplyToTheSegmentsTheyPrecede)
{
    const auto playlist = parseHlsMedia(
        "#EXTM3U\r\n"
        "#EXT-X-TARGETDURATION:4\r\n"
        "#EXT-X-MEDIA-SEQUENCE:258\r\n"
        "#EXT-X-DISCONTINUITY-SEQUENCE:7\r\n"
        "#EXT-X-PLAYLIST-TYPE:EVENT\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1\"\r\n"
        "#EXTINF:3.2,first\r\n"
        "#EXT-X-BYTERANGE:100@50\r\n"
        "a.ts\r\n"
        "#EXTINF:4\r\n"
        "#EXT-X-BYTERANGE:20\r\n"
        "a.ts\r\n"
        "#EXT-X-DISCONTINUITY\r\n"
        "#EXT-X-KEY:METHOD=NONE\r\n"
        "#EXTINF:1.0000005,\r\n"
        "https://other.example/b.ts?x=1\r\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\r\n",
        kPlaylistBase);
    ASSERT_EQ(playlist.segments.size(), 3u);
    // The target duration stays in whole seconds, while segment durations and starts are in
    // microseconds.
    EXPECT_EQ(playlist.targetDuration, 4);
    EXPECT_FALSE(playlist.endList);
    EXPECT_EQ(playlist.playlistType, HlsPlaylistType::Event);
    const auto& s = playlist.segments;
    EXPECT_EQ(s[0].uri, "https://cdn.example/live/a.ts");
    EXPECT_EQ(s[0].sequence, 258);
    EXPECT_EQ(s[0].first, 50);
    // BYTERANGE is a length at an offset, so 100@50 ends at 50 + 100 - 1 = 149. The next range has
    // a length of 20 and no offset, so it runs from 150 to 169.
    EXPECT_EQ(s[0].last, 149);
    EXPECT_EQ(s[0].duration, 3'200'000);
    EXPECT_EQ(s[1].first, 150) << "a range without offset continues the previous one";
    EXPECT_EQ(s[1].last, 169);
    EXPECT_EQ(s[1].start, 3'200'000);
    EXPECT_EQ(s[0].discontinuitySequence, 7);
    EXPECT_EQ(s[1].discontinuitySequence, 7);
    EXPECT_TRUE(s[2].discontinuity);
    // The count starts from the 7 in the header and goes up by one at the segment that follows the
    // discontinuity tag.
    EXPECT_EQ(s[2].discontinuitySequence, 8);
    EXPECT_EQ(s[2].sequence, 260);
    EXPECT_EQ(s[2].duration, 1'000'000) << "digits past microseconds are dropped";
    EXPECT_EQ(s[2].uri, "https://other.example/b.ts?x=1");
    // The third segment has no BYTERANGE tag, so it is a whole file: the range before it does not
    // carry over.
    EXPECT_EQ(s[2].first, 0);
    EXPECT_EQ(s[2].last, -1);

    // METHOD=NONE adds no key and only sets the segments after it back to -1. The last tag is
    // recorded although no segment follows it, which makes two keys.
    ASSERT_EQ(playlist.keys.size(), 2u);
    EXPECT_EQ(playlist.keys[1].uri, "skd://k") << "a DRM key URI is kept as it is: it is never fetched";
    EXPECT_EQ(playlist.keys[1].keyFormat, "com.apple.streamingkeydelivery");
    EXPECT_EQ(s[0].key, 0);
    EXPECT_EQ(s[1].key, 0);
    EXPECT_EQ(s[2].key, -1);
    EXPECT_EQ(playlist.keys[0].uri, "https://cdn.example/keys/k1");
    // Without an IV the media sequence number is the IV, big-endian.
    const Iv iv258 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    // 258 is 0x0102, so the last two bytes are 1 and 2. The next segment is 259, or 0x0103, and
    // its IV ends in 3.
    EXPECT_EQ(playlist.segmentIv(s[0]), iv258);
    EXPECT_EQ(playlist.segmentIv(s[1])[15], 3);
}

// The IV here has an upper-case 0X prefix, which is accepted like 0x.
TEST(HlsMedia, SampleEncryptionAndMapRangesAreReported)
{
    const auto playlist = parseHlsMedia("#EXTM3U\n"
                                        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\",IV=0XFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n"
                                        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"600\"\n"
                                        "#EXTINF:2,\nseg.m4s\n#EXT-X-ENDLIST\n",
                                        kPlaylistBase);
    ASSERT_EQ(playlist.segments.size(), 1u);
    EXPECT_TRUE(playlist.endList);
    EXPECT_EQ(playlist.keys[0].method, HlsKeyMethod::SampleAes);
    // An IV made from a small sequence number would have a 0 in its first byte, so 0xFF shows that
    // the written one was used.
    EXPECT_EQ(playlist.segmentIv(playlist.segments[0])[0], 0xFF);
    EXPECT_EQ(playlist.maps[0].uri, "https://cdn.example/live/init.mp4");
    // A map range without an offset starts at 0, so its 600 bytes are 0 to 599.
    EXPECT_EQ(playlist.maps[0].first, 0);
    EXPECT_EQ(playlist.maps[0].last, 599);
}

// Shared by the tables for media and master playlists. The code defaults to BadParam, and only the
// rows with a forbidden URL scheme expect UrlError.
struct PlaylistRefusal {
    const char* name;
    std::string text;
    const char* message;  // a part of the error text
    ClientCode code = ClientCode::BadParam;
};

TEST(HlsMedia, MalformedAndUnsafePlaylistsAreRefused)
{
    // A valid beginning, so that a row is refused for its own fault and not for a missing header.
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    // Several rows pin down an exact edge. The IV with a g has the right 32 characters, and the
    // one without 0x is as long as a complete IV with its prefix. Each of the two long durations
    // is 9e18 microseconds and fits into 64 bits, but their sum does not. The first segment may
    // take the largest sequence number; the second would need one more. The offset
    // 9223372036854775800 leaves room for 7 more, not 10.
    const std::vector<PlaylistRefusal> cases = {
        {"not a playlist", "<MPD/>", "Not an HLS playlist"},
        {"iv too short", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0102\n#EXTINF:1,\na.ts\n", "32 hexadecimal"},
        {"iv not hex", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x" + std::string(31, '0') + "g\n", "32 hexadecimal"},
        {"iv without 0x", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=" + std::string(34, '0') + "\n", "32 hexadecimal"},
        {"key without uri", head + "#EXT-X-KEY:METHOD=AES-128\n", "without URI"},
        {"unknown key method", head + "#EXT-X-KEY:METHOD=ROT13,URI=\"k\"\n", "key method"},
        {"byterange length 0", head + "#EXTINF:1,\n#EXT-X-BYTERANGE:0@0\na.ts\n", "byte range"},
        {"negative byterange", head + "#EXTINF:1,\n#EXT-X-BYTERANGE:-5@0\na.ts\n", "byte range"},
        {"negative offset", head + "#EXTINF:1,\n#EXT-X-BYTERANGE:5@-1\na.ts\n", "byte range"},
        {"byterange past 64 bits", head + "#EXTINF:1,\n#EXT-X-BYTERANGE:10@9223372036854775800\na.ts\n", "64 bits"},
        {"map byterange 0", head + "#EXT-X-MAP:URI=\"i\",BYTERANGE=\"0@0\"\n", "byte range"},
        {"duration past 64 bits", head + "#EXTINF:9999999999999999999,\na.ts\n", "EXTINF"},
        {"negative duration", head + "#EXTINF:-1,\na.ts\n", "EXTINF"},
        {"durations summing past 64 bits",
         head + "#EXTINF:9000000000000,\na.ts\n#EXTINF:9000000000000,\nb.ts\n", "64 bits"},
        {"sequence past 64 bits", head + "#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:1,\na\n#EXTINF:1,\nb\n",
         "64 bits"},
        {"segment without duration", head + "a.ts\n", "without EXTINF"},
        {"file segment", head + "#EXTINF:1,\nfile:///etc/passwd\n", "not \"file:\"", ClientCode::UrlError},
        {"ftp segment", head + "#EXTINF:1,\nftp://host/a.ts\n", "not \"ftp:\"", ClientCode::UrlError},
        {"data segment", head + "#EXTINF:1,\ndata:video/mp2t;base64,AAAA\n", "not \"data:\"", ClientCode::UrlError},
        {"file key", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"file:///k\"\n", "not \"file:\"", ClientCode::UrlError},
        {"file map", head + "#EXT-X-MAP:URI=\"FILE:/init\"\n", "not \"file:\"", ClientCode::UrlError},
        {"master as media", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nother.m3u8\n", "media playlist expected"},
        {"master and media tags mixed", "#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"x\"\n",
         "media playlist expected"},
        {"over 16 MiB", "#EXTM3U\n" + std::string(16 * 1024 * 1024, '\n'), "larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        try {
            parseHlsMedia(c.text, kPlaylistBase);
            // Not fatal, so the remaining rows still run, and each message carries the name of its
            // row.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_EQ(e.code, c.code) << c.name;
        }
    }
}

TEST(HlsMaster, MastersNeverNestAndNameOnlyWebUrls)
{
    // index.m3u8 resolves to kPlaylistBase, the address the master itself is parsed with.
    const std::string self = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n";
    // The rendition writes its URI as ./index.m3u8, so a self-reference has to be found by
    // comparing resolved URLs and not the text as written.
    const std::vector<PlaylistRefusal> cases = {
        {"variant naming the master", self, "media playlist expected"},
        {"rendition naming the master", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"./index.m3u8\"\n"
                                        "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
         "media playlist expected"},
        {"file variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///tmp/v.m3u8\n", "not \"file:\"",
         ClientCode::UrlError},
        {"no variant", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n", "no variant"},
        {"bad resolution", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=wide\nv.m3u8\n", "RESOLUTION"},
        {"bad bandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=-3\nv.m3u8\n", "BANDWIDTH"},
    };
    for (const auto& c : cases) {
        try {
            parseHlsMaster(c.text, kPlaylistBase);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_EQ(e.code, c.code) << c.name;
        }
    }
    // Two masters naming each other: the second is refused where a media playlist is due.
    const std::string other = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n";
    // This master is accepted, because other.m3u8 is not its own address and the circle cannot be
    // seen from one text. `other` plays the content behind that URL: it is refused as soon as it
    // is read as a media playlist, so masters cannot lead to each other without end.
    const auto first = parseHlsMaster("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nother.m3u8\n", kPlaylistBase);
    EXPECT_THROW(parseHlsMedia(other, first.variants[0].uri), FormatError);
}

TEST(HlsMaster, VariantAttributesAndIgnoredEntries)
{
    // The text begins with a UTF-8 byte order mark and has a blank line between EXT-X-STREAM-INF
    // and its URI. Both must be passed over.
    const auto master = parseHlsMaster(
        "\xEF\xBB\xBF#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"CC1\",NAME=\"cc\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Deutsch\",LANGUAGE=\"de\",CHANNELS=\"6\",URI=\"a/de.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\",DEFAULT=YES\n"
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9,URI=\"iframes.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,AVERAGE-BANDWIDTH=2000000,CODECS=\"hvc1.1.6.L93.B0,ec-3\","
        "RESOLUTION=1920x1080,FRAME-RATE=29.970,AUDIO=\"aud\",CLOSED-CAPTIONS=\"cc\"\n"
        "\n"
        "https://other.example/v/1080.m3u8\n",
        kPlaylistBase);
    // The I-frame entry carries its URI in an attribute and does not count as a variant.
    ASSERT_EQ(master.variants.size(), 1u);
    const HlsVariant& v = master.variants[0];
    EXPECT_EQ(v.uri, "https://other.example/v/1080.m3u8");
    EXPECT_EQ(v.bandwidth, 2'500'000);
    EXPECT_EQ(v.averageBandwidth, 2'000'000);
    EXPECT_EQ(v.codecs, "hvc1.1.6.L93.B0,ec-3");
    EXPECT_EQ(v.width, 1920);
    EXPECT_EQ(v.height, 1080);
    EXPECT_DOUBLE_EQ(v.frameRate, 29.97);
    EXPECT_EQ(v.audioGroup, "aud");
    ASSERT_EQ(master.renditions.size(), 2u) << "closed captions are not recorded";
    EXPECT_EQ(master.renditions[0].uri, "https://cdn.example/live/a/de.m3u8");
    // CHANNELS is a quoted string in the playlist and comes out as a number. On the next line, a
    // missing DEFAULT means false.
    EXPECT_EQ(master.renditions[0].channels, 6);
    EXPECT_FALSE(master.renditions[0].isDefault);
    EXPECT_TRUE(master.renditions[1].uri.empty()) << "an audio rendition carried by the variant has no URI";
    EXPECT_TRUE(master.renditions[1].isDefault);
}

TEST(HlsMedia, PlaylistPastTheSegmentLimitIsRefusedQuickly)
{
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    // Each entry has 13 bytes, so 500,001 of them take about 6.5 MB and the string never has to
    // grow.
    text.reserve(14'000'000);
    // The <= writes one segment more than kMaxSegments, the smallest playlist that has to be
    // refused.
    for (int64_t i = 0; i <= kMaxSegments; ++i)
        text += "#EXTINF:1,\na\n";
    // A text above the byte limit would be refused for its size, and the segment limit would go
    // untested.
    ASSERT_LT(text.size(), kMaxManifestBytes);
    const auto began = std::chrono::steady_clock::now();
    try {
        parseHlsMedia(text, kPlaylistBase);
        FAIL() << "accepted";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("500,000 segments"), std::string::npos) << e.what();
    }
    // A generous bound: it catches a parser whose time grows much faster than the playlist, not
    // small slowdowns.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tulvo::media::streaming
