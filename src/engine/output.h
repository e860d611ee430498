// The asynchronous writer of one download's data file. Open, writes and close
// run as jobs on the work pool, one after another in submission order, and
// each answers with a completion on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/work_pool.h"

namespace tulvo {

class File;

class Output {
public:
    using Done = std::function<void(std::error_code)>;
    // A write's completion also gets the block back, emptied with its memory
    // kept, so that the caller may fill it again: fresh blocks of this size
    // cost page faults on every fill once the allocator has returned them.
    using WriteDone = std::function<void(std::error_code, std::string spent)>;

    // Opens nothing yet. Call from the main loop only.
    Output(WorkPool& pool, std::string path);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    const std::string& path() const { return path_; }

    // Opens or creates the file (emptying it with truncate) and, with a length
    // of at least 1, reserves it sparse or with real blocks.
    void open(bool truncate, bool fullAllocation, int64_t length, Done done);
    // Writes the whole block at the offset; the block is taken over, not copied.
    // Without an open file the completion carries the bad-descriptor code.
    void write(uint64_t offset, std::string bytes, WriteDone done);
    // Stops a running allocation at once, then flushes and closes the file.
    // The completion reports a failed flush: the data may not be on the disk.
    void close(Done done);

    struct Block {
        uint64_t offset = 0;
        std::string bytes;
    };
    // Failure of the open, or of a write or the flush.
    using WholeDone = std::function<void(std::error_code opening, std::error_code writing)>;
    // open, every write and close as one job, for a body that is all there
    // (the blocks cover the whole file, so nothing is reserved): one trip to
    // the pool instead of one per step, shared with the other whole files of
    // the loop's turn (WorkPool::gather), on the disk before the completion
    // as with close. Nothing else may be submitted before it completes.
    void writeWhole(bool truncate, std::vector<Block> blocks, WholeDone done);

private:
    WorkPool& pool_;
    WorkPool::Queue queue_;
    std::string path_;
    std::shared_ptr<File> file_;
};

}  // namespace tulvo
