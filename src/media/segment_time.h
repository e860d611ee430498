// The presentation time a media segment carries in its own bytes: the ID3
// transport-stream timestamp of packed audio, the first PES timestamps of an
// MPEG-TS segment, or the decode time of an ISO media fragment. A live HLS
// playlist says nothing about when its window began, so the journal places a
// recording's first segment by these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tulvo::media {

struct SegmentTimestamp {
    int64_t ticks = 0;
    int64_t timescale = 0;
    bool wraps = false;  // a 33-bit 90 kHz MPEG clock
};

// Nothing when the segment holds no timestamp this reader knows. The
// initialisation segment gives the timescale of ISO media fragments.
std::optional<SegmentTimestamp> readSegmentTimestamp(const std::string& path, const std::string& init);

// Milliseconds. With an anchor (milliseconds), a wrapping clock's value is
// taken as the one nearest to the anchor, so a recording continues across
// the 33-bit wrap.
int64_t segmentStartMs(const SegmentTimestamp& timestamp, std::optional<int64_t> anchorMs);

}  // namespace tulvo::media
