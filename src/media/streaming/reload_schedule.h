// When a live manifest or playlist is loaded again, and when a source that
// stopped changing counts as stopped (private to the media client). HLS keeps
// one schedule per group's playlist, DASH one for its MPD.
#pragma once

#include <chrono>
#include <cstdint>

#include "media/streaming/client_error.h"

namespace tulvo::media::streaming {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Reloads never come closer than this, whatever the source announces.
constexpr int64_t kMinReloadUs = 1'000'000;

// Microseconds since 1970 by the wall clock, which live DASH availability
// is counted on.
int64_t nowUtcUs();

class ReloadSchedule {
public:
    // A load answered (whether or not it changed anything).
    void answered() { ++reloads_; }
    // The source changed, seen now: the next reload comes one period later.
    void changed(TimePoint now, int64_t periodUs);
    // Nothing new, or nothing usable: the next reload comes this much later.
    void retryIn(TimePoint now, int64_t us);

    bool due(TimePoint now) const { return now >= next_; }
    TimePoint next() const { return next_; }
    int64_t reloads() const { return reloads_; }
    // Unchanged for `periods` periods and at least `minimumUs` since its
    // last change was seen: the source stopped. Counting from when the
    // change was seen, not from the load before it, keeps a segment that
    // came late from ending a live source.
    bool stale(int64_t periodUs, int64_t periods, int64_t minimumUs) const;

private:
    TimePoint next_{};
    TimePoint lastChange_{};
    int64_t reloads_ = 0;
};

// A reload whose transfer failed (the owner's I/O says so with these codes)
// is cut short: like an unusable one it is tried again, and a source that
// keeps failing has stopped updating. Anything refused fails.
bool reloadCutShort(const Status& status);

}  // namespace tulvo::media::streaming
