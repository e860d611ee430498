/*
 * Holds a segment's bytes in fixed-size pieces and charges them to a budget shared between bodies.
 * adopt() reserves a whole piece before taking it, read() copies across pieces, and the destructor
 * returns both the reservation and the pieces, which the budget keeps for reuse while there is
 * room.
 */
#include "media/segment_body.h"

#include <algorithm>
#include <cstring>

namespace tulvo::media {

bool BodyBudget::reserve(int64_t bytes)
{
    int64_t held = held_.load();
    do {
        // A failed exchange reloads `held`, so the limit is tested again against the current
        // total.
        if (held + bytes > limit_)
            return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

void BodyBudget::release(int64_t bytes)
{
    held_.fetch_sub(bytes);
}

std::unique_ptr<char[]> takeSparePiece(std::mutex& mutex, Pieces& spare)
{
    {
        // The lock covers only the list; the allocation below runs outside it.
        std::lock_guard lock(mutex);
        if (!spare.empty()) {
            std::unique_ptr<char[]> piece = std::move(spare.back());
            spare.pop_back();
            return piece;
        }
    }
    // Not zeroed: every byte is written before it is read.
    return std::unique_ptr<char[]>(new char[SegmentBody::kPieceBytes]);
}

std::unique_ptr<char[]> BodyBudget::takePiece()
{
    return takeSparePiece(mutex_, spare_);
}

void BodyBudget::givePiece(std::unique_ptr<char[]> piece)
{
    // What is spare and what bodies hold stay within the limit together.
    std::lock_guard lock(mutex_);
    // With a limit of four pieces, two held and one spare, this one is kept (1 + 1 + 2); the next
    // would make five and is freed.
    if (piece && static_cast<int64_t>((spare_.size() + 1) * SegmentBody::kPieceBytes) + held_.load() <= limit_)
        spare_.push_back(std::move(piece));
}

SegmentBody::~SegmentBody()
{
    if (!budget_)
        return;
    // Released before the pieces go back, otherwise givePiece would count them as held and spare
    // at once.
    if (reserved_ > 0)
        budget_->release(reserved_);
    for (std::unique_ptr<char[]>& piece : pieces_)
        budget_->givePiece(std::move(piece));
}

bool SegmentBody::adopt(std::unique_ptr<char[]>& piece, size_t used)
{
    // Every piece but the last is full, so an offset finds its piece by division.
    if (size_ % static_cast<int64_t>(kPieceBytes) != 0 || used > kPieceBytes)
        return false;
    if (!budget_ || !budget_->reserve(static_cast<int64_t>(kPieceBytes)))
        return false;
    reserved_ += static_cast<int64_t>(kPieceBytes);
    pieces_.push_back(std::move(piece));
    size_ += static_cast<int64_t>(used);
    return true;
}

size_t SegmentBody::read(int64_t offset, uint8_t* out, size_t length) const
{
    // Expects an offset of zero or more. A read that starts 10 bytes before a piece boundary takes
    // those 10, then goes on in the next piece; at the end of the body it returns fewer bytes than
    // asked, or 0.
    size_t done = 0;
    while (done < length && offset < size_) {
        const auto index = static_cast<size_t>(offset / static_cast<int64_t>(kPieceBytes));
        const auto within = static_cast<size_t>(offset % static_cast<int64_t>(kPieceBytes));
        const size_t available = static_cast<size_t>(std::min<int64_t>(
            static_cast<int64_t>(kPieceBytes - within), size_ - offset));
        const size_t n = std::min(available, length - done);
        std::memcpy(out + done, pieces_[index].get() + within, n);
        done += n;
        offset += static_cast<int64_t>(n);
    }
    return done;
}

}  // namespace tulvo::media
