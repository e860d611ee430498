// Selection at each period set-up: the client's groups become tracks, one
// per type is chosen and activated (quality, time range, the position of a
// resumed live recording), and the track list is stored. With
// media-pause-after-probe the run stops here so a user can choose.
#include <stdexcept>

#include "core/options.h"
#include "media/failure.h"
#include "media/pipeline.h"
#include "media/streaming/media_client.h"

namespace tulvo::media {

// Turns the client's groups into tracks, activates one candidate per type and either starts the
// output or stops for a choice. buildCandidates switches every group off and fills both the row's
// tracks and representations_, which activateTrack then uses to find a track's group and quality,
// so it must run first. activateTrack fills selectedGroups_ and groups_, cleared here at each
// call. Failures are thrown before the tracks are saved.
int32_t Pipeline::onSelectGroups()
{
    selectedGroups_.clear();
    groups_.clear();
    MediaRow row = rowSnapshot();
    row.tracks.clear();
    row.protocol = dash_->isM3u8() ? "hls" : "dash";
    live_ = live_ || dash_->isDynamicMpd();  // a recording that was live stays live
    row.live = live_;
    row.duration = static_cast<int64_t>(dash_->getDuration() * 1000);
    if (dash_->isSmoothStreaming())
        throw std::runtime_error("Smooth Streaming is not supported");

    const Candidates candidates = buildCandidates(row);
    for (Track& track : row.tracks) {
        const auto candidate = candidates.find(track.type);
        track.selected = candidate != candidates.end() && candidate->second.id == track.id;
    }
    for (const Track& track : row.tracks) {
        if (track.selected)
            activateTrack(track);
    }
    // With no candidate the loop above activated nothing. This narrower case must be tested before
    // the general one, which would also match.
    if (candidates.empty() && options_->get("media-format") == "vtt")
        throw Failure(FailureKind::UnsupportedSelection, "The presentation has no subtitle track for a WebVTT output");
    if (candidates.empty())
        throw Failure(FailureKind::UnsupportedSelection, "Select at least one audio or video track");
    store_.saveTracks(row.tracks);

    if (options_->getBool("media-pause-after-probe")) {
        // activateTrack switched these groups on to examine them; they go off again while the
        // choice is open.
        for (const int32_t g : selectedGroups_)
            dash_->groupSelect(g, false);
        row.state = "awaiting-selection";
        awaitingSelection_ = true;
        saveRow(row);
        // An error code although nothing failed: awaitingSelection_ and the row's state mark it as
        // a pause.
        return static_cast<int32_t>(streaming::ClientCode::ServiceError);
    }
    row.state = live_ ? "recording" : "downloading";
    saveRow(row);
    streamOutput();
    return 0;
}

Candidates Pipeline::buildCandidates(MediaRow& row)
{
    std::vector<GroupFacts> facts;
    const int32_t count = dash_->getGroupCount();
    for (int32_t g = 0; g < count; ++g) {
        dash_->groupSelect(g, false);
        GroupFacts group;
        group.group = g;
        group.selectable = dash_->isGroupSelectable(g);
        if (group.selectable) {
            group.language = dash_->groupGetLanguage(g);
            group.adaptationSetId = static_cast<int32_t>(dash_->groupGetAsId(g));
            const int32_t qualities = dash_->groupGetNumQualities(g);
            for (int32_t q = 0; q < qualities; ++q)
                group.qualities.push_back(dash_->groupGetQualityInfo(g, q));
        }
        // Unselectable groups are added too, with only their index, so a position in facts equals
        // the group number.
        facts.push_back(std::move(group));
    }
    return media::buildCandidates(facts, dash_->isM3u8(), source_, SelectionRequest::fromOptions(*options_),
                                  row.tracks, representations_);
}

void Pipeline::activateTrack(const Track& track)
{
    // Throws std::out_of_range for a track that buildCandidates did not register.
    const auto [g, q] = representations_.at(track.id);
    // One descriptor is enough to refuse the group, before it is switched on.
    if (dash_->groupEnumDescriptor(g, streaming::DescriptorType::ContentProtection, 0))
        throw Failure(FailureKind::ProtectedMedia, "DRM-protected media is not supported");
    dash_->groupSelect(g, true);
    if (!dash_->groupSelectQuality(g, q).ok())
        throw Failure(FailureKind::UnsupportedSelection, "Cannot select the requested media quality");

    const int64_t start = options_->getInt("media-start-time");
    const int64_t end = options_->getInt("media-end-time");
    // An end of 0 means no end: start 10 with end 0 passes, start 10 with end 10 fails.
    if (end != 0 && start >= end)
        throw Failure(FailureKind::UnsupportedSelection, "Media range must end after its start");
    const bool pauseAfterProbe = options_->getBool("media-pause-after-probe");
    const int64_t periodStart = dash_->getPeriodStart();
    if (!live_) {
        // The start is in seconds, the period's in milliseconds: 90 and 60000 seek 30 s into the
        // period. A negative offset means the period begins after the requested start, so it is
        // taken from its beginning.
        const double offset = static_cast<double>(start) - static_cast<double>(periodStart) / 1000.0;
        if (offset > 0 && !pauseAfterProbe)
            dash_->groupSeek(g, offset);
    }
    selectedGroups_.push_back(g);

    const streaming::Result<streaming::TimeOffset> timeOffset = dash_->groupGetPresentationTimeOffset(g);
    if (!timeOffset)
        throw std::runtime_error("Cannot read the representation timestamp offset");
    // The offset in microseconds: 900000 ticks at 90000 per second give 10000000. The product is
    // 128 bits wide because large tick counts times 1000000 overflow 64; a timescale of 0 yields 0
    // instead of a division by zero.
    groups_[g] = GroupInfo{track.type, track.id, "",
                           timeOffset->timescale == 0
                               ? 0
                               : static_cast<int64_t>(static_cast<__int128>(timeOffset->offset) * 1000000 /
                                                      timeOffset->timescale)};
    // A probe leaves the resume position, the stored selection check and the journal alone.
    if (pauseAfterProbe)
        return;

    // HLS resumes after the last segment's number, DASH at the time where that segment ended.
    const auto last = journal_.lastSegments.find(TrackKey{periodStart, track.id});
    if (live_ && last != journal_.lastSegments.end()) {
        if (dash_->isM3u8()) {
            if (dash_->groupContinueAfter(g, last->second.number).failed())
                throw std::runtime_error("Live media left the server's retention window; the recording has a gap");
        } else if (dash_->groupStartAt(g, last->second.start + last->second.duration).failed()) {
            throw std::runtime_error("Cannot restore the DASH recording position");
        }
    }
    store_.checkSelection(periodStart, track.type, track.id);
    // Keeps a total the journal already holds for this track; only a new one starts at 0.
    journal_.trackDurations[periodStart].try_emplace(track.id, 0);
}

}  // namespace tulvo::media
