// ISO boxes, segment indexes, movie durations, ISO WebVTT samples, the codec
// registry with representation types, and the client's result codes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/streaming/client_error.h"
#include "media/streaming/codecs.h"
#include "media/streaming/dash_manifest.h"
#include "media/streaming/iso_boxes.h"
#include "media/streaming/manifest_kind.h"
#include "media/streaming/webvtt_sample.h"
#include "media_fixtures.h"

namespace tulvo::media::streaming {
namespace {

using test::fixturePath;
using test::fixtureUrl;
using test::readBytes;

// The most significant byte comes first, as ISO boxes store numbers: 1000 becomes 00 00 03 E8. The
// casts keep the low eight bits of each shifted value.
std::string be32(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The size field counts its own four bytes and the four of the type, so box("ftyp", "isom")
// declares 12. The type must be exactly four characters, or the declared size is wrong.
std::string box(const std::string& type, const std::string& body)
{
    return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
}

TEST(IsoBoxes, SizesOfThirtyTwoAndSixtyFourBitsAndToTheEnd)
{
    // A size field of 1 means that the real size follows the type as 64 bits, written here as two
    // 32-bit halves. The header then takes 16 bytes, which gives 19 with the three of the body.
    const std::string large = be32(1) + "mdat" + be32(0) + be32(16 + 3) + "abc";
    const std::string bytes = box("ftyp", "isom") + large + be32(0) + "free" + "rest";
    const auto boxes = readBoxes(bytes);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].type, fourCc("ftyp"));
    EXPECT_EQ(boxes[0].body, "isom");
    EXPECT_EQ(boxes[1].type, fourCc("mdat"));
    EXPECT_EQ(boxes[1].size, 19u);
    EXPECT_EQ(boxes[1].body, "abc");
    EXPECT_EQ(boxes[2].type, fourCc("free"));
    EXPECT_EQ(boxes[2].body, "rest") << "size 0 runs to the end";
    EXPECT_FALSE(boxes[2].truncated);

    // The last box declares 1000 bytes but only 15 are there. It is still returned, marked as
    // truncated and with the body that is left, so that a prefix of a file can be read.
    const std::string cutBytes = box("ftyp", "isom") + be32(1000) + "moov" + "partial";
    const auto cut = readBoxes(cutBytes);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_TRUE(cut[1].truncated);
    EXPECT_EQ(cut[1].body, "partial");

    // A size smaller than the box's own header is an error, not a truncation: 7 is below the 8
    // bytes of a short header and 15 below the 16 of a long one.
    for (const std::string& bad : {be32(7) + "free", be32(1) + "mdat" + be32(0) + be32(15)})
        EXPECT_THROW(readBoxes(bad), FormatError);
}

TEST(IsoBoxes, MovieDurationsFromHeadersAndIndexes)
{
    test::makeFixtures("iso");
    const auto mehd = readMovieInfo(readBytes(fixturePath("iso/mehd.mp4")));
    EXPECT_TRUE(mehd.isIsoMedia);
    EXPECT_EQ(mehd.movieTimescale, 1000);
    EXPECT_EQ(mehd.movieDuration, 0);
    EXPECT_EQ(mehd.fragmentDuration, 12345);
    // The movie header's duration is 0 here, so the length comes from the fragment duration: 12345
    // units at 1000 per second are 12345 ms.
    EXPECT_EQ(movieDurationMs(mehd), 12345);
    const auto mvhd = readMovieInfo(readBytes(fixturePath("iso/mvhd.mp4")));
    EXPECT_EQ(mvhd.movieDuration, 90000) << "a version 1 header has 64-bit times";
    EXPECT_EQ(movieDurationMs(mvhd), 150000) << "the larger of the two durations";

    // A segment index wins over the headers.
    const auto indexed = readMovieInfo(readBytes(fixturePath("iso/indexed.mp4")));
    ASSERT_TRUE(indexed.sidx);
    EXPECT_EQ(indexed.sidx->references.size(), 3u);
    // The three references last 2000, 2000 and 1500 units at 1000 per second, which add up to 5500
    // ms.
    EXPECT_EQ(movieDurationMs(indexed), 5500);

    // The 64 KiB prefix of what ffmpeg writes, and things that are not ISO media.
    test::makeFixtures("ts");
    const std::string source = readBytes(fixturePath("source.mp4"));
    const auto prefix = readMovieInfo(std::string_view(source).substr(0, std::min<size_t>(source.size(), 65536)));
    EXPECT_TRUE(prefix.isIsoMedia);
    // The probed duration is divided by 1000 to bring it to milliseconds, and the two may differ
    // by up to 50 ms.
    EXPECT_NEAR(static_cast<double>(movieDurationMs(prefix)), static_cast<double>(test::probedDuration("source.mp4")) / 1000,
                50);
    // The last input has a box size of 3, for which readBoxes throws. readMovieInfo must report it
    // as not ISO media instead of letting an exception out.
    for (const std::string& other :
         {readBytes(fixturePath("ts/seg000.ts")), std::string("#EXTM3U\n"), std::string(), be32(3) + "ftyp"})
        EXPECT_FALSE(readMovieInfo(other).isIsoMedia);
    // Three bytes are too few even for the version and flags that open a movie header, yet the
    // file still counts as ISO media.
    const auto headerOnly = readMovieInfo(box("ftyp", "isom") + box("moov", box("mvhd", std::string(3, '\0'))));
    EXPECT_TRUE(headerOnly.isIsoMedia);
    EXPECT_EQ(movieDurationMs(headerOnly), 0) << "a damaged movie header gives no duration";
}

// With an index, listing takes two steps: the caller reads the bytes from indexFirst to indexLast
// and hands them to listIndexedSegments, which turns the sizes in the index into byte ranges of
// the one media file.
TEST(IsoFixtures, SegmentBaseListsTheFragmentsItsIndexPointsTo)
{
    test::makeFixtures("iso");
    const auto manifest = parseMpd(readBytes(fixturePath("iso/indexed.mpd")), fixtureUrl("iso/indexed.mpd"));
    const DashRepresentation& representation = manifest.periods.at(0).adaptationSets.at(0).representations.at(0);
    const DashSegmentInfo& info = representation.segments;
    ASSERT_EQ(info.kind, DashSegmentInfo::Kind::Base);
    const std::string file = readBytes(fixturePath("iso/indexed.mp4"));
    const auto init = initializationSegment(representation);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->url, fixtureUrl("iso/indexed.mp4"));
    EXPECT_EQ(init->first, 0);
    // The initialization segment is everything in front of the index, so it ends one byte before
    // indexFirst.
    EXPECT_EQ(init->last, info.indexFirst - 1);
    EXPECT_THROW(listSegments(representation, manifest.periods[0]), FormatError) << "the index must be read first";

    // Both index bounds are inclusive, hence the 1 added to the length.
    const std::string index = file.substr(static_cast<size_t>(info.indexFirst),
                                          static_cast<size_t>(info.indexLast - info.indexFirst + 1));
    const auto segments = listIndexedSegments(representation, index);
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments.timescale(), 1000);
    // The first fragment begins right behind the index, and each later one must begin where the
    // one before it ended.
    int64_t next = info.indexLast + 1;
    const int64_t durations[] = {2000, 2000, 1500};
    int64_t time = 0;
    for (int64_t i = 0; i < 3; ++i) {
        const DashSegment segment = segments.at(i);
        EXPECT_EQ(segment.url, fixtureUrl("iso/indexed.mp4"));
        EXPECT_EQ(segment.first, next);
        // A box's type follows its four-byte size, so skipping four bytes shows whether the range
        // starts exactly on a fragment.
        EXPECT_EQ(file.substr(static_cast<size_t>(segment.first) + 4, 4), "moof");
        EXPECT_EQ(segment.duration, durations[i]);
        EXPECT_EQ(segment.time, time);
        time += segment.duration;
        next = segment.last + 1;
    }
    // Ending at the file size proves that the ranges cover the rest of the file without gap or
    // overlap.
    EXPECT_EQ(next, static_cast<int64_t>(file.size()));
    // The segments add up to 5500 units of a millisecond, and the manifest's duration is in
    // microseconds: 5,500,000.
    EXPECT_EQ(time * 1000, *manifest.mediaPresentationDuration);

    EXPECT_THROW(listIndexedSegments(representation, "not an index"), FormatError);
    // An index cut short by four bytes must be rejected as a whole, not give the segments that are
    // still readable.
    EXPECT_THROW(listIndexedSegments(representation, index.substr(0, index.size() - 4)), FormatError);
}

TEST(IsoFixtures, MultiPeriodManifest)
{
    test::makeFixtures("iso");
    const auto manifest = parseMpd(readBytes(fixturePath("iso/periods.mpd")), fixtureUrl("iso/periods.mpd"));
    ASSERT_EQ(manifest.periods.size(), 2u);
    const DashPeriod& intro = manifest.periods[0];
    const DashPeriod& main = manifest.periods[1];
    EXPECT_EQ(intro.id, "intro");
    EXPECT_EQ(intro.duration, 6'000'000);
    // Period times are in microseconds. The second period starts at 6 s, where the first ends, and
    // lasts 24 s.
    EXPECT_EQ(main.start, 6'000'000);
    EXPECT_EQ(main.duration, 24'000'000);
    const auto introSegments = listSegments(intro.adaptationSets.at(0).representations.at(0), intro);
    ASSERT_EQ(introSegments.size(), 3);
    EXPECT_EQ(introSegments.at(2).url, "https://media.example/show/intro/low-3.m4s");
    const DashRepresentation& audio = main.adaptationSets.at(0).representations.at(0);
    EXPECT_EQ(initializationSegment(audio)->url, "https://media.example/show/main/a-init.m4s");
    const auto mainSegments = listSegments(audio, main);
    ASSERT_EQ(mainSegments.size(), 12) << "r=-1 repeats to the end of the period";
    // Segments are named by start time: the twelfth follows eleven segments of 96000 units each,
    // and 11 * 96000 is 1056000.
    EXPECT_EQ(mainSegments.at(11).url, "https://media.example/show/main/a-1056000.m4s");
    // The start is counted from the beginning of the period. Eleven segments of 2 s give 22 s; the
    // period's own start of 6 s is not added.
    EXPECT_EQ(mainSegments.startMicros(mainSegments.at(11)), 22'000'000);
}

// The samples of the first track fragment of a fragmented MP4 file.
std::vector<std::string> fragmentSamples(const std::string& file)
{
    std::vector<std::string> samples;
    // A missing box makes the lookups inside it empty too, so such a file gives no samples, and
    // the caller's check of the count fails.
    const auto moof = findBox(file, fourCc("moof"));
    const auto mdat = findBox(file, fourCc("mdat"));
    const auto traf = moof ? findBox(moof->body, fourCc("traf")) : std::nullopt;
    const auto trun = traf ? findBox(traf->body, fourCc("trun")) : std::nullopt;
    if (!trun || !mdat)
        return samples;
    // Reads a big-endian number at a byte offset in the trun body. The cast to uint8_t matters
    // where char is signed: without it a byte of 0x80 or more would set all the higher bits.
    const auto word = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<uint8_t>(trun->body[at + i]);
        return value;
    };
    // Samples are taken back to back from the start of the mdat body; the data offset stored in
    // the trun is not used.
    size_t offset = 0;
    // This fits only a trun that holds version and flags at 0, the sample count at 4, a data
    // offset at 8 and then one four-byte size per sample from 12 on. A fixture with other
    // per-sample fields would need a different step.
    for (uint32_t i = 0; i < word(4); ++i) {
        const uint32_t size = word(12 + 4 * i);
        samples.emplace_back(mdat->body.substr(offset, size));
        offset += size;
    }
    return samples;
}

TEST(IsoFixtures, WebVttSamplesGiveTheirCues)
{
    test::makeFixtures("iso");
    const auto samples = fragmentSamples(readBytes(fixturePath("iso/webvtt.mp4")));
    ASSERT_EQ(samples.size(), 3u);
    const auto cues = parseWebVttSample(samples[0]);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].identifier, "cue-1");
    EXPECT_EQ(cues[0].settings, "line:0 align:start");
    // The two escaped bytes are one UTF-8 letter; they and the line break must come through
    // unchanged.
    EXPECT_EQ(cues[0].text, "Hello\nW\xC3\xB6rld");
    // A cue without an identifier or settings gives empty strings and is still listed.
    EXPECT_EQ(cues[1].identifier, "");
    EXPECT_EQ(cues[1].settings, "");
    EXPECT_EQ(cues[1].text, "Second cue");
    EXPECT_TRUE(parseWebVttSample(samples[1]).empty()) << "vtte: a gap without cues";
    EXPECT_TRUE(parseWebVttSample(samples[2]).empty()) << "a comment and a gap";

    // The damage is a missing last byte, a stray byte after a valid gap, an inner box whose size
    // is below its header, and four bytes that are too few for a header. The explicit length of 4
    // is needed because the literal would otherwise end at its first zero byte.
    for (const std::string& bad : {samples[0].substr(0, samples[0].size() - 1), samples[1] + "x",
                                   box("vttc", be32(3) + "payl"), std::string("\0\0\0\0", 4)}) {
        try {
            parseWebVttSample(bad);
            ADD_FAILURE() << "accepted a damaged sample";
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "Invalid ISO WebVTT sample");
        }
    }
}

// Matching depends on case: "avc1" is video but "AVC1" is nothing. "opus" and "Opus" both work, as
// do "fLaC" and "flac".
TEST(Codecs, NamesAndFourCharacterCodesGiveStreamTypes)
{
    const struct {
        const char* name;
        StreamType type;
    } cases[] = {
        {"avc1", StreamType::Video}, {"avc3", StreamType::Video}, {"hvc1", StreamType::Video},
        {"hev1", StreamType::Video}, {"dvh1", StreamType::Video}, {"dvhe", StreamType::Video},
        {"av01", StreamType::Video}, {"vp08", StreamType::Video}, {"vp09", StreamType::Video},
        {"mp4v", StreamType::Video}, {"mp4a", StreamType::Audio}, {"ac-3", StreamType::Audio},
        {"ec-3", StreamType::Audio}, {"ac-4", StreamType::Audio}, {"opus", StreamType::Audio},
        {"Opus", StreamType::Audio}, {"fLaC", StreamType::Audio}, {"flac", StreamType::Audio},
        {"mp3", StreamType::Audio},  {"dtsc", StreamType::Audio}, {"alac", StreamType::Audio},
        {"wvtt", StreamType::Text},  {"stpp", StreamType::Text},  {"tx3g", StreamType::Text},
        {"c608", StreamType::Text},  {"xyz1", StreamType::None},  {"", StreamType::None},
        {"AVC1", StreamType::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codecStreamType(c.name), c.type) << c.name;
}

TEST(Codecs, RepresentationTypes)
{
    const auto info = [](std::string codecs, std::string mime = "", int32_t width = 0, int32_t rate = 0) {
        QualityInfo quality;
        quality.codecs = std::move(codecs);
        quality.mimeType = std::move(mime);
        quality.width = width;
        quality.sampleRate = rate;
        return quality;
    };
    // Known codecs decide first, and one of each kind means muxed. After that the MIME type, width
    // and sample rate count, with subtitle as the result when nothing points to video or audio.
    // The flag matters for an HLS variant of width 640: without codecs it is taken as muxed, with
    // an unknown codec as video.
    const struct {
        const char* name;
        QualityInfo info;
        bool hls;
        const char* type;
    } cases[] = {
        {"video and audio codecs", info("avc1.64001f, mp4a.40.2"), true, "muxed"},
        {"video codec", info("hvc1.1.6.L93.B0"), false, "video"},
        {"audio codec", info("ec-3"), false, "audio"},
        {"text codec", info("stpp.ttml.im1t"), false, "subtitle"},
        {"blank items skipped", info(" ,\tmp4a.40.2 , "), true, "audio"},
        {"unknown codec, audio mime", info("zzzz", "audio/mp4"), false, "audio"},
        {"unknown codec, sample rate", info("zzzz", "", 0, 48000), false, "audio"},
        {"no codec, no width, no video mime", info("", "application/ttml+xml"), false, "subtitle"},
        {"dash without codecs", info("", "video/mp4", 640), false, "video"},
        {"hls variant without codecs", info("", "", 640), true, "muxed"},
        {"hls variant with unknown codecs", info("zzzz", "", 640), true, "video"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyRepresentation(c.info, c.hls), c.type) << c.name;
}

TEST(ManifestKinds, RecognisedByContent)
{
    // A byte order mark or an XML declaration may come before the part that decides. A document
    // type declaration makes the result Unknown, even though the root element after it is MPD.
    const struct {
        const char* text;
        ManifestKind kind;
    } cases[] = {
        {"#EXTM3U\n#EXT-X-TARGETDURATION:2\n", ManifestKind::Hls},
        {"\xEF\xBB\xBF#EXTM3U\n", ManifestKind::Hls},
        {"<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"><Period/></MPD>", ManifestKind::Dash},
        {"<MPD>", ManifestKind::Dash},
        {"<?xml version=\"1.0\"?><SmoothStreamingMedia MajorVersion=\"2\" MinorVersion=\"0\">",
         ManifestKind::Smooth},
        {"<!DOCTYPE MPD [<!ENTITY a \"b\">]><MPD/>", ManifestKind::Unknown},
        {"<html><body/></html>", ManifestKind::Unknown},
        {"\x47\x40\x11\x10", ManifestKind::Unknown},
        {"", ManifestKind::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detectManifest(c.text), c.kind) << c.text;
}

TEST(ClientCodes, ValuesAndTexts)
{
    const struct {
        ClientCode code;
        int32_t value;
        const char* text;
    } cases[] = {
        {ClientCode::Ok, 0, "No Error"},
        {ClientCode::EndOfStream, 1, "End Of Stream / File"},
        {ClientCode::BadParam, -1, "Bad Parameter"},
        {ClientCode::OutOfMemory, -2, "Out Of Memory"},
        {ClientCode::IoError, -3, "I/O Error"},
        {ClientCode::BufferTooSmall, -9, "Bad Buffer size (too small)"},
        {ClientCode::UrlError, -12, "Requested URL is not valid or cannot be found"},
        {ClientCode::ServiceError, -13, "Internal Service Error"},
        {ClientCode::NetworkEmpty, -44, "Network Empty"},
        {ClientCode::NotReady, -51, "Not ready, retry later"},
    };
    for (const auto& c : cases) {
        // The numbers are pinned as well as the texts, so reordering or renumbering the
        // enumeration fails here.
        EXPECT_EQ(static_cast<int32_t>(c.code), c.value);
        EXPECT_EQ(errorToString(c.value), c.text);
    }
    // errorToString takes a plain number, so a value outside the table must still give a text.
    EXPECT_EQ(errorToString(-77), "Unknown Error");
}

}  // namespace
}  // namespace tulvo::media::streaming
