// Where an eDonkey download's received bytes go: gathered into runs that
// follow one another, handed to the engine's Output (the one writer to
// disk), counted against its bound, and hashed with MD4 as they go by when
// a part's bytes come in order, so that a part written in order is verified
// without reading it back. Reads of the file (a part whose bytes came out of
// order, digests for blame, blocks for upload) queue behind the writes before
// them on the same Output. Lives on the engine's loop; completions come back
// there through the callbacks, which hold what they need alive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ed2k/block_bytes.h"

namespace tulvo {
class Output;
}

namespace tulvo::ed2k {

class Md4;

class PartSink : public std::enable_shared_from_this<PartSink> {
public:
    using Range = std::pair<int64_t, int64_t>;  // end exclusive
    using Written = std::function<void(std::error_code)>;
    // The part's MD4 and whether every byte read for it was zero (a part
    // never written reads as zeros); an empty digest with an error.
    using Digest = std::function<void(std::error_code, std::string digest, bool blank)>;
    // The MD4 of each range; empty when a range could not be read.
    using RangeDigests = std::function<void(std::vector<std::string>)>;
    // A block for each range; an empty one where the range could not be read.
    using Blocks = std::function<void(std::vector<BlockBytes>)>;

    // What a download holds received and not yet written before its
    // sources stop asking; they ask again once half of it is written.
    static constexpr int64_t bound = int64_t{8} << 20;
    // A run goes to the file once it is this long.
    static constexpr size_t runLength = 512 * 1024;
    // Runs gathered at once, one for each source sending in order.
    static constexpr size_t runsAtOnce = 8;

    // written runs on the loop after every write, with its error.
    PartSink(std::shared_ptr<Output> output, int64_t fileSize, Written written);
    ~PartSink();
    PartSink(const PartSink&) = delete;
    PartSink& operator=(const PartSink&) = delete;

    Output& output() { return *output_; }
    // Writes and reads on the file whose completions have not run yet.
    int32_t jobs() const { return jobs_; }
    // Received and not yet written bytes reach the bound.
    bool full() const;

    // Received bytes at the offset; within the file and not crossing a part's end.
    void take(int64_t offset, std::string_view bytes);
    // Every gathered run goes to the file now.
    void flush();
    // The part's digest once its bytes are all in: what went by in order is
    // already hashed; the rest is read from the file after the writes.
    void digestPart(uint64_t part, Digest done);
    // The part is emptied to be fetched again: its running digest starts over.
    void forget(uint64_t part);
    void digestRanges(std::vector<Range> ranges, RangeDigests done);
    // The ranges as the file holds them after the writes before, read in one
    // job: a peer's requests wake the pool once, not once per block.
    void read(std::vector<Range> ranges, Blocks done);

private:
    struct Run {
        int64_t at = 0;
        std::string bytes;
    };
    // A part's digest so far: the bytes up to next went by in order. The
    // hash itself is touched only by jobs on the Output's queue.
    struct Running {
        std::shared_ptr<Md4> hash;
        int64_t next = 0;
    };

    // Adds what fits of the bytes to the run they continue, or to a new
    // one; returns how many it took.
    size_t append(int64_t offset, std::string_view bytes);
    void write(Run run);
    Running& running(uint64_t part);
    // Counts a job whose completion lowers the count before calling on.
    template <typename Done>
    auto counted(Done done);

    std::shared_ptr<Output> output_;
    int64_t fileSize_;
    Written written_;
    std::vector<Run> runs_;  // oldest first
    std::map<uint64_t, Running> running_;
    int32_t jobs_ = 0;
};

}  // namespace tulvo::ed2k
