// Whether a fetched segment holds media of its group: a server that answers
// a segment with an error page, an empty body or bytes no demuxer takes has
// not delivered it, however good its status was, and neither has one whose
// bytes a demuxer takes for another kind of media than the group's earlier
// segments (an HTML page can read as AMR audio). The pipeline treats such a
// segment as a failed fetch rather than record it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/segment_body.h"

struct AVInputFormat;

namespace tulvo::media {

// What a group's segments look like to the demuxer: its container and the
// media type and codec of each of its audio, video and subtitle streams, in
// order. Set by the group's initialisation section or first segment.
struct SegmentLayout {
    std::string container;  // FFmpeg's name of the input format
    std::vector<int> streamTypes;
    std::vector<int> codecs;  // FFmpeg's codec id of each stream, as the container declares it
    const AVInputFormat* demuxer = nullptr;  // the container's, when known
    bool operator==(const SegmentLayout&) const = default;
};

struct SegmentCheck {
    std::optional<std::string> problem;  // none: the segment holds media of its group
    std::optional<SegmentLayout> layout;  // what the demuxer found, when it opened the bytes
};

// Checks the segment at `path` (after its initialisation section `initPath`,
// when not empty) for a track of `trackType`. A segment of an audio or video
// track must give at least one audio or video packet when `expectPackets` is
// set (its duration is not zero); a subtitle segment may hold no cue. With
// `expected`, the segment must have that layout. Reads no more than the
// first packet needs, from `body` when the segment's bytes are in memory. A
// stop request ends the reading (the answer is then a problem).
SegmentCheck checkSegmentMedia(const std::string& path, const std::string& initPath, const std::string& trackType,
                               bool expectPackets, const std::atomic<uint8_t>* stop,
                               const SegmentLayout* expected = nullptr, SharedBody body = {});

// A body served as an HTML page is an error page whatever its bytes look like.
bool isPageContentType(std::string_view contentType);

}  // namespace tulvo::media
