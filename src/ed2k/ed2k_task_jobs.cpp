// The eDonkey task's file jobs. Each runs on the work pool through the task's
// own queue, so one task's jobs run one at a time in posting order (a part's
// hash reads the bytes the writes before it wrote; the close comes last), and
// touches only the File and its own buffer. Its completion runs on the loop,
// where the counters pendingIo and pendingHashes let a stop close the file
// only after every job of the run has finished.
#include <algorithm>
#include <cerrno>

#include "core/error.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/md4.h"
#include "ed2k/packing.h"
#include "engine/engine.h"
#include "engine/file.h"

namespace tulvo::ed2k {

namespace {

constexpr uint64_t hashReadSize = 1048576;  // also what a hash holds at once

// Reads the whole range; a read that ends early is an input/output error.
std::error_code readRange(File& file, uint64_t begin, uint64_t end, std::string& buffer, uint64_t chunk)
{
    buffer.resize(end - begin);
    uint64_t done = 0;
    while (done < buffer.size()) {
        uint64_t count = 0;
        const uint64_t want = std::min<uint64_t>(chunk, buffer.size() - done);
        if (std::error_code error = file.read(begin + done, buffer.data() + done, want, count))
            return error;
        if (count == 0)
            return std::make_error_code(std::errc::io_error);
        done += count;
    }
    return {};
}

}  // namespace

std::shared_ptr<Ed2kTask> Ed2kTask::self()
{
    return std::static_pointer_cast<Ed2kTask>(shared_from_this());
}

void Ed2kTask::openJob(std::shared_ptr<File> opening, bool truncate, bool full, bool check)
{
    WorkPool& pool = engine().workPool();
    pool.jobPosted();
    strand->post([&pool, task = self(), opening = std::move(opening), target = path, truncate, full,
                  length = static_cast<int64_t>(link.size), check] {
        std::error_code error = opening->open(target, truncate);
        if (!error)
            error = opening->allocate(length, full);
        pool.complete([&pool, task, opening, error, check] {
            pool.jobCompleted();
            task->onOpenDone(opening, error, check);
        });
    });
}

void Ed2kTask::onOpenDone(std::shared_ptr<File> opened, std::error_code error, bool check)
{
    file = std::move(opened);
    onOpened(error, check);
}

void Ed2kTask::hashJob(uint64_t begin, uint64_t end, Digest done)
{
    WorkPool& pool = engine().workPool();
    pool.jobPosted();
    strand->post([&pool, task = self(), target = file, begin, end, done = std::move(done)] {
        std::error_code error;
        std::string digest;
        bool blank = true;
        if (target) {
            // Hashed as it is read: a part's worth of memory is never held,
            // and a check that posts every part's job at once holds one
            // buffer per job running.
            Md4 hash;
            std::string buffer;
            for (uint64_t at = begin; at < end && !error; at += buffer.size()) {
                error = readRange(*target, at, std::min(end, at + hashReadSize), buffer, hashReadSize);
                if (error)
                    break;
                hash.update(buffer);
                blank = blank && std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; });
            }
            if (!error)
                digest = hash.digest();
        }
        pool.complete([&pool, task, error, digest = std::move(digest), blank, done] {
            pool.jobCompleted();
            task->onHashDone(error, digest, blank, done);
        });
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
        finish(EndKind::Failed, static_cast<int32_t>(ErrorCode::WriteFailed),
               fmt::format("Cannot read {}: {}", path, error.message()));
        return;
    }
    done(std::move(digest), blank);
}

void Ed2kTask::digestJob(std::vector<PartMap::Range> ranges, RangeDigests done)
{
    ++pendingHashes;
    WorkPool& pool = engine().workPool();
    pool.jobPosted();
    strand->post([&pool, task = self(), target = file, ranges = std::move(ranges), done = std::move(done)] {
        std::vector<std::string> digests;
        std::string buffer;
        bool failed = !target;
        for (const auto& [begin, end] : ranges) {
            Md4 hash;
            for (auto at = static_cast<uint64_t>(begin); !failed && at < static_cast<uint64_t>(end);
                 at += buffer.size()) {
                failed = bool(readRange(*target, at, std::min<uint64_t>(end, at + hashReadSize), buffer, hashReadSize));
                if (!failed)
                    hash.update(buffer);
            }
            if (failed)
                break;
            digests.push_back(hash.digest());
        }
        if (failed)
            digests.clear();
        pool.complete([&pool, task, digests = std::move(digests), done]() mutable {
            pool.jobCompleted();
            --task->pendingHashes;
            // What the digests tell of a source holds when the run is ending
            // too: the part they prove may have been the last one.
            done(std::move(digests));
            task->tryClose();
        });
    });
}

void Ed2kTask::writeJob(int64_t offset, std::string bytes)
{
    ++pendingIo;
    WorkPool& pool = engine().workPool();
    pool.jobPosted();
    strand->post([&pool, task = self(), target = file, offset, bytes = std::move(bytes)]() mutable {
        std::error_code error = target ? target->write(static_cast<uint64_t>(offset), bytes.data(), bytes.size())
                                       : std::make_error_code(std::errc::bad_file_descriptor);
        pool.complete([&pool, task, error, bytes = std::move(bytes)]() mutable {
            pool.jobCompleted();
            task->onWriteDone(error, std::move(bytes));
        });
    });
}

void Ed2kTask::onWriteDone(std::error_code error, std::string written)
{
    --pendingIo;
    const bool wasBehind = writesBehind();
    unwrittenBytes -= written.size();
    if (state == State::Downloading && spareBuffers.size() < 4 && written.capacity() >= writeChunk) {
        written.clear();
        spareBuffers.push_back(std::move(written));
    }
    if (wasBehind && !writesBehind() && state == State::Downloading)
        resumeRequests();
    if (!error || state == State::Stopping) {
        tryClose();
        return;
    }
    const ErrorCode code = isDiskFull(error) ? ErrorCode::DiskFull : ErrorCode::WriteFailed;
    finish(EndKind::Failed, static_cast<int32_t>(code), fmt::format("Cannot write {}: {}", path, error.message()));
}

void Ed2kTask::syncJob()
{
    ++pendingIo;
    WorkPool& pool = engine().workPool();
    pool.jobPosted();
    strand->post([&pool, task = self(), target = file] {
        if (target)
            target->flush();
        pool.complete([&pool, task] {
            pool.jobCompleted();
            task->onSyncDone();
        });
    });
}

void Ed2kTask::onSyncDone()
{
    --pendingIo;
    tryClose();
}

void Ed2kTask::closeJob()
{
    ++pendingIo;
    std::shared_ptr<File> closing = std::move(file);
    file.reset();
    WorkPool& pool = engine().workPool();
    pool.jobPosted();
    strand->post([&pool, task = self(), closing = std::move(closing)] {
        if (closing && closing->isOpen()) {
            closing->flush();
            closing->close();
        }
        pool.complete([&pool, task] {
            pool.jobCompleted();
            task->onCloseDone();
        });
    });
}

void Ed2kTask::onCloseDone()
{
    --pendingIo;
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

void Ed2kTask::blockJob(uint64_t begin, uint64_t end, bool pack, BlockDone done)
{
    WorkPool& pool = engine().workPool();
    pool.jobPosted();
    strand->post([&pool, task = self(), target = file, begin, end, pack, done = std::move(done)] {
        std::optional<Block> block;
        std::string data;
        if (target && end > begin && !readRange(*target, begin, end, data, end - begin)) {
            block.emplace();
            if (pack && !deflatePacked(block->packed, data))
                block->packed.clear();
            block->data = std::move(data);
        }
        pool.complete([&pool, task, block = std::move(block), pack, done] {
            pool.jobCompleted();
            task->onBlockDone(block, pack, done);
        });
    });
}

void Ed2kTask::onBlockDone(std::optional<Block> block, bool pack, const BlockDone& done)
{
    if (block && pack)
        compressFailures = block->packed.empty() ? compressFailures + 1 : 0;
    done(std::move(block));
}

}  // namespace tulvo::ed2k
