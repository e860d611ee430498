/*
 * Fetches manifests, playlists and byte ranges through the owner's callback table and sends events
 * back through it. A fetch points the one session at the URL, sets a range if asked, runs it, and
 * reads the cache file within the size bound. Four callbacks are required for this; the others are
 * tested before use.
 */
#include "media/streaming/io_link.h"

#include <algorithm>

#include "core/log.h"
#include "engine/read_bounded.h"

namespace tulvo::media::streaming {

IoLink::~IoLink() { closeSession(); }

void IoLink::closeSession()
{
    // Clearing the pointer makes a second call harmless.
    if (session_ && io_->del)
        io_->del(io_, session_);
    session_ = nullptr;
}

Result<Fetched> IoLink::fetchManifest(const std::string& url, int32_t group)
{
    return fetch(url, group, 0, -1, true);
}

Result<Fetched> IoLink::fetchRange(const std::string& url, int32_t group, int64_t first, int64_t last)
{
    return fetch(url, group, first, last, false);
}

// One session serves every fetch, pointed at each new URL.
Status IoLink::pointSession(const std::string& url, int32_t group)
{
    // Without setupFromUrl a session cannot be moved to another URL, so it is closed and a new one
    // created.
    if (session_ && io_->setupFromUrl) {
        if (const int32_t r = io_->setupFromUrl(io_, session_, url.c_str(), group); r < 0)
            return Status::fromIo(r);
        return {};
    }
    closeSession();
    session_ = io_->create(io_, url.c_str(), group);
    return session_ ? Status() : Status(ClientCode::OutOfMemory);
}

Result<Fetched> IoLink::fetch(const std::string& url, int32_t group, int64_t first, int64_t last, bool manifest)
{
    if (!io_->create || !io_->del || !io_->run || !io_->getCacheName)
        return ClientCode::IoError;
    if (Status pointed = pointSession(url, group); !pointed.ok())
        return pointed;
    // fetchManifest passes -1 for last, which skips the range step.
    if (last >= 0) {
        if (!io_->setRange)
            return ClientCode::IoError;
        if (const int32_t r = io_->setRange(io_, session_, first, last, true); r < 0)
            return Status::fromIo(r);
    }
    if (const int32_t r = io_->run(io_, session_); r < 0)
        return Status::fromIo(r);
    const char* cache = io_->getCacheName(io_, session_);
    if (!cache)
        return ClientCode::IoError;
    const char* answered = io_->getUrl ? io_->getUrl(io_, session_) : nullptr;
    Fetched out;
    // Falls back to the requested URL when the owner names no other.
    out.url = answered && *answered ? answered : url;
    switch (readBounded(cache, static_cast<int64_t>(kMaxManifestBytes), out.body)) {
    case ReadResult::Ok:
        break;
    case ReadResult::TooLarge:
        // Oversize is reported as a format error with its reason, not as an I/O failure.
        return refuse(url, FormatError("Media manifest is larger than 16 MiB"));
    case ReadResult::Unreadable:
        return ClientCode::IoError;
    }
    // Announced only after a successful read, under the requested URL rather than the answered
    // one.
    if (manifest && io_->manifestUpdated)
        io_->manifestUpdated(io_, url.c_str(), cache, group);
    return out;
}

int32_t IoLink::event(ClientEvent e, int32_t group)
{
    if (!io_->onDashEvent)
        return 0;
    return io_->onDashEvent(io_, static_cast<int32_t>(e), group);
}

void IoLink::reportLost(size_t group, int64_t count)
{
    if (count <= 0)
        return;
    log::debug("media: group {} lost {} segments that left the live window", group, count);
    // The event's group argument carries the number of lost segments here, capped to fit 32 bits.
    event(ClientEvent::TimeshiftOverflow, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
}

void IoLink::playlistLoaded(const std::string& url, const std::shared_ptr<const HlsMediaPlaylist>& playlist)
{
    if (io_->mediaPlaylistLoaded)
        io_->mediaPlaylistLoaded(io_, url.c_str(), playlist);
}

bool IoLink::codecSupported(const QualityInfo& info) const
{
    if (!io_->dashCodecSupported)
        return true;
    // Negative values become 0 first; cast directly, -1 would turn into 4294967295.
    return io_->dashCodecSupported(io_, info.codecs.c_str(), static_cast<uint32_t>(std::max(info.width, 0)),
                                   static_cast<uint32_t>(std::max(info.height, 0)), false,
                                   static_cast<uint32_t>(info.frameRateNumerator),
                                   static_cast<uint32_t>(info.frameRateDenominator),
                                   static_cast<uint32_t>(std::max(info.sampleRate, 0)));
}

Status refuse(std::string_view url, const FormatError& error)
{
    log::warn("media: {}: {}", url, error.what());
    return Status(error.code, error.what());
}

}  // namespace tulvo::media::streaming
