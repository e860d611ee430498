// Token bucket for download speed limits. A reader asks mayTransfer before
// taking bytes and charges what it took with consume; tokens may go negative,
// which makes the next reader wait for the refill. Used on one thread only.
#pragma once

#include <cstdint>

namespace tulvo {

class RateLimiter {
public:
    RateLimiter();

    // The bucket size for a rate: half the rate, but never below 16 KiB.
    static int64_t burst(int64_t rate);
    // Steady-clock nanoseconds, the time base of `now` arguments.
    static int64_t steadyNow();

    bool mayTransfer(int64_t now);
    void consume(int64_t bytes, int64_t now);
    // New limit in place: tokens above the new burst are cut at once; the
    // refill time stays, so lifting a limit counts the time since the last refill.
    void setRate(int64_t newRate);

    int64_t rate = 0;    // bytes per second; 0 or less is unlimited
    int64_t tokens = 0;  // bytes that may still be taken
    int64_t last = 0;    // steady nanoseconds of the last refill
    int64_t carry = 0;   // rate × nanoseconds not yet a whole byte (below 10^9)

private:
    void refill(int64_t now);
};

}  // namespace tulvo
