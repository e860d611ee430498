/*
 * Sums bytes in a ring of half-second buckets and divides by the time they cover; add and rate
 * both call advance first, so stale buckets are emptied before use.
 */
#include "engine/speed_meter.h"

namespace tulvo {

namespace {
constexpr int64_t kSlot = 500'000'000;
constexpr int64_t kGap = 4'000'000'000;
constexpr int64_t kWindowTail = 3'500'000'000;
}  // namespace

void SpeedMeter::advance(int64_t now)
{
    if (bucketStart_ == 0) {
        firstSample_ = now;
        bucketStart_ = now;
    }
    while (now - bucketStart_ >= kSlot) {
        current_ = static_cast<uint8_t>((current_ + 1) % buckets_.size());
        buckets_[current_] = 0;
        bucketStart_ += kSlot;
        // A long silence: nothing of the old window survives.
        if (now - bucketStart_ > kGap) {
            buckets_.fill(0);
            bucketStart_ = now;
        }
    }
}

void SpeedMeter::add(int64_t bytes, int64_t now)
{
    advance(now);
    buckets_[current_] += bytes;
    total_ += bytes;
}

int64_t SpeedMeter::rate(int64_t now)
{
    advance(now);
    int64_t sum = 0;
    for (auto b : buckets_)
        sum += b;
    int64_t span = now - firstSample_;
    // Seven whole buckets plus the elapsed part of the current one: 0.2 s into a slot gives 3.7 s.
    // Soon after the first sample the real span is shorter and is used instead.
    int64_t window = now + kWindowTail - bucketStart_;
    if (span < window)
        window = span;
    double seconds = static_cast<double>(window) / 1e9;
    if (seconds <= 0)
        return 0;
    return static_cast<int64_t>(static_cast<double>(sum) / seconds);
}

}  // namespace tulvo
