// How one run of a recording's segments (its period and discontinuity) is
// placed on the output timeline, shared by the assembly at the end and the
// output remuxed while recording. A run's start is settled by its first
// segments; its window's end by where its segments end and by what follows
// it, which a recording learns only as it goes: runWindowEnd answers from
// what is known, never past the final end, and the final end once
// everything is. Private to the remux sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/publication.h"

namespace tulvo::media {

class RemuxInput;
class Remuxer;

inline constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// (period, discontinuity).
using RunKey = std::pair<int64_t, int64_t>;
inline RunKey runOf(const MediaSegment& segment) { return {segment.period, segment.discontinuity}; }

// How far the segments of one run reach, as far as they are known.
struct RunExtent {
    // Per input, in the inputs' order: the latest end of its segments in
    // milliseconds (kNoTimestamp when none is known).
    std::vector<int64_t> ends;
    // The latest start of a segment of the run, milliseconds: a later period
    // starts after it.
    int64_t latestStart = std::numeric_limits<int64_t>::min();
    bool later = false;  // a later run is known
    std::optional<int64_t> nextPeriod;  // the period of the first later run with a greater one
    bool final = false;  // every segment of the run is known
};

// What a run's start settled, for the end of its window.
struct RunPlace {
    bool hls = false;
    int64_t hlsBase = 0;  // HLS: milliseconds the group starts count from
    int64_t shift = 0;  // HLS: microseconds the run moves to follow the media before it
    int64_t period = 0;  // DASH: milliseconds
    int64_t globalOffset = 0;  // DASH: microseconds added to the window of a live or ranged output
};

// Places an HLS run that begins at `first` (milliseconds) after media that
// ends at `writtenEnd` (kNoTimestamp before any).
RunPlace placeHlsRun(const std::vector<RemuxInput*>& inputs, int64_t first, bool firstRun, int64_t hlsBase,
                     int64_t writtenEnd, const AssemblyOptions& options, int64_t& recordStart);
// Places a DASH run (or any run that is not HLS) of `period`.
RunPlace placeDashRun(const std::vector<RemuxInput*>& inputs, int64_t period, const AssemblyOptions& options,
                      int64_t& recordStart);
// The end of the run's window on the output timeline (microseconds), as
// far as `extent` knows it. Final: the end itself; it also fails a live run
// whose tracks never overlap.
int64_t runWindowEnd(const std::vector<RemuxInput*>& inputs, const RunExtent& extent, const RunPlace& place,
                     const AssemblyOptions& options, int64_t recordStart);

// Where the input's demuxer says its media starts (kNoTimestamp when it
// does not know).
int64_t demuxerStart(const RemuxInput& input);
// Every selected audio and video stream got packets.
void checkSamples(const Remuxer& remuxer);
// Closes the output and makes it durable; a stop request leaves nothing.
StagedOutput closeStaged(Remuxer& remuxer, StagingFileGuard& guard, const std::atomic<uint8_t>& stop);

}  // namespace tulvo::media
