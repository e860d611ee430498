// The media client's link to its owner (private to the client): manifests,
// playlists and index ranges fetched through one session of the ClientIo
// table and read within the 16 MiB bound, events sent back, and refusals
// logged with their reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "media/streaming/client_error.h"
#include "media/streaming/client_io.h"
#include "media/streaming/codecs.h"

namespace tulvo::media::streaming {

struct Fetched {
    std::string url;  // after redirects
    std::string body;
};

class IoLink {
public:
    // The table must outlive the link.
    explicit IoLink(ClientIo* io) : io_(io) {}
    ~IoLink();
    IoLink(const IoLink&) = delete;
    IoLink& operator=(const IoLink&) = delete;

    // A manifest or playlist (group -1 for the presentation's own), which
    // is announced to the owner once read.
    Result<Fetched> fetchManifest(const std::string& url, int32_t group);
    // An inclusive byte range of a resource (a segment index).
    Result<Fetched> fetchRange(const std::string& url, int32_t group, int64_t first, int64_t last);

    // The owner's answer to an event; 0 without an event handler.
    int32_t event(ClientEvent e, int32_t group);
    // Segments of a group that left a live window untaken.
    void reportLost(size_t group, int64_t count);
    // A media playlist read, for the owner.
    void playlistLoaded(const std::string& url, const std::shared_ptr<const HlsMediaPlaylist>& playlist);
    // Whether the owner can play a quality; every one without a handler.
    bool codecSupported(const QualityInfo& info) const;

private:
    Result<Fetched> fetch(const std::string& url, int32_t group, int64_t first, int64_t last, bool manifest);
    Status pointSession(const std::string& url, int32_t group);
    void closeSession();

    ClientIo* io_;
    IoSession session_ = nullptr;
};

// Logs a refusal of what was read from url; the status keeps its reason.
Status refuse(std::string_view url, const FormatError& error);

}  // namespace tulvo::media::streaming
