// The asynchronous writer of one download's data file, for every protocol
// that writes its own files. Open, writes, reads of what was written and
// close run as jobs on the work pool, one after another in submission order,
// and each answers with a completion on the main loop. It is also where
// back-pressure lives: the blocks a download fills come from here and go
// back here once written, and a bound limits what a download holds received
// and not yet written, whatever protocol fills the blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/work_pool.h"

namespace tulvo {

class File;

class Output {
public:
    using Done = std::function<void(std::error_code)>;

    // Bytes a download may hold received and not yet written (in blocks
    // being filled, waiting or being written) before it stops receiving;
    // it receives again once half of them are written.
    static constexpr int64_t window = 2 * 1024 * 1024;
    // A block is filled to its size and handed on before it would grow:
    // between these sizes, smaller when more connections fill blocks at once.
    static constexpr int64_t minBlock = 64 * 1024;
    static constexpr int64_t maxBlock = 256 * 1024;
    static int64_t blockSize(int64_t fillers);

    // Opens nothing yet. Call from the main loop only.
    Output(WorkPool& pool, std::string path);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    const std::string& path() const { return path_; }
    // A name the program chose: a symbolic link there is never opened.
    void refuseLinks() { followLinks_ = false; }

    // Back-pressure for a download that counts its bytes here. Received
    // bytes are admitted as they arrive and stop counting when the write
    // that carries them completes; past the bound the download takes no
    // more, and once half of it is written again onRoom runs (on the loop,
    // never inside these calls). A download that keeps its own count
    // admits nothing and nothing is counted for it.
    void setBound(int64_t bytes);
    int64_t bound() const;
    void admit(int64_t bytes);
    int64_t unwritten() const;
    bool full() const;
    void onRoom(std::function<void()> resume);

    // Opens or creates the file (emptying it with truncate) and, with a length
    // of at least 1, reserves it sparse or with real blocks.
    void open(bool truncate, bool fullAllocation, int64_t length, Done done);
    // An empty block with room for size bytes: a written one when one is
    // spare (a fresh block faults in every page again), else a new one.
    std::string takeBlock(size_t size);
    // Writes the whole block at the offset; the block is taken over, not copied,
    // and kept for takeBlock once written. Without an open file the
    // completion carries the bad-descriptor code.
    void write(uint64_t offset, std::string bytes, Done done);
    // Sees a block's bytes on the pool once they are written, before the
    // next job: digests taken as the bytes go by, in submission order.
    using Tap = std::function<void(uint64_t offset, std::string_view bytes)>;
    void write(uint64_t offset, std::string bytes, Done done, Tap tap);
    // A job in the same order, for work on the file as the writes before it
    // left it (reading back, digests). Runs with the file open or not; its
    // error is the completion's.
    using Work = std::function<std::error_code(File&)>;
    void run(Work work, Done done);
    // After the writes submitted so far: their bytes are made durable off the
    // loop (WorkPool::durability), and durable runs once they are, which may
    // be long after the close or never (at exit). Holds up no later job.
    void settle(Done durable);
    // Stops a running allocation at once, then closes the file, without a
    // sync (settle asks for one). The completion reports a failed close.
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
    // the loop's turn (WorkPool::gather); settled as with settle, durable
    // running once it is, unless durable is empty; after a failure, durable
    // runs (with the bad-descriptor code) after done. Nothing else may be
    // submitted before it completes.
    void writeWhole(bool truncate, std::vector<Block> blocks, WholeDone done, Done durable);

private:
    // Written blocks kept for the next fills: a few, since the window holds
    // few blocks at a time.
    struct Spares;
    struct Pressure;

    WorkPool& pool_;
    WorkPool::Queue queue_;
    std::string path_;
    bool followLinks_ = true;
    std::shared_ptr<File> file_;
    std::shared_ptr<Spares> spares_;
    std::shared_ptr<Pressure> pressure_;
};

}  // namespace tulvo
