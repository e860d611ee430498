// HttpTask's life cycle: construction, start (with stored progress or a
// probe), the reset before every start, the tick timer, opening the output,
// cancelling one connection and aborting the whole download.
#include "http/http_task.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/uri.h"
#include "engine/download_claim.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/output.h"
#include "engine/work_pool.h"
#include "http/client.h"
#include "http/http_worker.h"

namespace tulvo::http {

struct HttpTask::Timer {
    explicit Timer(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
};

Mirror::Mirror(std::string text) : uri(std::move(text)), parts(parseUri(uri)), uriName(fileNameFromUri(uri)) {}

HttpTask::HttpTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::vector<std::string> uris)
    : Task(engine, gid, std::move(options)),
      timer_(std::make_unique<Timer>(engine.ioContext()))
{
    for (std::string& uri : uris)
        mirrors_.emplace_back(std::move(uri));
    const int64_t minSplit = this->options()->getInt("min-split-size");
    if (minSplit > 0)
        ranges_.minSplitSize = minSplit;
    limiter_.last = RateLimiter::steadyNow();
}

HttpTask::~HttpTask()
{
    for (auto& [id, worker] : workers_)
        worker->cancel();
    workers_.clear();
    for (ConnSlot& slot : slots_)
        slot.worker.reset();
    leaveHostRegistry();
    stopCallback_ = nullptr;
}

std::shared_ptr<HttpTask> HttpTask::self()
{
    return std::static_pointer_cast<HttpTask>(shared_from_this());
}

void HttpTask::start()
{
    reset();
    finished_ = false;
    phase_ = Phase::Probing;
    limiter_.setRate(options()->getInt("max-download-limit"));
    startTimer();

    if (!options()->getBool("remove-control-file") && !options()->getBool("dry-run")) {
        std::optional<ResumeRecord> record;
        try {
            record = loadStoredProgress();
            if (record && record->totalLength > 0 && existingDataFile(record->path))
                claimFile(record->path);
        } catch (const Error& e) {
            abort(static_cast<ErrorCode>(e.code), e.what());
            return;
        }
        if (record && record->totalLength > 0) {
            if (std::optional<std::string> found = existingDataFile(record->path)) {
                path_ = record->path;
                suffix_ = *found;
                ownsFile_ = true;
                etag_ = record->etag;
                lastModified_ = record->lastModified;
                ranges_.setTotal(record->totalLength);
                const ByteRanges kept = rangesOnDisk(*record, suffix_, true);
                std::vector<IntervalSet::Range> stored(kept.begin(), kept.end());
                ranges_.markReceived(stored);
                for (const auto& [from, to] : kept)
                    written_.add(from, to);
                log::info("{}: resuming {} at {}/{} bytes", formatGid(gid()), dataFile(), written_.total(),
                          record->totalLength);
                phase_ = Phase::Opening;
                openOutput(false);
                return;
            }
        }
        aimFirstRequest();
    }
    schedule();
}

std::optional<ResumeRecord> HttpTask::loadStoredProgress()
{
    // Only the download itself stores a row under its GID: once a look-up
    // found none, the next is skipped until it saved one.
    std::optional<ResumeRecord> record;
    if (rowMayExist_)
        record = engine().stateStore().load(gid());
    rowMayExist_ = record.has_value();
    if (!record && !options()->isEmpty("out"))
        record = adoptStoredProgress(resolvePath(options()->get("dir"), options()->get("out")));
    return record;
}

std::optional<std::string> HttpTask::existingDataFile(const std::string& recordPath) const
{
    const std::string incomplete = options()->get("incomplete-suffix");
    if (!incomplete.empty() && fileExists(recordPath + incomplete))
        return incomplete;
    if (fileExists(recordPath))
        return std::string();
    return std::nullopt;
}

ByteRanges HttpTask::rangesOnDisk(const ResumeRecord& record, const std::string& suffix, bool report) const
{
    const std::string file = record.path + suffix;
    const int64_t size = fileSize(file);
    ByteRanges kept = clipRangesToSize(record.ranges, size);
    const int64_t dropped = rangesLength(record.ranges) - rangesLength(kept);
    if (report && dropped > 0)
        log::warn("{}: {} ends at byte {}; {} bytes of its stored progress lie beyond and are fetched again",
                  formatGid(gid()), file, std::max<int64_t>(size, 0), dropped);
    return kept;
}

void HttpTask::claimFile(const std::string& path)
{
    const std::string key = fileClaimKey(path);
    if (claim_ && claim_->key() == key)
        return;
    claim_.reset();
    claim_ = DownloadClaim::take(engine().stateStore(), key, path);
}

bool HttpTask::claimOrAbort(const std::string& path)
{
    try {
        claimFile(path);
        return true;
    } catch (const Error& e) {
        abort(static_cast<ErrorCode>(e.code), e.what());
        return false;
    }
}

void HttpTask::reset()
{
    for (auto& [id, worker] : workers_)
        worker->cancel();
    workers_.clear();
    ranges_.reset();
    written_.clear();
    std::fill(pieceMirrors_.begin(), pieceMirrors_.end(), 0);
    output_.reset();
    heldBlocks_.clear();
    writesInFlight_ = 0;
    unwrittenBytes_ = 0;
    avgSpeed_ = 0;
    unrangedReach_ = 0;
    firstFrom_ = 0;
    firstTo_ = RangeScheduler::openEnd;
    replaceAt_ = 0;
    replaceBackoff_ = 0;
    replacing_ = false;
    slots_.assign(static_cast<size_t>(std::max<int64_t>(1, maxConnections())), ConnSlot{});
    for (Mirror& mirror : mirrors_) {
        mirror.active = 0;
        mirror.failures = 0;
        mirror.retryAt = 0;
        mirror.etag.clear();
        mirror.lastModified.clear();
        mirror.trust = MirrorTrust::Unchecked;
        mirror.differsAt = -1;
    }
    firstTrusted_.clear();
}

void HttpTask::startTimer()
{
    if (timerArmed_)
        return;
    timerArmed_ = true;
    timer_->timer.expires_after(std::chrono::milliseconds(500));
    std::weak_ptr<HttpTask> weak = self();
    timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (error)
            return;
        auto task = weak.lock();
        if (!task)
            return;
        task->timerArmed_ = false;
        task->tick();
    });
}

void HttpTask::cancelTimer()
{
    if (!timerArmed_)
        return;
    timerArmed_ = false;
    timer_->timer.cancel();
}

void HttpTask::post(std::function<void()> handler)
{
    boost::asio::post(engine().ioContext(), std::move(handler));
}

void HttpTask::openOutput(bool truncate)
{
    if (truncate)
        ++fileEpoch_;  // no sync asked for before vouches for the new content
    // A small body mostly arrives with the reads that brought its headers:
    // looked at again once they are handled, it is often all there and one
    // pool job opens, writes, syncs and closes its file.
    if (phase_ == Phase::Opening && written_.empty() && ranges_.totalLength >= 0
        && ranges_.totalLength <= wholeBody) {
        auto keep = self();
        post([keep, truncate] { keep->writeWholeOrOpen(truncate); });
        return;
    }
    openNow(truncate);
}

void HttpTask::openNow(bool truncate)
{
    // A body that takes more than one job will store progress: the database
    // opens on the pool meanwhile, not on the loop at the first save.
    if (!options()->getBool("dry-run"))
        engine().stateStore().prepare(engine().workPool());
    output_ = std::make_shared<Output>(engine().workPool(), dataFile());
    auto keep = self();
    output_->open(truncate, isFullAllocation(options()->get("file-allocation")), ranges_.totalLength,
                  [keep](std::error_code error) { keep->onOutputOpened(error); });
}

void HttpTask::cancelConnection(uint32_t id)
{
    auto it = workers_.find(id);
    if (it == workers_.end()) {
        ranges_.drop(id);
        return;
    }
    std::shared_ptr<Worker> worker = it->second;
    worker->cancel();
    flushBuffer(*worker);
    closeConnection(*worker);
}

void HttpTask::abort(ErrorCode code, const std::string& message)
{
    if (phase_ == Phase::Stopping || phase_ == Phase::Ended)
        return;
    phase_ = Phase::Ended;
    leaveHostRegistry();
    auto copy = workers_;
    for (auto& [id, worker] : copy) {
        worker->cancel();
        flushBuffer(*worker);
        closeConnection(*worker);
    }
    saveResume();
    if (output_) {
        auto keep = self();
        output_->close([keep, claim = std::move(claim_)](std::error_code) mutable { claim.reset(); });
        output_.reset();  // queued jobs keep what they need
    }
    claim_.reset();
    fail(static_cast<int32_t>(code), message);
}

void HttpTask::leaveHostRegistry()
{
    // Only a download that registered touches the client, so one that never
    // ran does not make it.
    if (!registered_)
        return;
    registered_ = false;
    client(engine()).hostRegistry().remove(this);
}

int64_t HttpTask::completedLength() const
{
    return ranges_.received.total();
}

int64_t HttpTask::totalLength() const
{
    return ranges_.totalLength > 0 ? ranges_.totalLength : 0;
}

int64_t HttpTask::downloadSpeed() const
{
    return speed_.rate(RateLimiter::steadyNow());
}

int64_t HttpTask::receivedLength() const
{
    return speed_.total();
}

void HttpTask::setMetalinkInfo(int64_t size, PieceHashes hashes)
{
    statedLength_ = size;
    pieces_ = std::move(hashes);
    pieceMirrors_.assign(pieces_.hashes.size(), 0);
}

}  // namespace tulvo::http
