// Which parts of an eDonkey file are verified, which bytes have arrived and
// which blocks are asked of which peer, and the choice of the next blocks for
// a peer. Beside it the eD2k hash scheme: hash-set length and root hash.
// Runs on the engine's loop; owners are identities, never dereferenced.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/interval_set.h"

namespace tulvo::ed2k {

class PeerClient;

inline constexpr int64_t partSize = 9728000;
// The longest block asked at once; blocks never cross a multiple of it
// counted from their part's start.
inline constexpr int64_t blockSize = 184320;

struct BlockRequest {
    int64_t end = 0;  // exclusive
    const PeerClient* owner = nullptr;
    int64_t requestedAt = 0;  // steady clock, nanoseconds
};

class PartMap {
public:
    using Range = std::pair<int64_t, int64_t>;
    using Requests = std::multimap<int64_t, BlockRequest>;  // by block start

    explicit PartMap(int64_t fileSize);

    int64_t fileSize() const { return fileSize_; }
    uint64_t partCount() const { return verified_.size(); }
    Range partRange(uint64_t part) const;
    static uint64_t partOf(int64_t offset) { return static_cast<uint64_t>(offset / partSize); }

    bool isVerified(uint64_t part) const { return part < verified_.size() && verified_[part]; }
    // Every byte of the part is present (verified or not).
    bool isComplete(uint64_t part) const;
    bool allVerified() const;
    const std::vector<bool>& verified() const { return verified_; }
    const IntervalSet& downloaded() const { return downloaded_; }
    int64_t downloadedBytes() const { return downloaded_.total(); }
    const Requests& requested() const { return requested_; }

    // Records received bytes (clipped to the file); yields the first part in
    // the range that is now complete and not verified.
    std::optional<uint64_t> addDownloaded(int64_t begin, int64_t end);
    void markVerified(uint64_t part);
    // Forgets the part's bytes so that it is fetched again.
    void markCorrupt(uint64_t part);

    // The peer's bitmap: bit i set when it has part i; empty means the whole file.
    bool wantsFrom(const std::vector<bool>& peerParts) const;
    // Chooses, records and returns up to maxBlocks blocks to ask of the owner.
    std::vector<Range> pickBlocks(const PeerClient* owner, const std::vector<bool>& peerParts, size_t maxBlocks,
                                  const std::vector<int32_t>& availability, bool preview, int64_t now);
    // Some missing byte of a part the peer offers is asked of another peer:
    // once that request is old, pickBlocks hands it to this owner too.
    bool heldByOthers(const PeerClient* owner, const std::vector<bool>& peerParts) const;
    // Drops the owner's first request starting at begin (arrived or given up).
    void releaseRequest(const PeerClient* owner, int64_t begin);
    // Drops every request of the owner (its connection ended).
    void releaseOwner(const PeerClient* owner);

private:
    bool wanted(uint64_t part, const std::vector<bool>& peerParts) const;
    template <typename Taken>
    void fillBlocks(uint64_t part, const PeerClient* owner, size_t maxBlocks, int64_t now, const Taken& taken,
                    std::vector<Range>& blocks);

    int64_t fileSize_;
    std::vector<bool> verified_;
    IntervalSet downloaded_;
    Requests requested_;
    int64_t longestRequest_ = 0;  // bounds the search for requests overlapping a range
};

// Part hashes a file has: none below one part, and one more than its parts
// for an exact multiple of the part size (the MD4 of empty data).
uint64_t hashSetLength(int64_t fileSize);
// The file hash from the part hashes. Throws ProtocolError for a hash that
// is not 16 bytes among several.
std::string ed2kRootHash(const std::vector<std::string>& partHashes);

}  // namespace tulvo::ed2k
