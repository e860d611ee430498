// The playlist index behind prefetching: the HLS media playlists the client
// reads, as it parsed them, and the walk from a fetched segment to the ones
// after it. A segment is found at the place after the last one fetched, so
// a playlist of any length costs no index of its own.
#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "media/streaming/hls_playlist.h"
#include "media/transport_impl.h"

namespace tulvo::media {

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

bool isSegment(const streaming::HlsSegment& segment, const std::string& url, int64_t first, int64_t last)
{
    return segment.first == first && segment.last == last && segment.uri == url;
}

}  // namespace

void Transport::recordPlaylist(const std::string& playlistUrl,
                               std::shared_ptr<const streaming::HlsMediaPlaylist> playlist)
{
    Impl& t = *impl_;
    if (!playlist) {
        t.playlists.erase(playlistUrl);
        return;
    }
    // An on-demand download that ends at media-end-time fetches nothing that
    // starts after it, ahead of need or not.
    const std::vector<streaming::HlsSegment>& segments = playlist->segments;
    size_t end = segments.size();
    const int64_t endTime = t.options.getInt("media-end-time");
    if (playlist->endList && endTime > 0) {
        end = static_cast<size_t>(std::find_if(segments.begin(), segments.end(),
                                               [&](const streaming::HlsSegment& segment) {
                                                   return segment.start >= endTime * kMicrosecondsPerSecond;
                                               }) -
                                  segments.begin());
    }
    t.playlists.insert_or_assign(playlistUrl, Impl::IndexedPlaylist{std::move(playlist), end, 0});
}

void Transport::prefetch(const std::string& url, int64_t first, int64_t last)
{
    Impl& t = *impl_;
    if (t.prefetchLimit == 0)
        return;
    for (auto& [playlistUrl, indexed] : t.playlists) {
        const std::vector<streaming::HlsSegment>& segments = indexed.playlist->segments;
        // Fetches go down a playlist: the segment after the last one fetched,
        // or that one again, is where to look; anywhere else only on a miss.
        std::optional<size_t> found;
        for (size_t i = indexed.cursor; i < std::min(indexed.cursor + 2, segments.size()) && !found; ++i) {
            if (isSegment(segments[i], url, first, last))
                found = i;
        }
        for (size_t i = 0; i < segments.size() && !found; ++i) {
            if (isSegment(segments[i], url, first, last))
                found = i;
        }
        if (!found)
            continue;
        indexed.cursor = *found;
        // Kept prefetches count: a run waiting for a slow segment runs no further ahead.
        for (size_t i = *found + 1;
             i < indexed.end && static_cast<int64_t>(t.prefetches.size() + t.keptPrefetches.size()) < t.prefetchLimit;
             ++i) {
            const streaming::HlsSegment& next = segments[i];
            const std::string k = cacheKey(next.uri, next.first, next.last);
            if (t.prefetches.contains(k) || t.keptPrefetches.contains(k) || findCached(k))
                continue;
            try {
                std::unique_ptr<Request> request = open(next.uri, next.first, next.last, t.pathInCache(k + ".partial"));
                request->schedule();
                t.prefetches.emplace(k, std::move(request));
            } catch (const std::exception& error) {
                log::debug("media: prefetch skipped: {}", error.what());
                return;
            }
        }
        return;
    }
}

}  // namespace tulvo::media
