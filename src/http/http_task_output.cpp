// The output side of an HTTP download: blocks held until the file is open,
// writes through Output, finishing once every byte is on disk, the restart
// from byte 0 after writes drain, the quiet stop, and connection bookkeeping.
#include <algorithm>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/output.h"
#include "engine/protocol_kind.h"
#include "engine/state_store.h"
#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {

void HttpTask::handOverToMedia(const ProtocolKind& taker)
{
    log::info("{}: {} is a media manifest", formatGid(gid()), redactUri(mirrors_.front().uri));
    phase_ = Phase::Ended;
    leaveHostRegistry();
    cancelTimer();
    claim_.reset();  // the media download claims what it writes
    auto copy = workers_;
    for (auto& [id, worker] : copy)
        cancelConnection(id);
    TaskPtr media = taker.fromResponse(engine(), gid(), options(), mirrors_.front().uri);
    auto keep = self();
    Engine& eng = engine();
    post([keep, media, &eng]() { eng.replaceTask(keep, media); });
}

void HttpTask::onOutputOpened(std::error_code error)
{
    if (phase_ != Phase::Opening) {
        quiesce();
        return;
    }
    if (error) {
        if (!retryOpenLater(error))
            abortOpen(error);
        return;
    }
    openFailures_ = 0;
    phase_ = Phase::Downloading;
    // A body that already arrived whole is published moments later; a row
    // for it would only be written to be deleted again.
    if (!ranges_.isComplete())
        saveResume();
    std::vector<HeldBlock> held = std::move(heldBlocks_);
    heldBlocks_.clear();
    for (HeldBlock& block : held)
        write(block.offset, std::move(block.bytes));
    auto copy = workers_;
    for (auto& [id, worker] : copy)
        flushBuffer(*worker);
    tryFinish();
    schedule();
}

void HttpTask::writeWholeOrOpen(bool truncate)
{
    if (phase_ != Phase::Opening) {
        quiesce();
        return;
    }
    auto copy = workers_;
    for (auto& [id, worker] : copy)
        flushBuffer(*worker);  // held while opening
    if (!ranges_.isComplete() || awaitingOpenResponse()) {
        openNow(truncate);
        return;
    }
    for (auto& [id, worker] : copy)
        cancelConnection(id);
    std::vector<Output::Block> blocks;
    std::vector<IntervalSet::Range> spans;
    int64_t length = 0;
    for (HeldBlock& block : heldBlocks_) {
        const auto size = static_cast<int64_t>(block.bytes.size());
        length += size;
        spans.emplace_back(block.offset, block.offset + size);
        blocks.push_back({static_cast<uint64_t>(block.offset), std::move(block.bytes)});
    }
    heldBlocks_.clear();
    // Counted as a write, so that a stop waits for it.
    ++writesInFlight_;
    phase_ = Phase::Verifying;
    leaveHostRegistry();
    output_ = std::make_shared<Output>(engine().workPool(), dataFile());
    auto keep = self();
    Output::Done durable;
    durable_ = !recordAwaitsSync();
    if (!durable_)
        durable = [keep, epoch = fileEpoch_](std::error_code error) { keep->onSettled(epoch, error); };
    output_->writeWhole(truncate, std::move(blocks), [keep, length, spans](std::error_code opening,
                                                                           std::error_code writing) {
        HttpTask& task = *keep;
        --task.writesInFlight_;
        task.unwrittenBytes_ -= length;
        if (task.phase_ != Phase::Verifying) {
            task.quiesce();
            return;
        }
        task.output_.reset();
        if (opening && task.retryOpenLater(opening))
            return;
        if (opening || writing) {
            opening ? task.abortOpen(opening) : task.abortWrite(writing);
            return;
        }
        task.openFailures_ = 0;
        for (const auto& [start, end] : spans)
            task.written_.add(start, end);
        task.verifyAndComplete();
    }, std::move(durable));
}

void HttpTask::flushBuffer(Worker& w)
{
    if (w.buffer.empty())
        return;
    std::string bytes = std::move(w.buffer);
    w.buffer.clear();
    if (phase_ == Phase::Restarting) {
        unwrittenBytes_ -= static_cast<int64_t>(bytes.size());
        return;
    }
    const int64_t offset = w.bufferStart;
    w.bufferStart += static_cast<int64_t>(bytes.size());
    if (phase_ == Phase::Probing || phase_ == Phase::Opening || !output_)
        heldBlocks_.push_back({offset, std::move(bytes)});
    else
        write(offset, std::move(bytes));
}

void HttpTask::write(int64_t offset, std::string bytes)
{
    ++writesInFlight_;
    const int64_t length = static_cast<int64_t>(bytes.size());
    auto keep = self();
    output_->write(static_cast<uint64_t>(offset), std::move(bytes), [keep, offset, length](std::error_code error) {
        HttpTask& task = *keep;
        --task.writesInFlight_;
        const bool wasFull = task.unwrittenBytes_ > Output::window / 2;
        task.unwrittenBytes_ -= length;
        // The writer caught up: paused transfers need not wait for the tick.
        if (wasFull && task.unwrittenBytes_ <= Output::window / 2 && task.phase_ == Phase::Downloading)
            task.resumePaused(RateLimiter::steadyNow());
        if (task.phase_ == Phase::Restarting) {
            task.restartWhenQuiet();
            return;
        }
        if (!error) {
            task.written_.add(offset, offset + length);
            if (task.phase_ == Phase::Stopping)
                task.quiesce();
            else
                task.tryFinish();
            return;
        }
        if (task.phase_ == Phase::Stopping) {
            task.quiesce();
            return;
        }
        task.abortWrite(error);
    });
}

bool HttpTask::recordAwaitsSync() const
{
    return rowMayExist_ || !options()->isEmpty("save-session");
}

void HttpTask::settle()
{
    durable_ = !recordAwaitsSync();
    if (durable_)
        return;
    auto keep = self();
    output_->settle([keep, epoch = fileEpoch_](std::error_code error) { keep->onSettled(epoch, error); });
}

void HttpTask::onSettled(uint64_t epoch, std::error_code error)
{
    if (epoch != fileEpoch_)
        return;  // the file was emptied meanwhile
    if (error) {
        // Reported complete already: the row stays, so a later run with
        // continue fetches again what it cannot vouch for.
        log::error("{}: {} may not be on the disk: {}", formatGid(gid()), dataFile(), error.message());
        return;
    }
    durable_ = true;
    dropRowWhenDurable();
}

void HttpTask::dropRowWhenDurable()
{
    // Until the data is durable the row stays as the last save left it: a
    // crash before then finds it and fetches again what it does not list.
    if (!finished_ || !durable_ || !rowMayExist_)
        return;
    rowMayExist_ = false;
    engine().stateStore().remove(gid());
}

bool HttpTask::retryOpenLater(std::error_code error)
{
    if (!isOutOfDescriptors(error))
        return false;
    ++openFailures_;
    const int64_t maxTries = options()->getInt("max-tries");
    if (maxTries > 0 && openFailures_ >= maxTries)
        return false;
    const int64_t wait = backoffWait(openFailures_);
    log::info("{}: cannot open {} ({}), attempt {}, retry in {} ms", formatGid(gid()), dataFile(), error.message(),
              openFailures_, wait / 1'000'000);
    output_.reset();
    // Nothing was written since the file is not open: the bytes held for it
    // are fetched again, into the same path.
    auto copy = workers_;
    for (auto& [id, worker] : copy) {
        worker->cancel();
        worker->buffer.clear();
        closeConnection(*worker);
    }
    heldBlocks_.clear();
    unwrittenBytes_ = 0;
    const int64_t total = ranges_.totalLength;
    ranges_.reset();
    if (total >= 0)
        ranges_.setTotal(total);
    ranges_.markReceived(std::vector<IntervalSet::Range>(written_.begin(), written_.end()));
    phase_ = Phase::Probing;
    slots_.front().retryAt = RateLimiter::steadyNow() + wait;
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

bool HttpTask::awaitingOpenResponse() const
{
    // A 206 without a length ends only with its connection.
    return std::any_of(workers_.begin(), workers_.end(), [](const auto& entry) {
        const Worker& w = *entry.second;
        return w.accepted && w.status == 206 && w.contentLength < 0 && !w.rangeDone;
    });
}

void HttpTask::tryFinish()
{
    if (phase_ != Phase::Downloading || !ranges_.isComplete() || awaitingOpenResponse())
        return;
    if (!judgeMirrorBytes(true))
        return;
    auto copy = workers_;
    for (auto& [id, worker] : copy)
        cancelConnection(id);
    if (writesInFlight_ > 0 || unwrittenBytes_ > 0)
        return;
    phase_ = Phase::Verifying;
    leaveHostRegistry();
    settle();
    auto keep = self();
    output_->close([keep](std::error_code error) {
        keep->output_.reset();
        // A file system that takes space only when data leaves the cache says
        // it is full here.
        if (error && keep->phase_ == Phase::Verifying) {
            keep->abortWrite(error);
            return;
        }
        keep->verifyAndComplete();
    });
}

void HttpTask::restartWhenQuiet()
{
    if (writesInFlight_ > 0)
        return;
    auto keep = self();
    auto next = [keep]() {
        if (keep->phase_ != Phase::Restarting) {
            keep->quiesce();
            return;
        }
        keep->restartNow();
    };
    if (output_) {
        std::shared_ptr<Output> closing = output_;
        closing->close([next](std::error_code) { next(); });
    } else {
        post(next);
    }
}

void HttpTask::restartNow()
{
    std::string kept = path_;
    reset();
    ++fileEpoch_;
    etag_.clear();
    lastModified_.clear();
    rangesSupported_ = !overrun_;
    path_ = kept;
    phase_ = Phase::Probing;
    startTimer();
    schedule();
}

void HttpTask::stop(bool, std::function<void()> done)
{
    stopCallback_ = std::move(done);
    phase_ = Phase::Stopping;
    leaveHostRegistry();
    // Closing the output (in quiesce) also ends a running allocation.
    cancelTimer();
    auto copy = workers_;
    for (auto& [id, worker] : copy) {
        worker->cancel();
        flushBuffer(*worker);
        closeConnection(*worker);
    }
    quiesce();
}

void HttpTask::quiesce()
{
    if (phase_ != Phase::Stopping || writesInFlight_ > 0 || !stopCallback_)
        return;
    saveResume();
    std::function<void()> done = std::move(stopCallback_);
    stopCallback_ = nullptr;
    if (output_) {
        auto keep = self();
        output_->close([keep, done, claim = std::move(claim_)](std::error_code) mutable {
            keep->output_.reset();
            keep->phase_ = Phase::Idle;
            claim.reset();
            done();
        });
        return;
    }
    phase_ = Phase::Idle;
    claim_.reset();
    done();
}

void HttpTask::closeConnection(Worker& w)
{
    auto keep = w.shared_from_this();
    const int family = w.ipFamily();
    if (w.bytesTotal > 0) {
        log::debug("{}: connection {} received {} bytes over IPv{}", formatGid(gid()), w.id, w.bytesTotal, family);
        const double seconds = static_cast<double>(RateLimiter::steadyNow() - w.startTime) / 1e9;
        const double speed = seconds > 0 ? static_cast<double>(w.bytesTotal) / seconds : 0;
        if (speed > 0) {
            ranges_.maxSpeed = std::max(ranges_.maxSpeed, speed);
            if ((family == 4 || family == 6) && w.mirror < mirrors_.size()) {
                FamilyStatus& status = family == 4 ? mirrors_[w.mirror].ipv4 : mirrors_[w.mirror].ipv6;
                status.speed = status.speed == 0 ? speed : (status.speed + speed) / 2;
            }
        }
    }
    ranges_.drop(w.id);
    if (w.mirror < mirrors_.size())
        mirrors_[w.mirror].active = std::max(0, mirrors_[w.mirror].active - 1);
    // A comparison that ends without its bytes is to be made again.
    if (w.checkSerial != 0 && !w.sampleHandedOn && w.mirror < mirrors_.size()
        && mirrors_[w.mirror].checkSerial == w.checkSerial && mirrors_[w.mirror].trust == MirrorTrust::Checking)
        mirrors_[w.mirror].trust = MirrorTrust::Unchecked;
    if (w.slot < slots_.size() && slots_[w.slot].worker.get() == &w)
        slots_[w.slot].worker.reset();
    workers_.erase(w.id);
    updateHostRegistration();
}

}  // namespace tulvo::http
