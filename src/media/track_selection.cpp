#include "media/track_selection.h"

#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/options.h"
#include "media/failure.h"
#include "media/media_cache.h"

namespace tulvo::media {

namespace {

// The option that chooses a track of the type.
const std::string& requestFor(const SelectionRequest& request, const std::string& type)
{
    if (type == "video")
        return request.video;
    if (type == "audio")
        return request.audio;
    if (type == "muxed")
        return request.video == "none" ? request.audio : request.video;
    return request.subtitles;
}

Failure unsupported(const std::string& text) { return Failure(FailureKind::UnsupportedSelection, text); }

// A track the options accept, with its group.
using AcceptedTrack = std::pair<Track, int32_t>;

// An HLS variant without its own audio takes it from the audio rendition.
bool hasAudioRendition(const std::vector<GroupFacts>& groups)
{
    for (const GroupFacts& group : groups) {
        if (!group.selectable)
            continue;
        for (const auto& info : group.qualities)
            if (info && !info->disabled && streaming::classifyRepresentation(*info, true) == "audio")
                return true;
    }
    return false;
}

// What a representation's identity starts from: its HLS playlist, or its
// DASH adaptation set and representation ids.
std::string identityBase(const GroupFacts& group, const streaming::QualityInfo& info, bool hls,
                         const std::string& source)
{
    if (hls)
        return info.playlistUrl.empty() ? source : info.playlistUrl;
    return fmt::format("{}:{}", group.adaptationSetId, info.id);
}

Track describeTrack(const std::string& id, const std::string& type, const std::string& language,
                    const streaming::QualityInfo& info)
{
    Track track{id, type, language, info.codecs, info.width, info.height, info.bandwidth, false, 0};
    if (info.frameRateDenominator != 0)
        track.frameRate = static_cast<double>(info.frameRateNumerator) / static_cast<double>(info.frameRateDenominator);
    return track;
}

bool requestAccepts(const SelectionRequest& request, const Track& track)
{
    const std::string& value = requestFor(request, track.type);
    return value != "none" && (value == "best" || value == track.id || value == track.language);
}

// Every usable representation becomes a track; returns those the options
// accept, in group and quality order.
std::vector<AcceptedTrack> listTracks(const std::vector<GroupFacts>& groups, bool hls, const std::string& source,
                                      const SelectionRequest& request, std::vector<Track>& tracks,
                                      Representations& representations)
{
    const bool audioRendition = hls && hasAudioRendition(groups);
    representations.clear();
    std::vector<AcceptedTrack> acceptable;
    for (const GroupFacts& group : groups) {
        if (!group.selectable)
            continue;
        for (size_t q = 0; q < group.qualities.size(); ++q) {
            const auto& info = group.qualities[q];
            if (!info || info->disabled)
                continue;
            std::string type = streaming::classifyRepresentation(*info, hls);
            if (audioRendition && type == "muxed")
                type = "video";
            const std::string id = trackIdentity(identityBase(group, *info, hls, source), type, group.language, *info);
            if (!representations.emplace(id, std::pair{group.group, static_cast<int32_t>(q)}).second)
                throw Failure(FailureKind::UnsupportedSource, "Media representations have ambiguous identities");
            Track track = describeTrack(id, type, group.language, *info);
            tracks.push_back(track);
            log::debug("media: representation id={} type={} language={} mime={} codec={}", id, type,
                       group.language, info->mimeType, info->codecs);
            if (requestAccepts(request, track))
                acceptable.emplace_back(std::move(track), group.group);
        }
    }
    return acceptable;
}

// The highest bandwidth per type, the earlier on a tie. A group plays one
// quality at a time: audio and subtitles come from other groups than the
// chosen picture (an HLS master lists its audio-only variant among the
// video variants, next to the audio rendition).
Candidates bestPerType(const std::vector<AcceptedTrack>& acceptable)
{
    Candidates candidates;
    std::set<int32_t> pictureGroups;
    for (const bool picture : {true, false}) {
        std::map<std::string, int32_t> chosenGroups;
        for (const auto& [track, group] : acceptable) {
            const bool isPicture = track.type == "video" || track.type == "muxed";
            if (isPicture != picture || (!picture && pictureGroups.count(group)))
                continue;
            auto current = candidates.find(track.type);
            if (current == candidates.end() || current->second.bandwidth < track.bandwidth) {
                candidates[track.type] = track;
                chosenGroups[track.type] = group;
            }
        }
        for (const auto& [type, group] : chosenGroups)
            pictureGroups.insert(group);
    }
    return candidates;
}

// A named track or language must have been found; for video and audio
// only a multiplexed representation's own id stands in for it.
void requireRequested(const Candidates& candidates, const SelectionRequest& request)
{
    const std::pair<const char*, const std::string*> requests[] = {
        {"video", &request.video}, {"audio", &request.audio}, {"subtitle", &request.subtitles}};
    for (const auto& [type, value] : requests) {
        if (*value == "best" || *value == "none" || candidates.count(type))
            continue;
        const auto muxed = candidates.find("muxed");
        if (std::string_view(type) != "subtitle" && muxed != candidates.end() && muxed->second.id == *value)
            continue;
        throw unsupported("Requested media track or language is unavailable: " + *value);
    }
}

// A multiplexed representation carries picture and sound, so no separate
// video or audio stays beside it. Against video the higher bandwidth stays;
// against audio it stays unless only sound is recorded and the audio is as
// good, and an audio track named by the options cannot join it.
void keepOneMultiplexed(Candidates& candidates, const SelectionRequest& request)
{
    const auto video = candidates.find("video");
    auto muxed = candidates.find("muxed");
    if (video != candidates.end() && muxed != candidates.end()) {
        if (video->second.bandwidth < muxed->second.bandwidth)
            candidates.erase(video);
        else
            candidates.erase(muxed);
    }
    muxed = candidates.find("muxed");
    const auto audio = candidates.find("audio");
    if (muxed == candidates.end() || audio == candidates.end())
        return;
    if (request.video == "none" && audio->second.bandwidth >= muxed->second.bandwidth)
        candidates.erase(muxed);
    else if (request.audio == "best" || request.audio == muxed->second.id)
        candidates.erase(audio);
    else
        throw unsupported("A multiplexed representation cannot be combined with another audio track");
}

}  // namespace

SelectionRequest SelectionRequest::fromOptions(const Options& options)
{
    // A WebVTT file holds cues only: no picture or sound is fetched for it.
    if (options.get("media-format") == "vtt")
        return SelectionRequest{"none", "none", options.get("media-subtitles")};
    return SelectionRequest{options.get("media-video"), options.get("media-audio"), options.get("media-subtitles")};
}

std::string trackIdentity(const std::string& base, const std::string& type, const std::string& language,
                          const streaming::QualityInfo& info)
{
    const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}x{}\n{}\n{}:{}", base, type, language, info.codecs,
                                        info.width, info.height, info.bandwidth, info.sampleRate, info.channels);
    return "track-" + sha256Hex(key);
}

Candidates buildCandidates(const std::vector<GroupFacts>& groups, bool hls, const std::string& source,
                           const SelectionRequest& request, std::vector<Track>& tracks,
                           Representations& representations)
{
    const std::vector<AcceptedTrack> acceptable = listTracks(groups, hls, source, request, tracks, representations);
    Candidates candidates = bestPerType(acceptable);
    requireRequested(candidates, request);
    keepOneMultiplexed(candidates, request);
    return candidates;
}

}  // namespace tulvo::media
