// HttpTask's life cycle: construction, start (with stored progress or a
// probe), the reset before every start, the tick, scheduling, stop and
// quiescing, the restart from byte 0 after the remote file changed, the
// hand-over to a media download, and aborting the whole download.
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
#include "engine/protocol_kind.h"

namespace tulvo::http {

struct HttpTask::Timer {
    explicit Timer(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
};

// The options parameter has been moved into Task by the time the members are built, so they read
// this->options() and not the parameter, which is empty by then.
HttpTask::HttpTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::vector<std::string> uris)
    : Task(engine, gid, std::move(options)),
      mirrors_(std::move(uris)),
      acceptance_(mirrors_, ranges_, *this->options(), gid),
      policy_(mirrors_, *this->options(), phase_, gid),
      sink_(engine, ranges_, origins_, phase_, *this),
      schedule_(engine, gid, this, *this->options(), phase_,
                ConnectionSchedule::Parts{mirrors_, ranges_, policy_, acceptance_, sink_}, *this),
      timer_(std::make_unique<Timer>(engine.ioContext()))
{
}

HttpTask::~HttpTask()
{
    schedule_.cancelTransfers();
    schedule_.leaveHostRegistry();
    // A pending stop callback is dropped here, not called.
    stopCallback_ = nullptr;
}

std::shared_ptr<HttpTask> HttpTask::self()
{
    return std::static_pointer_cast<HttpTask>(shared_from_this());
}

std::shared_ptr<void> HttpTask::hold()
{
    return self();
}

// Begins a run from stored progress if there is some, otherwise with a probe. With
// remove-control-file or dry-run the stored progress is not even looked up.
void HttpTask::start()
{
    reset();
    finished_ = false;
    phase_ = Phase::Probing;
    sink_.setRate(options()->getInt("max-download-limit"));
    startTimer();

    if (!options()->getBool("remove-control-file") && !options()->getBool("dry-run")) {
        std::optional<ResumeRecord> record;
        try {
            record = loadStoredProgress();
            // The file is claimed before anything of it is resumed. A failed look-up or a refused
            // claim throws, and the download ends with that error.
            if (record && record->totalLength > 0 && existingDataFile(record->path))
                claimFile(record->path);
        } catch (const Error& e) {
            abort(e.code, e.what());
            return;
        }
        // A resumed run goes on from openOutput, so nothing is scheduled here.
        if (record && resumeStored(*record))
            return;
        aimFirstRequest();
    }
    schedule();
}

// Returns false, with nothing changed, when the record has no length or its data file is gone;
// start then probes as for a new download.
bool HttpTask::resumeStored(const ResumeRecord& record)
{
    if (record.totalLength <= 0)
        return false;
    std::optional<std::string> found = existingDataFile(record.path);
    if (!found)
        return false;
    path_ = record.path;
    suffix_ = *found;
    // Marks the file as this download's own, which lets onRemoteChanged start it over instead of
    // aborting.
    ownsFile_ = true;
    acceptance_.restore(record.etag, record.lastModified);
    schedule_.ranges().setTotal(record.totalLength);
    takeStoredRanges(rangesOnDisk(record, suffix_, true));
    log::info("{}: resuming {} at {}/{} bytes", formatGid(gid()), dataFile(), sink_.written().total(),
              record.totalLength);
    phase_ = Phase::Opening;
    openOutput(false);
    return true;
}

// The ranges go to both sides: marked received, they count in completedLength, and marked written,
// they count in the sink's total.
void HttpTask::takeStoredRanges(const ByteRanges& kept)
{
    std::vector<IntervalSet::Range> stored(kept.begin(), kept.end());
    schedule_.ranges().markReceived(stored);
    for (const auto& [from, to] : kept)
        sink_.markWritten(from, to);
}

std::optional<ResumeRecord> HttpTask::loadStoredProgress()
{
    // Only the download itself stores a row under its GID: once a look-up
    // found none, the next is skipped until it saved one.
    std::optional<ResumeRecord> record;
    if (rowMayExist_)
        record = engine().stateStore().load(gid());
    rowMayExist_ = record.has_value();
    // Progress can also be found by the output path when "out" names one. Such a record does not
    // set rowMayExist_, which speaks only of the row under this GID.
    if (!record && !options()->isEmpty("out"))
        record = adoptStoredProgress(resolvePath(options()->get("dir"), options()->get("out")));
    return record;
}

// Returns the suffix the data file carries, not its path. With the suffix ".part", a.iso gives
// ".part" if a.iso.part exists, an empty string if only a.iso does, and nullopt if neither does.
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
    // The record may claim more than the disk holds: with the first 1000 bytes stored and a file
    // of 600, 600 are kept and 400 are dropped.
    ByteRanges kept = clipRangesToSize(record.ranges, size);
    const int64_t dropped = rangesLength(record.ranges) - rangesLength(kept);
    if (report && dropped > 0)
        log::warn("{}: {} ends at byte {}; {} bytes of its stored progress lie beyond and are fetched again",
                  formatGid(gid()), file, std::max<int64_t>(size, 0), dropped);
    return kept;
}

void HttpTask::claimFile(const std::string& path, const PathLook* look)
{
    const std::string key = fileClaimKey(path, look);
    // Asking again for the file already claimed keeps the claim, so callers may repeat the call.
    if (claim_ && claim_->key() == key)
        return;
    // The old claim goes before the new one is taken, so the task holds none if take throws.
    claim_.reset();
    claim_ = DownloadClaim::take(engine().stateStore(), key, path);
}

// On false the download has already been aborted; the caller has only to return.
bool HttpTask::claimOrAbort(const std::string& path, const PathLook* look)
{
    try {
        claimFile(path, look);
        return true;
    } catch (const Error& e) {
        abort(e.code, e.what());
        return false;
    }
}

void HttpTask::reset()
{
    schedule_.reset();
    sink_.reset();
    origins_.clear();
    mirrors_.resetRun();
}

// Arms a single wait of 500 ms; tick arms the next one. timerArmed_ keeps a second call from
// adding another wait.
void HttpTask::startTimer()
{
    if (timerArmed_)
        return;
    timerArmed_ = true;
    timer_->timer.expires_after(std::chrono::milliseconds(500));
    // The wait holds the task weakly, so a pending timer does not keep a dropped download alive.
    std::weak_ptr<HttpTask> weak = self();
    timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (error)
            return;
        auto task = weak.lock();
        if (!task)
            return;
        // Cleared before the tick, or the startTimer at its end would take the timer for armed and
        // the ticks would stop.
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

void HttpTask::endRun()
{
    phase_ = Phase::Ended;
    schedule_.leaveHostRegistry();
    cancelTimer();
}

void HttpTask::tick()
{
    // Cancelling does not recall a wait that has already expired, so a tick can still arrive after
    // the run ended. The phase is checked again after each step because that step may itself end
    // the run.
    if (!running(phase_))
        return;
    schedule_.tick(RateLimiter::steadyNow());
    if (!running(phase_))
        return;
    schedule();
    if (running(phase_))
        startTimer();
}

void HttpTask::schedule()
{
    if (!schedule_.wantsMore())
        return;
    // Whatever left the download without a connection (a failure, a
    // cancelled range, a mirror dropped), it ends here once no try is left:
    // otherwise nothing would ever launch again and the download would wait
    // for ever.
    if (schedule_.idle() && triesExhausted()) {
        abortWithLastError();
        return;
    }
    // A mirror dropped for another reason may have been the last one that
    // could tell two disagreeing mirrors apart.
    if (phase_ == Phase::Downloading && !judgeMirrorBytes(false))
        return;
    schedule_.fill();
}

void HttpTask::post(std::function<void()> handler)
{
    boost::asio::post(engine().ioContext(), std::move(handler));
}

void HttpTask::cancelConnection(uint32_t id)
{
    schedule_.cancel(id);
}

bool HttpTask::triesExhausted() const
{
    return policy_.exhausted([this] { return schedule_.wantedConnections(); });
}

void HttpTask::retryLater(size_t slot, ErrorCode code, const std::string& message, int64_t wait)
{
    policy_.retryLater(slot, code, message, wait);
    // One failed connection does not end the download while others still run; only the last one,
    // with no try left, does.
    if (schedule_.idle() && triesExhausted())
        abortWithLastError();
}

void HttpTask::abortWithLastError()
{
    const std::string message = policy_.finalMessage();
    abort(policy_.lastErrorCode(), message);
}

// Ends the run with an error, once: a second call finds the phase Ended and returns. While
// stopping it does nothing, so the end is left to the stop callback.
void HttpTask::abort(ErrorCode code, const std::string& message)
{
    if (phase_ == Phase::Stopping || phase_ == Phase::Ended)
        return;
    // The phase is set before the transfers are cancelled, so an abort reached through the
    // cancelling returns at the check above.
    endRun();
    schedule_.cancelAll();
    saveResume();
    if (sink_.hasOutput()) {
        // The claim and the hold on the file move into the callback and are let go only when the
        // output has closed, so the file is not free for another download before that. keep holds
        // the task until then.
        sink_.closeOutput([keep = self(), claim = std::move(claim_), hold = file_.release()](std::error_code) mutable {
            claim.reset();
            hold.reset();
        });
        sink_.releaseOutput();  // queued jobs keep what they need
    }
    claim_.reset();
    file_.release();
    fail(code, message);
}

// done is stored before quiesce, which calls it at once if nothing is open or being written, and
// otherwise later.
void HttpTask::stop(bool, std::function<void()> done)
{
    stopCallback_ = std::move(done);
    phase_ = Phase::Stopping;
    schedule_.leaveHostRegistry();
    // Closing the output (in quiesce) also ends a running allocation.
    cancelTimer();
    schedule_.cancelAll();
    quiesce();
}

void HttpTask::quiesce()
{
    // With writes still in flight this returns and keeps the callback, so it has to be called
    // again once they are done.
    if (phase_ != Phase::Stopping || sink_.writesInFlight() > 0 || !stopCallback_)
        return;
    saveResume();
    std::function<void()> done = std::move(stopCallback_);
    // A moved-from std::function need not be empty. Setting it to null makes a second call during
    // the close return at the check above, so done runs once.
    stopCallback_ = nullptr;
    if (sink_.hasOutput()) {
        sink_.closeOutput([keep = self(), done, claim = std::move(claim_),
                           hold = file_.release()](std::error_code) mutable {
            // done comes last: whoever it tells finds the task Idle and the file released.
            keep->sink_.releaseOutput();
            keep->phase_ = Phase::Idle;
            claim.reset();
            hold.reset();
            done();
        });
        return;
    }
    phase_ = Phase::Idle;
    claim_.reset();
    file_.release();
    done();
}

void HttpTask::onRemoteChanged(const std::string& reason)
{
    // A file this download does not own is never started over; the download aborts instead.
    if (!ownsFile_ && !path_.empty()) {
        abort(ErrorCode::CannotResume,
              fmt::format("The remote file changed ({}); {} was left unchanged", reason, path_));
        return;
    }
    const int32_t before = changeRestarts_++;
    // Counting from 0, the first three changes restart the download and the fourth finds 3 and
    // aborts.
    if (before >= 3) {
        abort(ErrorCode::CannotResume, fmt::format("The remote file keeps changing ({})", reason));
        return;
    }
    log::notice("{}: {}; restarting from the beginning", formatGid(gid()), reason);
    acceptance_.changed(changeRestarts_);
    phase_ = Phase::Restarting;
    schedule_.cancelAll();  // their blocks are dropped while restarting
    // The stored progress describes the old remote file; left in place, a later start could resume
    // from it.
    engine().stateStore().remove(gid());
    restartWhenQuiet();
}

// Like quiesce, it returns while writes are in flight and must be called again when they are done.
void HttpTask::restartWhenQuiet()
{
    if (sink_.writesInFlight() > 0)
        return;
    auto keep = self();
    auto next = [keep]() {
        // A stop may come while the output closes. The phase is then Stopping, and quiesce
        // finishes the stop in place of the restart; after an abort quiesce does nothing.
        if (keep->phase_ != Phase::Restarting) {
            keep->quiesce();
            return;
        }
        keep->restartNow();
    };
    if (sink_.hasOutput())
        sink_.closeOutput([next](std::error_code) { next(); });
    else
        post(next);
}

void HttpTask::restartNow()
{
    std::string kept = path_;
    reset();
    sink_.newEpoch();
    acceptance_.restart();
    path_ = kept;
    phase_ = Phase::Probing;
    // Does nothing if the wait from before the restart is still pending.
    startTimer();
    schedule();
}

void HttpTask::handOverToMedia(const ProtocolKind& taker)
{
    log::info("{}: {} is a media manifest", formatGid(gid()), redactUri(mirrors_.front().uri));
    endRun();
    claim_.reset();  // the media download claims what it writes
    file_.release();
    schedule_.cancelAll();
    TaskPtr media = taker.fromResponse(engine(), gid(), options(), mirrors_.front().uri);
    auto keep = self();
    Engine& eng = engine();
    // The swap waits for the loop, since this task may still be in use further up the stack; keep
    // and media hold both tasks until then. The engine is held by reference only and must outlive
    // the handler.
    post([keep, media, &eng]() { eng.replaceTask(keep, media); });
}

// Includes the ranges taken over from stored progress.
int64_t HttpTask::completedLength() const
{
    return schedule_.ranges().received.total();
}

int64_t HttpTask::totalLength() const
{
    // A length that is not known yet is reported as 0.
    return schedule_.ranges().totalLength > 0 ? schedule_.ranges().totalLength : 0;
}

int64_t HttpTask::downloadSpeed() const
{
    return sink_.speed(RateLimiter::steadyNow());
}

int64_t HttpTask::receivedLength() const
{
    return sink_.receivedTotal();
}

void HttpTask::setMetalinkInfo(int64_t size, PieceHashes hashes)
{
    acceptance_.setStatedLength(size);
    pieces_ = std::move(hashes);
    // Sized from pieces_, so it must follow the move above; hashes itself has been moved from.
    origins_.assign(pieces_.hashes.size(), pieces_.length);
    if (!pieces_.hashes.empty())
        mirrors_.judgeByPieces();
}

}  // namespace tulvo::http
