// The client's I/O table: every manifest, playlist and index range the client
// reads is fetched through the task's transport and cache by these
// callbacks. Failures never unwind into the client: they become its result
// codes, and their text and kind wait in the pipeline, which raises them
// after the client's step.
#include "core/log.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/pipeline.h"
#include "media/streaming/client_error.h"

namespace tulvo::media {

namespace {

using streaming::ClientCode;
using streaming::ClientIo;

constexpr int32_t code(ClientCode value) { return static_cast<int32_t>(value); }

Pipeline& owner(ClientIo* io) { return *static_cast<Pipeline*>(io->udta); }
IoSession& session(streaming::IoSession handle) { return *static_cast<IoSession*>(handle); }

}  // namespace

void Pipeline::recordFailure(const std::exception& error)
{
    pendingError_ = describeError(error);
    pendingErrorKind_ = failureKind(error);
    pendingErrorCode_ = failureCode(error);
}

void Pipeline::recordFailure(std::string text) { pendingError_ = std::move(text); }

int32_t setSessionRange(IoSession& s, int64_t start, int64_t end, bool discontinue)
{
    if (start < 0 || end < 0 || end < start)
        return code(ClientCode::BadParam);
    // Contiguous ranges of one resource are fetched as one range into one file.
    if (!discontinue && s.fetched && s.last >= 0 && start == s.last + 1)
        start = s.first;
    s.first = start;
    s.last = end;
    s.fetched = false;
    return 0;
}

int32_t Pipeline::runSession(IoSession& s)
{
    if (awaitingSelection_ || control_->stop.load())
        return code(ClientCode::ServiceError);
    if (s.fetched)
        return s.status;
    fetchFailure_.clear();
    try {
        // Manifests and playlists keep the probing bound for the whole run.
        s.resource = transport_.fetch(s.url, s.first, s.last, s.group >= 0 && !live_,
                                      s.group < 0 ? FetchKind::Manifest : FetchKind::Media);
        s.resource->body.reset();  // the client reads its files; memory is for the remux

        s.fetched = true;
        s.status = 0;
    } catch (const std::exception& error) {
        // The client decides what a failed transfer means (a live reload is
        // tried again); anything else the transport refused is refused. The
        // reason waits here.
        fetchFailure_ = describeError(error);
        fetchFailureKind_ = failureKind(error);
        fetchFailureCode_ = failureCode(error);
        const auto* http = dynamic_cast<const HttpError*>(&error);
        if (!http)
            s.status = code(ClientCode::BadParam);
        else if (http->status == 404 && live_ && s.group >= 0)
            s.status = code(ClientCode::UrlError);  // not there yet, or gone
        else
            s.status = code(ClientCode::IoError);
    }
    return s.status;
}

struct PipelineIo {
    static int32_t onDashEvent(ClientIo* io, int32_t event, int32_t group)
    {
        Pipeline& pipeline = owner(io);
        try {
            return pipeline.onDashEvent(event, group);
        } catch (const std::exception& failure) {
            pipeline.recordFailure(failure);
        } catch (...) {
            pipeline.recordFailure("Media client callback failed");
        }
        return code(ClientCode::IoError);
    }

    static streaming::IoSession create(ClientIo* io, const char* url, int32_t group)
    {
        try {
            auto* s = new IoSession;
            s->pipeline = &owner(io);
            s->url = url ? url : "";
            s->group = group;
            return s;
        } catch (...) {
            return nullptr;
        }
    }

    static void del(ClientIo*, streaming::IoSession handle) { delete static_cast<IoSession*>(handle); }

    static int32_t setupFromUrl(ClientIo*, streaming::IoSession handle, const char* url, int32_t group)
    {
        try {
            IoSession& s = session(handle);
            s.url = url ? url : "";
            s.group = group;
            s.fetched = false;
            s.first = 0;
            s.last = -1;
            s.status = 0;
            s.resource.reset();
            return 0;
        } catch (...) {
            return code(ClientCode::OutOfMemory);
        }
    }

    static int32_t setRange(ClientIo*, streaming::IoSession handle, int64_t start, int64_t end, bool discontinue)
    {
        return setSessionRange(session(handle), start, end, discontinue);
    }

    static int32_t run(ClientIo* io, streaming::IoSession handle) { return owner(io).runSession(session(handle)); }

    static const char* getUrl(ClientIo*, streaming::IoSession handle)
    {
        IoSession& s = session(handle);
        s.urlText = s.resource && !s.resource->url.empty() ? s.resource->url : s.url;
        return s.urlText.c_str();
    }

    static const char* getCacheName(ClientIo*, streaming::IoSession handle)
    {
        const IoSession& s = session(handle);
        return s.resource && !s.resource->path.empty() ? s.resource->path.c_str() : nullptr;
    }

    static void mediaPlaylistLoaded(ClientIo* io, const char* url,
                                    const std::shared_ptr<const streaming::HlsMediaPlaylist>& playlist)
    {
        try {
            owner(io).transport_.recordPlaylist(url ? url : "", playlist);
        } catch (const std::exception& error) {
            // Prefetching is an aid: without its index segments are fetched when asked for.
            log::debug("media: playlist {} not indexed: {}", url ? url : "", error.what());
        }
    }

    static void manifestUpdated(ClientIo* io, const char* name, const char* localPath, int32_t group)
    {
        Pipeline& pipeline = owner(io);
        try {
            pipeline.onManifestUpdated(name, localPath, group);
        } catch (const std::exception& failure) {
            pipeline.recordFailure(failure);
        }
    }
};

void initDashIo(ClientIo& io, Pipeline& pipeline)
{
    io = ClientIo{};
    io.udta = &pipeline;
    io.onDashEvent = PipelineIo::onDashEvent;
    io.create = PipelineIo::create;
    io.del = PipelineIo::del;
    io.setupFromUrl = PipelineIo::setupFromUrl;
    io.setRange = PipelineIo::setRange;
    io.run = PipelineIo::run;
    io.getUrl = PipelineIo::getUrl;
    io.getCacheName = PipelineIo::getCacheName;
    io.manifestUpdated = PipelineIo::manifestUpdated;
    io.mediaPlaylistLoaded = PipelineIo::mediaPlaylistLoaded;
}

}  // namespace tulvo::media
