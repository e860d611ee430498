// Which downloads are media presentations: task creation asks isMediaSource
// of every http, https and sftp entry, an HTTP download asks
// isManifestContentType of its first response to hand itself over.
#pragma once

#include <string_view>

namespace tulvo {
class Options;
}

namespace tulvo::media {

// By the option "media": "hls", "dash" and "collection" always; "auto" when
// the URI's path ends in ".m3u8" or ".mpd" (any letter case).
bool isMediaSource(std::string_view uri, const Options& options);

// The media type before any ';' is an HLS playlist or DASH manifest type.
bool isManifestContentType(std::string_view contentType);

// True when the source's path ends in ".mpd" (any letter case).
bool isDashPath(std::string_view uri);

}  // namespace tulvo::media
