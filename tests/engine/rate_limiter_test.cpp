#include "engine/rate_limiter.h"

#include <gtest/gtest.h>

namespace tulvo {
namespace {

constexpr int64_t second = 1'000'000'000;

TEST(RateLimiter, BurstIsHalfTheRateButAtLeast16KiB)
{
    struct Case {
        int64_t rate;
        int64_t burst;
    };
    const Case cases[] = {{0, 16384}, {1000, 16384}, {32769, 16384}, {32770, 16385}, {100000, 50000}};
    for (const Case& c : cases) {
        EXPECT_EQ(RateLimiter::burst(c.rate), c.burst) << "rate " << c.rate;
    }
}

TEST(RateLimiter, UnlimitedNeverRefusesAndNeverCounts)
{
    RateLimiter limiter;
    limiter.last = 5;
    EXPECT_TRUE(limiter.mayTransfer(10 * second));
    limiter.consume(1 << 30, 10 * second);
    EXPECT_EQ(limiter.tokens, 0);
    EXPECT_EQ(limiter.last, 5);  // not advanced while unlimited
}

TEST(RateLimiter, RefillConsumeAndWait)
{
    // rate 100000: after a long idle time the bucket holds its burst; a 64 KiB
    // block taken at once goes below zero and the next transfer waits.
    RateLimiter limiter;
    limiter.last = 0;
    limiter.setRate(100000);
    EXPECT_TRUE(limiter.mayTransfer(60 * second));
    EXPECT_EQ(limiter.tokens, 50000);
    limiter.consume(65536, 60 * second);
    EXPECT_EQ(limiter.tokens, -15536);
    EXPECT_FALSE(limiter.mayTransfer(60 * second + second / 10));  // +10000
    EXPECT_EQ(limiter.tokens, -5536);
    EXPECT_TRUE(limiter.mayTransfer(60 * second + second / 10 + second / 10));
    EXPECT_EQ(limiter.tokens, 4464);
}

TEST(RateLimiter, FractionsOfABytesCarryOverToTheNextRefill)
{
    // 3 bytes a second asked every 0.3 s: 0.9 bytes each time, which used to
    // be dropped at every call so that frequent callers got nothing at all.
    RateLimiter limiter;
    limiter.last = 0;
    limiter.setRate(3);
    limiter.mayTransfer(second * 3 / 10);
    EXPECT_EQ(limiter.tokens, 0);
    limiter.mayTransfer(second * 6 / 10);
    EXPECT_EQ(limiter.tokens, 1);  // 1.8
    limiter.mayTransfer(second * 9 / 10);
    EXPECT_EQ(limiter.tokens, 2);  // 2.7
    limiter.mayTransfer(second);
    EXPECT_EQ(limiter.tokens, 3);
    EXPECT_EQ(limiter.last, second);

    // A sender that asks every millisecond at 256 KiB/s for 10 s gets the
    // rate's worth (plus the one burst), not less.
    RateLimiter frequent;
    frequent.last = 0;
    frequent.setRate(262144);
    int64_t sent = 0;
    for (int64_t now = 1'000'000; now <= 10 * second; now += 1'000'000) {
        while (frequent.mayTransfer(now)) {
            frequent.consume(1000, now);
            sent += 1000;
        }
    }
    EXPECT_GE(sent, 262144 * 10);
    EXPECT_LE(sent, 262144 * 10 + RateLimiter::burst(262144) + 1000);
}

TEST(RateLimiter, RateChangesCapTokensAtTheNewBurst)
{
    struct Case {
        const char* name;
        int64_t tokensBefore;
        int64_t newRate;
        int64_t tokensAfter;
    };
    const Case cases[] = {
        {"lowering cuts tokens to the new burst", 500000, 102400, 51200},
        {"tokens below the burst stay", 1000, 102400, 1000},
        {"negative tokens stay", -7000, 20000, -7000},
        {"a small rate caps at 16 KiB", 100000, 20000, 16384},
        {"40000 caps at half", 100000, 40000, 20000},
        {"unlimited caps at 16 KiB", 100000, 0, 16384},
    };
    for (const Case& c : cases) {
        RateLimiter limiter;
        limiter.last = 42;
        limiter.tokens = c.tokensBefore;
        limiter.setRate(c.newRate);
        EXPECT_EQ(limiter.tokens, c.tokensAfter) << c.name;
        EXPECT_EQ(limiter.last, 42) << c.name;
    }
}

TEST(RateLimiter, LiftingAndSettingALimitCountsTheTimeSinceTheLastRefill)
{
    RateLimiter limiter;
    limiter.last = 0;
    limiter.setRate(1000);
    limiter.mayTransfer(second);  // refilled at 1 s
    limiter.setRate(0);
    limiter.mayTransfer(100 * second);  // unlimited: last stays at 1 s
    limiter.setRate(1000);
    EXPECT_TRUE(limiter.mayTransfer(3 * second));
    EXPECT_EQ(limiter.tokens, 1000 + 2000);
}

}  // namespace
}  // namespace tulvo
