#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "http/range_scheduler.h"

namespace tulvo::http {
namespace {

using Range = IntervalSet::Range;
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kOpen = RangeScheduler::openEnd;

struct Slot {
    uint32_t id;
    int64_t pos;
    int64_t end;
    int64_t requestedEnd;
    bool started;
    double speed;
    double observed;
};

struct Fixture {
    int64_t total = -1;
    int64_t minSplit = 20 * MiB;
    double firstByteTime = 0;
    double maxSpeed = 0;
    std::vector<Range> received = {};
    std::vector<Slot> slots = {};
    int64_t requestLimit = 0;
    bool mayDuplicate = true;
};

RangeScheduler make(const Fixture& f)
{
    RangeScheduler s(f.minSplit);
    s.totalLength = f.total;
    s.firstByteTime = f.firstByteTime;
    s.maxSpeed = f.maxSpeed;
    s.requestLimit = f.requestLimit;
    s.mayDuplicate = f.mayDuplicate;
    s.markReceived(f.received);
    for (const auto& slot : f.slots)
        s.slots[slot.id] = RangeSlot{slot.pos, slot.end, slot.requestedEnd, slot.started, slot.speed,
                                     slot.observed};
    return s;
}

// A started slot moving at a speed that has been observed long enough to count.
Slot moving(uint32_t id, int64_t pos, int64_t end, double speed, double observed = 5)
{
    return {id, pos, end, end, true, speed, observed};
}

struct NextCase {
    const char* name;
    Fixture fixture;
    std::optional<Range> expected;
    // After a split: the slot that gave up its far part and its new end.
    std::optional<std::pair<uint32_t, int64_t>> victimEnd = std::nullopt;
};

void runNextCases(const std::vector<NextCase>& cases)
{
    constexpr uint32_t kNewId = 99;
    for (const auto& c : cases) {
        RangeScheduler s = make(c.fixture);
        const auto got = s.next(kNewId);
        EXPECT_EQ(got, c.expected) << c.name;
        if (got) {
            const RangeSlot* slot = s.find(kNewId);
            ASSERT_NE(slot, nullptr) << c.name;
            EXPECT_EQ(slot->pos, got->first) << c.name;
            EXPECT_EQ(slot->end, got->second) << c.name;
            EXPECT_EQ(slot->requestedEnd, got->second) << c.name;
            EXPECT_FALSE(slot->started) << c.name;
        } else {
            EXPECT_EQ(s.find(kNewId), nullptr) << c.name;
        }
        if (c.victimEnd) {
            EXPECT_EQ(s.at(c.victimEnd->first).end, c.victimEnd->second) << c.name;
        }
    }
}

TEST(RangeScheduler, NextTakesTheLargestUncoveredRangeFirst)
{
    runNextCases({
        {"nothing known yet gives the whole resource", {.total = 100 * MiB}, Range{0, 100 * MiB}},
        {"an unknown length gives nothing", {.total = -1}, std::nullopt},
        {"a known empty resource gives nothing", {.total = 0}, std::nullopt},
        {"the longest gap wins",
         {.total = 100, .received = {{0, 10}, {20, 60}, {90, 100}}}, Range{60, 90}},
        {"the earliest of equal gaps wins",
         {.total = 60, .received = {{0, 10}, {20, 30}, {40, 50}}}, Range{10, 20}},
        {"a slot's remaining range counts as covered",
         {.total = 100, .slots = {{1, 0, 70, 70, false, 0, 0}}}, Range{70, 100}},
        {"a slot beyond the length covers only up to it",
         {.total = 100, .received = {{0, 40}}, .slots = {{1, 60, 500, 500, false, 0, 0}}},
         Range{40, 60}},
    });
}

TEST(RangeScheduler, NextSplitsTheRangeThatWouldFinishLast)
{
    runNextCases({
        {"without speeds the far half goes to the new connection",
         {.total = 100 * MiB, .received = {{0, 10 * MiB}},
          .slots = {{1, 10 * MiB, 100 * MiB, 100 * MiB, true, 0, 0}}},
         Range{55 * MiB, 100 * MiB}, std::pair{1u, 55 * MiB}},
        {"a fast connection keeps the larger share",
         {.total = 110 * MiB, .firstByteTime = 0.5, .received = {{0, 10 * MiB}},
          .slots = {moving(1, 10 * MiB, 100 * MiB, 2 * MiB),
                    moving(2, 100 * MiB, 105 * MiB, 0.5 * MiB),
                    moving(3, 105 * MiB, 110 * MiB, 0.5 * MiB)}},
         Range{70 * MiB, 100 * MiB}, std::pair{1u, 70 * MiB}},
        {"the split point is aligned down to 4096 when that stays past one piece",
         {.total = 251000, .minSplit = 100000, .received = {{0, 1000}},
          .slots = {{1, 1000, 251000, 251000, true, 0, 0}}},
         Range{122880, 251000}, std::pair{1u, 122880}},
        {"a slow victim gives away all but one piece, unaligned when aligning would cut into it",
         {.total = 2100000, .minSplit = MiB, .firstByteTime = 1, .received = {{0, 1000}, {1001000, 2000000}},
          .slots = {moving(1, 1000, 1001000, 1000), moving(2, 2000000, 2100000, 99000)}},
         Range{66536, 1001000}, std::pair{1u, 66536}},
        {"a range shorter than two pieces is not split",
         {.total = 30 * MiB, .slots = {{1, 0, 30 * MiB, 30 * MiB, false, 0, 0}}}, std::nullopt},
        {"an open-ended range is never split",
         {.total = 100 * MiB, .slots = {{1, 0, kOpen, kOpen, true, 0, 0}}}, std::nullopt},
        {"without speeds the longest remainder is split",
         {.total = 100 * MiB, .minSplit = MiB,
          .slots = {{1, 0, 30 * MiB, 30 * MiB, true, 0, 0}, {2, 30 * MiB, 100 * MiB, 100 * MiB, true, 0, 0}}},
         Range{65 * MiB, 100 * MiB}, std::pair{2u, 65 * MiB}},
    });
}

TEST(RangeScheduler, NextDuplicatesASlowTailInTheEndGame)
{
    const int64_t total = 1000000;
    // One connection crawls on the last 100000 bytes; the best seen is 100000 B/s.
    const Fixture slowTail{.total = total, .minSplit = MiB, .firstByteTime = 0.5, .maxSpeed = 100000,
                           .received = {{0, 900000}}, .slots = {moving(1, 900000, total, 1000)}};
    Fixture threeOnIt = slowTail;
    threeOnIt.slots.push_back(moving(2, 900000, total, 500));
    threeOnIt.slots.push_back(moving(3, 900000, total, 400));
    Fixture twoOnIt = slowTail;
    twoOnIt.slots.push_back(moving(2, 900000, total, 500));
    Fixture young = slowTail;
    young.slots[0].observed = 1.5;
    Fixture fastEnough{.total = total, .minSplit = MiB, .firstByteTime = 0.1, .maxSpeed = 100000,
                       .received = {{0, 900000}}, .slots = {moving(1, 900000, total, 50000)}};
    Fixture stalled{.total = total, .minSplit = MiB, .received = {{0, 900000}},
                    .slots = {{1, 900000, total, total, false, 0, 3}}};
    Fixture stalledButYoung = stalled;
    stalledButYoung.slots[0].observed = 1;
    Fixture twoTails{.total = total, .minSplit = MiB, .firstByteTime = 0.5, .maxSpeed = 100000,
                     .received = {{0, 400000}, {500000, 900000}},
                     .slots = {moving(1, 400000, 500000, 2000), moving(2, 900000, total, 1000)}};

    runNextCases({
        {"the crawling tail gets a second connection", slowTail, Range{900000, total}},
        {"two live connections on a tail still get a third", twoOnIt, Range{900000, total}},
        {"a tail carried by three live connections never gets a fourth", threeOnIt, std::nullopt},
        {"a tail whose connection is still getting up to speed waits", young, std::nullopt},
        {"a tail moving at half the best speed is left alone", fastEnough, std::nullopt},
        {"a connection that never delivered is raced", stalled, Range{900000, total}},
        {"a connection waiting less than the start-up allowance is not raced", stalledButYoung,
         std::nullopt},
        {"the tail that would finish last is raced first", twoTails, Range{900000, total}},
    });
}

TEST(RangeScheduler, UnderARequestLimitNoRunningRequestIsCut)
{
    Fixture noDuplicates{.total = 1000000, .minSplit = MiB, .firstByteTime = 0.5, .maxSpeed = 100000,
                         .received = {{0, 900000}}, .slots = {moving(1, 900000, 1000000, 1000)}};
    noDuplicates.mayDuplicate = false;
    runNextCases({
        {"the largest gap goes out one request at a time",
         {.total = 100 * MiB, .received = {{0, MiB}}, .requestLimit = 8 * MiB}, Range{MiB, 9 * MiB}},
        {"a gap smaller than the limit goes out whole",
         {.total = 100 * MiB, .received = {{0, 99 * MiB}}, .requestLimit = 8 * MiB}, Range{99 * MiB, 100 * MiB}},
        {"a slot whose request covers all of it is not split",
         {.total = 100 * MiB, .received = {{0, 10 * MiB}},
          .slots = {{1, 10 * MiB, 100 * MiB, 100 * MiB, true, 0, 0}}, .requestLimit = 8 * MiB},
         std::nullopt},
        {"only what lies beyond the running request is split, one request's worth",
         {.total = 100 * MiB, .received = {{0, 10 * MiB}},
          .slots = {{1, 10 * MiB, 100 * MiB, 60 * MiB, true, 0, 0}}, .requestLimit = 8 * MiB},
         Range{60 * MiB, 68 * MiB}, std::pair{1u, 60 * MiB}},
        {"a tail is not raced while our own limit or a shared server sets the pace", noDuplicates,
         std::nullopt},
    });
}

TEST(RangeScheduler, ExtendRunsOnWithinTheRequest)
{
    struct Case {
        const char* name;
        Fixture fixture;
        bool extended;
        std::optional<uint32_t> takenOver;
        int64_t end;  // slot 1's end afterwards
    } const cases[] = {
        {"an unstarted split-off range is taken back",
         {.total = 2000, .received = {{0, 600}},
          .slots = {{1, 600, 600, 1000, true, 0, 0}, {2, 600, 1000, 1000, false, 0, 0}}},
         true, 2u, 1000},
        {"a started split-off range stays with its connection",
         {.total = 2000, .received = {{0, 700}},
          .slots = {{1, 600, 600, 1000, true, 0, 0}, {2, 700, 1000, 1000, true, 0, 0}}},
         false, std::nullopt, 600},
        {"take-over stops at the own request's end",
         {.total = 2000, .received = {{0, 600}},
          .slots = {{1, 600, 600, 800, true, 0, 0}, {2, 600, 1500, 1500, false, 0, 0}}},
         true, 2u, 800},
        {"free bytes behind the slot are taken up to the next covered byte",
         {.total = 2000, .received = {{0, 600}, {800, 900}}, .slots = {{1, 600, 600, 1000, true, 0, 0}}},
         true, std::nullopt, 800},
        {"free bytes are taken up to the request's end",
         {.total = 2000, .received = {{0, 600}}, .slots = {{1, 600, 600, 1000, true, 0, 0}}},
         true, std::nullopt, 1000},
        {"a request that has no more bytes ends",
         {.total = 2000, .received = {{0, 600}}, .slots = {{1, 600, 600, 600, true, 0, 0}}},
         false, std::nullopt, 600},
        {"the end of the resource ends it",
         {.total = 600, .received = {{0, 600}}, .slots = {{1, 600, 600, kOpen, true, 0, 0}}},
         false, std::nullopt, 600},
        {"bytes right behind the slot already received end it",
         {.total = 2000, .received = {{0, 700}}, .slots = {{1, 600, 600, 1000, true, 0, 0}}},
         false, std::nullopt, 600},
    };
    for (const auto& c : cases) {
        RangeScheduler s = make(c.fixture);
        const auto result = s.extend(1);
        EXPECT_EQ(result.extended, c.extended) << c.name;
        EXPECT_EQ(result.takenOver, c.takenOver) << c.name;
        EXPECT_EQ(s.at(1).end, c.end) << c.name;
        if (c.takenOver) {
            EXPECT_EQ(s.find(*c.takenOver), nullptr) << c.name;
        }
    }
}

TEST(RangeScheduler, ConsumeTakesOnlyWhatFitsTheSlot)
{
    struct Case {
        const char* name;
        int64_t pos, end, offered, taken;
    } const cases[] = {
        {"a block inside the slot is taken whole", 100, 1000, 300, 300},
        {"a block past the end is cut", 900, 1000, 300, 100},
        {"a full slot takes nothing", 1000, 1000, 300, 0},
        {"a slot cut below its position takes nothing", 1200, 1000, 300, 0},
    };
    for (const auto& c : cases) {
        RangeScheduler s = make({.total = 5000, .slots = {{1, c.pos, c.end, c.end, false, 0, 0}}});
        EXPECT_EQ(s.consume(1, c.offered), c.taken) << c.name;
        EXPECT_TRUE(s.at(1).started) << c.name;
        EXPECT_EQ(s.at(1).pos, c.pos + c.taken) << c.name;
        EXPECT_EQ(s.received.total(), c.taken) << c.name;
    }
}

TEST(RangeScheduler, SetTotalCutsOpenSlotsAndAssignRespectsIt)
{
    RangeScheduler s(MiB);
    s.assign(1, 0, kOpen);
    EXPECT_EQ(s.at(1).end, kOpen);
    s.setTotal(5000);
    EXPECT_EQ(s.at(1).end, 5000);
    EXPECT_EQ(s.at(1).requestedEnd, 5000);
    s.assign(2, 4000, 9000);
    EXPECT_EQ(s.at(2).end, 5000);
    EXPECT_EQ(s.at(2).requestedEnd, 5000);
}

TEST(RangeScheduler, CompletenessAndCoveredConnections)
{
    struct Case {
        const char* name;
        Fixture fixture;
        bool complete;
        std::vector<uint32_t> covered;
    } const cases[] = {
        {"an unknown length is never complete", {.total = -1, .received = {{0, 100}}}, false, {}},
        {"a known empty resource is complete", {.total = 0}, true, {}},
        {"every byte received is complete", {.total = 100, .received = {{0, 100}}}, true, {}},
        {"one byte missing is not", {.total = 100, .received = {{0, 50}, {51, 100}}}, false, {}},
        {"a raced tail names the slower connection once the other delivered it",
         {.total = 100, .received = {{0, 100}},
          .slots = {{1, 90, 100, 100, true, 0, 0}, {2, 100, 100, 100, true, 0, 0}, {3, 95, 100, 100, true, 0, 0}}},
         true, {1, 3}},
        {"a partly delivered remainder is not covered",
         {.total = 100, .received = {{0, 95}}, .slots = {{1, 90, 100, 100, true, 0, 0}}}, false, {}},
    };
    for (const auto& c : cases) {
        const RangeScheduler s = make(c.fixture);
        EXPECT_EQ(s.isComplete(), c.complete) << c.name;
        EXPECT_EQ(s.coveredConnections(), c.covered) << c.name;
    }
}

TEST(RangeScheduler, CoveredConnectionsAfterAConsume)
{
    // Connection 2 delivered [90, 100) of a tail that 1 and 3 race too.
    const Fixture raced{.total = 100, .received = {{0, 100}},
                        .slots = {{1, 90, 100, 100, true, 0, 0}, {2, 100, 100, 100, true, 0, 0},
                                  {3, 95, 100, 100, true, 0, 0}}};
    struct Case {
        const char* name;
        uint32_t id;
        int64_t start;
        int64_t end;
        std::vector<uint32_t> covered;
    } const cases[] = {
        {"the racers of the bytes just taken are named", 2, 90, 100, {1, 3}},
        {"a racer is named when only the end of its range was just taken", 2, 97, 100, {1, 3}},
        {"the caller's own slot is judged even when it took nothing", 1, 0, 0, {1}},
        {"bytes far from every remaining range name nobody", 2, 0, 50, {}},
    };
    const RangeScheduler s = make(raced);
    for (const auto& c : cases)
        EXPECT_EQ(s.coveredConnections(c.id, c.start, c.end), c.covered) << c.name;
}

TEST(RangeScheduler, SpeedsAreSmoothedAndAveraged)
{
    RangeScheduler s(MiB);
    s.assign(1, 0, 1000);
    s.assign(2, 1000, 2000);
    s.assign(3, 2000, 3000);
    s.consume(1, 1);
    s.consume(2, 1);
    s.recordSpeed(1, 1000, 0.5);
    EXPECT_DOUBLE_EQ(s.at(1).speed, 1000);
    s.recordSpeed(1, 2000, 0.5);
    EXPECT_DOUBLE_EQ(s.at(1).speed, 0.6 * 1000 + 0.4 * 2000);
    EXPECT_DOUBLE_EQ(s.at(1).observed, 1.0);
    EXPECT_DOUBLE_EQ(s.maxSpeed, 1400);
    s.recordSpeed(2, 600, 0.5);
    s.recordSpeed(3, 5000, 0.5);  // never started: not in the average
    s.recordSpeed(42, 9000, 0.5);  // no such slot: ignored
    EXPECT_DOUBLE_EQ(s.averageSpeed(), (1400 + 600) / 2.0);
    EXPECT_DOUBLE_EQ(s.averageSpeed(1), 600);
    EXPECT_DOUBLE_EQ(s.maxSpeed, 5000);

    s.recordFirstByte(1.0);
    EXPECT_DOUBLE_EQ(s.firstByteTime, 1.0);
    s.recordFirstByte(2.0);
    EXPECT_DOUBLE_EQ(s.firstByteTime, 1.3);

    s.setTotal(3000);
    s.reset();
    EXPECT_EQ(s.totalLength, -1);
    EXPECT_TRUE(s.slots.empty());
    EXPECT_TRUE(s.received.empty());
    EXPECT_EQ(s.maxSpeed, 0);
    EXPECT_EQ(s.minSplitSize, MiB);
    EXPECT_DOUBLE_EQ(s.firstByteTime, 1.3);
}

// Drives the scheduler the way a download's connections do, with very uneven
// speeds, until every byte is in: it must finish, cover the resource exactly
// and duplicate only at the tail.
TEST(RangeScheduler, ConnectionsOfUnevenSpeedFinishTheWholeResource)
{
    struct Case {
        const char* name;
        int64_t total;
        int64_t minSplit;
        std::vector<int64_t> speeds;  // bytes per half-second tick, one per connection
    } const cases[] = {
        {"four connections, one crawling", 10 * MiB, MiB, {8 * KiB, 200 * KiB, 400 * KiB, 800 * KiB}},
        {"sixteen equal connections", 16 * MiB, MiB, std::vector<int64_t>(16, 100 * KiB)},
        {"a tiny resource over many connections", 5000, MiB, {100, 200, 300, 400, 500, 600}},
        {"one connection", 3 * MiB, MiB, {300 * KiB}},
    };
    for (const auto& c : cases) {
        RangeScheduler s(c.minSplit);
        s.setTotal(c.total);
        s.recordFirstByte(0.2);
        struct Conn {
            uint32_t id;
            int64_t speed;
            bool done = false;
        };
        std::vector<Conn> conns;
        uint32_t nextId = 0;
        int64_t delivered = 0;
        int steps = 0;
        for (; !s.isComplete() && steps < 100000; ++steps) {
            // Keep every connection busy with a range while one is available.
            for (size_t i = 0; i < c.speeds.size(); ++i) {
                if (i < conns.size() && !conns[i].done)
                    continue;
                const uint32_t id = nextId++;
                if (!s.next(id))
                    break;
                Conn conn{id, c.speeds[i]};
                if (i < conns.size())
                    conns[i] = conn;
                else
                    conns.push_back(conn);
            }
            for (auto& conn : conns) {
                if (conn.done)
                    continue;
                int64_t budget = conn.speed;
                while (budget > 0) {
                    const int64_t k = s.consume(conn.id, budget);
                    delivered += k;
                    budget -= k;
                    if (k == 0) {
                        auto ext = s.extend(conn.id);
                        if (ext.takenOver) {
                            for (auto& other : conns)
                                if (other.id == *ext.takenOver)
                                    other.done = true;
                        }
                        if (!ext.extended) {
                            conn.done = true;
                            s.drop(conn.id);
                            break;
                        }
                    }
                }
                if (!conn.done)
                    s.recordSpeed(conn.id, static_cast<double>(conn.speed) * 2, 0.5);
            }
            for (uint32_t id : s.coveredConnections()) {
                for (auto& other : conns)
                    if (other.id == id)
                        other.done = true;
                s.drop(id);
            }
        }
        EXPECT_TRUE(s.isComplete()) << c.name << " after " << steps << " steps";
        EXPECT_EQ(s.received.total(), c.total) << c.name;
        EXPECT_EQ(s.received.size(), 1u) << c.name;
        // Racing a tail may deliver some bytes twice, never a large share.
        EXPECT_LE(delivered, c.total + c.total / 4) << c.name;
    }
}

}  // namespace
}  // namespace tulvo::http
