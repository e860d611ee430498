// Part bookkeeping and block selection for eDonkey downloads.
#include "ed2k/part_map.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <tuple>

#include "ed2k/md4.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

namespace {

// A last part this short is hardly worth previewing alone: the part before it joins.
constexpr int64_t previewTailThreshold = 3242666;
// Another peer's request older than this may be asked again when nothing else is left.
constexpr int64_t staleRequestAge = 5'000'000'000;

// The minimal-standard generator (48271, 2^31 - 1), one per thread, seeded
// once from the system's random device; std::minstd_rand is exactly that.
uint32_t nextSelectionRandom()
{
    thread_local std::minstd_rand generator(std::random_device{}());
    return static_cast<uint32_t>(generator());
}

struct PartCandidate {
    uint64_t part = 0;
    uint32_t notOwnRequest = 1;
    uint32_t notPreview = 1;
    uint32_t untouched = 0;
    int32_t availability = 0;
    uint32_t random = 0;

    // Compared from left to right, smaller first: a part this owner is already asked for beats a
    // preview part, then a started part beats a fresh one, then the lower availability wins, and
    // chance settles the rest. The tuple holds references, so it must not outlive the candidate.
    auto key() const { return std::tie(notOwnRequest, notPreview, untouched, availability, random); }
};

}  // namespace

// Rounds up: 9728000 bytes make one part, 9728001 make two, and an empty file has none.
PartMap::PartMap(int64_t fileSize)
    : fileSize_(fileSize), verified_(fileSize > 0 ? static_cast<size_t>((fileSize + partSize - 1) / partSize) : 0)
{
}

PartMap::Range PartMap::partRange(uint64_t part) const
{
    const int64_t begin = static_cast<int64_t>(part) * partSize;
    return {begin, std::min(fileSize_, begin + partSize)};
}

bool PartMap::isComplete(uint64_t part) const
{
    const auto [begin, end] = partRange(part);
    return part < partCount() && downloaded_.contains(begin, end);
}

bool PartMap::allVerified() const { return std::find(verified_.begin(), verified_.end(), false) == verified_.end(); }

std::optional<uint64_t> PartMap::addDownloaded(int64_t begin, int64_t end)
{
    begin = std::max<int64_t>(begin, 0);
    end = std::min(end, fileSize_);
    if (begin >= end)
        return std::nullopt;
    downloaded_.add(begin, end);
    // The end is exclusive, so the last byte is at end - 1: a range ending at 9728000 touches part
    // 0 and not part 1.
    for (uint64_t part = partOf(begin); part <= partOf(end - 1); ++part)
        if (!verified_[part] && isComplete(part))
            return part;
    return std::nullopt;
}

void PartMap::markVerified(uint64_t part)
{
    if (part >= partCount())
        return;
    verified_[part] = true;
    const auto [begin, end] = partRange(part);
    // Adding the whole range keeps a verified part complete, even if its bytes were never recorded
    // one by one.
    downloaded_.add(begin, end);
}

void PartMap::markCorrupt(uint64_t part)
{
    if (part >= partCount())
        return;
    verified_[part] = false;
    const auto [begin, end] = partRange(part);
    // With the flag and the bytes both gone, wanted holds for the part again. Requests still
    // recorded in it stay until they are released.
    downloaded_.remove(begin, end);
}

bool PartMap::wanted(uint64_t part, const std::vector<bool>& peerParts) const
{
    // A bitmap shorter than the part count means the peer lacks the parts beyond its end.
    const bool peerHas = peerParts.empty() || (part < peerParts.size() && peerParts[part]);
    return peerHas && !verified_[part] && !isComplete(part);
}

bool PartMap::wantsFrom(const std::vector<bool>& peerParts) const
{
    for (uint64_t part = 0; part < partCount(); ++part)
        if (wanted(part, peerParts))
            return true;
    return false;
}

// Walks the part's missing ranges and cuts them into blocks, appending to what earlier parts gave.
// The taken predicate decides which recorded requests stand in the way, so the same walk serves
// both passes of pickBlocks.
template <typename Taken>
void PartMap::fillBlocks(uint64_t part, const PeerClient* owner, size_t maxBlocks, int64_t now, const Taken& taken,
                         std::vector<Range>& blocks)
{
    const auto [start, end] = partRange(part);
    int64_t cursor = start;
    while (blocks.size() < maxBlocks) {
        const std::optional<Range> gap = downloaded_.firstGap(cursor, end);
        if (!gap)
            return;
        auto [first, last] = *gap;
        // Step over taken requests that hold the first missing byte; a
        // request can only hold it if it starts within its longest length.
        for (bool moved = true; moved && first < last;) {
            moved = false;
            // With a longest request of 184320 and first at 200000 the search starts at 15681: a
            // request from 15680 ends at 200000 at the latest and cannot hold that byte.
            for (auto it = requested_.lower_bound(first - longestRequest_ + 1);
                 it != requested_.end() && it->first <= first; ++it) {
                if (it->second.end > first && taken(it->second)) {
                    first = it->second.end;
                    // The new position may lie inside another request, so the search repeats until
                    // nothing moves it.
                    moved = true;
                    break;
                }
            }
        }
        // The block ends where the next taken request begins.
        for (auto it = requested_.upper_bound(first); first < last && it != requested_.end() && it->first < last; ++it)
            if (taken(it->second)) {
                last = it->first;
                break;
            }
        if (first < last) {
            // Cuts at the next multiple of blockSize from the part's start. In part 0 with first
            // at 200000, the remainder is 15680, so the block ends at 368640, twice 184320, unless
            // last comes sooner.
            const int64_t blockEnd = std::min(last, first + blockSize - (first - start) % blockSize);
            requested_.emplace(first, BlockRequest{blockEnd, owner, now});
            // This only grows. Releasing the longest request leaves it as it is, which merely
            // widens later searches; a value too small would miss overlapping requests.
            longestRequest_ = std::max(longestRequest_, blockEnd - first);
            blocks.emplace_back(first, blockEnd);
            cursor = blockEnd;
        } else {
            // Taken requests cover the rest of this gap, so the walk goes on behind it.
            cursor = gap->second;
        }
    }
}

std::vector<PartMap::Range> PartMap::pickBlocks(const PeerClient* owner, const std::vector<bool>& peerParts,
                                                size_t maxBlocks, const std::vector<int32_t>& availability,
                                                bool preview, int64_t now)
{
    const uint64_t parts = partCount();
    // The first and last parts count, and the one before a short last part. A file of 30184000
    // bytes has four parts, the last of 1000000 bytes, so parts 0, 2 and 3 qualify.
    const auto isPreviewPart = [&](uint64_t part) {
        if (part == 0 || part + 1 == parts)
            return true;
        const auto [lastBegin, lastEnd] = partRange(parts - 1);
        return part + 2 == parts && lastEnd - lastBegin < previewTailThreshold;
    };

    std::vector<PartCandidate> candidates;
    for (uint64_t part = 0; part < parts; ++part) {
        if (!wanted(part, peerParts))
            continue;
        PartCandidate candidate;
        candidate.part = part;
        const auto [begin, end] = partRange(part);
        bool anyRequest = false;
        for (auto it = requested_.lower_bound(begin - longestRequest_ + 1);
             it != requested_.end() && it->first < end; ++it) {
            // The widened search also meets requests that end before this part begins.
            if (it->second.end <= begin)
                continue;
            anyRequest = true;
            if (it->second.owner == owner)
                candidate.notOwnRequest = 0;
        }
        candidate.untouched = !anyRequest && downloaded_.coveredIn(begin, end) == 0 ? 1 : 0;
        candidate.notPreview = preview && isPreviewPart(part) ? 0 : 1;
        // A part the list does not reach counts as 0 and so ranks among the rarest.
        candidate.availability = part < availability.size() ? availability[part] : 0;
        candidate.random = nextSelectionRandom();
        candidates.push_back(candidate);
    }
    // Best first, ties in part order, but ordered only as far as it is
    // looked at: a call mostly fills its blocks from the first part, and a
    // sort of every part for each request cost more than the choice.
    const auto worse = [](const PartCandidate& a, const PartCandidate& b) {
        // The heap functions keep the greatest element on top, so the reversed comparison puts the
        // smallest key there.
        return std::tuple_cat(a.key(), std::tie(a.part)) > std::tuple_cat(b.key(), std::tie(b.part));
    };
    std::make_heap(candidates.begin(), candidates.end(), worse);
    size_t ordered = 0;  // the best ones, best last, at the end
    // Each pop moves the best remaining candidate behind the shrinking heap. With five candidates
    // nth(0) leaves the best at index 4 and nth(1) the second best at index 3. The count persists,
    // so the second pass below reuses the order already made.
    const auto nth = [&](size_t i) {
        for (; ordered <= i; ++ordered)
            std::pop_heap(candidates.begin(), candidates.end() - static_cast<std::ptrdiff_t>(ordered), worse);
        return candidates[candidates.size() - 1 - i].part;
    };

    std::vector<Range> blocks;
    const auto everyRequest = [](const BlockRequest&) { return true; };
    for (size_t i = 0; i < candidates.size() && blocks.size() < maxBlocks; ++i)
        fillBlocks(nth(i), owner, maxBlocks, now, everyRequest, blocks);
    if (!blocks.empty())
        return blocks;

    // Everything missing is asked of others: a slow peer's old request may be asked again.
    const auto ownOrFresh = [owner, now](const BlockRequest& request) {
        // The owner's own requests block at any age, so it is not given the same bytes twice. One
        // made by another peer at 7 s stops blocking at 12 s, when its age is no longer below five
        // seconds.
        return request.owner == owner || now - request.requestedAt < staleRequestAge;
    };
    for (size_t i = 0; i < candidates.size() && blocks.size() < maxBlocks; ++i)
        fillBlocks(nth(i), owner, maxBlocks, now, ownOrFresh, blocks);
    return blocks;
}

bool PartMap::heldByOthers(const PeerClient* owner, const std::vector<bool>& peerParts) const
{
    for (uint64_t part = 0; part < partCount(); ++part) {
        if (!wanted(part, peerParts))
            continue;
        const auto [begin, end] = partRange(part);
        for (auto it = requested_.lower_bound(begin - longestRequest_ + 1);
             it != requested_.end() && it->first < end; ++it) {
            const int64_t first = std::max(begin, it->first);
            const int64_t last = std::min(end, it->second.end);
            // The overlap is clipped to the part, and fewer covered bytes than its length means
            // something in it is still missing. The request's age plays no role here.
            if (it->second.owner != owner && first < last && downloaded_.coveredIn(first, last) < last - first)
                return true;
        }
    }
    return false;
}

void PartMap::releaseRequest(const PeerClient* owner, int64_t begin)
{
    auto [it, end] = requested_.equal_range(begin);
    // Several owners may have asked for a block with the same begin, so the entry is matched by
    // owner as well.
    for (; it != end; ++it)
        if (it->second.owner == owner) {
            requested_.erase(it);
            return;
        }
}

void PartMap::releaseOwner(const PeerClient* owner)
{
    std::erase_if(requested_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

uint64_t hashSetLength(int64_t fileSize)
{
    if (fileSize < partSize)
        return 0;
    // For 9728000 bytes this gives 2, for 10000000 also 2, and for 19456000 it gives 3.
    return static_cast<uint64_t>(fileSize / partSize) + 1;
}

std::string ed2kRootHash(const std::vector<std::string>& partHashes)
{
    // A single part hash is the file hash itself, returned without a length check. Several are
    // joined in part order and hashed again, so their order matters.
    if (partHashes.size() == 1)
        return partHashes.front();
    std::string joined;
    joined.reserve(partHashes.size() * hashLength);
    for (const std::string& hash : partHashes) {
        if (hash.size() != hashLength)
            throw ProtocolError("Bad ED2K piece hash length.");
        joined += hash;
    }
    return md4(joined);
}

}  // namespace tulvo::ed2k
