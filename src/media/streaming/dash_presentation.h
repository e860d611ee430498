// A DASH presentation as the media client plays it (private to the client):
// the MPD's periods one at a time, each adaptation set of the period being
// played as a group of its representations. A group's segments come from its
// representation's list; a live one follows the clock within the time-shift
// buffer, and the MPD is reloaded on its own schedule, each group keeping its
// period and representation.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/streaming/dash_manifest.h"
#include "media/streaming/io_link.h"
#include "media/streaming/presentation.h"

namespace tulvo::media::streaming {

struct DashGroup : Group {
    size_t adaptationSet = 0;  // index in the period
    // The representation's segments and the next one, by time when a
    // timeline gives times, else by number.
    std::optional<DashSegmentList> segments;
    // A live template's list begins near the live edge, this far into the
    // period (in the representation's timescale and in microseconds), so
    // that years of segments since the availability start are never listed.
    int64_t shiftUnits = 0;
    int64_t shiftUs = 0;
    int64_t nextNumber = -1;
    std::optional<int64_t> nextTime;
};

class DashPresentation final : public Presentation {
public:
    // The link must outlive the presentation; manifestUrl is reloaded as asked.
    DashPresentation(IoLink& link, const ClientOptions& options, std::string manifestUrl)
        : link_(link), options_(options), manifestUrl_(std::move(manifestUrl))
    {
    }

    // Reads the MPD and sets up the groups of the period it starts in (for a
    // live one, the period holding the live edge). Throws FormatError for an
    // MPD that cannot be used.
    Status open(const Fetched& fetched);

    size_t groupCount() const override { return groups_.size(); }
    Group& group(size_t index) override { return groups_[index]; }
    const Group& group(size_t index) const override { return groups_[index]; }

    Status prepare(size_t index) override;
    Status refresh() override;
    Result<Entry> next(size_t index) override;
    void advance(size_t index) override;
    Status seek(size_t index, int64_t us) override;
    int64_t reloads(size_t) const override { return reload_.reloads(); }
    TimePoint nextWake(TimePoint now) const override;
    std::optional<int64_t> liveStartUtcUs() const override;
    double duration() const override;
    size_t period() const override { return period_; }
    size_t periodCount() const override { return mpd_->periods.size(); }
    int64_t periodStartMs() const override { return currentPeriod().start / 1000; }
    void switchPeriod() override;
    TimeOffset timeOffset(size_t index) const override;
    std::optional<size_t> periodHolding(int64_t us) const override;
    void restartIn(size_t period, int64_t us) override;
    Status startAt(size_t index, int64_t us) override;

private:
    const DashPeriod& currentPeriod() const { return mpd_->periods[period_]; }
    int64_t availabilityStart() const { return mpd_->availabilityStartTime.value_or(0); }
    int64_t updatePeriod() const;
    void buildGroups();
    const DashRepresentation& representation(const DashGroup& group) const;
    Status listGroup(size_t index);
    void listLive(DashGroup& group, const DashRepresentation& rep);
    std::pair<int64_t, int64_t> window(const DashSegmentList& list, int64_t edge) const;
    Result<int64_t> startIndex(size_t index, const DashSegmentList& list);
    int64_t liveStartIndex(const DashSegmentList& list, int64_t oldest, int64_t newest) const;
    int64_t nextIndex(const DashGroup& group) const;
    int64_t availableAtUtc(const DashGroup& group, const DashSegment& segment) const;
    Entry segmentEntry(const DashGroup& group, const DashSegment& segment) const;
    void skipLost(size_t index, int64_t edge);
    Status reloadManifest(TimePoint now);
    Status takeManifest(DashManifest next, std::string text, TimePoint now);

    IoLink& link_;
    const ClientOptions& options_;
    std::string manifestUrl_;
    std::optional<DashManifest> mpd_;
    std::string mpdText_;
    size_t period_ = 0;
    // Set-up after a period switch: live groups go on from the new period's
    // start (what the window still holds), not from its live edge.
    bool periodContinues_ = false;
    ReloadSchedule reload_;
    std::vector<DashGroup> groups_;
};

}  // namespace tulvo::media::streaming
