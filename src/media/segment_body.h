// A fetched segment's bytes kept in memory as they were written to its cache
// file, so that the segment check and the remux of a recording read them
// from here instead of reading the file back. The cache file stays the
// resume record, written once. Bodies are kept in pieces that never move
// (no copy when one grows) and within one budget per task, shared by the
// transfers filling them and the remux still to read them: a body that would
// pass it is dropped, and its segment is read from its file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tulvo::media {

using Pieces = std::vector<std::unique_ptr<char[]>>;

// A piece of SegmentBody::kPieceBytes: the last of `spare` (guarded by
// `mutex`) when there is one, else a new one.
std::unique_ptr<char[]> takeSparePiece(std::mutex& mutex, Pieces& spare);

// The bytes all kept bodies of a task may hold together, and the pieces
// they are kept in: a recording's transfers and remux pass the same few
// pieces around instead of the allocator handing out and taking back
// megabytes a second.
class BodyBudget {
public:
    explicit BodyBudget(int64_t limit) : limit_(limit) {}

    // False, taking nothing, when `bytes` more would pass the limit.
    bool reserve(int64_t bytes);
    void release(int64_t bytes);
    int64_t held() const { return held_.load(); }

    // A piece of SegmentBody::kPieceBytes, reused when one is spare.
    std::unique_ptr<char[]> takePiece();
    // Keeps a piece for reuse while the spare ones stay within the limit.
    void givePiece(std::unique_ptr<char[]> piece);

private:
    const int64_t limit_;
    std::atomic<int64_t> held_{0};
    std::mutex mutex_;
    Pieces spare_;
};

class SegmentBody {
public:
    static constexpr size_t kPieceBytes = 262144;

    explicit SegmentBody(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    ~SegmentBody();
    SegmentBody(const SegmentBody&) = delete;
    SegmentBody& operator=(const SegmentBody&) = delete;

    // Takes a piece of kPieceBytes holding `used` bytes as the body's next;
    // false, leaving the piece with the caller, when the budget refuses it.
    bool adopt(std::unique_ptr<char[]>& piece, size_t used);

    int64_t size() const { return size_; }
    // Copies up to `length` bytes from `offset` into `out`; the count, 0 at the end.
    size_t read(int64_t offset, uint8_t* out, size_t length) const;

private:
    std::shared_ptr<BodyBudget> budget_;
    std::vector<std::unique_ptr<char[]>> pieces_;
    int64_t size_ = 0;
    int64_t reserved_ = 0;
};

using SharedBody = std::shared_ptr<const SegmentBody>;

}  // namespace tulvo::media
