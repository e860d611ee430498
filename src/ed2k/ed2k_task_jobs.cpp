// The eDonkey task's file work. The file is the engine's Output, as for every
// download that writes its own file: opening, the writes the sink hands it,
// reads and digests of what was written, syncs and the close run on the work
// pool one after another in submission order (a part's digest reads the bytes
// the writes before it wrote; the close comes last), and their completions
// run on the loop, where the counters let a stop close the file only after
// every job of the run has finished.
#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "core/error.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/packing.h"
#include "ed2k/part_sink.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/output.h"

namespace tulvo::ed2k {

std::shared_ptr<Ed2kTask> Ed2kTask::self()
{
    return std::static_pointer_cast<Ed2kTask>(shared_from_this());
}

void Ed2kTask::openJob(bool truncate, bool full, bool check)
{
    output = std::make_shared<Output>(engine().workPool(), path);
    std::weak_ptr<Ed2kTask> weak = self();
    sink = std::make_shared<PartSink>(output, static_cast<int64_t>(link.size), [weak](std::error_code error) {
        if (auto task = weak.lock())
            task->onWriteDone(error);
    });
    output->onRoom([weak] {
        if (auto task = weak.lock(); task && task->state == State::Downloading)
            task->resumeRequests();
    });
    ++pendingIo;
    // Parts are judged by their hashes, not by a record: a file found at
    // full length without stored progress is checked, never trusted.
    DownloadFile::open(output, fileOrigin, truncate, full, static_cast<int64_t>(link.size), nullptr,
                       [task = self(), check](std::error_code error) {
                           --task->pendingIo;
                           task->onOpened(error, check);
                       });
}

void Ed2kTask::hashJob(uint64_t part, Digest done)
{
    ++pendingHashes;
    sink->digestPart(part, [task = self(), done = std::move(done)](std::error_code error, std::string digest,
                                                                   bool blank) {
        task->onHashDone(error, std::move(digest), blank, done);
    });
}

void Ed2kTask::onHashDone(std::error_code error, std::string digest, bool blank, const Digest& done)
{
    --pendingHashes;
    if (state == State::Stopping) {
        tryClose();
        return;
    }
    if (error) {
        finish(EndKind::Failed, ErrorCode::WriteFailed,
               fmt::format("Cannot read {}: {}", path, error.message()));
        return;
    }
    done(std::move(digest), blank);
}

void Ed2kTask::digestJob(std::vector<PartMap::Range> ranges, RangeDigests done)
{
    ++pendingHashes;
    sink->digestRanges(std::move(ranges), [task = self(), done = std::move(done)](std::vector<std::string> digests) {
        --task->pendingHashes;
        // What the digests tell of a source holds when the run is ending
        // too: the part they prove may have been the last one.
        done(std::move(digests));
        task->tryClose();
    });
}

void Ed2kTask::onWriteDone(std::error_code error)
{
    if (!error || state == State::Stopping) {
        tryClose();
        return;
    }
    const ErrorCode code = isDiskFull(error) ? ErrorCode::DiskFull : ErrorCode::WriteFailed;
    finish(EndKind::Failed, code, fmt::format("Cannot write {}: {}", path, error.message()));
}

void Ed2kTask::settleVerified()
{
    if (settling) {
        settleAgain = true;
        return;
    }
    if (std::find(unsettled.begin(), unsettled.end(), true) == unsettled.end())
        return;
    settling = true;
    settleAgain = false;
    // The close does not wait for it: a record saved meanwhile counts those
    // parts as bytes to hash again, and the next save, once they are
    // durable, as verified.
    output->settle([task = self(), run = runNumber, vouched = unsettled](std::error_code error) {
        task->onSettled(run, vouched, error);
    });
}

void Ed2kTask::onSettled(uint64_t run, const std::vector<bool>& vouched, std::error_code error)
{
    if (run != runNumber)
        return;  // a later run has its own parts to vouch for
    settling = false;
    if (!error) {
        for (size_t i = 0; i < vouched.size() && i < unsettled.size(); ++i)
            if (vouched[i])
                unsettled[i] = false;
        saveResume();
    }
    if (settleAgain && !closing && state != State::Idle)
        settleVerified();
}

void Ed2kTask::closeJob()
{
    closing = true;
    ++pendingIo;
    output->close([task = self()](std::error_code) {
        --task->pendingIo;
        task->onCloseDone();
    });
}

void Ed2kTask::onCloseDone()
{
    closing = false;
    state = State::Idle;
    releaseClaims();
    saveResume();
    if (stopDone) {
        // The engine asked for this stop and decides what comes next.
        auto done = std::move(stopDone);
        stopDone = nullptr;
        done();
        return;
    }
    switch (endKind) {
    case EndKind::Completed:
        complete();
        break;
    case EndKind::Failed:
        fail(endCode, endMessage);
        break;
    case EndKind::Stopped:
        break;
    }
}

void Ed2kTask::blockJob(std::vector<Range> ranges, bool pack, BlockDone done)
{
    sink->read(std::move(ranges), [task = self(), pack, done = std::move(done)](std::vector<BlockBytes> blocks) {
        // A stop waits for the reads under way: the last one lets it close.
        const bool stopping = task->state == State::Stopping;
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (stopping || blocks[i].empty())
                done(i, std::nullopt);
            else if (!pack)
                done(i, Block{std::move(blocks[i]), {}});
            else
                task->packJob(i, std::move(blocks[i]), done);
        }
        if (stopping)
            task->tryClose();
    });
}

void Ed2kTask::packJob(size_t index, BlockBytes data, BlockDone done)
{
    // Off the file's queue: the reads of other blocks need not wait for zlib.
    WorkPool& pool = engine().workPool();
    auto block = std::make_shared<Block>(Block{std::move(data), {}});
    pool.jobPosted();
    pool.post([&pool, index, task = self(), block, done = std::move(done)]() mutable {
        if (!deflatePacked(block->packed, block->data.view()))
            block->packed.clear();
        pool.complete([&pool, index, task, block, done = std::move(done)] {
            pool.jobCompleted();
            task->onPacked(index, std::move(*block), done);
        });
    });
}

void Ed2kTask::onPacked(size_t index, Block block, const BlockDone& done)
{
    compressFailures = block.packed.empty() ? compressFailures + 1 : 0;
    done(index, std::move(block));
}

}  // namespace tulvo::ed2k
