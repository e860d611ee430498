/*
 * Keeps a 64-bit mask per piece, where bit m stands for the mirror at index m. Delivered bytes set
 * bits, and reading a piece's mask also empties it for the next attempt. Nothing is recorded until
 * assign has sized the masks.
 */
#include "http/piece_origins.h"

#include <algorithm>

namespace tulvo::http {

void PieceOrigins::assign(size_t pieces, int64_t pieceLength)
{
    masks_.assign(pieces, 0);
    pieceLength_ = pieceLength;
}

void PieceOrigins::clear()
{
    std::fill(masks_.begin(), masks_.end(), 0);
}

void PieceOrigins::mark(size_t mirror, int64_t pos, int64_t count)
{
    if (masks_.empty() || mirror >= 64 || pieceLength_ <= 0)
        return;
    const int64_t first = pos / pieceLength_;
    // The last byte is pos + count - 1: with pieces of 100, 100 bytes at 250 mark pieces 2 and 3.
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(masks_.size()) - 1, (pos + count - 1) / pieceLength_);
    for (int64_t p = first; p <= last; ++p)
        masks_[static_cast<size_t>(p)] |= uint64_t{1} << mirror;
}

std::optional<size_t> PieceOrigins::takeSoleMirror(int64_t piece)
{
    if (piece < 0 || static_cast<size_t>(piece) >= masks_.size())
        return std::nullopt;
    const uint64_t mask = masks_[static_cast<size_t>(piece)];
    masks_[static_cast<size_t>(piece)] = 0;
    // Clearing the lowest set bit leaves zero only for a single mirror: 0100 passes, 0110 leaves
    // 0100.
    if (mask == 0 || (mask & (mask - 1)) != 0)
        return std::nullopt;
    size_t m = 0;
    while (((mask >> m) & 1) == 0)
        ++m;
    return m;
}

void PieceOrigins::mirrorRemoved(size_t at)
{
    if (at >= 64)
        return;
    // Bits above the removed mirror move down.
    for (uint64_t& mask : masks_) {
        const uint64_t below = mask & ((uint64_t{1} << at) - 1);
        // Removing index 1 turns 1101 into 111. At 63 the shift would be by 64, which is
        // undefined.
        mask = at == 63 ? below : below | ((mask >> (at + 1)) << at);
    }
}

void PieceOrigins::mirrorInserted(size_t at)
{
    if (at >= 64)
        return;
    // Bits from the inserted mirror on move up.
    for (uint64_t& mask : masks_) {
        const uint64_t below = mask & ((uint64_t{1} << at) - 1);
        // The new mirror's bit starts at zero: inserting at 1 turns 0111 into 1101.
        mask = at == 63 ? below : below | ((mask >> at) << (at + 1));
    }
}

}  // namespace tulvo::http
