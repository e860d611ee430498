// An HLS presentation as the media client plays it (private to the client):
// a master playlist's variants as one group and each rendition with a URI
// as its own, or a media playlist alone as one group; each group's media
// playlist loaded at its set-up and, while live, reloaded on its own
// schedule, with segment times kept on one line across reloads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/streaming/hls_playlist.h"
#include "media/streaming/io_link.h"
#include "media/streaming/presentation.h"

namespace tulvo::media::streaming {

struct HlsGroup : Group {
    // The chosen quality's playlist and the next sequence number.
    std::string playlistUrl;
    std::string playlistText;
    std::shared_ptr<const HlsMediaPlaylist> playlist;
    int64_t timeBase = 0;  // keeps segment times on one line across reloads
    int64_t nextSequence = -1;
    // Added to the source's numbers since it restarted its count (see
    // HlsMediaPlaylist::shiftNumbers).
    int64_t sequenceShift = 0;
    int64_t discontinuityShift = 0;
    ReloadSchedule reload;
};

class HlsPresentation final : public Presentation {
public:
    // The link must outlive the presentation.
    HlsPresentation(IoLink& link, const ClientOptions& options) : link_(link), options_(options) {}

    // Reads the playlist the presentation was opened with, and the default
    // variant's media playlist, which tells whether it is live. Throws
    // FormatError for a master playlist that cannot be used.
    Status open(const Fetched& fetched);

    size_t groupCount() const override { return groups_.size(); }
    Group& group(size_t index) override { return groups_[index]; }
    const Group& group(size_t index) const override { return groups_[index]; }

    Status prepare(size_t index) override;
    Status refresh() override;
    Result<Entry> next(size_t index) override;
    void advance(size_t index) override { ++groups_[index].nextSequence; }
    Status seek(size_t index, int64_t us) override;
    int64_t reloads(size_t index) const override { return groups_[index].reload.reloads(); }
    TimePoint nextWake(TimePoint now) const override;
    double duration() const override;
    Status continueAfter(size_t index, int64_t sequenceNumber) override;

private:
    Status openMaster(const Fetched& fetched);
    std::string renditionCodecs(const std::string& groupId, StreamType type) const;
    const std::string& chosenPlaylist(const HlsGroup& group) const;
    Status loadPlaylist(size_t index, const std::string& url);
    Status reloadPlaylist(size_t index);
    // Numbers a reload of a source that counts from the start again so that
    // it follows what the group holds.
    void followRestart(HlsGroup& group, HlsMediaPlaylist& next, const std::string& url);
    // Unchanged for as long as a live source may pause.
    bool sourceStopped(const HlsGroup& group) const;
    Status takePlaylist(HlsGroup& group, const std::string& text, const std::string& url, TimePoint now, bool first);
    std::optional<int64_t> startSequence(const HlsGroup& group) const;
    // A selected group's window moved past its next segment: it goes on at
    // the oldest one listed, and the owner is told how many it lost.
    void skipLost(size_t index);

    IoLink& link_;
    const ClientOptions& options_;
    std::optional<HlsMasterPlaylist> master_;
    std::vector<HlsGroup> groups_;
};

}  // namespace tulvo::media::streaming
