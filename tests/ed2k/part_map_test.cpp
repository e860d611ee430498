// The part map: received bytes and parts, and the choice of blocks for a
// peer (order of parts, block boundaries, the second pass over others'
// stale requests).
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/part_map.h"

namespace tulvo::ed2k {
namespace {

using Range = PartMap::Range;
using Ranges = std::vector<Range>;

// Owners are identities only; these are never dereferenced.
const PeerClient* owner(uintptr_t id) { return reinterpret_cast<const PeerClient*>(id * 16); }
// Two distinct non-null values are enough, since the map tells owners apart by comparing pointers.
const PeerClient* const peerA = owner(1);
const PeerClient* const peerB = owner(2);

// Times passed to the map count nanoseconds.
constexpr int64_t second = 1'000'000'000;
// A block count beyond what any map here can hand out; the largest, four whole parts and 1,000,000
// bytes, has 4 * 53 + 6 = 218 blocks.
constexpr size_t everything = 100000;

// The parts in the order their first block was handed out.
std::vector<uint64_t> partOrder(const Ranges& blocks)
{
    // Only neighbouring repeats are merged. A part that is left and returned to shows up twice, so
    // comparing with a plain list also checks that each part is finished before the next begins.
    std::vector<uint64_t> order;
    for (const auto& [begin, end] : blocks)
        if (order.empty() || order.back() != PartMap::partOf(begin))
            order.push_back(PartMap::partOf(begin));
    return order;
}

TEST(Ed2kPartMap, ReceivedBytesCompletePartsUntilVerified)
{
    const int64_t size = 4 * partSize + 1000000;
    PartMap map(size);
    ASSERT_EQ(map.partCount(), 5u);
    EXPECT_EQ(map.partRange(4), (Range{4 * partSize, size}));
    // The return value names a part only when the range leaves it complete and not yet verified;
    // 100 bytes of part 3 do not.
    EXPECT_EQ(map.addDownloaded(3 * partSize, 3 * partSize + 100), std::nullopt);
    EXPECT_EQ(map.addDownloaded(3 * partSize, 4 * partSize), 3u);
    EXPECT_EQ(map.addDownloaded(3 * partSize, 4 * partSize), 3u) << "still complete and not verified";
    map.markVerified(3);
    EXPECT_EQ(map.addDownloaded(3 * partSize, 4 * partSize), std::nullopt);

    // The range runs six parts past the end of the file. Only the 1,000,000 bytes that exist are
    // counted, and they complete the short last part.
    EXPECT_EQ(map.addDownloaded(4 * partSize, 10 * partSize), 4u);
    EXPECT_EQ(map.downloadedBytes(), partSize + 1000000) << "clipped to the file";
    // A range that lies wholly before the file adds nothing.
    EXPECT_EQ(map.addDownloaded(-50, 0), std::nullopt);
    EXPECT_EQ(map.downloadedBytes(), partSize + 1000000);

    map.markVerified(4);
    EXPECT_FALSE(map.allVerified());
    // Marking a part corrupt takes away its verified state and its received bytes: partSize +
    // 1,000,000 drops to the 1,000,000 of part 4.
    map.markCorrupt(3);
    EXPECT_FALSE(map.isVerified(3));
    EXPECT_EQ(map.downloadedBytes(), 1000000) << "a corrupt part is fetched again";
    // An empty file has no part left to check.
    EXPECT_TRUE(PartMap(0).allVerified());
}

TEST(Ed2kPartMap, PeersAreOfferedOnlyThePartsTheyHave)
{
    PartMap map(3 * partSize);
    map.markVerified(0);
    // An empty bitmap stands for a peer with the whole file, not for one with nothing.
    EXPECT_TRUE(map.wantsFrom({}));
    EXPECT_FALSE(map.wantsFrom({true})) << "parts past the bitmap count as missing";
    EXPECT_FALSE(map.wantsFrom({true, false, false}));
    EXPECT_TRUE(map.wantsFrom({false, false, true}));

    // Part 0 is verified and part 2 lies past the bitmap, which leaves part 1 alone.
    EXPECT_EQ(partOrder(map.pickBlocks(peerA, {true, true}, everything, {}, false, 0)), std::vector<uint64_t>{1});
    // Without this, part 1 would still be requested by A and the next pick could offer only part
    // 2.
    map.releaseOwner(peerA);
    EXPECT_TRUE(map.requested().empty());
    const auto all = partOrder(map.pickBlocks(peerA, {}, everything, {}, false, 0));
    // With no availability given, the order of equally rare parts is left open, so the parts are
    // compared as a set.
    EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()), (std::set<uint64_t>{1, 2}));
}

TEST(Ed2kPartMap, PreviewPartsThenRarestFirst)
{
    // Five parts, the last one of 1,000,000 bytes: parts 0, 3 and 4 are preview parts.
    const int64_t size = 4 * partSize + 1000000;
    // How many sources have each part. Without preview the counts alone decide: 1, 2, 3, 4, 5 give
    // parts 1, 3, 4, 2, 0. With preview, parts 3, 4 and 0 come first, rarest first among
    // themselves, then 1 and 2.
    const std::vector<int32_t> availability = {5, 1, 4, 2, 3};
    struct Case {
        bool preview;
        std::vector<uint64_t> order;
    } const cases[] = {
        {true, {3, 4, 0, 1, 2}},
        {false, {1, 3, 4, 2, 0}},
    };
    for (const auto& c : cases) {
        PartMap map(size);
        EXPECT_EQ(partOrder(map.pickBlocks(peerA, {}, everything, availability, c.preview, 0)), c.order)
            << c.preview;
    }

    // A part already started comes before untouched ones, and one this peer
    // already fetches before everything else.
    PartMap map(size);
    // Ten bytes are enough to count as started: part 2 now goes ahead of part 1, though four
    // sources have it and only one has part 1.
    map.addDownloaded(2 * partSize, 2 * partSize + 10);
    EXPECT_EQ(partOrder(map.pickBlocks(peerA, {}, 1, availability, false, 0)), std::vector<uint64_t>{2});
    EXPECT_EQ(partOrder(map.pickBlocks(peerB, {}, 1, availability, false, 0)), std::vector<uint64_t>{2})
        << "requested by another peer counts as started";
    // The bitmap leaves only part 1 to choose, so A now holds requests in parts 2 and 1. In the
    // next pick their counts, 5 and 1, decide for part 1, while parts 3 and 4 wait in spite of
    // their count of 0.
    map.pickBlocks(peerA, {false, true}, 1, availability, false, 0);
    EXPECT_EQ(partOrder(map.pickBlocks(peerA, {}, 1, {9, 1, 5, 0, 0}, false, 0)), std::vector<uint64_t>{1})
        << "own request first, though rarer parts wait";
}

TEST(Ed2kPartMap, BlocksEndAtBoundariesRequestsOrThePartEnd)
{
    PartMap map(2 * partSize);
    // The counts make part 0 the rarer one, so the blocks come in file order, as the running check
    // below needs.
    const Ranges blocks = map.pickBlocks(peerA, {}, everything, {0, 1}, false, 0);
    // Tiled without gaps or overlaps, each within one part and one 184,320-byte slot of it.
    int64_t expect = 0;
    for (const auto& [begin, end] : blocks) {
        EXPECT_EQ(begin, expect);
        const int64_t partStart = static_cast<int64_t>(PartMap::partOf(begin)) * partSize;
        // Slots are counted from the start of the part, not of the file, because a part is no
        // multiple of a block. Slot 52 starts at 9,584,640 and is cut at 9,728,000, which makes 53
        // blocks a part.
        const int64_t slotEnd = partStart + ((begin - partStart) / blockSize + 1) * blockSize;
        EXPECT_EQ(end, std::min(slotEnd, partStart + partSize)) << begin;
        expect = end;
    }
    EXPECT_EQ(expect, 2 * partSize);
    EXPECT_EQ(blocks.size(), 2u * 53);

    PartMap small(1000000);
    small.addDownloaded(0, 50000);
    // The block starts at 50,000 but still ends at its slot's boundary, so it is shorter than a
    // full block.
    EXPECT_EQ(small.pickBlocks(peerA, {}, 1, {}, false, 0), (Ranges{{50000, blockSize}})) << "first missing byte";
    // The received bytes are dropped but A's request for 50,000 to 184,320 stays, which leaves B
    // the gap in front of it.
    small.markCorrupt(0);
    EXPECT_EQ(small.pickBlocks(peerB, {}, 1, {}, false, 0), (Ranges{{0, 50000}})) << "up to another's request";
    EXPECT_EQ(small.pickBlocks(peerB, {}, 1, {}, false, 0), (Ranges{{blockSize, 2 * blockSize}}))
        << "over another's request";
    const Ranges rest = small.pickBlocks(peerB, {}, everything, {}, false, 0);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), (Range{5 * blockSize, 1000000})) << "the part's end";

    // A request is named by its owner and the block's first byte.
    small.releaseRequest(peerB, 0);
    EXPECT_EQ(small.pickBlocks(peerA, {}, 1, {}, false, 0), (Ranges{{0, 50000}})) << "released block is free again";
}

TEST(Ed2kPartMap, SecondPassTakesOverOthersStaleRequestsOnly)
{
    // Three blocks: two full ones and 131,360 bytes.
    PartMap map(500000);
    const Ranges first = map.pickBlocks(peerA, {}, everything, {}, false, 0);
    ASSERT_EQ(first.size(), 3u);
    // A's requests were made at time 0. At 4 seconds they are still its own; at 5, below, another
    // peer may take them over.
    EXPECT_TRUE(map.pickBlocks(peerB, {}, everything, {}, false, 4 * second).empty()) << "requests still fresh";
    EXPECT_TRUE(map.pickBlocks(peerA, {}, everything, {}, false, 60 * second).empty())
        << "never the same block twice to its owner";

    // The limit on the number of blocks holds for taken-over blocks as well.
    const Ranges taken = map.pickBlocks(peerB, {}, 2, {}, false, 5 * second);
    EXPECT_EQ(taken, (Ranges{first[0], first[1]}));
    EXPECT_EQ(map.pickBlocks(peerB, {}, everything, {}, false, 5 * second), (Ranges{first[2]}));
    EXPECT_TRUE(map.pickBlocks(peerB, {}, everything, {}, false, 5 * second).empty());

    // A's requests outlive a takeover. Had B replaced A as the owner, releasing B would free all
    // three blocks and the pick below would return them all; it finds only the one that A gave up
    // too.
    map.releaseOwner(peerB);
    map.releaseRequest(peerA, first[1].first);
    EXPECT_EQ(map.pickBlocks(peerB, {}, everything, {}, false, 5 * second), (Ranges{first[1]}))
        << "the first pass finds the released block; stale ones are not taken beside it";
}

TEST(Ed2kPartMap, APeerWithNothingToTakeKnowsWhetherOthersHoldWhatIsLeft)
{
    // Two parts: 500,000 bytes of part 0 and part 1 whole.
    const int64_t size = partSize + 500000;
    struct Case {
        const char* name;
        std::vector<bool> peerBHas;  // empty: the whole file
        bool received;  // every byte A was asked for arrived (part 0 checked next)
        bool held;
    };
    const Case cases[] = {
        {"A's requests cover what B could take", {}, false, true},
        {"B lacks the part A's requests are in", {false, true}, false, false},
        {"A's blocks arrived: nothing is left to wait for", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartMap map(size);
        map.addDownloaded(partSize, size);
        map.markVerified(1);
        // Part 0 lacks its last 500,000 bytes, which A is asked for in three blocks.
        map.addDownloaded(0, partSize - 500000);
        const Ranges asked = map.pickBlocks(peerA, {}, everything, {}, false, 0);
        ASSERT_FALSE(asked.empty());
        if (c.received)
            for (const auto& [begin, end] : asked)
                map.addDownloaded(begin, end);
        // One second is too soon for a takeover, so an empty answer means that nothing is free for
        // B.
        EXPECT_TRUE(map.pickBlocks(peerB, c.peerBHas, everything, {}, false, second).empty()) << "all asked of A";
        // A's requests are not released in any case. Once their bytes have arrived they no longer
        // count as held, and the same goes for requests in a part that B does not have.
        EXPECT_EQ(map.heldByOthers(peerB, c.peerBHas), c.held);
        EXPECT_FALSE(map.heldByOthers(peerA, {})) << "its own requests are not others'";
    }
}

}  // namespace
}  // namespace tulvo::ed2k
