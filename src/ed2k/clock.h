// The clock of every eDonkey deadline and tick.
#pragma once

#include <cstdint>

namespace tulvo::ed2k {

// Monotonic nanoseconds.
int64_t steadyNow();
constexpr int64_t kSecond = 1'000'000'000;

}  // namespace tulvo::ed2k
