// Which mirrors delivered the bytes of each piece of a download that has
// piece hashes: a piece that fails its hash and came from one mirror alone
// names that mirror. One bit per mirror, for the first 64 mirrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tulvo::http {

class PieceOrigins {
public:
    // One empty mask per piece.
    void assign(size_t pieces, int64_t pieceLength);
    // Every mask empty again; the pieces stay.
    void clear();
    bool empty() const { return masks_.empty(); }
    // The mirror delivered count bytes at pos.
    void mark(size_t mirror, int64_t pos, int64_t count);
    // The piece's mirror, when one mirror alone delivered its bytes; the
    // piece's mask starts again empty either way.
    std::optional<size_t> takeSoleMirror(int64_t piece);
    // Masks follow the mirrors' indices when one is removed or inserted, so
    // a later corrupt piece still names the mirror that delivered it.
    void mirrorRemoved(size_t at);
    void mirrorInserted(size_t at);

private:
    std::vector<uint64_t> masks_;
    int64_t pieceLength_ = 0;
};

}  // namespace tulvo::http
