#include "engine/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace tulvo {

namespace {
constexpr int64_t minimumBurst = 16384;
}

RateLimiter::RateLimiter() : last(steadyNow()) {}

int64_t RateLimiter::burst(int64_t rate)
{
    return std::max(rate / 2, minimumBurst);
}

int64_t RateLimiter::steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole bytes only, but the fraction of a byte earned since the last refill
// carries over: a caller asking every few milliseconds would otherwise lose
// it each time and get less than the rate.
void RateLimiter::refill(int64_t now)
{
    if (now > last) {
        const __int128 earned = static_cast<__int128>(rate) * (now - last) + carry;
        const int64_t added = static_cast<int64_t>(earned / 1'000'000'000);
        carry = static_cast<int64_t>(earned % 1'000'000'000);
        tokens += added;
    }
    last = now;
    const int64_t cap = burst(rate);
    if (tokens >= cap) {
        tokens = cap;
        carry = 0;  // a full bucket earns nothing more
    }
}

bool RateLimiter::mayTransfer(int64_t now)
{
    if (rate <= 0) {
        return true;
    }
    refill(now);
    return tokens > 0;
}

void RateLimiter::consume(int64_t bytes, int64_t now)
{
    if (rate <= 0) {
        return;
    }
    refill(now);
    tokens -= bytes;
}

void RateLimiter::setRate(int64_t newRate)
{
    rate = newRate;
    tokens = std::min(tokens, burst(newRate));
}

}  // namespace tulvo
