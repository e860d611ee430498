// The download's file: opening it (or, for a small body that arrived whole,
// writing it in one job), what the byte sink reports of it (opened, a block
// written, the data durable), finishing once every byte is on disk, and the
// resume row that goes once the data is durable.
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/rate_limiter.h"
#include "engine/state_store.h"
#include "http/http_task.h"

namespace tulvo::http {

NameOrigin HttpTask::nameOrigin() const
{
    return options()->isEmpty("out") ? NameOrigin::Program : NameOrigin::User;
}

void HttpTask::openOutput(bool truncate)
{
    // Nothing is written at the file before it is ours: no device, no link
    // at a name the program chose, no other process's download.
    if (!options()->getBool("dry-run")) {
        try {
            file_.claim(dataFile(), nameOrigin(), truncate, path_);
        } catch (const Error& e) {
            // No row for a file this download never wrote.
            path_.clear();
            abort(e.code, e.what());
            return;
        }
    }
    if (truncate)
        sink_.newEpoch();  // no sync asked for before vouches for the new content
    // A small body mostly arrives with the reads that brought its headers:
    // looked at again once they are handled, it is often all there and one
    // pool job opens, writes, syncs and closes its file.
    const int64_t total = schedule_.ranges().totalLength;
    if (phase_ == Phase::Opening && sink_.written().empty() && total >= 0 && total <= wholeBody) {
        post([keep = self(), truncate] { keep->writeWholeOrOpen(truncate); });
        return;
    }
    openNow(truncate);
}

void HttpTask::openNow(bool truncate)
{
    // A body that takes more than one job will store progress: the database
    // opens on the pool meanwhile, not on the loop at the first save.
    DownloadFile::Record recordFirst;
    if (!options()->getBool("dry-run")) {
        engine().stateStore().prepare(engine().workPool());
        // The row is committed before the file is created or reserved at its
        // length: a file of ours at full length always has a row that says
        // which of its bytes are real, whenever the process is killed.
        if (std::optional<ResumeRecord> record = resumeRecord()) {
            if (truncate)
                record->ranges.clear();
            rowMayExist_ = true;
            recordFirst = [keep = self(), record = std::move(*record)](std::function<void()> committed) {
                Engine& eng = keep->engine();
                eng.stateStore().save(record, eng.workPool(), std::move(committed));
            };
        }
    }
    sink_.open(dataFile(), nameOrigin(), truncate, isFullAllocation(options()->get("file-allocation")),
               schedule_.ranges().totalLength, recordFirst);
}

void HttpTask::writeWholeOrOpen(bool truncate)
{
    if (phase_ != Phase::Opening) {
        quiesce();
        return;
    }
    sink_.flushAll();  // held while opening
    if (!schedule_.ranges().isComplete() || schedule_.awaitingOpenResponse()) {
        openNow(truncate);
        return;
    }
    schedule_.cancelAll();
    phase_ = Phase::Verifying;
    schedule_.leaveHostRegistry();
    sink_.writeWhole(dataFile(), nameOrigin(), truncate, recordAwaitsSync(),
                     [keep = self()](std::error_code opening, std::error_code writing) {
                         keep->onWholeWritten(opening, writing);
                     });
}

void HttpTask::onWholeWritten(std::error_code opening, std::error_code writing)
{
    if (phase_ != Phase::Verifying) {
        quiesce();
        return;
    }
    sink_.releaseOutput();
    if (opening && retryOpenLater(opening))
        return;
    if (opening || writing) {
        opening ? abortOpen(opening) : abortWrite(writing);
        return;
    }
    policy_.opened();
    verifyAndComplete();
}

void HttpTask::fileOpened(std::error_code error)
{
    // An open that waited for its record counts as a write: a restart waits
    // for it as for any write in flight.
    if (phase_ == Phase::Restarting) {
        restartWhenQuiet();
        return;
    }
    if (phase_ != Phase::Opening) {
        quiesce();
        return;
    }
    if (error) {
        if (!retryOpenLater(error))
            abortOpen(error);
        return;
    }
    policy_.opened();
    phase_ = Phase::Downloading;
    // The row was saved before the open (openNow).
    sink_.writeHeld();
    sink_.flushAll();
    tryFinish();
    schedule();
}

void HttpTask::blockWritten(std::error_code error)
{
    if (phase_ == Phase::Restarting) {
        restartWhenQuiet();
        return;
    }
    if (!error) {
        if (phase_ == Phase::Stopping)
            quiesce();
        else
            tryFinish();
        return;
    }
    // A write that fails while the download stops does not fail it.
    if (phase_ == Phase::Stopping) {
        quiesce();
        return;
    }
    abortWrite(error);
}

void HttpTask::dataDurable(std::error_code error)
{
    if (error) {
        // Reported complete already: the row stays, so a later run with
        // continue fetches again what it cannot vouch for.
        log::error("{}: {} may not be on the disk: {}", formatGid(gid()), dataFile(), error.message());
        return;
    }
    dropRowWhenDurable();
}

bool HttpTask::recordAwaitsSync() const
{
    return rowMayExist_ || !options()->isEmpty("save-session");
}

void HttpTask::dropRowWhenDurable()
{
    // Until the data is durable the row stays as the last save left it: a
    // crash before then finds it and fetches again what it does not list.
    if (!finished_ || !sink_.durable() || !rowMayExist_)
        return;
    rowMayExist_ = false;
    engine().stateStore().remove(gid());
}

bool HttpTask::retryOpenLater(std::error_code error)
{
    const std::optional<int64_t> wait = policy_.openRetryWait(error, dataFile(), engine().endedCount());
    if (!wait)
        return false;
    // Nothing was written since the file is not open: the bytes held for it
    // are fetched again, into the same path.
    sink_.dropUnwritten();
    // The hold's descriptor is one that others waiting for descriptors need;
    // the next response's open claims the file again.
    file_.release();
    schedule_.startOver(sink_.written());
    phase_ = Phase::Probing;
    policy_.waitUntil(0, RateLimiter::steadyNow() + *wait);
    startTimer();
    schedule();
    return true;
}

void HttpTask::abortOpen(std::error_code error)
{
    const std::string hint = driveUnavailableHint(dataFile());
    abort(isDiskFull(error) ? ErrorCode::DiskFull : ErrorCode::CannotOpen,
          fmt::format("Cannot open {}: {}", dataFile(), hint.empty() ? error.message() : hint));
}

void HttpTask::abortWrite(std::error_code error)
{
    abort(isDiskFull(error) ? ErrorCode::DiskFull : ErrorCode::WriteFailed,
          fmt::format("Cannot write {}: {}", dataFile(), error.message()));
}

void HttpTask::tryFinish()
{
    if (phase_ != Phase::Downloading || !schedule_.ranges().isComplete() || schedule_.awaitingOpenResponse())
        return;
    if (!judgeMirrorBytes(true))
        return;
    schedule_.cancelAll();
    if (sink_.writesInFlight() > 0 || sink_.unwritten() > 0)
        return;
    // Every byte is written: the row says so now, so that a run killed
    // before the sync ends continues with nothing to fetch. It goes once the
    // data is durable.
    if (rowMayExist_)
        saveResume();
    phase_ = Phase::Verifying;
    schedule_.leaveHostRegistry();
    sink_.settle(recordAwaitsSync());
    sink_.closeOutput([keep = self()](std::error_code error) {
        keep->sink_.releaseOutput();
        // A file system that takes space only when data leaves the cache says
        // it is full here.
        if (error && keep->phase_ == Phase::Verifying) {
            keep->abortWrite(error);
            return;
        }
        keep->verifyAndComplete();
    });
}

}  // namespace tulvo::http
