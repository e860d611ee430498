// What the download makes of its connections' responses: whether a response
// is the resource being downloaded and served the way it was asked for, body
// bytes into the connection buffers, and the end of a request.
#include <algorithm>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/output.h"
#include "engine/protocol_kind.h"
#include "engine/state_store.h"
#include "engine/task_creation.h"
#include "fetch/content_disposition.h"
#include "http/client.h"
#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {

std::pair<std::string, std::string> HttpTask::validatorsFor(size_t mirror) const
{
    if (mirrors_.size() < 2)
        return {strongEtag(etag_), lastModified_};
    return {mirrors_[mirror].etag, mirrors_[mirror].lastModified};
}

bool HttpTask::detectUnstableEtag(Worker& w, int64_t length)
{
    const auto [etag, lastModified] = validatorsFor(w.mirror);
    const std::string e = strongEtag(w.etag);
    if (etag.empty() || e.empty() || etag == e)
        return false;
    if (lastModified.empty() || lastModified != w.lastModified)
        return false;
    if (length < 0 || length != ranges_.totalLength)
        return false;
    log::notice("{}: the server sends a new entity tag with every response; validating ranges by modification date",
                formatGid(gid()));
    etagUnstable_ = true;
    etag_.clear();
    mirrors_[w.mirror].etag.clear();
    return true;
}

bool HttpTask::rejectMirror(Worker& w, const std::string& reason)
{
    bool otherUsable = false;
    for (size_t i = 0; i < mirrors_.size(); ++i)
        otherUsable = otherUsable || (i != w.mirror && !mirrors_[i].disabled);
    if (!otherUsable)
        return false;
    // Its other connections under way end the same way: one warning says it.
    if (!mirrors_[w.mirror].disabled)
        log::warn("{}: not using {}: {}", formatGid(gid()), redactUri(mirrors_[w.mirror].uri), reason);
    mirrors_[w.mirror].disabled = true;
    const size_t slot = w.slot;
    cancelConnection(w.id);
    retryLater(slot, ErrorCode::BadResponse, reason, 0);
    return true;
}

void HttpTask::onRangesIgnored(Worker& w)
{
    const auto [etag, lastModified] = validatorsFor(w.mirror);
    bool same;
    if (!etag.empty())
        same = strongEtag(w.etag) == etag;
    else
        same = lastModified.empty() || w.lastModified == lastModified;
    if (!same && detectUnstableEtag(w, w.contentLength)) {
        cancelConnection(w.id);
        return;
    }
    if (etagUnstable_ && !w.ifRange.empty() && w.ifRange != lastModified) {
        cancelConnection(w.id);
        return;
    }
    if (rejectMirror(w, same ? "it ignores byte ranges" : "its file changed"))
        return;
    if (!same) {
        onRemoteChanged("validator mismatch");
        return;
    }
    if (!ownsFile_ && !path_.empty()) {
        abort(ErrorCode::CannotResume, fmt::format("The server ignores byte ranges; {} was left unchanged", path_));
        return;
    }
    log::notice("{}: server ignores byte ranges; using one connection", formatGid(gid()));
    rangesSupported_ = false;
    cancelConnection(w.id);
}

void HttpTask::onRemoteChanged(const std::string& reason)
{
    if (!ownsFile_ && !path_.empty()) {
        abort(ErrorCode::CannotResume,
              fmt::format("The remote file changed ({}); {} was left unchanged", reason, path_));
        return;
    }
    const int32_t before = changeRestarts_++;
    if (before >= 3) {
        abort(ErrorCode::CannotResume, fmt::format("The remote file keeps changing ({})", reason));
        return;
    }
    log::notice("{}: {}; restarting from the beginning", formatGid(gid()), reason);
    singleConnection_ = singleConnection_ || changeRestarts_ >= 2 ? true : overrun_;
    phase_ = Phase::Restarting;
    auto copy = workers_;
    for (auto& [id, worker] : copy) {
        worker->cancel();
        flushBuffer(*worker);  // drops the bytes while restarting
        closeConnection(*worker);
    }
    engine().stateStore().remove(gid());
    restartWhenQuiet();
}

bool HttpTask::isDecodedBody(Worker& w) const
{
    if (w.contentEncoding.empty() || iequals(w.contentEncoding, "identity"))
        return false;
    if (!options()->getBool("http-accept-gzip") || ranges_.totalLength != -1)
        return false;
    std::string name = sanitizeFileName(fetch::filenameFromContentDisposition(w.contentDisposition));
    if (name.empty())
        name = fileNameFromUri(w.effectiveUrl());
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : toLower(name.substr(dot));
    static constexpr std::string_view packed[] = {".tgz", ".gz", ".br", ".zst", ".z"};
    return std::find(std::begin(packed), std::end(packed), ext) == std::end(packed);
}

void HttpTask::acceptResponse(Worker& w)
{
    if (w.accepted || w.cancelled())
        return;

    // A response whose length cannot be told for sure is a failed try: taking
    // either reading could report a wrong file as complete.
    if (w.badLength) {
        refuseResponse(w, "Conflicting or invalid Content-Length");
        return;
    }

    // The resource length as this response states it.
    int64_t length = -1;
    if (w.status == 0) {
        // SFTP: curl reports the size of the requested range, cut at the
        // file's end. Only an open range, or a bounded one cut short, tells
        // the file's length; a full bounded range says only "at least".
        curl_off_t size = -1;
        if (curl_easy_getinfo(static_cast<CURL*>(w.handle()), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK
            && size >= 0 && (w.end == Worker::openEnd || size < w.end - w.start))
            length = size + w.start;
    } else if (w.status == 206) {
        std::optional<fetch::ContentRange> range = w.contentRange.empty()
            ? fetch::impliedContentRange(w.start, w.end, w.contentLength)
            : fetch::parseContentRange(w.contentRange);
        if (!range && !w.contentRange.empty()) {
            refuseResponse(w, fmt::format("Invalid Content-Range \"{}\"", w.contentRange));
            return;
        }
        if (!range || range->start != w.start) {
            log::warn("{}: HTTP 206 for byte {} with Content-Range \"{}\"", formatGid(gid()), w.start, w.contentRange);
            onRangesIgnored(w);
            return;
        }
        length = range->total;
    } else {
        if (w.start > 0) {
            onRangesIgnored(w);
            return;
        }
        length = w.contentLength;
    }

    if (statedLength_ >= 0 && length >= 0 && length != statedLength_) {
        if (!rejectMirror(w, fmt::format("{} bytes instead of {}", length, statedLength_)))
            abort(ErrorCode::BadResponse, fmt::format("No mirror has the stated length {}", statedLength_));
        return;
    }

    if (isDecodedBody(w)) {
        // An encoded answer is only taken from a request that decodes it:
        // a second probe sent before the first answer showed the encoding
        // would otherwise save the raw stream.
        if (rangesSupported_ || !w.decodes) {
            rangesSupported_ = false;
            cancelConnection(w.id);
            return;
        }
        length = -1;
    }

    const std::string e = strongEtag(w.etag);
    const int64_t known = ranges_.totalLength;
    const bool lengthChanged = length >= 0 && known >= 0 && length != known;
    bool validatorChanged = false;
    if (mirrors_.size() == 1 && !singleConnection_) {
        if (!etag_.empty() && !e.empty() && etag_ != e && (lengthChanged || !detectUnstableEtag(w, length)))
            validatorChanged = true;
        else if (etag_.empty() && !lastModified_.empty() && !w.lastModified.empty() && lastModified_ != w.lastModified)
            validatorChanged = true;
    }
    if (lengthChanged) {
        if (!rejectMirror(w, fmt::format("{} bytes instead of {}", length, known)))
            onRemoteChanged("length changed");
        return;
    }
    if (validatorChanged) {
        onRemoteChanged("validator changed");
        return;
    }

    Mirror& mirror = mirrors_[w.mirror];
    w.accepted = true;
    mirror.failures = 0;
    updateHostRegistration();
    const std::string validDate = strongLastModified(w.lastModified, w.date);
    if (mirror.etag.empty() && mirror.lastModified.empty()) {
        mirror.etag = etagUnstable_ ? std::string() : e;
        mirror.lastModified = validDate;
    }
    const int family = w.ipFamily();
    if (family == 4)
        mirror.ipv4.worked = true;
    else if (family == 6)
        mirror.ipv6.worked = true;
    if (!w.usesEffectiveUrl) {
        mirror.resolving = false;
        const std::string effective = w.effectiveUrl();
        if (!effective.empty() && effective != mirror.uri)
            mirror.effectiveUrl = effective;
    }

    if (phase_ != Phase::Probing)
        return;
    // The first answer decides what the file is: other mirrors are compared with it.
    noteTrusted(mirror);

    auto copy = workers_;
    for (auto& [id, other] : copy)
        if (id != w.id)
            cancelConnection(id);
    if (w.end != Worker::openEnd && w.status != 206) {
        // A first piece answered with the whole body: the request was not
        // cut, so the connection takes all of it.
        ranges_.assign(w.id, 0, length >= 0 ? length : RangeScheduler::openEnd);
    } else if (w.end != Worker::openEnd && length < 0) {
        // A piece of a resource of unknown length cannot tell where it
        // ends; ask once more for everything, without ranges.
        rangesSupported_ = false;
        cancelConnection(w.id);
        return;
    }
    if (length >= 0)
        ranges_.setTotal(length);
    if (w.status == 200 && (w.contentLength == -1 || !iequals(w.acceptRanges, "bytes")))
        rangesSupported_ = false;
    const bool dryRun = options()->getBool("dry-run");
    const ProtocolKind* taker = engine().protocols().responseTaker(w.contentType);
    if (options()->get("media") == "auto" && taker && !dryRun) {
        handOverToMedia(*taker);
        return;
    }
    etag_ = etagUnstable_ ? std::string() : e;
    lastModified_ = validDate;
    contentType_ = w.contentType;
    if (!w.lastModified.empty())
        remoteTime_ = std::max<int64_t>(-1, httpDate(w.lastModified));
    if (dryRun) {
        phase_ = Phase::Ended;
        leaveHostRegistry();
        cancelConnection(w.id);
        complete();
        return;
    }
    phase_ = Phase::Opening;
    if (!path_.empty())
        openOutput(written_.empty() && ownsFile_);
    else
        decidePath(w);
}

int64_t HttpTask::blockSize() const
{
    return Output::blockSize(static_cast<int64_t>(workers_.size()));
}

void HttpTask::gather(Worker& w, int64_t pos, const char* data, int64_t count, int64_t now)
{
    while (count > 0) {
        if (w.buffer.empty()) {
            w.bufferStart = pos;
            w.bufferTime = now;
            // No bigger than what is left of the range: a small file must not
            // cost a whole block.
            int64_t size = blockSize();
            const RangeSlot* slot = ranges_.find(w.id);
            if (slot && slot->end != RangeScheduler::openEnd)
                size = std::min(size, std::max<int64_t>(slot->end - pos, count));
            else if (ranges_.totalLength >= 0)
                size = std::min(size, std::max<int64_t>(ranges_.totalLength - pos, count));
            const auto room = static_cast<size_t>(std::max<int64_t>(size, 1));
            w.buffer = output_ ? output_->takeBlock(room) : std::string();
            if (!output_)
                w.buffer.reserve(room);
        }
        const auto room = static_cast<int64_t>(w.buffer.capacity() - w.buffer.size());
        const int64_t part = std::min(room, count);
        w.buffer.append(data, static_cast<size_t>(part));
        data += part;
        pos += part;
        count -= part;
        if (w.buffer.size() == w.buffer.capacity())
            flushBuffer(w);
    }
}

size_t HttpTask::onData(Worker& w, const char* data, size_t n)
{
    if (phase_ == Phase::Restarting || phase_ == Phase::Stopping || phase_ == Phase::Ended || w.rangeDone)
        return 0;
    const int64_t now = RateLimiter::steadyNow();
    if (unwrittenBytes_ > Output::window) {
        auto copy = workers_;
        for (auto& [id, worker] : copy)
            flushBuffer(*worker);
        return Transfer::pauseReceiving;
    }
    RateLimiter& overall = client(engine()).overallLimit();
    if (!limiter_.mayTransfer(now) || !overall.mayTransfer(now))
        return Transfer::pauseReceiving;
    if (w.checkSerial != 0)
        return takeCheckBytes(w, data, n);

    int64_t taken = 0;
    // The bytes taken, which follow one another even across an extension.
    int64_t takenFrom = 0;
    int64_t takenTo = 0;
    const int64_t count = static_cast<int64_t>(n);
    while (taken < count) {
        RangeSlot* slot = ranges_.find(w.id);
        if (!slot)
            break;
        const int64_t pos = slot->pos;
        const int64_t k = ranges_.consume(w.id, count - taken);
        if (k > 0) {
            if (taken == 0)
                takenFrom = pos;
            takenTo = pos + k;
            if (!pieceMirrors_.empty() && w.mirror < 64 && pieces_.length > 0) {
                const int64_t first = pos / pieces_.length;
                const int64_t last = std::min<int64_t>(static_cast<int64_t>(pieceMirrors_.size()) - 1,
                                                       (pos + k - 1) / pieces_.length);
                for (int64_t p = first; p <= last; ++p)
                    pieceMirrors_[static_cast<size_t>(p)] |= uint64_t{1} << w.mirror;
            }
            gather(w, pos, data + taken, k, now);
            taken += k;
            continue;
        }
        RangeScheduler::Extension ext = ranges_.extend(w.id);
        if (!ext.extended) {
            if (ranges_.totalLength >= 0 && pos >= ranges_.totalLength) {
                overrun_ = true;
                onRemoteChanged("the server sent more than the length it announced");
                return 0;
            }
            w.rangeDone = true;
            break;
        }
        if (ext.takenOver)
            cancelConnection(*ext.takenOver);
    }

    if (taken > 0) {
        const double seconds = static_cast<double>(now - w.startTime) / 1e9;
        if (!w.gotData) {
            ranges_.recordFirstByte(seconds);
        }
        w.lastData = now;
        w.gotData = true;
        w.bytesSinceTick += taken;
        w.bytesTotal += taken;
        // Without byte ranges every try starts again from byte 0: only bytes
        // beyond the best earlier try are progress, or a server that always
        // closes early would be retried for ever.
        if (w.slot < slots_.size() && (rangesSupported_ || w.bytesTotal > unrangedReach_))
            slots_[w.slot].tries = 0;
        if (!rangesSupported_)
            unrangedReach_ = std::max(unrangedReach_, w.bytesTotal);
        speed_.add(taken, now);
        limiter_.consume(taken, now);
        overall.consume(taken, now);
        unwrittenBytes_ += taken;
    }

    for (uint32_t id : ranges_.coveredConnections(w.id, takenFrom, takenTo)) {
        if (id == w.id)
            w.rangeDone = true;
        else
            cancelConnection(id);
    }

    if (!w.rangeDone)
        return static_cast<size_t>(taken);
    flushBuffer(w);
    const RangeSlot* slot = ranges_.find(w.id);
    const bool endsItself = taken == count && slot && slot->pos >= w.end;
    tryFinish();
    return endsItself ? n : 0;
}

void HttpTask::onDone(Worker& w, int code)
{
    // A transfer without status lines (SFTP) is accepted on its first body
    // bytes; an empty file has none, so its clean end accepts it.
    if (code == CURLE_OK && !w.accepted && w.status == 0)
        acceptResponse(w);
    flushBuffer(w);
    if (phase_ == Phase::Restarting || phase_ == Phase::Stopping || phase_ == Phase::Ended) {
        closeConnection(w);
        quiesce();
        return;
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && w.rangeDone)) {
        onError(w, code);
        return;
    }
    if (w.checkSerial != 0) {
        finishCheck(w);
        return;
    }
    if (RangeSlot* slot = ranges_.find(w.id)) {
        if (ranges_.totalLength < 0)
            ranges_.setTotal(slot->pos);
        slot = ranges_.find(w.id);
        if (code == CURLE_OK && !w.rangeDone && slot && slot->pos < slot->end) {
            const size_t index = w.slot;
            closeConnection(w);
            retryLater(index, ErrorCode::Network, "The connection closed before the range was complete", 0);
            return;
        }
    }
    closeConnection(w);
    tryFinish();
    schedule();
}

}  // namespace tulvo::http
