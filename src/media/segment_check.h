// Whether a fetched segment holds media: a server that answers a segment
// with an error page, an empty body or bytes no demuxer takes has not
// delivered it, however good its status was. The pipeline treats such a
// segment as a failed fetch rather than record a hole.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tulvo::media {

// Why the segment at `path` (after its initialisation section `initPath`,
// when not empty) yields no media for a track of `trackType`; none when it
// does. A segment of an audio or video track must give at least one audio or
// video packet when `expectPackets` is set (its duration is not zero); a
// subtitle segment may hold no cue. Reads no more than the first packet
// needs. A stop request ends the reading (the answer is then a problem).
std::optional<std::string> segmentMediaProblem(const std::string& path, const std::string& initPath,
                                               const std::string& trackType, bool expectPackets,
                                               const std::atomic<uint8_t>* stop);

}  // namespace tulvo::media
