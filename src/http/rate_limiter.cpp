/*
 * Token bucket counted in bytes. A transfer may start while the balance is above zero and books
 * its bytes afterwards, so one large read can push the balance negative and hold back later ones
 * until refill has paid the debt. A rate of zero or less means no limit.
 */
#include "http/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace tulvo {

namespace {
constexpr int64_t minimumBurst = 16384;
}

RateLimiter::RateLimiter() : last(steadyNow()) {}

int64_t RateLimiter::burst(int64_t rate)
{
    // Half a second's worth: 100000 gives 50000, while 10000 gives the 16384 floor.
    return std::max(rate / 2, minimumBurst);
}

int64_t RateLimiter::steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RateLimiter::refill(int64_t now)
{
    double elapsed = static_cast<double>(now - last) / 1e9;
    auto added = static_cast<int64_t>(static_cast<double>(rate) * elapsed);
    tokens = std::min(tokens + added, burst(rate));
    last = now;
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
