// Captured collections: what the first 64 KiB of ffmpeg's own video-only,
// audio-only and muxed MP4 files tell, the choice of tracks and composite
// tracks as tables, and whole runs of the pipeline against nginx: probing
// lists both files, and with media-audio=none only the video file is
// fetched in full.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "http/servers.h"
#include "media/collection.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/media_state_store.h"
#include "media/media_worker.h"
#include "media/pipeline.h"
#include "media/segment_journal.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

namespace tulvo::media {
namespace {

using test::fixturePath;
using test::makeFixtures;

Track track(const std::string& id, const std::string& type, int32_t height = 0, int64_t bandwidth = 0)
{
    Track t;
    t.id = id;
    t.type = type;
    t.height = height;
    t.bandwidth = bandwidth;
    return t;
}

// The index is appended to the id, so "v" with 3 URLs ends in v0, v1 and v2. More than one URL
// stands for a track split over several files.
InputPlan::Track planTrack(const std::string& id, const std::string& type, size_t urls = 1)
{
    InputPlan::Track t;
    t.id = id;
    t.type = type;
    for (size_t i = 0; i < urls; ++i)
        t.urls.push_back("http://127.0.0.1/" + id + std::to_string(i));
    return t;
}

InputPlan plan(std::vector<InputPlan::Track> tracks)
{
    InputPlan p;
    p.tracks = std::move(tracks);
    return p;
}

// Turns a thrown Failure into its text, so tables can compare it, and checks its kind on the way.
// Other exceptions pass through and fail the test; "no failure" makes a missing throw show up as a
// plain mismatch.
std::string failureText(const std::function<void()>& run)
{
    try {
        run();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind, FailureKind::UnsupportedSelection) << failure.what();
        return failure.what();
    }
    return "no failure";
}

// Joins the ids in list order, as in "v a", so a comparison checks the order as well as the
// members.
std::string ids(const std::vector<Track>& tracks, bool selectedOnly)
{
    std::string text;
    for (const Track& t : tracks) {
        if (selectedOnly && !t.selected)
            continue;
        text += (text.empty() ? "" : " ") + t.id;
    }
    return text;
}

TEST(CollectionSelection, SelectTrackTable)
{
    // Built around ties and near misses: v720b and v720c are equal at 720 and 2000, as are a2 and
    // a3 at 128000, and m540 has the highest bandwidth of the pictures but must lose on height.
    const std::vector<Track> tracks = {
        track("v360", "video", 360, 900),  track("v720a", "video", 720, 1000), track("v720b", "video", 720, 2000),
        track("v720c", "video", 720, 2000), track("m540", "muxed", 540, 5000), track("a1", "audio", 0, 64000),
        track("a2", "audio", 0, 128000),   track("a3", "audio", 0, 128000),
    };
    const std::vector<std::string> pictures = {"video", "muxed"};
    const std::vector<std::string> audio = {"audio"};
    const struct {
        const char* name;
        std::vector<std::string> types;
        std::string value;
        std::string chosen;  // empty: none
    } cases[] = {
        {"best picture: tallest, then highest bandwidth, first of equals", pictures, "best", "v720b"},
        {"best audio by bandwidth, first of equals", audio, "best", "a2"},
        {"an id is taken whatever its rank", pictures, "v360", "v360"},
        {"a muxed track by id", pictures, "m540", "m540"},
        {"none chooses nothing", pictures, "none", ""},
        {"best among no track of the types", {"subtitle"}, "best", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result covers both "none" and "best" without a candidate; an id that is not
        // found throws instead.
        const std::optional<Track> chosen = selectTrack(tracks, c.types, c.value);
        EXPECT_EQ(chosen ? chosen->id : "", c.chosen);
    }
    // The id exists, but not among the audio types, and gets the same message as an id that is not
    // listed at all.
    EXPECT_EQ(failureText([&] { selectTrack(tracks, audio, "v360"); }),
              "Requested media track is unavailable: v360");
    // With an empty list a named id still throws, whereas "best" without candidates returns
    // nothing.
    EXPECT_EQ(failureText([&] { selectTrack({}, pictures, "x"); }), "Requested media track is unavailable: x");
}

TEST(CollectionSelection, ChoiceReducesThePlanToTheChosenFiles)
{
    const std::vector<Track> listed = {track("v", "video", 240, 400000), track("a", "audio", 0, 128000)};
    const std::vector<Track> muxed = {track("m", "muxed", 240, 500000), track("a", "audio", 0, 128000)};
    // Shared by both track lists, so it holds a file the list in use does not mention: m for the
    // first, v for the second. The choice has to leave that one out.
    const std::vector<InputPlan::Track> planTracks = {planTrack("v", "video"), planTrack("a", "audio"),
                                                      planTrack("m", "muxed")};
    const struct {
        const char* name;
        // A reference into the vectors above, which must outlive the table.
        const std::vector<Track>& tracks;
        // Filled in the order video, audio, subtitles: {"best", "none", "none"} keeps just v.
        SelectionRequest request;
        // Checked twice: against the tracks flagged as selected and against the plan tracks left
        // to fetch.
        std::string selected;
        std::string failure;
    } cases[] = {
        {"both best", listed, {"best", "best", "none"}, "v a", ""},
        {"audio none keeps only the video", listed, {"best", "none", "none"}, "v", ""},
        {"video none keeps only the audio", listed, {"none", "best", "none"}, "a", ""},
        {"muxed carries the best audio itself", muxed, {"best", "best", "none"}, "m", ""},
        {"muxed named as the audio too", muxed, {"best", "m", "none"}, "m", ""},
        {"muxed and a separate audio by id", muxed, {"best", "a", "none"}, "m a", ""},
        {"nothing chosen", listed, {"none", "none", "best"}, "", "Select output content"},
        {"an unknown video id", listed, {"x", "best", "none"}, "", "Requested media track is unavailable: x"},
        {"an audio id for video", listed, {"a", "best", "none"}, "", "Requested media track is unavailable: a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.failure.empty()) {
            EXPECT_EQ(failureText([&] { chooseCollectionTracks(c.tracks, planTracks, c.request); }), c.failure);
            continue;
        }
        const CollectionChoice choice = chooseCollectionTracks(c.tracks, planTracks, c.request);
        EXPECT_EQ(ids(choice.tracks, false), ids(c.tracks, false)) << "every inspected track stays listed";
        EXPECT_EQ(ids(choice.tracks, true), c.selected);
        // The fetched files must match the selection in order too. With "m a" expected while the
        // plan holds a before m, the reduced plan follows the listed tracks and not the original
        // plan.
        std::string fetched;
        for (const InputPlan::Track& t : choice.planTracks)
            fetched += (fetched.empty() ? "" : " ") + t.id;
        EXPECT_EQ(fetched, c.selected);
    }
}

// Pairs two answers for each plan: whether its files are worth inspecting, and which composite
// tracks stand for it if they are not listed one by one.
TEST(CollectionSelection, CompositeTracksForCollectionsNotInspected)
{
    const SelectionRequest defaults{"best", "best", "none"};
    const struct {
        const char* name;
        InputPlan plan;
        SelectionRequest request;
        // True needs at least two tracks, each a single file, and no subtitles among them.
        bool inspected;
        // The main composite is muxed as soon as the plan has a video or muxed track, even alone,
        // then audio, then subtitle. Subtitles beside other content get a second composite whose
        // flag follows the request; subtitles alone are selected even though the request says
        // "none".
        std::string composite;  // id:type:selected ...
    } cases[] = {
        {"video and audio files are inspected", plan({planTrack("v", "video"), planTrack("a", "audio")}), defaults,
         true, "composition:muxed:1"},
        {"one track alone is not", plan({planTrack("v", "video")}), defaults, false, "composition:muxed:1"},
        {"a track of several files is not", plan({planTrack("v", "video", 3), planTrack("a", "audio")}), defaults,
         false, "composition:muxed:1"},
        {"subtitles beside video", plan({planTrack("v", "video"), planTrack("s", "subtitle")}),
         {"best", "best", "best"}, false, "composition:muxed:1 composition-subtitles:subtitle:1"},
        {"subtitles not wanted", plan({planTrack("v", "muxed"), planTrack("s", "subtitle")}), defaults, false,
         "composition:muxed:1 composition-subtitles:subtitle:0"},
        {"audio and subtitles only", plan({planTrack("a", "audio"), planTrack("s", "subtitle")}), defaults, false,
         "composition:audio:1 composition-subtitles:subtitle:0"},
        {"audio files only", plan({planTrack("a", "audio"), planTrack("b", "audio")}), defaults, true,
         "composition:audio:1"},
        {"subtitles only", plan({planTrack("s", "subtitle"), planTrack("t", "subtitle")}), defaults, false,
         "composition:subtitle:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The composites are checked for inspected plans too, because a run falls back to them
        // when no file could be inspected.
        EXPECT_EQ(inspectsCollection(c.plan), c.inspected);
        std::string text;
        for (const Track& t : compositeTracks(c.plan, c.request))
            text += (text.empty() ? "" : " ") + t.id + ":" + t.type + ":" + (t.selected ? "1" : "0");
        EXPECT_EQ(text, c.composite);
    }
    // The plan has content, but a request of three times "none" leaves nothing to output, which is
    // a failure and not an empty list.
    EXPECT_EQ(failureText([] {
                  compositeTracks(plan({planTrack("v", "video", 2), planTrack("a", "audio")}), {"none", "none", "none"});
              }),
              "Select output content");
}

TEST(CollectionSelection, LengthsAndIvs)
{
    // The total is what follows the slash, and the header's name matches in either case. An
    // unknown total, written as a star, and a missing header both give no value.
    EXPECT_EQ(contentRangeTotal({{"Content-Range", "bytes 0-65535/330578"}}), 330578);
    EXPECT_EQ(contentRangeTotal({{"content-range", "bytes 0-9/10"}}), 10);
    EXPECT_EQ(contentRangeTotal({{"Content-Range", "bytes 0-65535/*"}}), std::nullopt);
    EXPECT_EQ(contentRangeTotal({{"Content-Type", "video/mp4"}}), std::nullopt);
    // Bytes over milliseconds become bits per second: 330578 * 8000 / 6000 is 440770.67, cut to
    // 440770.
    EXPECT_EQ(capturedBandwidth(330578, 6000), 440770);
    // A missing length or duration gives 0, which also keeps the duration of 0 from being a
    // divisor.
    EXPECT_EQ(capturedBandwidth(0, 6000), 0);
    EXPECT_EQ(capturedBandwidth(100, 0), 0);
    EXPECT_EQ(capturedBandwidth(INT64_MAX, 1), INT64_MAX) << "a huge length must not overflow";

    // Three URLs make index 2 the last file of the track; the segment takes that index as its
    // number.
    InputPlan::Track mic = planTrack("mic", "audio", 3);
    mic.offsetMs = 1500;
    const MediaSegment segment = collectionSegment(mic, 2, "/cache/file");
    EXPECT_EQ(segment.track, "mic");
    EXPECT_EQ(segment.type, "audio");
    EXPECT_EQ(segment.number, 2);
    // Milliseconds become microseconds with the sign turned: 1500 gives -1500000.
    EXPECT_EQ(segment.timeOffset, -1500000) << "a later track is shifted later by its offset";
    EXPECT_EQ(segment.period, 0);
    // Only the end of the segment is fixed here, not its start or duration by themselves.
    EXPECT_EQ(segment.start + segment.duration, 0);
    EXPECT_FALSE(segment.hls);

    EXPECT_EQ(collectionIv(0), (std::array<uint8_t, 16>{}));
    // The number is written big-endian at the end of the 16 bytes: 0x0102 puts 1 in the second to
    // last byte and 2 in the last.
    EXPECT_EQ(collectionIv(0x0102), (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
}

// A file's first bytes, as inspection fetches them.
std::string prefixOf(const std::string& name, const test::TempDir& dir)
{
    const std::string bytes = test::readBytes(fixturePath(name));
    // Only the file name is kept, so "collection/video.mp4" lands directly in dir. Two fixtures of
    // the same name from different folders would overwrite each other there.
    const std::string path = dir / std::filesystem::path(name).filename().string();
    // substr() stops at the end of the data, so a fixture shorter than the limit is copied whole.
    test::writeBytes(path, bytes.substr(0, static_cast<size_t>(kInspectedBytes)));
    return path;
}

TEST(CollectionInspection, FirstBytesOfFfmpegFiles)
{
    makeFixtures("collection");
    makeFixtures("ts");  // source.mp4: video and audio in one file
    test::TempDir dir;
    const std::atomic<uint8_t> stop{0};
    const struct {
        const char* name;
        std::string file;
        // What the plan claims, passed to the inspection. The type below is what the streams show,
        // and it wins: source.mp4 goes in as "video" and comes out as "muxed".
        std::string planType;
        std::string type;
        std::string codec;
        int32_t width;
        int32_t height;
        double frameRate;
        int64_t durationMs;
    } cases[] = {
        {"video only", "collection/video.mp4", "video", "video", "h264", 320, 240, 25, 6000},
        {"audio only", "collection/audio.mp4", "audio", "audio", "aac", 0, 0, 0, 6000},
        {"both in one file is muxed whatever the plan says", "source.mp4", "video", "muxed", "h264", 160, 96, 10,
         2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<InspectedFile> file = inspectCapturedFile(prefixOf(c.file, dir), c.planType, &stop);
        // Has to stop the test on failure, as the lines below dereference the result.
        ASSERT_TRUE(file);
        EXPECT_EQ(file->track.type, c.type);
        EXPECT_EQ(file->track.codec, c.codec);
        EXPECT_EQ(file->track.width, c.width);
        EXPECT_EQ(file->track.height, c.height);
        EXPECT_DOUBLE_EQ(file->track.frameRate, c.frameRate);
        // Encoded audio comes in frames of fixed length, so a file's duration rarely hits the
        // nominal value exactly; hence the margin of 100 ms.
        EXPECT_NEAR(static_cast<double>(file->durationMs), static_cast<double>(c.durationMs), 100);
    }

    // The movie header at the end is beyond the first 64 KiB; a file that is
    // not media at all.
    test::writeBytes(dir / "text.mp4", std::string(1000, 'x'));
    // Both must throw rather than return an empty result. The type of the exception is left open.
    for (const std::string& path : {prefixOf("collection/late-moov.mp4", dir), dir / "text.mp4"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(inspectCapturedFile(path, "video", &stop), std::exception);
    }
}

// Whole runs of a collection task's pipeline against nginx serving the
// fixtures; the task's rows and the Control tell what happened.
class CollectionRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A proxy from the environment could otherwise be put between the requests and the local
        // nginx.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        initLibraries();  // FFmpeg's complaints about the files go to the log
    }

    void SetUp() override
    {
        makeFixtures("collection");
        nginx = std::make_unique<test::Nginx>(serverDir, test::mediaFixtureDir());
    }

    std::string url(const std::string& name) const { return nginx->httpUrl("/collection/" + name); }

    // Builds the text of the media-input option. The JSON library turns a braced list of pairs
    // that each start with a string into an object and other lists into arrays, so tracks written
    // in braces keep their shape only if they follow that pattern.
    static std::string plan(nlohmann::json tracks)
    {
        return nlohmann::json{{"manifests", nlohmann::json::array()}, {"tracks", std::move(tracks)},
                              {"keys", nlohmann::json::array()}}
            .dump();
    }

    std::string twoFiles() const
    {
        // The offset on mic lets the probing test show that it does not lengthen the reported
        // duration.
        return plan({{{"id", "cam"}, {"type", "video"}, {"urls", {url("video.mp4")}}},
                     {{"id", "mic"}, {"type", "audio"}, {"urls", {url("audio.mp4")}}, {"offsetMs", 1500}}});
    }

    // Runs one pipeline; the text of its failure, or empty.
    std::string run(const std::vector<std::pair<std::string, std::string>>& own)
    {
        auto options = std::make_shared<Options>();
        options->set("media", "collection");
        // One try without waiting ends a run with a missing file quickly and keeps repeated
        // transfers out of the byte counts. The caller's options are set after these.
        options->set("max-tries", "1");
        options->set("retry-wait", "0");
        for (const auto& [name, value] : own)
            options->set(name, value);
        // A new Control for each run starts the counters afresh. The fixture keeps it, so tests
        // can read it after the pipeline is gone.
        control = std::make_shared<Control>();
        control->snapshot.path = work / "out.mp4";
        try {
            // Constructed inside the try block so that a failure of the constructor also becomes
            // text, and destroyed before run() returns, ahead of segments() opening the same
            // store.
            Pipeline pipeline(options, nginx->httpUrl("/page"), kGid, work / "media", control);
            pipeline.run();
        } catch (const std::exception& error) {
            return describeError(error);
        }
        return {};
    }

    std::vector<MediaSegment> segments()
    {
        MediaStateStore store(work / "media", kGid);
        return store.loadSegments();
    }

    // Names the task in both run() and segments(); with different ids the second would look at
    // another task's rows.
    static constexpr const char* kGid = "00000000000000c7";
    // Declared before nginx and therefore destroyed after it, so the directory outlives the server
    // that uses it.
    test::TempDir serverDir;
    test::TempDir work;
    std::unique_ptr<test::Nginx> nginx;
    std::shared_ptr<Control> control;
};

TEST_F(CollectionRun, ProbingListsBothFilesWithCodecSizeAndBandwidth)
{
    // Pausing after the probe is a normal end of the run, with an empty failure text; the state
    // below tells it from a finished one.
    ASSERT_EQ(run({{"media-input", twoFiles()}, {"media-pause-after-probe", "true"}}), "");
    const MediaRow row = rowSnapshot(*control);
    EXPECT_EQ(row.state, "awaiting-selection");
    EXPECT_EQ(row.protocol, "collection");
    // Six seconds, not 7.5: the 1500 ms offset of mic is not added.
    EXPECT_NEAR(static_cast<double>(row.duration), 6000, 100);
    // Stops the test before the two rows are indexed. They come in the order of the plan.
    ASSERT_EQ(row.tracks.size(), 2u);
    const Track& video = row.tracks[0];
    const Track& audio = row.tracks[1];
    EXPECT_EQ(video.id, "cam");
    EXPECT_EQ(video.type, "video");
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    EXPECT_TRUE(video.selected);
    EXPECT_EQ(audio.id, "mic");
    EXPECT_EQ(audio.type, "audio");
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_TRUE(audio.selected);
    // The whole length from Content-Range over the movie's duration.
    const auto size = [](const std::string& name) {
        return static_cast<int64_t>(std::filesystem::file_size(fixturePath("collection/" + name)));
    };
    // Bytes * 8000 / 6000 ms is the expected rate in bits per second. The margin, a tenth of the
    // byte count, is 7.5 percent of that rate and leaves room for a duration that is not exactly
    // 6000.
    EXPECT_NEAR(static_cast<double>(video.bandwidth), size("video.mp4") * 8000.0 / 6000, size("video.mp4") * 0.1);
    EXPECT_NEAR(static_cast<double>(audio.bandwidth), size("audio.mp4") * 8000.0 / 6000, size("audio.mp4") * 0.1);
    // Only the first 64 KiB of each were transferred, and nothing was recorded.
    EXPECT_EQ(control->receivedBytes.load(), 2 * kInspectedBytes);
    EXPECT_TRUE(segments().empty());
}

TEST_F(CollectionRun, OptionsDecideWhatIsFetchedInFull)
{
    const auto size = [](const std::string& name) {
        return static_cast<int64_t>(std::filesystem::file_size(fixturePath("collection/" + name)));
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> options;
        std::string failure;
        // The first case counts both inspected prefixes and then the whole video again, so the
        // full fetch starts from the first byte and does not reuse the prefix. The other two show
        // when a failure comes: an id can be judged once the files are inspected, a time range
        // before any request.
        int64_t received;
    } cases[] = {
        {"audio none: the audio file only inspected", {{"media-audio", "none"}}, "",
         2 * kInspectedBytes + size("video.mp4")},
        {"an unknown id fails after inspection", {{"media-video", "nope"}},
         "Requested media track is unavailable: nope", 2 * kInspectedBytes},
        {"a time range fails before any transfer", {{"media-start-time", "10"}},
         "Time ranges require an HLS or DASH presentation", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because the table is const and each run needs the input appended.
        auto options = c.options;
        options.emplace_back("media-input", twoFiles());
        EXPECT_EQ(run(options), c.failure);
        EXPECT_EQ(control->receivedBytes.load(), c.received);
        EXPECT_EQ(std::filesystem::exists(work / "out.mp4"), c.failure.empty()) << "the output is published";
        // Every case uses the same task id and folders. State left behind could be picked up by
        // the next run, and an old out.mp4 would break the check that a failed run publishes
        // nothing.
        std::filesystem::remove_all(work / "media");
        std::filesystem::remove(work / "out.mp4");
    }
}

TEST_F(CollectionRun, FilesThatCannotBeInspectedFallBackToTheComposition)
{
    // The audio file is missing and the video's movie header is out of reach:
    // neither is listed, so the composition stands for both.
    const std::string input = plan({{{"id", "cam"}, {"type", "video"}, {"urls", {url("late-moov.mp4")}}},
                                    {{"id", "mic"}, {"type", "audio"}, {"urls", {url("missing.mp4")}}}});
    // Files that cannot be inspected do not fail the run; it still pauses for a selection.
    ASSERT_EQ(run({{"media-input", input}, {"media-pause-after-probe", "true"}}), "");
    const MediaRow row = rowSnapshot(*control);
    ASSERT_EQ(row.tracks.size(), 1u);
    EXPECT_EQ(row.tracks[0].id, "composition");
    // Muxed because the plan names a video track; nothing was learned from the files themselves.
    EXPECT_EQ(row.tracks[0].type, "muxed");
    EXPECT_TRUE(row.tracks[0].selected);
    // No file could be read for its length, so the duration stays 0.
    EXPECT_EQ(row.duration, 0);

    // A plan without tracks has nothing to fall back on and fails, even without the pause.
    EXPECT_EQ(run({{"media-input", plan(nlohmann::json::array())}}), "No captured media tracks");
}

}  // namespace
}  // namespace tulvo::media
