// HLS playlists (RFC 8216): master playlists with their variants and
// renditions, and media playlists with their segments. Parsing is pure: text
// and the URL that answered in, absolute http(s) URLs and numbers out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvo::media::streaming {

using Iv = std::array<uint8_t, 16>;

// An attribute list ("NAME=value,NAME="quoted, text",...") as name and value
// pairs in order; quoted values come without their quotes. Throws FormatError
// when the list is malformed.
std::vector<std::pair<std::string, std::string>> parseAttributeList(std::string_view text);

struct HlsVariant {
    std::string uri;  // absolute
    int64_t bandwidth = 0;
    int64_t averageBandwidth = 0;  // 0 when not given
    std::string codecs;
    int32_t width = 0;
    int32_t height = 0;
    double frameRate = 0;
    std::string audioGroup;
    std::string subtitlesGroup;
};

struct HlsRendition {
    enum class Type { Audio, Subtitles };
    Type type = Type::Audio;
    std::string groupId;
    std::string language;
    std::string name;
    bool isDefault = false;
    std::string uri;  // absolute; empty when the rendition is carried by the variant
    int32_t channels = 0;  // the first number of CHANNELS, 0 when not given
};

struct HlsMasterPlaylist {
    std::vector<HlsVariant> variants;
    std::vector<HlsRendition> renditions;
};

enum class HlsKeyMethod { None, Aes128, SampleAes };

struct HlsKey {
    HlsKeyMethod method = HlsKeyMethod::None;
    std::string uri;  // absolute; empty for None; a sample-encryption key keeps a DRM scheme
    std::optional<Iv> iv;
    std::string keyFormat;  // empty when not given ("identity")
};

struct HlsMap {
    std::string uri;  // absolute
    int64_t first = 0;
    int64_t last = -1;  // -1: to the end of the resource
};

struct HlsSegment {
    int64_t sequence = 0;               // media sequence number
    int64_t discontinuitySequence = 0;  // EXT-X-DISCONTINUITY-SEQUENCE plus the discontinuities so far
    bool discontinuity = false;         // an EXT-X-DISCONTINUITY precedes it
    int64_t start = 0;     // microseconds since the playlist's first segment
    int64_t duration = 0;  // microseconds, from EXTINF
    std::string uri;       // absolute
    int64_t first = 0;
    int64_t last = -1;     // -1: to the end of the resource
    int32_t key = -1;      // index into keys, -1 when clear
    int32_t map = -1;      // index into maps, -1 when there is no initialisation section
};

enum class HlsPlaylistType { None, Vod, Event };

struct HlsMediaPlaylist {
    int64_t targetDuration = 0;  // seconds
    int64_t mediaSequence = 0;
    int64_t discontinuitySequence = 0;
    bool endList = false;
    HlsPlaylistType playlistType = HlsPlaylistType::None;
    std::vector<HlsKey> keys;
    std::vector<HlsMap> maps;
    std::vector<HlsSegment> segments;
    // What the client added to the source's own sequence numbers, so that a
    // source that counts from the start again goes on after what it listed.
    int64_t sequenceShift = 0;

    int64_t totalDuration() const;  // microseconds
    // The IV a segment is decrypted with: the key's own, else its media
    // sequence number (the source's own) as a 128-bit big-endian number.
    Iv segmentIv(const HlsSegment& segment) const;
    // Moves every sequence number by `sequence` and every discontinuity
    // sequence by `discontinuity`.
    void shiftNumbers(int64_t sequence, int64_t discontinuity);
};

// Begins with "#EXTM3U" (after an optional UTF-8 byte order mark).
bool isHlsPlaylist(std::string_view text);
// Names variants or renditions (EXT-X-STREAM-INF, EXT-X-MEDIA, EXT-X-I-FRAME-STREAM-INF).
bool isHlsMasterPlaylist(std::string_view text);

// Both throw FormatError for a text over 16 MiB, a malformed tag, a URI that
// is not http(s), or too many segments. A master given to parseHlsMedia, and a
// master naming its own URL, give "media playlist expected".
HlsMasterPlaylist parseHlsMaster(std::string_view text, std::string_view url);
HlsMediaPlaylist parseHlsMedia(std::string_view text, std::string_view url);

}  // namespace tulvo::media::streaming
