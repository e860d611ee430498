// The media snapshot of one download: what the worker reports, the task shows
// and the media state store keeps between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/failure.h"

namespace tulvo::media {

struct Track {
    std::string id;  // "track-" and a digest of its properties, stable across runs
    std::string type;  // "video", "audio", "subtitle" or "muxed"
    std::string language;
    std::string codec;
    int32_t width = 0;
    int32_t height = 0;
    int64_t bandwidth = 0;  // bits per second
    bool selected = false;
    double frameRate = 0;  // not stored: 0 after a reload
};

struct MediaRow {
    std::string state;  // "waiting", "paused", "probing", ... "complete", "error"
    std::string protocol;  // "hls", "dash" or "collection"
    std::string path;  // absolute output path
    std::string error;  // empty when none
    FailureKind errorKind = FailureKind::None;
    ErrorCode errorCode = ErrorCode::None;  // the task's error code for the failure (failureCode); not stored
    std::vector<Track> tracks;
    int64_t duration = 0;  // milliseconds; 0 while unknown and for live streams
    int64_t completedDuration = 0;  // milliseconds committed
    int64_t outputLength = 0;
    int64_t downloadedLength = 0;
    int64_t totalLength = 0;  // 0 or less while unknown
    bool live = false;
    // When a live presentation that has not started yet starts: microseconds
    // since the Unix epoch; 0 once it runs or when unknown. Not stored.
    int64_t liveStartUs = 0;
};

// A time in microseconds since 1970 as UTC text, "2026-12-18T05:00:00Z".
std::string utcTimeText(int64_t microseconds);

}  // namespace tulvo::media
