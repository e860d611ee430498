// Transfer rate over the last four seconds in eight half-second buckets.
// The caller passes the steady time in nanoseconds; the meter reads no clock.
#pragma once

#include <array>
#include <cstdint>

namespace tulvo {

class SpeedMeter {
public:
    // Moves the current slot forward to the one that holds now.
    void advance(int64_t now);
    void add(int64_t bytes, int64_t now);
    // Bytes per second over the window; 0 while the window is empty.
    int64_t rate(int64_t now);
    int64_t total() const { return total_; }

private:
    std::array<int64_t, 8> buckets_{};
    uint8_t current_ = 0;
    int64_t bucketStart_ = 0;
    int64_t firstSample_ = 0;
    int64_t total_ = 0;
};

}  // namespace tulvo
