#include "ed2k/part_sink.h"

#include <algorithm>

#include "ed2k/md4.h"
#include "ed2k/part_map.h"
#include "engine/file.h"
#include "engine/output.h"

namespace tulvo::ed2k {

namespace {

// What a read of the file holds at once: below the 1 MiB from which the
// allocator maps a buffer afresh, so that a part's buffer is the last one's.
constexpr uint64_t kReadChunk = 524288;

// Fills the buffer from the offset; a read that ends early is an
// input/output error.
std::error_code readInto(File& file, uint64_t offset, char* buffer, uint64_t size)
{
    if (!file.isOpen())
        return std::make_error_code(std::errc::bad_file_descriptor);
    for (uint64_t done = 0; done < size;) {
        uint64_t count = 0;
        if (std::error_code error = file.read(offset + done, buffer + done, size - done, count))
            return error;
        if (count == 0)
            return std::make_error_code(std::errc::io_error);
        done += count;
    }
    return {};
}

// Reads [begin, end) in chunks, giving each to use.
template <typename Use>
std::error_code readEach(File& file, uint64_t begin, uint64_t end, Use use)
{
    if (begin >= end)
        return {};
    BlockBytes buffer(std::min(kReadChunk, end - begin));
    for (uint64_t at = begin; at < end;) {
        const uint64_t size = std::min<uint64_t>(buffer.size(), end - at);
        if (std::error_code error = readInto(file, at, buffer.data(), size))
            return error;
        use(std::string_view(buffer.data(), size));
        at += size;
    }
    return {};
}

}  // namespace

PartSink::PartSink(std::shared_ptr<Output> output, int64_t fileSize, Written written)
    : output_(std::move(output)), fileSize_(fileSize), written_(std::move(written))
{
    output_->setBound(bound);
}

PartSink::~PartSink() = default;

bool PartSink::full() const
{
    return output_->full();
}

template <typename Done>
auto PartSink::counted(Done done)
{
    ++jobs_;
    return [self = shared_from_this(), done = std::move(done)](auto&&... args) mutable {
        --self->jobs_;
        done(std::forward<decltype(args)>(args)...);
    };
}

PartSink::Running& PartSink::running(uint64_t part)
{
    auto it = running_.find(part);
    if (it == running_.end())
        it = running_.emplace(part, Running{std::make_shared<Md4>(), static_cast<int64_t>(part) * partSize}).first;
    return it->second;
}

void PartSink::take(int64_t offset, std::string_view bytes)
{
    output_->admit(static_cast<int64_t>(bytes.size()));
    while (!bytes.empty()) {
        const size_t used = append(offset, bytes);
        offset += static_cast<int64_t>(used);
        bytes.remove_prefix(used);
    }
}

size_t PartSink::append(int64_t offset, std::string_view bytes)
{
    const int64_t partEnd = static_cast<int64_t>(PartMap::partOf(offset) + 1) * partSize;
    auto run = std::find_if(runs_.begin(), runs_.end(), [offset, partEnd](const Run& r) {
        const int64_t end = r.at + static_cast<int64_t>(r.bytes.size());
        return end == offset && end < partEnd;
    });
    if (run == runs_.end()) {
        if (runs_.size() >= runsAtOnce) {
            write(std::move(runs_.front()));
            runs_.erase(runs_.begin());
        }
        runs_.push_back(Run{offset, output_->takeBlock(runLength)});
        run = std::prev(runs_.end());
    }
    // A run never grows past its length: a buffer that outgrew it would be
    // copied into one twice as long, on pages the kernel must clear first.
    const size_t used = std::min(bytes.size(), runLength - run->bytes.size());
    run->bytes.append(bytes.substr(0, used));
    if (run->bytes.size() >= runLength
        || run->at + static_cast<int64_t>(run->bytes.size()) >= std::min(partEnd, fileSize_)) {
        Run full = std::move(*run);
        runs_.erase(run);
        write(std::move(full));
    }
    return used;
}

void PartSink::flush()
{
    std::vector<Run> runs = std::move(runs_);
    runs_.clear();
    for (Run& run : runs)
        write(std::move(run));
}

void PartSink::write(Run run)
{
    if (run.bytes.empty())
        return;
    const uint64_t part = PartMap::partOf(run.at);
    Running& digest = running(part);
    // Bytes over ones already hashed (a range sent twice, or a peer's bytes
    // over another's) leave the running digest behind the file: it starts
    // over, and what it no longer covers is read back.
    if (run.at < digest.next)
        digest = Running{std::make_shared<Md4>(), static_cast<int64_t>(part) * partSize};
    Output::Tap tap;
    if (digest.next == run.at) {
        // Next in the part's order: hashed on the pool as it is written.
        digest.next += static_cast<int64_t>(run.bytes.size());
        tap = [hash = digest.hash](uint64_t, std::string_view bytes) { hash->update(bytes); };
    }
    output_->write(static_cast<uint64_t>(run.at), std::move(run.bytes), counted(written_), std::move(tap));
}

void PartSink::forget(uint64_t part)
{
    running_.erase(part);
}

void PartSink::digestPart(uint64_t part, Digest done)
{
    flush();
    const auto begin = static_cast<int64_t>(part) * partSize;
    const int64_t end = std::min(fileSize_, begin + partSize);
    Running digest = running(part);
    running_.erase(part);
    struct Result {
        std::string digest;
        bool blank = true;
    };
    auto result = std::make_shared<Result>();
    // Only what did not go by in order is read: nothing when the part came in order.
    // Bytes hashed in order were not looked at: such a part does not count as blank.
    auto work = [hash = digest.hash, from = digest.next, end, blank = digest.next == begin, result](File& file) {
        Md4 rest = *hash;
        bool zeros = blank;
        auto error = readEach(file, static_cast<uint64_t>(from), static_cast<uint64_t>(end),
                              [&](std::string_view bytes) {
                                  rest.update(bytes);
                                  zeros = zeros && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
                              });
        if (!error) {
            result->digest = rest.digest();
            result->blank = zeros;
        }
        return error;
    };
    output_->run(work, counted([result, done = std::move(done)](std::error_code error) {
        done(error, std::move(result->digest), !error && result->blank);
    }));
}

void PartSink::digestRanges(std::vector<Range> ranges, RangeDigests done)
{
    flush();
    auto digests = std::make_shared<std::vector<std::string>>();
    auto work = [ranges = std::move(ranges), digests](File& file) {
        for (const auto& [begin, end] : ranges) {
            Md4 hash;
            auto error = readEach(file, static_cast<uint64_t>(begin), static_cast<uint64_t>(end),
                                  [&](std::string_view bytes) { hash.update(bytes); });
            if (error) {
                digests->clear();
                return error;
            }
            digests->push_back(hash.digest());
        }
        return std::error_code{};
    };
    output_->run(work, counted([digests, done = std::move(done)](std::error_code) { done(std::move(*digests)); }));
}

void PartSink::read(std::vector<Range> ranges, Blocks done)
{
    auto blocks = std::make_shared<std::vector<BlockBytes>>(ranges.size());
    auto work = [ranges = std::move(ranges), blocks](File& file) {
        for (size_t i = 0; i < ranges.size(); ++i) {
            const auto [begin, end] = ranges[i];
            BlockBytes bytes(static_cast<size_t>(end - begin));
            if (!readInto(file, static_cast<uint64_t>(begin), bytes.data(), bytes.size()))
                (*blocks)[i] = std::move(bytes);
        }
        return std::error_code{};
    };
    output_->run(work, counted([blocks, done = std::move(done)](std::error_code) { done(std::move(*blocks)); }));
}

}  // namespace tulvo::ed2k
