// What the media client asks of an HLS or DASH presentation (private to the
// client): its groups, each group's set-up and next segment, live reloads,
// and the positioning of resumed recordings. The client keeps the stages of
// a period set-up and the checks every group shares; a presentation keeps
// its manifest or playlists and each group's place in its segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/streaming/client_error.h"
#include "media/streaming/client_group.h"
#include "media/streaming/reload_schedule.h"

namespace tulvo::media::streaming {

class Presentation {
public:
    virtual ~Presentation() = default;

    // Live: reloaded on its schedule, and segments become available by it.
    bool dynamic() const { return dynamic_; }

    virtual size_t groupCount() const = 0;
    virtual Group& group(size_t index) = 0;
    virtual const Group& group(size_t index) const = 0;

    // Loads what a selected group needs and places it at its start;
    // NotReady while a live group waits for its first segment.
    virtual Status prepare(size_t index) = 0;
    // A live presentation: reloads whatever is due and reports segments
    // that left the window.
    virtual Status refresh() = 0;
    // The next segment of a playing group whose initialisation was taken,
    // or why there is none now.
    virtual Result<Entry> next(size_t index) = 0;
    // Moves a playing group past its next segment.
    virtual void advance(size_t index) = 0;
    // Moves a playing group to the segment holding this time from the
    // period start; NotReady when it has no segments yet.
    virtual Status seek(size_t index, int64_t us) = 0;
    // Reloads answered that a segment failed before must wait out.
    virtual int64_t reloads(size_t index) const = 0;
    // When the next reload or segment availability is due after now;
    // TimePoint::max() when nothing is.
    virtual TimePoint nextWake(TimePoint now) const = 0;
    // When a live presentation starts, by the wall clock (microseconds since
    // 1970), while that lies ahead; none once it runs or when not known.
    virtual std::optional<int64_t> liveStartUtcUs() const { return std::nullopt; }

    // Seconds of an on-demand presentation.
    virtual double duration() const = 0;
    virtual size_t period() const { return 0; }
    virtual size_t periodCount() const { return 1; }
    virtual int64_t periodStartMs() const { return 0; }
    // Moves to the next period when there is one, its groups replacing the
    // current ones.
    virtual void switchPeriod() {}
    virtual TimeOffset timeOffset(size_t) const { return {}; }

    // Positioning of resumed live recordings; refused where the
    // presentation does not place groups that way.
    // The period holding this presentation time; nothing before the first.
    virtual std::optional<size_t> periodHolding(int64_t) const { return std::nullopt; }
    // Rebuilds the groups of that period, each to start at the time.
    virtual void restartIn(size_t, int64_t) {}
    // A group not playing yet starts at this time from the period start.
    virtual Status startAt(size_t, int64_t) { return ClientCode::BadParam; }
    // A group not playing yet continues after this media sequence number.
    virtual Status continueAfter(size_t, int64_t) { return ClientCode::BadParam; }

protected:
    bool dynamic_ = false;
};

}  // namespace tulvo::media::streaming
