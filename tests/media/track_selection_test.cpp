// Track identities and the choice of one representation per track type, on
// the facts a client reports for HLS masters and DASH adaptation sets.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "media/failure.h"
#include "media/track_selection.h"

namespace tulvo::media {
namespace {

using streaming::QualityInfo;

// The defaults make a 1280x720 quality at 30000/1001 frames per second, about 29.97. No
// playlistUrl is set, so bandwidth, id, size and codecs are what tells two of these apart.
QualityInfo video(int64_t bandwidth, int32_t width = 1280, int32_t height = 720, std::string id = "v",
                  std::string codecs = "avc1.64001f")
{
    QualityInfo info;
    info.bandwidth = bandwidth;
    info.id = std::move(id);
    info.mimeType = "video/mp4";
    info.codecs = std::move(codecs);
    info.width = width;
    info.height = height;
    info.frameRateNumerator = 30000;
    info.frameRateDenominator = 1001;
    return info;
}

QualityInfo audio(int64_t bandwidth, std::string id = "a")
{
    QualityInfo info;
    info.bandwidth = bandwidth;
    info.id = std::move(id);
    info.mimeType = "audio/mp4";
    info.codecs = "mp4a.40.2";
    info.sampleRate = 48000;
    info.channels = 2;
    return info;
}

// Naming a video and an audio codec in one string is what marks the quality as multiplexed;
// mimeType stays empty and gives no hint of the type.
QualityInfo muxed(int64_t bandwidth, std::string playlist)
{
    QualityInfo info;
    info.bandwidth = bandwidth;
    info.codecs = "avc1.64001f,mp4a.40.2";
    info.width = 1280;
    info.height = 720;
    info.playlistUrl = std::move(playlist);
    return info;
}

QualityInfo subtitles(std::string playlist = "")
{
    QualityInfo info;
    info.mimeType = "text/vtt";
    info.playlistUrl = std::move(playlist);
    return info;
}

// The qualities come by value so that they can be moved into the slots of GroupFacts. A slot is an
// optional: a test that needs an unreadable quality appends std::nullopt afterwards.
GroupFacts group(int32_t index, std::vector<QualityInfo> qualities, std::string language = "",
                 int32_t adaptationSet = 0)
{
    GroupFacts facts;
    facts.group = index;
    facts.language = std::move(language);
    facts.adaptationSetId = adaptationSet;
    for (auto& q : qualities)
        facts.qualities.emplace_back(std::move(q));
    return facts;
}

// What buildCandidates() returns, together with its two out-parameters. Candidates are keyed by
// type, such as "video" or "muxed"; representations maps a track id to its group index and its
// place in that group.
struct Outcome {
    Candidates candidates;
    std::vector<Track> tracks;
    Representations representations;
};

// Runs one selection from empty out-parameters, so no call sees the tracks of an earlier one. The
// master URL is the same for DASH and HLS input, which keeps identities comparable between calls.
Outcome select(const std::vector<GroupFacts>& groups, SelectionRequest request, bool hls = false)
{
    Outcome out;
    out.candidates = buildCandidates(groups, hls, "http://h/master.m3u8", request, out.tracks, out.representations);
    return out;
}

// Returns the message of the Failure a selection throws, or an empty string when it succeeds. On
// success *kind is left as it was, so a caller that checks it has to preset FailureKind::None. An
// exception of another type is not caught here and fails the test.
std::string failure(const std::vector<GroupFacts>& groups, SelectionRequest request, bool hls = false,
                    FailureKind* kind = nullptr)
{
    try {
        select(groups, request, hls);
    } catch (const Failure& error) {
        if (kind)
            *kind = error.kind;
        return error.what();
    }
    return "";
}

// A DASH presentation: two video qualities, English and French audio, subtitles.
std::vector<GroupFacts> dashPresentation()
{
    // Tests address the tracks by position: 0 and 1 are the 360p and 720p videos, 2 the English
    // audio, 3 the French audio, 4 the subtitles. Reordering the groups shifts those indices.
    return {group(0, {video(800000, 640, 360, "v360"), video(2500000, 1280, 720, "v720")}, "", 1),
            group(1, {audio(128000, "en")}, "en", 2), group(2, {audio(96000, "fr")}, "fr", 3),
            group(3, {subtitles()}, "en", 4)};
}

TEST(TrackSelection, IdentitiesAreStableDistinctAndShaped)
{
    const Outcome first = select(dashPresentation(), {});
    const Outcome second = select(dashPresentation(), {});
    // An assertion, not an expectation: the lines below index the tracks up to 4.
    ASSERT_EQ(first.tracks.size(), 5u);
    const std::regex shape("track-[0-9a-f]{64}");
    std::set<std::string> ids;
    for (size_t i = 0; i < first.tracks.size(); ++i) {
        EXPECT_TRUE(std::regex_match(first.tracks[i].id, shape)) << first.tracks[i].id;
        // The second run built its input anew, so equal ids show that an identity follows from the
        // facts and not from the run.
        EXPECT_EQ(first.tracks[i].id, second.tracks[i].id);
        ids.insert(first.tracks[i].id);
    }
    EXPECT_EQ(ids.size(), 5u);
    // Track 1 is the 720p quality: group 0, second entry, hence {0, 1}.
    EXPECT_EQ(first.representations.at(first.tracks[1].id), (std::pair<int32_t, int32_t>{0, 1}));
    EXPECT_EQ(first.tracks[2].language, "en");
    EXPECT_EQ(first.tracks[2].type, "audio");
    EXPECT_EQ(first.tracks[4].type, "subtitle");
    EXPECT_NEAR(first.tracks[0].frameRate, 29.97, 0.01);
    // The identity covers the representation's properties: another bandwidth is another track.
    EXPECT_NE(trackIdentity("1:v", "video", "", video(1)), trackIdentity("1:v", "video", "", video(2)));
}

TEST(TrackSelection, OptionsChooseOneRepresentationPerType)
{
    // Because identities are stable, ids read from this probe can serve as requests and as
    // expected results in the later selections.
    const Outcome probe = select(dashPresentation(), {});
    const std::string v360 = probe.tracks[0].id;
    const std::string v720 = probe.tracks[1].id;
    const std::string en = probe.tracks[2].id;
    const std::string fr = probe.tracks[3].id;
    const std::string subs = probe.tracks[4].id;
    struct Case {
        const char* name;
        // Filled in the order video, audio, subtitles.
        SelectionRequest request;
        std::map<std::string, std::string> chosen;  // type -> id
    } cases[] = {
        {"defaults take the highest video and audio, no subtitles", {}, {{"video", v720}, {"audio", en}}},
        {"a video id", {v360, "best", "none"}, {{"video", v360}, {"audio", en}}},
        {"video none", {"none", "best", "none"}, {{"audio", en}}},
        {"audio by language", {"best", "fr", "none"}, {{"video", v720}, {"audio", fr}}},
        {"audio none", {"best", "none", "none"}, {{"video", v720}}},
        {"subtitles best", {"best", "best", "best"}, {{"video", v720}, {"audio", en}, {"subtitle", subs}}},
        {"subtitles alone", {"none", "none", "best"}, {{"subtitle", subs}}},
    };
    for (const Case& c : cases) {
        const Outcome out = select(dashPresentation(), c.request);
        std::map<std::string, std::string> chosen;
        // The whole map is compared, so a type that should be absent fails the case just as a
        // wrong track does.
        for (const auto& [type, track] : out.candidates)
            chosen[type] = track.id;
        EXPECT_EQ(chosen, c.chosen) << c.name;
    }
}

TEST(TrackSelection, RequestsThatCannotBeMetFailWithTheirKind)
{
    const auto muxedOnly = std::vector<GroupFacts>{group(0, {muxed(3000000, "http://h/a.m3u8")}, "de")};
    const auto muxedAndAudio = std::vector<GroupFacts>{group(0, {muxed(3000000, "http://h/a.m3u8")}),
                                                       group(1, {audio(128000)}, "en")};
    // Tracks follow the order of the groups: index 0 is the muxed quality, index 1 the separate
    // audio that a case below asks for by id.
    const std::string audioId = select(muxedAndAudio, {"best", "best", "none"}, false).tracks[1].id;
    struct Case {
        const char* name;
        std::vector<GroupFacts> groups;
        SelectionRequest request;
        std::string message;
        FailureKind kind;
        bool hls = false;
    } cases[] = {
        {"unknown language", dashPresentation(), {"best", "xx", "none"},
         "Requested media track or language is unavailable: xx", FailureKind::UnsupportedSelection},
        {"nothing chosen yields no candidates", dashPresentation(), {"none", "none", "none"}, "", FailureKind::None},
        {"a language only a muxed track has", muxedOnly, {"de", "best", "none"},
         "Requested media track or language is unavailable: de", FailureKind::UnsupportedSelection},
        {"muxed with a named other audio", muxedAndAudio, {"best", audioId, "none"},
         "A multiplexed representation cannot be combined with another audio track", FailureKind::UnsupportedSelection},
        {"ambiguous identities",
         {group(0, {audio(128000), audio(128000)}, "en")},
         {},
         "Media representations have ambiguous identities",
         FailureKind::UnsupportedSource,
         true},
    };
    for (const Case& c : cases) {
        // Reset for each case, because failure() writes it only when it catches a Failure.
        FailureKind kind = FailureKind::None;
        EXPECT_EQ(failure(c.groups, c.request, c.hls, &kind), c.message) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
    // The empty message in the table shows only that nothing was thrown; this shows that the
    // result is empty too.
    EXPECT_TRUE(select(dashPresentation(), {"none", "none", "none"}).candidates.empty());
}

TEST(TrackSelection, HlsVariantsAreMuxedUnlessAnAudioRenditionExists)
{
    QualityInfo bare;  // a variant with a resolution and no CODECS
    bare.bandwidth = 800000;
    bare.width = 640;
    bare.height = 360;
    bare.playlistUrl = "http://h/low.m3u8";
    // A copy, so both variants claim 640x360 and bandwidth is left to decide between them.
    QualityInfo bareHigh = bare;
    bareHigh.bandwidth = 2500000;
    bareHigh.playlistUrl = "http://h/high.m3u8";
    const Outcome alone = select({group(0, {bare, bareHigh})}, {}, true);
    ASSERT_EQ(alone.candidates.size(), 1u);
    EXPECT_EQ(alone.candidates.begin()->first, "muxed");
    EXPECT_EQ(alone.candidates.begin()->second.bandwidth, 2500000);

    QualityInfo rendition = audio(128000);
    rendition.playlistUrl = "http://h/audio.m3u8";
    // The same two variants now count as plain video because group 1 offers audio, so there are
    // two candidates instead of one.
    const Outcome withAudio = select({group(0, {bare, bareHigh}), group(1, {rendition}, "en")}, {}, true);
    ASSERT_EQ(withAudio.candidates.size(), 2u);
    EXPECT_EQ(withAudio.candidates.at("video").bandwidth, 2500000);
    EXPECT_EQ(withAudio.candidates.at("audio").language, "en");

    // A muxed variant wins over a separate audio when both are "best".
    const Outcome muxedWins = select({group(0, {muxed(3000000, "http://h/a.m3u8")}), group(1, {audio(128000)}, "en")},
                                     {}, false);
    ASSERT_EQ(muxedWins.candidates.size(), 1u);
    EXPECT_EQ(muxedWins.candidates.begin()->first, "muxed");
}

TEST(TrackSelection, AudioComesFromAnotherGroupThanThePicture)
{
    // ffmpeg's master: the variants (two videos and an audio-only one) form
    // one group; the audio rendition is a group of its own.
    QualityInfo high = muxed(256107, "http://h/stream_0.m3u8");
    QualityInfo low = muxed(124107, "http://h/stream_1.m3u8");
    low.width = 80;
    QualityInfo audioVariant = audio(36107);
    audioVariant.playlistUrl = "http://h/stream_2.m3u8";
    // The rendition shares its playlist with the audio-only variant but reports bandwidth 0, so a
    // choice by bandwidth alone would prefer the variant with its 36107.
    QualityInfo rendition = audio(0);
    rendition.playlistUrl = "http://h/stream_2.m3u8";
    const std::vector<GroupFacts> master = {group(0, {high, low, audioVariant}), group(1, {rendition}, "en")};

    const Outcome both = select(master, {}, true);
    EXPECT_EQ(both.representations.at(both.candidates.at("video").id), (std::pair<int32_t, int32_t>{0, 0}));
    // The picture comes from group 0, so the audio has to come from group 1 although its bandwidth
    // is lower.
    EXPECT_EQ(both.representations.at(both.candidates.at("audio").id).first, 1);

    // Without a picture there is no group to keep away from, and the audio-only variant wins with
    // 36107 against 0.
    const Outcome audioOnly = select(master, {"none", "best", "none"}, true);
    ASSERT_EQ(audioOnly.candidates.size(), 1u);
    EXPECT_EQ(audioOnly.candidates.at("audio").bandwidth, 36107);
}

TEST(TrackSelection, EqualBandwidthsKeepTheFirstAndDisabledOrUnselectableAreSkipped)
{
    QualityInfo disabled = video(9000000, 1920, 1080, "off");
    disabled.disabled = true;
    GroupFacts hidden = group(1, {video(8000000, 1920, 1080, "hidden")}, "", 9);
    hidden.selectable = false;
    GroupFacts unreadable = group(2, {}, "", 7);
    // An empty slot stands for a quality whose facts could not be read; it must be passed over
    // without yielding a track.
    unreadable.qualities.emplace_back(std::nullopt);
    const Outcome out =
        select({group(0, {video(1000000, 640, 360, "first"), video(1000000, 1280, 720, "second"), disabled}, "", 1),
                hidden, unreadable},
               {"best", "none", "none"});
    // Only the two 1000000 qualities remain. The disabled one (9000000) and the hidden one
    // (8000000) would have won on bandwidth had they been counted.
    ASSERT_EQ(out.tracks.size(), 2u);
    EXPECT_EQ(out.candidates.at("video").width, 640);
}

}  // namespace
}  // namespace tulvo::media
