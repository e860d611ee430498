// DASH manifests: ffmpeg's template-and-timeline presentation is listed
// exactly as written, inheritance and BaseURL chains resolve, and malformed,
// hostile or oversized manifests are refused quickly.
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/streaming/client_error.h"
#include "media/streaming/dash_manifest.h"
#include "media/streaming/dash_time.h"
#include "media_fixtures.h"

namespace tulvo::media::streaming {
namespace {

using test::fixturePath;
using test::fixtureUrl;
using test::localPathOf;
using test::readBytes;

// The baseMediaDecodeTime of a media segment's first track fragment.
int64_t decodeTime(const std::string& segment)
{
    // The box is found by its four-letter type instead of by walking the box tree, so `at` points
    // at the type and the offsets below count from there: 4 is the version, 5 to 7 are the flags,
    // and the time starts at 8.
    const size_t at = segment.find("tfdt");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos)
        return -1;
    // Going through an unsigned type keeps bytes from 0x80 up from being sign-extended into the
    // result, and string::at throws if the segment ends inside the box.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(segment.at(at + i)); };
    // A version 1 box holds a 64-bit time, any other version a 32-bit one.
    const size_t length = byte(4) == 1 ? 8 : 4;
    int64_t value = 0;
    // Big-endian: the bytes 00 00 04 00 give 0, 0, 4 and then 4 << 8 = 1024.
    for (size_t i = 0; i < length; ++i)
        value = value << 8 | byte(8 + i);
    return value;
}

// Checks the listing against the files in both directions: each listed segment must be readable
// and carry the expected decode time, and in the end the listed names must equal the media
// segments in the directory.
TEST(DashFixtures, TemplateTimelineListsEverySegmentFfmpegWrote)
{
    // Has to come first, because the reads, the probe and the directory listing below go to the
    // dash fixtures.
    test::makeFixtures("dash");
    const auto manifest = parseMpd(readBytes(fixturePath("dash/manifest.mpd")), fixtureUrl("dash/manifest.mpd"));
    EXPECT_FALSE(manifest.dynamic);
    ASSERT_EQ(manifest.periods.size(), 1u);
    const DashPeriod& period = manifest.periods[0];
    EXPECT_EQ(period.start, 0);
    // One period that starts at 0 has to span the entire presentation.
    EXPECT_EQ(period.duration, manifest.mediaPresentationDuration);
    ASSERT_EQ(period.adaptationSets.size(), 2u);
    const DashAdaptationSet& video = period.adaptationSets[0];
    const DashAdaptationSet& audio = period.adaptationSets[1];
    EXPECT_EQ(video.contentType, "video");
    EXPECT_EQ(video.id, 0);
    ASSERT_EQ(video.representations.size(), 2u);
    EXPECT_EQ(video.representations[0].width, 160);
    EXPECT_EQ(video.representations[1].width, 80);
    EXPECT_GT(video.representations[0].bandwidth, video.representations[1].bandwidth);
    EXPECT_EQ(video.representations[0].frameRateNumerator, 10) << "frame rate inherited from the set";
    EXPECT_EQ(video.representations[0].frameRateDenominator, 1);
    EXPECT_EQ(video.representations[0].mimeType, "video/mp4");
    EXPECT_EQ(audio.contentType, "audio");
    ASSERT_EQ(audio.representations.size(), 1u);
    EXPECT_EQ(audio.representations[0].audioSamplingRate, 22050);
    EXPECT_EQ(audio.representations[0].channels, 1);
    EXPECT_EQ(audio.representations[0].codecs, "mp4a.40.2");

    // insert() tells whether a name was new, so a file listed twice, even by two representations,
    // fails; the set is then kept for the comparison with the directory.
    std::set<std::string> listed;
    // In microseconds, and used for both sets: audio and video are each expected to last as long
    // as the presentation.
    const int64_t probed = test::probedDuration("dash/manifest.mpd");
    for (const auto* set : {&video, &audio}) {
        for (const auto& representation : set->representations) {
            const auto init = initializationSegment(representation);
            ASSERT_TRUE(init);
            EXPECT_EQ(init->url, fixtureUrl("dash/init-stream" + representation.id + ".m4s"));
            // An MP4 box starts with a four-byte size followed by its type, so the type sits at
            // offset 4.
            EXPECT_EQ(readBytes(localPathOf(init->url)).substr(4, 4), "ftyp");
            const auto segments = listSegments(representation, period);
            // Stops the test on a short list, since at(1) below needs a second segment.
            ASSERT_GE(segments.size(), 3);
            // Counts in timescale units, not microseconds. It is the sum of the durations so far,
            // so a gap or an overlap between two segments shows up as a wrong segment.time.
            int64_t time = 0;
            // The manifest gives presentation times; the fragments' decode
            // times differ by the track's edit (AAC priming) from the second on.
            const int64_t edit = decodeTime(readBytes(localPathOf(segments.at(1).url))) - segments.at(1).time;
            // 1024 is the length of one AAC frame in samples; the video track has no such shift.
            // The subtraction works only because manifest and fragments count in the same
            // timescale.
            EXPECT_EQ(edit, set == &video ? 0 : 1024);
            for (int64_t i = 0; i < segments.size(); ++i) {
                const DashSegment segment = segments.at(i);
                EXPECT_EQ(segment.number, i + 1);
                // ffmpeg numbers the chunks from 1 with five digits, so index 0 of representation
                // 0 is chunk-stream0-00001.m4s.
                EXPECT_EQ(segment.url, fixtureUrl("dash/chunk-stream" + representation.id + "-" +
                                                  fmt::format("{:05d}", i + 1) + ".m4s"));
                // The base is cut off so that the names have the form in which fixtureFiles()
                // returns them.
                EXPECT_TRUE(listed.insert(segment.url.substr(test::kMediaBase.size())).second);
                EXPECT_EQ(segment.time, time) << segment.url;
                // The first fragment decodes at its listed time, 0. For audio, each later one
                // decodes 1024 units after the time the manifest gives.
                EXPECT_EQ(decodeTime(readBytes(localPathOf(segment.url))), segment.time + (i > 0 ? edit : 0))
                    << segment.url;
                // The pair 0 and -1 stands for a segment without a byte range, that is, the whole
                // file.
                EXPECT_EQ(segment.first, 0);
                EXPECT_EQ(segment.last, -1);
                time += segment.duration;
            }
            // Converted from timescale units to microseconds in floating point, so the
            // multiplication cannot overflow an integer. The tolerance of 10'000 is 10 ms.
            const double total = static_cast<double>(time) * 1e6 / static_cast<double>(segments.timescale());
            EXPECT_NEAR(total, static_cast<double>(probed), 10'000) << representation.id;
        }
    }
    auto files = test::fixtureFiles("dash", ".m4s");
    // Initialization segments come from initializationSegment(), not from listSegments(), so they
    // are missing from `listed` and must be taken out of the directory's side too.
    std::erase_if(files, [](const std::string& name) { return name.find("init-") != std::string::npos; });
    EXPECT_EQ(listed, files);
}

// The last path part, manifest.mpd, is replaced when a relative URL is resolved: "ad/" becomes
// /vod/ad/ on the same host.
const std::string kMpdBase = "https://cdn.example/vod/manifest.mpd";

// Puts a body into an MPD root element with the DASH namespace. Neither argument is escaped or
// checked, so a test can hand broken attributes and markup straight to the parser.
std::string mpd(const std::string& attributes, const std::string& body)
{
    return R"(<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" )" + attributes + ">" + body +
           "</MPD>";
}

// SegmentTemplate appears on three levels and is merged attribute by attribute: timescale,
// duration, media and initialization come from the period, presentationTimeOffset from the set,
// and sd replaces only startNumber and media. BaseURL is resolved from the outermost level
// inwards.
TEST(DashManifest, InheritanceAndBaseUrlChain)
{
    const auto manifest = parseMpd(
        mpd(R"(type="static" mediaPresentationDuration="PT10S")",
            R"(<BaseURL>https://media.example/root/</BaseURL>
               <Period><BaseURL>p1/</BaseURL>
                 <SegmentTemplate timescale="1000" duration="4000" media="$RepresentationID$/$Number%03d$.m4s"
                   initialization="$RepresentationID$/init.mp4" startNumber="7"/>
                 <AdaptationSet id="3" lang="fr" mimeType="video/mp4" codecs="avc1.640028" frameRate="30000/1001"
                     width="1280" height="720">
                   <ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"/>
                   <BaseURL>set/</BaseURL>
                   <SegmentTemplate presentationTimeOffset="500"/>
                   <Representation id="hd" bandwidth="3000000"/>
                   <Representation id="sd" bandwidth="900000" width="640" height="360" codecs="avc1.4d401e">
                     <BaseURL>https://other.example/sd/</BaseURL>
                     <SegmentTemplate startNumber="1" media="s-$Bandwidth$-$Time%010d$-$$.m4s"/>
                   </Representation>
                 </AdaptationSet>
                 <AdaptationSet mimeType="audio/mp4" codecs="ec-3">
                   <AudioChannelConfiguration schemeIdUri="tag:dolby.com,2014:dash:audio_channel_configuration:2011"
                     value="F801"/>
                   <Representation id="a" bandwidth="128000" audioSamplingRate="48000"/>
                   <Representation id="b" bandwidth="64000">
                     <AudioChannelConfiguration schemeIdUri="urn:mpeg:mpegB:cicp:ChannelConfiguration" value="7"/>
                   </Representation>
                 </AdaptationSet>
               </Period>)"),
        kMpdBase);
    // An absolute BaseURL replaces the manifest's own address. The relative p1/ and set/ are each
    // resolved against the result of the level above.
    EXPECT_EQ(manifest.baseUrl, "https://media.example/root/");
    const DashPeriod& period = manifest.periods.at(0);
    EXPECT_EQ(period.baseUrl, "https://media.example/root/p1/");
    // The period gives no duration and has no successor, so it takes the 10 s of the presentation.
    EXPECT_EQ(period.duration, 10'000'000);
    const DashAdaptationSet& video = period.adaptationSets.at(0);
    EXPECT_EQ(video.id, 3);
    EXPECT_EQ(video.lang, "fr");
    ASSERT_EQ(video.contentProtection.size(), 1u);
    EXPECT_EQ(video.contentProtection[0].value, "cenc");

    // hd itself gives only an id and a bandwidth, so the values checked here were all inherited
    // from the set or the period.
    const DashRepresentation& hd = video.representations.at(0);
    EXPECT_EQ(hd.codecs, "avc1.640028");
    EXPECT_EQ(hd.width, 1280);
    EXPECT_EQ(hd.frameRateNumerator, 30000);
    EXPECT_EQ(hd.frameRateDenominator, 1001);
    EXPECT_EQ(hd.baseUrl, "https://media.example/root/p1/set/");
    EXPECT_EQ(hd.segments.kind, DashSegmentInfo::Kind::Template);
    EXPECT_EQ(hd.segments.timescale, 1000);
    EXPECT_EQ(hd.segments.presentationTimeOffset, 500);
    // 10000 units divided by 4000 make 2.5 segments. The last, partial one counts, hence 3.
    auto segments = listSegments(hd, period);
    // 10 s of 4 s segments, counted from the presentation time offset.
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments.at(0).number, 7);
    // `time` includes the presentation time offset, while startMicros() takes it out again:
    // segment 1 has time 500 + 4000 = 4500, and (4500 - 500) / 1000 is 4 s.
    EXPECT_EQ(segments.at(0).time, 500);
    EXPECT_EQ(segments.startMicros(segments.at(1)), 4'000'000);
    // Number 7 + 2 = 9 becomes 009 through %03d. $RepresentationID$ is filled in per
    // representation, although the template stands on the period.
    EXPECT_EQ(segments.at(2).url, "https://media.example/root/p1/set/hd/009.m4s");
    EXPECT_EQ(initializationSegment(hd)->url, "https://media.example/root/p1/set/hd/init.mp4");

    const DashRepresentation& sd = video.representations.at(1);
    EXPECT_EQ(sd.codecs, "avc1.4d401e");
    EXPECT_EQ(sd.width, 640);
    // Absolute once more, so root/, p1/ and set/ all drop out.
    EXPECT_EQ(sd.baseUrl, "https://other.example/sd/");
    segments = listSegments(sd, period);
    EXPECT_EQ(segments.at(1).number, 2);
    // The representation's own pattern works with inherited timing: the time is 500 + 4000 padded
    // to ten digits, and $$ yields a single dollar sign.
    EXPECT_EQ(segments.at(1).url, "https://other.example/sd/s-900000-0000004500-$.m4s");

    const DashAdaptationSet& audio = period.adaptationSets.at(1);
    // The id is optional, so a missing one stays distinct from 0, which the first set of the
    // ffmpeg fixture really has.
    EXPECT_FALSE(audio.id);
    // Representation a inherits the set's channel configuration and b overrides it. The value is
    // read by its scheme: F801 is a hexadecimal mask, while 7 is a code for a layout and gives 8
    // channels, not 7.
    EXPECT_EQ(audio.representations.at(0).channels, 6) << "Dolby mask F801 is 5.1";
    EXPECT_EQ(audio.representations.at(0).audioSamplingRate, 48000);
    EXPECT_EQ(audio.representations.at(1).channels, 8) << "ChannelConfiguration 7 is 7.1";
    EXPECT_EQ(audio.representations.at(1).codecs, "ec-3");
}

// A repeat count of -1 fills the time up to the start of the next S element or, if none follows,
// up to the end of the period. Since times include the offset of 900000, this 60 s period ends at
// 900000 + 60 * 90000 = 6300000.
TEST(DashManifest, TimelineRepeatsAndSegmentLists)
{
    const auto manifest = parseMpd(
        mpd(R"(mediaPresentationDuration="PT1M")",
            R"(<Period><AdaptationSet>
                 <Representation id="t" bandwidth="1">
                   <SegmentTemplate timescale="90000" media="$Time$.ts" presentationTimeOffset="900000">
                     <SegmentTimeline>
                       <S t="900000" d="180000" r="-1"/>
                       <S t="1800000" d="90000" r="1"/>
                       <S d="45000" r="-1"/>
                     </SegmentTimeline>
                   </SegmentTemplate>
                 </Representation>
                 <Representation id="l" bandwidth="2">
                   <SegmentList timescale="10" duration="20">
                     <Initialization sourceURL="init.mp4" range="0-99"/>
                     <SegmentURL media="one.mp4" mediaRange="100-199"/>
                     <SegmentURL mediaRange="200-299"/>
                   </SegmentList>
                 </Representation>
                 <Representation id="b" bandwidth="3"><BaseURL>whole.mp4</BaseURL></Representation>
               </AdaptationSet></Period>)"),
        kMpdBase);
    const DashPeriod& period = manifest.periods.at(0);
    const auto& representations = period.adaptationSets.at(0).representations;
    // The third S has no t, so it carries on at 1800000 + 2 * 90000 = 1980000. From there to
    // 6300000 are 4320000 units, or 96 segments of 45000, and 5 + 2 + 96 = 103.
    const auto timeline = listSegments(representations.at(0), period);
    // 5 of 2 s up to t=1800000, 2 of 1 s, then half seconds to the end of 60 s.
    ASSERT_EQ(timeline.size(), 5 + 2 + (900000 + 5400000 - 1800000 - 180000) / 45000);
    EXPECT_EQ(timeline.at(4).time, 900000 + 4 * 180000);
    // Indexes 5 and 7 are where one S element hands over to the next, the places where a repeat
    // count wrong by one would show.
    EXPECT_EQ(timeline.at(5).time, 1800000);
    EXPECT_EQ(timeline.at(7).time, 1980000);
    EXPECT_EQ(timeline.at(7).duration, 45000);
    EXPECT_EQ(timeline.at(7).url, "https://cdn.example/vod/1980000.ts");
    EXPECT_EQ(timeline.startMicros(timeline.at(5)), 10'000'000);
    // The open repeat has to end exactly with the period, neither short of it nor past it.
    EXPECT_EQ(timeline.at(timeline.size() - 1).time + 45000, 900000 + 60 * 90000);
    EXPECT_THROW(timeline.at(timeline.size()), std::out_of_range);

    // Range ends are inclusive, so 100-199 is 100 bytes. A duration of 20 in timescale 10 is 2 s,
    // which puts the second segment at time 20.
    const auto list = listSegments(representations.at(1), period);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).url, "https://cdn.example/vod/one.mp4");
    EXPECT_EQ(list.at(0).first, 100);
    EXPECT_EQ(list.at(0).last, 199);
    EXPECT_EQ(list.at(1).url, "https://cdn.example/vod/manifest.mpd") << "no media: the base URL itself";
    EXPECT_EQ(list.at(1).time, 20);
    const auto init = initializationSegment(representations.at(1));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->url, "https://cdn.example/vod/init.mp4");
    EXPECT_EQ(init->last, 99);

    // A representation with nothing but a BaseURL becomes one segment for the whole file, and
    // initializationSegment() then has nothing to return.
    const auto whole = listSegments(representations.at(2), period);
    ASSERT_EQ(whole.size(), 1);
    EXPECT_EQ(whole.at(0).url, "https://cdn.example/vod/whole.mp4");
    EXPECT_EQ(whole.at(0).duration, 60) << "the period's duration in timescale 1";
    EXPECT_FALSE(initializationSegment(representations.at(2)));
}

TEST(DashManifest, PeriodsAndLiveAttributes)
{
    const auto manifest = parseMpd(
        mpd(R"(type="dynamic" availabilityStartTime="2024-02-29T23:59:58.5+01:00" timeShiftBufferDepth="PT30S"
               minimumUpdatePeriod="PT2S" suggestedPresentationDelay="PT6S" minBufferTime="PT1.5S")",
            R"(<Period id="ad" start="PT0S" duration="PT15S"><BaseURL>ad/</BaseURL></Period>
               <Period id="main"><BaseURL>main/</BaseURL><AdaptationSet><Representation id="v" bandwidth="1">
                 <SegmentTemplate media="$Number$.m4s" duration="2" startNumber="100"/>
               </Representation></AdaptationSet></Period>)"),
        kMpdBase);
    EXPECT_TRUE(manifest.dynamic);
    // 1709251198 is 23:59:58 read as UTC. The +01:00 offset is subtracted as 3600 s, and the half
    // second is added as 500'000 microseconds.
    EXPECT_EQ(manifest.availabilityStartTime, (1709251198LL - 3600) * 1'000'000 + 500'000);
    EXPECT_EQ(manifest.timeShiftBufferDepth, 30'000'000);
    EXPECT_EQ(manifest.minimumUpdatePeriod, 2'000'000);
    EXPECT_EQ(manifest.suggestedPresentationDelay, 6'000'000);
    EXPECT_EQ(manifest.minBufferTime, 1'500'000);
    ASSERT_EQ(manifest.periods.size(), 2u);
    EXPECT_EQ(manifest.periods[0].baseUrl, "https://cdn.example/vod/ad/");
    EXPECT_EQ(manifest.periods[1].id, "main");
    // With no start of its own, main begins at 0 + 15 s, where ad ends.
    EXPECT_EQ(manifest.periods[1].start, 15'000'000) << "follows the previous period";
    EXPECT_FALSE(manifest.periods[1].duration) << "a live period has an open end";
    const auto& live = manifest.periods[1].adaptationSets.at(0).representations.at(0);
    EXPECT_THROW(listSegments(live, manifest.periods[1]), FormatError) << "no end, no listing";
    // The end passed in counts from the start of the period, not of the presentation. 9 s of 2 s
    // segments make 4.5, rounded up to 5, so the numbers run from 100 to 104.
    const auto window = listSegments(live, manifest.periods[1], 9'000'000);
    ASSERT_EQ(window.size(), 5);
    EXPECT_EQ(window.at(4).url, "https://cdn.example/vod/main/104.m4s");
}

// Each period gets its length in a different way: the first from the next start (10 - 0), the
// second from its own attribute (5), the third from the end of the presentation (25 - 15).
TEST(DashManifest, MultiplePeriodsTakeTheirDurationsFromTheNextStart)
{
    const auto manifest = parseMpd(mpd(R"(mediaPresentationDuration="PT25S")",
                                       R"(<Period start="PT0S"/><Period start="PT10S" duration="PT5S"/><Period/>)"),
                                   kMpdBase);
    ASSERT_EQ(manifest.periods.size(), 3u);
    EXPECT_EQ(manifest.periods[0].duration, 10'000'000);
    EXPECT_EQ(manifest.periods[1].duration, 5'000'000);
    EXPECT_EQ(manifest.periods[2].start, 15'000'000);
    EXPECT_EQ(manifest.periods[2].duration, 10'000'000) << "the rest of the presentation";
    // The second period would start where the first ends, but the first has no duration and the
    // presentation has no length.
    EXPECT_THROW(parseMpd(mpd("", R"(<Period start="PT0S"/><Period/>)"), kMpdBase), FormatError)
        << "a start that nothing determines";
    // Period starts must not go backwards.
    EXPECT_THROW(parseMpd(mpd("", R"(<Period start="PT5S"/><Period start="PT1S"/>)"), kMpdBase), FormatError);
}

TEST(DashTime, IsoDurationsAndDateTimes)
{
    // nullopt marks a text that must be refused. Years and months have fixed lengths of 365 and 30
    // days. Only seconds may have a fraction, units must come in order, and each number needs its
    // unit. Huge values are refused instead of wrapping around: 9999999999999 s is about 1e19
    // microseconds, above the int64_t limit of about 9.2e18.
    const struct {
        const char* text;
        std::optional<int64_t> micros;
    } durations[] = {
        {"PT2.0S", 2'000'000},       {"PT0.5S", 500'000},          {"PT1H2M3.25S", 3'723'250'000},
        {"P1DT1S", 86'401'000'000},  {"P1Y", 365LL * 86'400'000'000}, {"P1M", 30LL * 86'400'000'000},
        {"PT10M", 600'000'000},      {"PT", std::nullopt},         {"P", std::nullopt},
        {"-PT1S", std::nullopt},     {"PT1.5M", std::nullopt},     {"P1H", std::nullopt},
        {"PT1S2M", std::nullopt},    {"PT1", std::nullopt},        {"P99999999999999Y", std::nullopt},
        {"PT9999999999999S", std::nullopt}, {"1S", std::nullopt},
    };
    for (const auto& c : durations)
        EXPECT_EQ(parseIsoDuration(c.text), c.micros) << c.text;
    // Offsets are subtracted to reach UTC, and a missing zone counts as UTC, which is why several
    // rows give the same instant. 24:00:00 rolls over into the next day and second 60 into the
    // next minute, while second 61 is refused. So are an offset of 15 hours, an offset minute of
    // 60 and a dot without digits.
    const struct {
        const char* text;
        std::optional<int64_t> micros;
    } times[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-01-01T00:00:00Z", 1'704'067'200'000'000},
        {"2024-01-01T00:00:00", 1'704'067'200'000'000},
        {"2024-01-01T01:30:00.125+01:30", 1'704'067'200'125'000},
        {"2023-12-31T19:00:00-05:00", 1'704'067'200'000'000},
        {"2023-12-31T24:00:00Z", 1'704'067'200'000'000},
        {"2016-12-31T23:59:60Z", 1'483'228'800'000'000},
        {"2024-01-01T00:00:00+15:00", std::nullopt},
        {"2024-01-01T00:00:00+01:60", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00:00:61Z", std::nullopt},
        {"2024-01-32T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00+1", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : times)
        EXPECT_EQ(parseDateTime(c.text), c.micros) << c.text;
}

TEST(DashManifest, TemplatesFillIdentifiersAndRefuseOthers)
{
    // The values after the pattern are id, number, bandwidth and time. The last three are all
    // integers here, so swapping them would still compile.
    EXPECT_EQ(expandTemplate("$RepresentationID$_$Number%05d$_$Bandwidth$_$Time$$$.m4s", "v1", 42, 800, 9),
              "v1_00042_800_9$.m4s");
    // A width is allowed only in the form %0<width>d and not on $RepresentationID$. The width of
    // 999999999 has to be refused, as it would pad a single URL to about a gigabyte.
    for (std::string_view bad :
         {"$Number", "$Frame$", "$RepresentationID%02d$", "$Number%0999999999d$", "$Number%x$", "$Number%05$"})
        EXPECT_THROW(expandTemplate(bad, "v", 1, 1, 1), FormatError) << bad;
}

// An input that must be refused, and how. `message` is searched for as a part of the error text.
// `code` separates a faulty manifest from a URL that may not be used, so only the URL rows
// override its default.
struct ManifestRefusal {
    const char* name;
    std::string text;
    const char* message;
    ClientCode code = ClientCode::BadParam;
};

TEST(DashManifest, MalformedHostileAndOversizedManifestsAreRefused)
{
    // Builds a 10 s manifest with one representation around `inner`. The text goes in unescaped,
    // so a row can close that representation and open a second one, as the frame rate row does.
    const auto representation = [](const std::string& inner) {
        return mpd(R"(mediaPresentationDuration="PT10S")",
                   "<Period><AdaptationSet><Representation id=\"v\" bandwidth=\"1\">" + inner +
                       "</Representation></AdaptationSet></Period>");
    };
    // Together with the root element the forty nested elements make 41 levels, against a limit of
    // 32.
    std::string deep = "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">";
    for (int i = 0; i < 40; ++i)
        deep += "<x>";
    for (int i = 0; i < 40; ++i)
        deep += "</x>";
    deep += "</MPD>";
    // Several rows lie just past a limit. The first body alone is 16 MiB, so the root element tips
    // it over. A duration of 9 at timescale 1000000 cuts 10 s into 1111112 segments. The timeline
    // start of 9223372036854775000 is 807 below the int64_t maximum, so the first step of 1000
    // overflows.
    const std::vector<ManifestRefusal> cases = {
        {"over 16 MiB", mpd("", std::string(16 * 1024 * 1024, ' ')), "larger than 16 MiB"},
        {"nesting over 32 levels", deep, "deeper than 32"},
        {"entity expansion", R"(<?xml version="1.0"?><!DOCTYPE MPD [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;">]>
            <MPD xmlns="urn:mpeg:dash:schema:mpd:2011"><BaseURL>&b;</BaseURL></MPD>)",
         "must not use entities"},
        {"external entity", R"(<?xml version="1.0"?><!DOCTYPE MPD [<!ENTITY x SYSTEM "file:///etc/passwd">]>
            <MPD><BaseURL>&x;</BaseURL></MPD>)",
         "must not use entities"},
        {"entity of an external DTD", R"(<?xml version="1.0" standalone="no"?><!DOCTYPE MPD SYSTEM "http://evil/x.dtd">
            <MPD><BaseURL>&x;</BaseURL></MPD>)",
         "entities"},
        {"smooth streaming", "<SmoothStreamingMedia MajorVersion=\"2\"/>", "Smooth Streaming"},
        {"not a manifest", "<html/>", "Not a DASH manifest"},
        {"not xml", "#EXTM3U", "Invalid DASH manifest"},
        {"no period", mpd("", ""), "no period"},
        {"timescale 0", representation(R"(<SegmentTemplate timescale="0" duration="1" media="$Number$"/>)"),
         "Invalid timescale \"0\""},
        {"segment duration 0", representation(R"(<SegmentTemplate duration="0" media="$Number$"/>)"),
         "Invalid duration"},
        {"timeline d 0", representation(R"(<SegmentTemplate media="$Number$"><SegmentTimeline><S d="0" r="-1"/>)"
                                        "</SegmentTimeline></SegmentTemplate>"),
         "Invalid d"},
        {"two billion repeats", representation(R"(<SegmentTemplate media="$Number$"><SegmentTimeline>)"
                                               R"(<S t="0" d="1" r="2000000000"/></SegmentTimeline></SegmentTemplate>)"),
         "more than 500,000 segments"},
        {"past the segment limit by duration", representation(R"(<SegmentTemplate timescale="1000000" duration="9" )"
                                                         R"(media="$Number$"/>)"),
         "more than 500,000 segments"},
        {"timeline past 64 bits",
         representation(R"(<SegmentTemplate media="$Time$"><SegmentTimeline><S t="9223372036854775000" d="1000" )"
                        R"(r="5"/></SegmentTimeline></SegmentTemplate>)"),
         "64 bits"},
        {"period end past 64 bits in the timescale",
         mpd(R"(mediaPresentationDuration="P99999D")",
             R"(<Period><AdaptationSet><Representation id="v" bandwidth="1"><SegmentTemplate )"
             R"(timescale="9223372036854775807" duration="9223372036854775807" media="$Number$"/>)"
             "</Representation></AdaptationSet></Period>"),
         "64 bits"},
        {"negative byte range", representation(R"(<SegmentBase indexRange="-5-10"/>)"), "Invalid indexRange"},
        {"backwards byte range", representation(R"(<SegmentBase indexRange="10-5"/>)"), "Invalid indexRange"},
        {"unknown template identifier", representation(R"(<SegmentTemplate duration="1" media="$Frame$"/>)"),
         "Unknown identifier"},
        {"template without media", representation(R"(<SegmentTemplate duration="1"/>)"), "without media"},
        {"bad frame rate", representation(R"(<SegmentBase/></Representation><Representation frameRate="25/0">)"),
         "Invalid frameRate"},
        {"bad duration", mpd(R"(mediaPresentationDuration="10 seconds")", "<Period/>"),
         "Invalid mediaPresentationDuration"},
        {"bad type", mpd(R"(type="live")", "<Period/>"), "Invalid type"},
        {"bad start time", mpd(R"(availabilityStartTime="soon")", "<Period/>"), "Invalid availabilityStartTime"},
        {"file base", mpd("", "<BaseURL>file:///etc/</BaseURL><Period/>"), "not \"file:\"", ClientCode::UrlError},
        {"ftp representation base", representation("<BaseURL>ftp://host/v.mp4</BaseURL>"), "not \"ftp:\"",
         ClientCode::UrlError},
        {"data segment", representation(R"(<SegmentList duration="1"><SegmentURL media="data:video/mp4,AAAA"/>)"
                                        "</SegmentList>"),
         "", ClientCode::UrlError},
    };
    for (const auto& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        // Only FormatError counts as a refusal. Another exception, such as std::out_of_range,
        // leaves the loop and fails the test.
        try {
            const auto manifest = parseMpd(c.text, kMpdBase);
            // Some faults surface when a segment is made.
            for (const auto& set : manifest.periods.at(0).adaptationSets)
                for (const auto& r : set.representations) {
                    // Walking every segment stays affordable, because a listing of more than
                    // 500,000 is refused before this loop starts.
                    const auto segments = listSegments(r, manifest.periods.at(0));
                    for (int64_t i = 0; i < segments.size(); ++i)
                        segments.at(i);
                }
            // Reached only if nothing threw. ADD_FAILURE does not return, so the remaining rows
            // still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_EQ(e.code, c.code) << c.name << ": " << e.what();
        }
        // Measured per row, so the name of a slow refusal is reported.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << c.name;
    }
}

// ru_maxrss is the high-water mark of the process, in KiB on Linux. It does not fall when memory
// is freed, so the difference of two calls also shows memory that was used and released in
// between.
int64_t peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Expanding the timeline would take tens of gigabytes: the peak must not move
// by more than a few megabytes, whatever ran before in this process.
TEST(DashManifest, TwoBillionRepeatsAreRefusedInBoundedMemory)
{
    // This live manifest gives no duration anywhere, so only the repeat count bounds the timeline.
    // parseMpd() alone has to refuse it, as listSegments() is not called here.
    const std::string text = mpd(R"(type="dynamic" availabilityStartTime="2024-01-01T00:00:00Z")",
                                 R"(<Period start="PT0S"><AdaptationSet><Representation id="v" bandwidth="1">)"
                                 R"(<SegmentTemplate media="$Time$.m4s" timescale="1000"><SegmentTimeline>)"
                                 R"(<S t="0" d="2000" r="2000000000"/></SegmentTimeline></SegmentTemplate>)"
                                 "</Representation></AdaptationSet></Period>");
    // Taken after `text` is built, so the input itself belongs to the baseline.
    const int64_t before = peakResidentKiB();
    const auto began = std::chrono::steady_clock::now();
    try {
        parseMpd(text, kMpdBase);
        FAIL() << "accepted";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 500,000 segments"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    // 64 * 1024 KiB are 64 MiB. Two billion expanded entries of only 16 bytes would need about 32
    // GB.
    EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
}

}  // namespace
}  // namespace tulvo::media::streaming
