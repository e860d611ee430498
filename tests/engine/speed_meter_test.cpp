// The rate follows the bucket algorithm: eight half-second slots, a window of
// seven whole slots plus the running one, a full reset after a long gap.
#include <gtest/gtest.h>

#include "engine/speed_meter.h"

namespace {

using tulvo::SpeedMeter;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 100 * kSec;  // any nonzero start: 0 marks "unused"

struct Sample {
    int64_t addAt;  // offset from kT0; -1: no add
    int64_t bytes;
};

struct RateCase {
    const char* name;
    std::vector<Sample> samples;
    int64_t askAt;
    int64_t expected;
};

TEST(SpeedMeter, RateFromBuckets)
{
    const RateCase cases[] = {
        {"one second after the first bytes", {{0, 1000}}, kSec, 1000},
        {"two seconds after", {{0, 1000}}, 2 * kSec, 500},
        // At exactly 4 s the slot holding the bytes is reused and cleared.
        {"bytes expire after four seconds", {{0, 1000}}, 4 * kSec, 0},
        {"asked at the first use: empty window", {{0, 1000}}, 0, 0},
        {"window capped at 3.5 s plus the running slot",
         {{0, 1000}, {3 * kSec + 750'000'000, 1000}}, 3 * kSec + 750'000'000, 2000 * 1000 / 3750},
        // Gap over 4.5 s: the slots restart at the add, the first sample stays;
        // 1000 bytes over 3.75 s.
        {"restart after a long pause", {{0, 5000}, {10 * kSec, 1000}}, 10 * kSec + 250'000'000, 266},
        {"quarter second of a young meter", {{0, 500}}, 250'000'000, 2000},
    };
    for (const auto& c : cases) {
        SpeedMeter meter;
        for (const auto& s : c.samples)
            meter.add(s.bytes, kT0 + s.addAt);
        EXPECT_EQ(meter.rate(kT0 + c.askAt), c.expected) << c.name;
    }
}

TEST(SpeedMeter, SteadyStreamConvergesAndCountsTotal)
{
    SpeedMeter meter;
    int64_t now = kT0;
    for (int i = 0; i < 6000; ++i) {  // 2000 bytes a millisecond for 6 s
        meter.add(2000, now);
        now += 1'000'000;
    }
    EXPECT_EQ(meter.total(), 2000 * 6000);
    // Asked one millisecond after the last add, which sat at 5.999 s:
    // 7 full slots (7,000,000 bytes) + 499 ms of the running one, over 3.999 s.
    int64_t rate = meter.rate(now);
    EXPECT_EQ(rate, static_cast<int64_t>((7'000'000.0 + 998'000.0) / 3.999));
    EXPECT_NEAR(static_cast<double>(rate), 2'000'000.0, 1000.0);
}

TEST(SpeedMeter, BoundaryAddStartsFreshSlot)
{
    // Bytes every millisecond for 4.5 s, then one more at the slot boundary:
    // the running slot holds only that add.
    SpeedMeter meter;
    int64_t now = kT0;
    for (int i = 0; i < 4500; ++i) {
        meter.add(2000, now);
        now += 1'000'000;
    }
    meter.add(2000, now);  // now = 4.5 s exactly: a new slot begins
    // Window: 3.5 s + 0 into the slot; sum: 7 full slots + 2000 bytes.
    EXPECT_EQ(meter.rate(now), static_cast<int64_t>((7'000'000.0 + 2000.0) / 3.5));
}

}  // namespace
