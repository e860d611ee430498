// Checked number helpers of the media parsers: untrusted manifests carry
// times, timescales and sizes that must never overflow silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tulvo::media::streaming {

// The client keeps times in microseconds.
constexpr int64_t kSecondUs = 1'000'000;

// "12", "12.5", ".5": seconds as exact microseconds (digits past the sixth
// decimal are dropped). No sign, no exponent, no blanks.
std::optional<int64_t> parseDecimalMicros(std::string_view text);

// value * multiplier / divisor in 128 bits, truncated; nothing when the
// divisor is 0 or the result leaves int64.
std::optional<int64_t> scaleChecked(int64_t value, int64_t multiplier, int64_t divisor);

std::optional<int64_t> addChecked(int64_t a, int64_t b);
std::optional<int64_t> multiplyChecked(int64_t a, int64_t b);

}  // namespace tulvo::media::streaming
