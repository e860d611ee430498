// The playlist index behind prefetching: every HLS media playlist the
// transport fetches is parsed with the client's own parser, and its segments
// become the order prefetching follows. Indexing never fails a fetch.
#include <algorithm>
#include <fstream>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "core/uri.h"
#include "media/client/hls_playlist.h"
#include "media/media_paths.h"
#include "media/transport.h"

namespace tulvo::media {

namespace {

constexpr int64_t kMaxPlaylistBytes = 16777216;  // 16 MiB
constexpr std::string_view kSegmentTag = "#EXTINF:";
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

}  // namespace

void Transport::indexPlaylist(const Resource& resource)
{
    if (resource.bytes < 1 || resource.bytes > kMaxPlaylistBytes)
        return;
    std::ifstream in(longPath(resource.path), std::ios::binary);
    // Read whole into one buffer of the size fetched: a playlist of several
    // megabytes is copied no more than once.
    std::string text(static_cast<size_t>(resource.bytes), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (!text.starts_with("#EXTM3U"))
        return;
    // A master playlist names other playlists, not segments: it changes nothing.
    if (client::isHlsMasterPlaylist(text) || text.find(kSegmentTag) == std::string::npos)
        return;
    client::HlsMediaPlaylist playlist;
    try {
        playlist = client::parseHlsMedia(text, resource.url);
    } catch (const std::exception& error) {
        log::debug("media: playlist {} not indexed: {}", redactUri(resource.url), error.what());
        return;
    }
    // An on-demand download that ends at media-end-time fetches nothing that
    // starts after it, ahead of need or not.
    const int64_t endTime = options().getInt("media-end-time");
    const bool ranged = playlist.endList && endTime > 0;
    std::vector<PlaylistEntry> entries;
    entries.reserve(playlist.segments.size());
    for (const client::HlsSegment& segment : playlist.segments) {
        if (ranged && segment.start >= endTime * kMicrosecondsPerSecond)
            break;
        entries.push_back({segment.uri, segment.first, segment.last});
    }
    recordPlaylist(resource.url, std::move(entries));
}

}  // namespace tulvo::media
