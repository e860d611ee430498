// Codec names of RFC 6381 "codecs" strings and ISO four-character codes to
// the kind of stream they carry, and the track type of a representation
// from its quality information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tulvo::media::streaming {

enum class StreamType : int32_t { None = 0, Video = 4, Audio = 5, Text = 13 };

// The stream type of a codec name ("avc1", "mp4a", "wvtt"; the part before
// the first "."); None for a name the registry does not know.
StreamType codecStreamType(std::string_view name);

// What the client reports of one quality of a group.
struct QualityInfo {
    int64_t bandwidth = 0;
    std::string id;
    std::string mimeType;
    std::string codecs;
    int32_t width = 0;
    int32_t height = 0;
    int64_t frameRateNumerator = 0;
    int64_t frameRateDenominator = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    bool disabled = false;
    std::string playlistUrl;  // HLS: the rendition's media playlist
};

// "video", "audio", "muxed" (video and audio in one representation) or
// "subtitle": from the codecs when any is known, else from the other fields.
std::string classifyRepresentation(const QualityInfo& info, bool hls);

}  // namespace tulvo::media::streaming
