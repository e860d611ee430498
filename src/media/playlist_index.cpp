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
#include "media/segment_body.h"
#include "media/transport.h"

namespace tulvo::media {

namespace {

constexpr int64_t kMaxPlaylistBytes = 16777216;  // 16 MiB
constexpr std::string_view kPlaylistTag = "#EXTM3U";
constexpr std::string_view kSegmentTag = "#EXTINF:";
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

}  // namespace

void Transport::indexPlaylist(const Resource& resource)
{
    if (resource.bytes < static_cast<int64_t>(kPlaylistTag.size()) || resource.bytes > kMaxPlaylistBytes)
        return;
    // Every fetched resource comes here, segments too: only a playlist is
    // read whole, and a segment still in memory is not even opened.
    char head[kPlaylistTag.size()];
    if (resource.body) {
        if (resource.body->read(0, reinterpret_cast<uint8_t*>(head), sizeof head) != sizeof head ||
            std::string_view(head, sizeof head) != kPlaylistTag)
            return;
    }
    std::ifstream in(longPath(resource.path), std::ios::binary);
    if (!in.read(head, sizeof head) || std::string_view(head, sizeof head) != kPlaylistTag)
        return;
    // The rest into one buffer of the size fetched: a playlist of several
    // megabytes is copied no more than once.
    std::string text(static_cast<size_t>(resource.bytes), '\0');
    std::copy(head, head + sizeof head, text.begin());
    in.read(text.data() + sizeof head, static_cast<std::streamsize>(text.size() - sizeof head));
    text.resize(sizeof head + static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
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
