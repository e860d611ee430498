// The time bases both sides of a remux work in, and their failure. Private
// to the remux sources: it includes FFmpeg's rational type.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/failure.h"

namespace tulvo::media {

// Packets travel between input and output in microseconds.
inline constexpr AVRational kMicroseconds{1, 1000000};
// MPEG-TS and ID3 timestamps: 90 kHz ticks of a 33-bit clock.
inline constexpr AVRational kMpegTicks{1, 90000};
inline constexpr int64_t kMpegClock = int64_t{1} << 33;

[[noreturn]] inline void failRemux(const std::string& message)
{
    throw Failure(FailureKind::Other, message);
}

}  // namespace tulvo::media
