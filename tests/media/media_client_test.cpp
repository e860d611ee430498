// The HLS/DASH client against nginx serving ffmpeg's own presentations: the
// locations it hands out, fetched and remuxed by ffmpeg, give what ffprobe
// reads from the original; chosen qualities and seeks give their segments;
// the positioning operations of resumed recordings place groups or refuse.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "http/servers.h"
#include "media/streaming/dash_manifest.h"
#include "media/streaming/hls_playlist.h"
#include "media/streaming/media_client.h"
#include "media_client_driver.h"
#include "media_fixtures.h"

namespace tulvo::media::streaming {
namespace {

using test::ClientDriver;
using test::TakenPiece;
using test::makeFixtures;
using test::mediaFixtureDir;
using test::readBytes;

// One nginx for the whole file, serving the fixture directory.
test::Nginx& server()
{
    static test::TempDir dir;
    static test::Nginx nginx(dir, mediaFixtureDir());
    return nginx;
}

std::string url(const std::string& name) { return server().httpUrl("/" + name); }

std::string pathOf(const std::string& location)
{
    const std::string prefix = url("");
    EXPECT_EQ(location.substr(0, prefix.size()), prefix) << location;
    return test::fixturePath(location.substr(prefix.size()));
}

std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
    return output;
}

struct Probe {
    double duration = 0;
    std::vector<std::string> streams;  // "video h264 160x96", "audio aac"
};

Probe ffprobe(const std::string& path)
{
    const std::string output = run("ffprobe -v error -allowed_extensions ALL -show_entries "
                                   "stream=codec_name,codec_type,width,height:format=duration -of default '" +
                                   path + "'");
    // Streams are listed once per program too: only the top-level list counts.
    Probe probe;
    bool inProgram = false;
    for (const std::string& line : split(output, '\n')) {
        if (line == "[PROGRAM]" || line == "[/PROGRAM]")
            inProgram = line == "[PROGRAM]";
        const auto eq = line.find('=');
        if (eq == std::string::npos || inProgram)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "codec_name")
            probe.streams.push_back(value);
        else if (key == "codec_type" && !probe.streams.empty())
            probe.streams.back() = value + " " + probe.streams.back();
        else if (key == "width" && !probe.streams.empty())
            probe.streams.back() += " " + value;
        else if (key == "height" && !probe.streams.empty())
            probe.streams.back() += "x" + value;
        else if (key == "duration")
            probe.duration = std::stod(value);
    }
    return probe;
}

// The group's pieces fetched in order into one file, decrypted where the
// location names a key, and remuxed without decoding.
std::string assemble(ClientDriver& driver, int32_t group, const std::string& name)
{
    const std::string joined = driver.io.dir.file(name + ".bin");
    std::string bytes;
    for (const auto& piece : driver.taken[group]) {
        long code = 0;
        const std::string part = driver.io.dir.file("piece");
        EXPECT_TRUE(driver.io.get(piece.url, piece.first, piece.last, part, code)) << piece.url;
        EXPECT_TRUE(code == 200 || code == 206) << piece.url << " " << code;
        std::string content = readBytes(part);
        if (!piece.location.keyUri.empty()) {
            const std::string key = readBytes(pathOf(piece.location.keyUri));
            std::string iv;
            for (uint8_t b : piece.location.iv)
                iv += fmt::format("{:02x}", b);
            std::string hexKey;
            for (unsigned char c : key)
                hexKey += fmt::format("{:02x}", c);
            run("openssl enc -d -aes-128-cbc -K " + hexKey + " -iv " + iv + " -in '" + part + "' -out '" + part +
                ".clear'");
            content = readBytes(part + ".clear");
        }
        bytes += content;
    }
    test::writeFile(joined, bytes);
    const std::string remuxed = driver.io.dir.file(name + ".mkv");
    run("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + joined + "' -map 0 -c copy -f matroska '" + remuxed +
        "'");
    return remuxed;
}

// Runs the client to the end of the presentation.
void runToEnd(ClientDriver& driver)
{
    for (int i = 0; i < 10'000; ++i) {
        const int32_t r = driver.step();
        ASSERT_GE(r, 0) << errorToString(r);
        if (r == 1)
            return;
    }
    FAIL() << "the presentation did not end";
}

struct VodCase {
    const char* name;
    const char* set;
    const char* manifest;
};

const VodCase kVodCases[] = {
    {"HlsMpegTs", "ts", "ts/index.m3u8"},
    {"HlsSingleFileFmp4", "fmp4", "fmp4/index.m3u8"},
    {"HlsAes128", "aes", "aes/index.m3u8"},
    {"HlsMasterWithAudioRendition", "master", "master/master.m3u8"},
    {"DashTemplateTimeline", "dash", "dash/manifest.mpd"},
};

TEST(MediaClientVod, LocationsRemuxToWhatFfprobeReadsFromTheOriginal)
{
    for (const VodCase& c : kVodCases) {
        SCOPED_TRACE(c.name);
        makeFixtures(c.set);
        ClientDriver driver;
        ASSERT_TRUE(driver.open(url(c.manifest)).ok());
        EXPECT_FALSE(driver.client.isDynamicMpd());
        EXPECT_EQ(driver.client.isM3u8(), std::string(c.manifest).ends_with(".m3u8"));
        runToEnd(driver);
        EXPECT_EQ(driver.io.count(1), 1);
        EXPECT_EQ(driver.io.count(3), 1);
        ASSERT_FALSE(driver.selected.empty());
        const Probe whole = ffprobe(pathOf(url(c.manifest)));
        for (int32_t g : driver.selected) {
            SCOPED_TRACE("group " + std::to_string(g));
            const std::optional<QualityInfo> quality = driver.client.groupGetQualityInfo(g, driver.quality[g]);
            ASSERT_TRUE(quality);
            const QualityInfo& info = *quality;
            // The original this group must match: its own media playlist
            // for HLS, the streams of its type and size in the MPD.
            Probe expected;
            if (driver.client.isM3u8()) {
                expected = ffprobe(pathOf(info.playlistUrl));
            } else {
                expected.duration = whole.duration;
                const std::string type = classifyRepresentation(info, false);
                const std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
                for (const std::string& stream : whole.streams)
                    if (stream.starts_with(type) && (type != "video" || stream.ends_with(size)))
                        expected.streams.push_back(stream);
            }
            const Probe got = ffprobe(assemble(driver, g, std::string(c.set) + std::to_string(g)));
            EXPECT_EQ(got.streams, expected.streams);
            EXPECT_NEAR(got.duration, expected.duration, 0.15);
            EXPECT_NEAR(driver.client.getDuration(), whole.duration, 0.15);
        }
    }
}

TEST(MediaClientVod, HlsSegmentsComeInPlaylistOrderWithTheirKeys)
{
    makeFixtures("aes");
    ClientDriver driver;
    ASSERT_TRUE(driver.open(url("aes/index.m3u8")).ok());
    runToEnd(driver);
    const auto playlist = parseHlsMedia(readBytes(test::fixturePath("aes/index.m3u8")), url("aes/index.m3u8"));
    ASSERT_EQ(driver.selected, std::vector<int32_t>{0});
    const auto& pieces = driver.taken[0];
    ASSERT_EQ(pieces.size(), playlist.segments.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].url, playlist.segments[i].uri);
        EXPECT_EQ(pieces[i].info.number, playlist.segments[i].sequence);
        EXPECT_EQ(pieces[i].info.time * 1'000'000 / pieces[i].info.timescale, playlist.segments[i].start);
        EXPECT_EQ(pieces[i].location.keyUri, url("aes/key.bin"));
        EXPECT_EQ(pieces[i].location.iv, playlist.segmentIv(playlist.segments[i]));
    }
}

// The URLs handed out for group 0 at the given quality.
std::vector<std::string> urlsOfQuality(const std::string& manifest, int32_t quality)
{
    ClientDriver driver;
    driver.chooser = [quality](MediaClient& client, std::vector<int32_t>& selected) {
        client.groupSelect(0, true);
        EXPECT_TRUE(client.groupSelectQuality(0, quality).ok());
        selected.push_back(0);
    };
    EXPECT_TRUE(driver.open(url(manifest)).ok());
    runToEnd(driver);
    std::vector<std::string> urls;
    for (const auto& piece : driver.taken[0])
        urls.push_back(piece.url);
    return urls;
}

// The chosen quality's segments and nothing else.
TEST(MediaClientVod, ChosenQualityGivesItsOwnUrls)
{
    makeFixtures("master");
    makeFixtures("dash");
    const auto playlist =
        parseHlsMedia(readBytes(test::fixturePath("master/stream_1.m3u8")), url("master/stream_1.m3u8"));
    std::vector<std::string> expected;
    for (const auto& segment : playlist.segments)
        expected.push_back(segment.uri);
    EXPECT_EQ(urlsOfQuality("master/master.m3u8", 1), expected);

    const auto mpd = parseMpd(readBytes(test::fixturePath("dash/manifest.mpd")), url("dash/manifest.mpd"));
    const auto& rep = mpd.periods[0].adaptationSets[0].representations[1];
    const auto list = listSegments(rep, mpd.periods[0]);
    expected = {initializationSegment(rep)->url};
    for (int64_t i = 0; i < list.size(); ++i)
        expected.push_back(list.at(i).url);
    EXPECT_EQ(urlsOfQuality("dash/manifest.mpd", 1), expected);
}

TEST(MediaClientVod, SeekStartsAtTheSegmentHoldingTheTime)
{
    makeFixtures("seek");
    for (const char* manifest : {"seek/index.m3u8", "seek/manifest.mpd"}) {
        SCOPED_TRACE(manifest);
        ClientDriver driver;
        driver.chooser = [](MediaClient& client, std::vector<int32_t>& selected) {
            client.groupSelect(0, true);
            EXPECT_TRUE(client.groupSeek(0, 8.0).ok());
            selected.push_back(0);
        };
        ASSERT_TRUE(driver.open(url(manifest)).ok());
        runToEnd(driver);
        const auto& pieces = driver.taken[0];
        ASSERT_FALSE(pieces.empty());
        // The first media segment starts at or before 8 s and ends after it.
        const auto first = std::find_if(pieces.begin(), pieces.end(), [](const auto& p) { return !p.init; });
        ASSERT_NE(first, pieces.end());
        const int64_t startMs = first->info.time * 1000 / first->info.timescale;
        EXPECT_LE(startMs, 8000);
        EXPECT_GT(startMs + first->info.durationMs, 8000);
        EXPECT_GE(startMs, 6000);
        const size_t media = static_cast<size_t>(std::count_if(pieces.begin(), pieces.end(), [](const auto& p) { return !p.init; }));
        EXPECT_EQ(media, 1u);  // 8 s to 10 s is the last segment
    }
}

// A presentation written by the test (segments need not exist: the client
// never fetches them).
std::string writeFixture(const std::string& name, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(test::fixturePath(name)).parent_path());
    test::writeFile(test::fixturePath(name), text);
    return url(name);
}

const char kTwoPeriods[] = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT20S" minBufferTime="PT2S">
  <Period id="a" start="PT10S" duration="PT4S">
    <AdaptationSet id="1" mimeType="video/mp4" codecs="avc1.42c00a">
      <Representation id="v" bandwidth="1000" width="96" height="64">
        <SegmentTemplate timescale="1000" duration="2000" startNumber="1" media="a-$Number$.m4s" initialization="a-init.mp4"/>
      </Representation>
    </AdaptationSet>
  </Period>
  <Period id="b" start="PT14S" duration="PT6S">
    <AdaptationSet id="1" mimeType="video/mp4" codecs="avc1.42c00a">
      <Representation id="v" bandwidth="1000" width="96" height="64">
        <SegmentTemplate timescale="1000" duration="2000" startNumber="1" media="b-$Number$.m4s" initialization="b-init.mp4"/>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
)";

const char kSequence100[] = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:100\n"
                            "#EXT-X-DISCONTINUITY-SEQUENCE:7\n"
                            "#EXTINF:2,\ns100.ts\n#EXTINF:2,\ns101.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\ns102.ts\n"
                            "#EXTINF:2,\ns103.ts\n#EXT-X-ENDLIST\n";

// Drives a client whose groups are all selected, the hook positioning
// group 0 inside the selection, and returns the names of the segments
// handed out (initialisations first).
std::vector<std::string> positioned(const std::string& manifest, const std::function<Status(MediaClient&)>& before,
                                    const std::function<void(MediaClient&)>& atSelection, Status& refusal)
{
    ClientDriver driver;
    driver.chooser = [&](MediaClient& client, std::vector<int32_t>& selected) {
        client.groupSelect(0, true);
        selected.push_back(0);
        atSelection(client);
    };
    EXPECT_TRUE(driver.open(manifest).ok());
    refusal = before(driver.client);
    std::vector<std::string> names;
    if (refusal.failed())
        return names;
    runToEnd(driver);
    for (const auto& piece : driver.taken[0])
        names.push_back(piece.url.substr(piece.url.rfind('/') + 1));
    return names;
}

TEST(MediaClientPositioning, RestartDynamicAtPlacesThePeriodOrRefuses)
{
    makeFixtures("ts");
    const std::string mpd = writeFixture("positions/two-periods.mpd", kTwoPeriods);
    const auto noHook = [](MediaClient&) {};
    Status refusal;
    // 17.5 s is 3.5 s into the second period: its second segment.
    auto names = positioned(mpd, [](MediaClient& c) { return c.restartDynamicAt(17'500); }, noHook, refusal);
    EXPECT_TRUE(refusal.ok());
    EXPECT_EQ(names, (std::vector<std::string>{"b-init.mp4", "b-2.m4s", "b-3.m4s"}));
    names = positioned(mpd, [](MediaClient& c) { return c.restartDynamicAt(11'000); }, noHook, refusal);
    EXPECT_TRUE(refusal.ok());
    EXPECT_EQ(names, (std::vector<std::string>{"a-init.mp4", "a-1.m4s", "a-2.m4s", "b-init.mp4", "b-1.m4s",
                                               "b-2.m4s", "b-3.m4s"}));
    // Before the first period, on HLS, and without a manifest: refused.
    positioned(mpd, [](MediaClient& c) { return c.restartDynamicAt(9'999); }, noHook, refusal);
    EXPECT_TRUE(refusal.failed());
    positioned(url("ts/index.m3u8"), [](MediaClient& c) { return c.restartDynamicAt(0); }, noHook, refusal);
    EXPECT_TRUE(refusal.failed());
    test::CurlClientIo io;
    MediaClient unopened(&io.io, {});
    EXPECT_TRUE(unopened.restartDynamicAt(0).failed());
}

TEST(MediaClientPositioning, GroupStartAtPlacesADashGroupOrRefuses)
{
    makeFixtures("seek");
    Status refusal;
    Status atSelection(ClientCode::EndOfStream);
    const auto none = [](MediaClient&) { return Status(); };
    auto names = positioned(url("seek/manifest.mpd"), none,
                            [&](MediaClient& c) { atSelection = c.groupStartAt(0, 4'000); }, refusal);
    EXPECT_TRUE(atSelection.ok());
    EXPECT_EQ(names, (std::vector<std::string>{"init-stream0.m4s", "chunk-stream0-00003.m4s",
                                               "chunk-stream0-00004.m4s", "chunk-stream0-00005.m4s"}));
    positioned(url("seek/index.m3u8"), none, [&](MediaClient& c) { atSelection = c.groupStartAt(0, 4'000); },
               refusal);
    EXPECT_TRUE(atSelection.failed()) << "HLS groups are placed by sequence number";

    // With segments queued (after the set-up) it is refused.
    ClientDriver driver;
    ASSERT_TRUE(driver.open(url("seek/manifest.mpd")).ok());
    while (driver.client.inPeriodSetup())
        ASSERT_GE(driver.step(), 0);
    EXPECT_TRUE(driver.client.groupStartAt(0, 4'000).failed());
}

TEST(MediaClientPositioning, GroupContinueAfterPlacesAnHlsGroupOrRefuses)
{
    makeFixtures("ts");
    const std::string playlist = writeFixture("positions/sequence100.m3u8", kSequence100);
    struct Case {
        int64_t after;
        bool accepted;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {99, true, {"s100.ts", "s101.ts", "s102.ts", "s103.ts"}},
        {101, true, {"s102.ts", "s103.ts"}},
        {103, true, {}},
        {98, false, {}},   // 99 is gone: the first one at or after 98 is 100, two ahead
        {104, false, {}},  // nothing at or after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        Status refusal;
        Status result(ClientCode::EndOfStream);
        const auto names = positioned(
            playlist, [](MediaClient&) { return Status(); },
            [&](MediaClient& client) { result = client.groupContinueAfter(0, c.after); }, refusal);
        EXPECT_EQ(result.ok(), c.accepted) << errorToString(result.code());
        if (c.accepted) {
            EXPECT_EQ(names, c.names);
        }
    }
    Status refusal;
    Status result(ClientCode::EndOfStream);
    makeFixtures("dash");
    positioned(url("dash/manifest.mpd"), [](MediaClient&) { return Status(); },
               [&](MediaClient& client) { result = client.groupContinueAfter(0, 1); }, refusal);
    EXPECT_TRUE(result.failed()) << "DASH groups are placed by time";
}

TEST(MediaClientHls, DiscontinuityNumbersCountFromTheSequenceTag)
{
    makeFixtures("ts");
    const std::string playlist = writeFixture("positions/sequence100.m3u8", kSequence100);
    ClientDriver driver;
    ASSERT_TRUE(driver.open(playlist).ok());
    runToEnd(driver);
    std::vector<int32_t> numbers;
    for (const auto& piece : driver.taken[0])
        numbers.push_back(piece.location.discontinuity);
    EXPECT_EQ(numbers, (std::vector<int32_t>{7, 7, 8, 8}));
}

TEST(MediaClientOpen, RefusesWhatItCannotRead)
{
    makeFixtures("ts");
    struct Case {
        const char* name;
        std::string text;
        bool opens;
        const char* reason;  // what the owner reports instead of the code's text
    };
    const Case cases[] = {
        {"not-a-manifest.txt", "hello\n", false, "The source is neither an HLS playlist nor a DASH manifest"},
        {"smooth.ism", "<?xml version=\"1.0\"?><SmoothStreamingMedia MajorVersion=\"2\"></SmoothStreamingMedia>", true,
         ""},
        {"over-16-mib.m3u8", "#EXTM3U\n" + std::string(16 * 1024 * 1024, '#'), false,
         "Media manifest is larger than 16 MiB"},
        {"master-naming-itself.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nmaster-naming-itself.m3u8\n", false,
         "media playlist expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string manifest = writeFixture(std::string("refused/") + c.name, c.text);
        test::CurlClientIo io;
        MediaClient client(&io.io, {});
        const Status r = client.open(manifest);
        EXPECT_EQ(r.ok(), c.opens) << errorToString(r.code());
        EXPECT_NE(errorToString(r.code()), "Unknown Error");
        EXPECT_EQ(r.reason(), c.reason);
    }
    test::CurlClientIo io;
    MediaClient client(&io.io, {});
    EXPECT_TRUE(client.open(url("missing.m3u8")).failed());
    ASSERT_TRUE(client.open(writeFixture("refused/smooth2.ism", cases[1].text)).ok());
    EXPECT_TRUE(client.isSmoothStreaming());
}

// Steps the client until done() holds; false after the time limit or
// when a step fails. last keeps the last step's result.
bool stepUntil(ClientDriver& driver, const std::function<bool()>& done, std::chrono::seconds limit, int32_t& last)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        last = driver.step();
        if (last < 0 && last != -51) {
            ADD_FAILURE() << errorToString(last);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(driver.client.getMinWaitMs(), 10, 100)));
    }
    return true;
}

size_t mediaTaken(ClientDriver& driver)
{
    size_t n = 0;
    for (const auto& piece : driver.taken[0])
        n += !piece.init;
    return n;
}

std::string livePlaylist(int64_t first, int64_t last, int targetDuration)
{
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(targetDuration) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int64_t n = first; n <= last; ++n)
        text += "#EXTINF:" + std::to_string(targetDuration) + ",\ns" + std::to_string(n) + ".ts\n";
    return text;
}

// A live playlist rewritten in place: an empty reload and one whose
// transfer failed are retried, a segment answered 404 is tried again after
// the next reload, and a playlist that stops changing ends the group while
// the presentation stays live.
TEST(MediaClientLiveFaults, BrokenReloadsAndMissingSegmentsAreRetried)
{
    const std::string url = writeFixture("livefaults/live.m3u8", livePlaylist(0, 2, 2));
    for (int n : {0, 1, 2, 4})
        test::writeFile(test::fixturePath("livefaults/s" + std::to_string(n) + ".ts"), "segment");
    ClientDriver driver;
    driver.fetchSegments = true;
    ASSERT_TRUE(driver.open(url).ok());
    int32_t last = 0;
    ASSERT_TRUE(stepUntil(driver, [&] { return mediaTaken(driver) == 3; }, std::chrono::seconds(30), last));

    test::writeFile(test::fixturePath("livefaults/live.m3u8"), "");
    size_t reloads = driver.io.manifests.size();
    ASSERT_TRUE(stepUntil(driver, [&] { return driver.io.manifests.size() > reloads; }, std::chrono::seconds(30), last));
    std::filesystem::remove(test::fixturePath("livefaults/live.m3u8"));
    const int failed = driver.io.failures;
    ASSERT_TRUE(stepUntil(driver, [&] { return driver.io.failures > failed; }, std::chrono::seconds(30), last));
    EXPECT_EQ(mediaTaken(driver), 3u);
    EXPECT_TRUE(driver.client.isDynamicMpd());

    test::writeFile(test::fixturePath("livefaults/live.m3u8"), livePlaylist(0, 4, 2));
    ASSERT_TRUE(stepUntil(driver, [&] { return driver.notFound[0] > 0; }, std::chrono::seconds(30), last));
    reloads = driver.io.manifests.size();
    test::writeFile(test::fixturePath("livefaults/s3.ts"), "segment");
    ASSERT_TRUE(stepUntil(driver, [&] { return mediaTaken(driver) == 5; }, std::chrono::seconds(30), last));
    EXPECT_GT(driver.io.manifests.size(), reloads) << "a missing segment is tried again after a reload";
    EXPECT_EQ(driver.notFound[0], 1);
    std::vector<int64_t> numbers;
    for (const auto& piece : driver.taken[0])
        numbers.push_back(piece.info.number);
    EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 2, 3, 4}));

    // Nothing changes any more: three target durations later the group ends.
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(stepUntil(driver, [&] { return last == 1; }, std::chrono::seconds(30), last));
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3 * 2 + 2));
    EXPECT_TRUE(driver.client.isDynamicMpd());
    EXPECT_TRUE(driver.client.process().ok()) << "a live presentation that stopped is not at its end";
}

// A reload is whole when its transfer is: a last line without a newline is
// read as it is, so an end tag written last without one ends the recording
// with the segments listed before it.
TEST(MediaClientLiveFaults, AnEndTagWithoutAFinalNewlineEndsTheRecording)
{
    const std::string url = writeFixture("endtag/live.m3u8", livePlaylist(0, 1, 1));
    for (int n = 0; n <= 3; ++n)
        test::writeFile(test::fixturePath("endtag/s" + std::to_string(n) + ".ts"), "segment");
    ClientDriver driver;
    driver.fetchSegments = true;
    driver.io.beforeFetch = [&](const std::string& fetched) {
        if (fetched.find("live.m3u8") != std::string::npos && driver.io.manifests.size() == 1)
            test::writeFile(test::fixturePath("endtag/live.m3u8"), livePlaylist(0, 3, 1) + "#EXT-X-ENDLIST");
    };
    ASSERT_TRUE(driver.open(url).ok());
    int32_t last = 0;
    ASSERT_TRUE(stepUntil(driver, [&] { return last == 1; }, std::chrono::seconds(30), last));
    EXPECT_FALSE(driver.client.isDynamicMpd()) << "the end tag was not seen";
    EXPECT_EQ(mediaTaken(driver), 4u);
}

// A segment that comes late does not end a live source: staleness counts
// from when a change was seen. The playlist changes at the moment a reload
// asks for it (the load before lies a whole target duration back), then
// stays unchanged for two and a half target durations before the next
// segment and the end of the recording come.
TEST(MediaClientLiveFaults, LateSegmentAfterAChangeSeenLateKeepsTheSourceLive)
{
    constexpr int kTarget = 4;
    const std::string url = writeFixture("lateseg/live.m3u8", livePlaylist(0, 2, kTarget));
    for (int n = 0; n <= 4; ++n)
        test::writeFile(test::fixturePath("lateseg/s" + std::to_string(n) + ".ts"), "segment");
    ClientDriver driver;
    driver.fetchSegments = true;
    int loads = 0;
    driver.io.beforeFetch = [&](const std::string& fetched) {
        if (fetched.find("live.m3u8") == std::string::npos)
            return;
        // Loads: the first, the change (after a target duration), three
        // unchanged ones (half a target duration apart), then the last one.
        ++loads;
        if (loads == 2)
            test::writeFile(test::fixturePath("lateseg/live.m3u8"), livePlaylist(0, 3, kTarget));
        else if (loads == 6)
            test::writeFile(test::fixturePath("lateseg/live.m3u8"), livePlaylist(0, 4, kTarget) + "#EXT-X-ENDLIST\n");
    };
    ASSERT_TRUE(driver.open(url).ok());
    int32_t last = 0;
    ASSERT_TRUE(stepUntil(driver, [&] { return last == 1; }, std::chrono::seconds(60), last));
    EXPECT_EQ(loads, 6) << "the source was called stopped before its last change";
    EXPECT_FALSE(driver.client.isDynamicMpd()) << "the recording ends with its end tag";
    EXPECT_EQ(mediaTaken(driver), 5u);
}

// A reload whose media sequence went back: a source counting from the
// start again (none of the held segments under their numbers) goes on after
// the last segment held, behind a discontinuity; an older copy of the
// playlist (the held segments under their numbers) is ignored.
TEST(MediaClientLiveFaults, AMediaSequenceThatGoesBackIsARestartUnlessItIsAnOlderCopy)
{
    const struct {
        const char* name;
        std::string reload;  // served once after segments 10 to 12
        std::vector<std::string> urls;
        std::vector<int64_t> discontinuities;
    } cases[] = {
        {"restart", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1,\nr0.ts\n#EXTINF:1,\nr1.ts\n",
         {"s10.ts", "s11.ts", "s12.ts", "r0.ts", "r1.ts"}, {0, 0, 0, 1, 1}},
        {"older copy", livePlaylist(9, 11, 1), {"s10.ts", "s11.ts", "s12.ts", "s13.ts"}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = std::string("restart/") + (c.reload.find("r0") != std::string::npos ? "a" : "b");
        const std::string url = writeFixture(dir + "/live.m3u8", livePlaylist(10, 12, 1));
        for (const char* name : {"s9", "s10", "s11", "s12", "s13", "r0", "r1"})
            test::writeFile(test::fixturePath(dir + "/" + name + ".ts"), "segment");
        // From the oldest segment offered, so all three held ones are taken.
        media::streaming::ClientOptions options = test::quickStopOptions();
        options.initialTimeShiftPercent = 100;
        ClientDriver driver(options);
        driver.fetchSegments = true;
        int stage = 0;
        driver.io.beforeFetch = [&](const std::string& fetched) {
            if (fetched.find("live.m3u8") == std::string::npos || mediaTaken(driver) < 3 || stage == 2)
                return;
            const std::string path = test::fixturePath(dir + "/live.m3u8");
            if (stage++ == 0)
                test::writeFile(path, c.reload);
            else
                test::writeFile(path, c.reload.find("r0") != std::string::npos
                                          ? c.reload + "#EXT-X-ENDLIST\n"
                                          : livePlaylist(10, 13, 1) + "#EXT-X-ENDLIST\n");
        };
        ASSERT_TRUE(driver.open(url).ok());
        int32_t last = 0;
        ASSERT_TRUE(stepUntil(driver, [&] { return last == 1; }, std::chrono::seconds(60), last));
        std::vector<std::string> urls;
        std::vector<int64_t> numbers;
        std::vector<int64_t> discontinuities;
        for (const auto& piece : driver.taken[0]) {
            if (piece.init)
                continue;
            urls.push_back(piece.url.substr(piece.url.find_last_of('/') + 1));
            numbers.push_back(piece.info.number);
            discontinuities.push_back(piece.location.discontinuity);
        }
        EXPECT_EQ(urls, c.urls);
        std::vector<int64_t> expected(c.urls.size());
        std::iota(expected.begin(), expected.end(), 10);
        EXPECT_EQ(numbers, expected) << "numbers go on after the last one held";
        EXPECT_EQ(discontinuities, c.discontinuities);
    }
}

// A live playlist that never lists a segment must not keep the client in
// its set-up for ever: it ends like a source that stopped updating, and one
// marked as ended ends at once.
TEST(MediaClientLiveFaults, PlaylistWithoutSegmentsEnds)
{
    const struct {
        const char* name;
        const char* text;
        bool live;
    } cases[] = {
        {"bare", "#EXTM3U\n", true},
        {"target", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n", true},
        {"ended", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-ENDLIST\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientDriver driver;
        ASSERT_TRUE(driver.open(writeFixture(std::string("empty/") + c.name + ".m3u8", c.text)).ok());
        int32_t last = 0;
        ASSERT_TRUE(stepUntil(driver, [&] { return last == 1; }, std::chrono::seconds(30), last));
        EXPECT_EQ(mediaTaken(driver), 0u);
        EXPECT_EQ(driver.client.isDynamicMpd(), c.live);
    }
}

// The 16 MiB bound holds at every reload, not only when the playlist is
// first read: an oversized reload fails the step instead of being parsed.
TEST(MediaClientLiveFaults, OversizedReloadFails)
{
    const std::string url = writeFixture("livefaults/growing.m3u8", livePlaylist(0, 2, 1));
    ClientDriver driver;
    ASSERT_TRUE(driver.open(url).ok());
    int32_t last = 0;
    ASSERT_TRUE(stepUntil(driver, [&] { return mediaTaken(driver) == 3; }, std::chrono::seconds(30), last));
    test::writeFile(test::fixturePath("livefaults/growing.m3u8"),
                    livePlaylist(0, 3, 1) + std::string(16 * 1024 * 1024, '#') + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((last = driver.step()) >= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(driver.client.getMinWaitMs(), 10, 100)));
    EXPECT_EQ(last, static_cast<int32_t>(ClientCode::BadParam)) << errorToString(last);
    EXPECT_EQ(mediaTaken(driver), 3u);
}

std::string utcText(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A dynamic MPD with one video representation per period, its segments
// named after the period.
struct LivePeriod {
    std::string id;
    int startSeconds;
    std::string timeline;  // S elements; empty for a template with a duration of 2 s
};

std::string liveMpd(const std::string& updatePeriod, const std::string& bufferDepth,
                    std::chrono::system_clock::time_point availabilityStart, const std::vector<LivePeriod>& periods)
{
    std::string text = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" "
                       "minimumUpdatePeriod=\"" + updatePeriod + "\" minBufferTime=\"PT2S\" timeShiftBufferDepth=\"" +
                       bufferDepth + "\" availabilityStartTime=\"" + utcText(availabilityStart) + "\">\n";
    for (const LivePeriod& period : periods) {
        const std::string& id = period.id;
        text += "<Period id=\"" + id + "\" start=\"PT" + std::to_string(period.startSeconds) + "S\">\n"
                "<AdaptationSet id=\"1\" mimeType=\"video/mp4\" codecs=\"avc1.42c00a\">\n"
                "<Representation id=\"v\" bandwidth=\"1000\" width=\"96\" height=\"64\">\n"
                "<SegmentTemplate timescale=\"1000\" startNumber=\"1\" media=\"" + id + "-$Number$.m4s\" "
                "initialization=\"" + id + "-init.mp4\"" +
                (period.timeline.empty() ? " duration=\"2000\"/>\n"
                                         : ">\n<SegmentTimeline>" + period.timeline + "</SegmentTimeline></SegmentTemplate>\n") +
                "</Representation>\n</AdaptationSet>\n</Period>\n";
    }
    return text + "</MPD>\n";
}

// Sources that ask for reloads without pause (a target duration or a
// minimum update period of 0) are reloaded at most once a second, and end
// three seconds after their last change.
TEST(MediaClientLiveFaults, ReloadsNeverComeCloserThanOneSecond)
{
    const std::string mpd = liveMpd("PT0S", "PT30S", std::chrono::system_clock::now() - std::chrono::seconds(20),
                                    {{"v", 0, R"(<S t="0" d="2000" r="7"/>)"}});
    const std::string cases[] = {
        writeFixture("reloads/zero.m3u8", livePlaylist(0, 3, 0)),
        writeFixture("reloads/zero.mpd", mpd),
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        ClientDriver driver;
        ASSERT_TRUE(driver.open(url).ok());
        EXPECT_TRUE(driver.client.isDynamicMpd());
        int32_t last = 0;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(stepUntil(driver, [&] { return last == 1; }, std::chrono::seconds(30), last));
        EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3 + 3));
        EXPECT_GE(driver.io.manifestTimes.size(), 3u);
        for (size_t i = 2; i < driver.io.manifestTimes.size(); ++i)
            EXPECT_GE(driver.io.manifestTimes[i] - driver.io.manifestTimes[i - 1], std::chrono::milliseconds(990))
                << "reload " << i;
        EXPECT_GT(mediaTaken(driver), 0u);
    }
}

// A live MPD that starts in an hour: the client says when, takes nothing,
// and reads the MPD again every minimumUpdatePeriod meanwhile.
TEST(MediaClientLiveFaults, AnMpdThatHasNotStartedSaysWhenAndIsReadAgain)
{
    const auto start = std::chrono::system_clock::now() + std::chrono::hours(1);
    const std::string url = writeFixture("notstarted/live.mpd", liveMpd("PT1S", "PT30S", start, {{"v", 0, ""}}));
    ClientDriver driver;
    ASSERT_TRUE(driver.open(url).ok());
    int32_t last = 0;
    ASSERT_TRUE(
        stepUntil(driver, [&] { return driver.io.manifestTimes.size() >= 4; }, std::chrono::seconds(30), last));
    const std::optional<int64_t> starts = driver.client.liveStartUtcUs();
    ASSERT_TRUE(starts);
    EXPECT_EQ(*starts / 1'000'000, std::chrono::system_clock::to_time_t(start));
    EXPECT_EQ(mediaTaken(driver), 0u);
    EXPECT_TRUE(driver.client.isDynamicMpd());
}

// A live presentation with two periods: a group that reaches the end of
// the first goes on at the start of the second, with no wait for the source.
TEST(MediaClientLiveFaults, LivePeriodSwitchGoesOnAtTheNextPeriodsStart)
{
    const std::string mpd = liveMpd("PT30S", "PT60S", std::chrono::system_clock::now() - std::chrono::seconds(20),
                                    {{"a", 0, R"(<S t="0" d="2000" r="1"/>)"}, {"b", 4, R"(<S t="0" d="2000" r="4"/>)"}});
    ClientDriver driver;
    ASSERT_TRUE(driver.open(writeFixture("reloads/periods.mpd", mpd)).ok());
    ASSERT_TRUE(driver.client.restartDynamicAt(1'000).ok());
    int32_t last = 0;
    ASSERT_TRUE(stepUntil(driver, [&] { return driver.taken[0].size() >= 6; }, std::chrono::seconds(20), last));
    std::vector<std::string> names;
    for (const auto& piece : driver.taken[0])
        names.push_back(piece.url.substr(piece.url.rfind('/') + 1));
    names.resize(6);
    EXPECT_EQ(names, (std::vector<std::string>{"a-init.mp4", "a-1.m4s", "a-2.m4s", "b-init.mp4", "b-1.m4s", "b-2.m4s"}));
    EXPECT_EQ(driver.client.getPeriodStart(), 4'000);
}

// A live template without timeline follows the clock: with an availability
// start long ago, the client starts near the live edge with the numbers and
// times that the clock gives, not by listing every segment since.
TEST(MediaClientLiveFaults, LiveTemplateFollowsTheClockFromALongAgoStart)
{
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 365 * 20);
    const std::string mpd = liveMpd("PT30S", "PT20S", start, {{"v", 0, ""}});
    ClientDriver driver;
    ASSERT_TRUE(driver.open(writeFixture("reloads/clock.mpd", mpd)).ok());
    int32_t last = 0;
    ASSERT_TRUE(stepUntil(driver, [&] { return mediaTaken(driver) >= 3; }, std::chrono::seconds(30), last));
    const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(
                                                                        std::chrono::system_clock::to_time_t(start)))
                                  .count();
    const TakenPiece* previous = nullptr;
    for (const auto& piece : driver.taken[0]) {
        if (piece.init)
            continue;
        const int64_t startMs = piece.info.time * 1000 / piece.info.timescale;
        EXPECT_EQ(piece.info.number, startMs / 2000 + 1);
        EXPECT_EQ(piece.url.substr(piece.url.rfind('/') + 1), "v-" + std::to_string(piece.info.number) + ".m4s");
        EXPECT_LE(startMs + 2000, elapsedMs) << "handed out before it was complete";
        EXPECT_GE(startMs, elapsedMs - 20'000) << "outside the time-shift buffer";
        if (previous) {
            EXPECT_EQ(piece.info.number, previous->info.number + 1);
        }
        previous = &piece;
    }
}

}  // namespace
}  // namespace tulvo::media::streaming
