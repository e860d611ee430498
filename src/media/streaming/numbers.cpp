/*
 * Turns unsigned decimal seconds into microseconds and does int64 arithmetic that reports overflow
 * as an empty optional instead of wrapping. The functions keep no state, and a caller has to test
 * the result before using it.
 */
#include "media/streaming/numbers.h"

#include <limits>

namespace tulvo::media::streaming {

std::optional<int64_t> parseDecimalMicros(std::string_view text)
{
    int64_t whole = 0;
    int64_t fraction = 0;
    int64_t scale = 1'000'000;
    size_t i = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        if (__builtin_mul_overflow(whole, 10, &whole) || __builtin_add_overflow(whole, text[i] - '0', &whole))
            return std::nullopt;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            digits = true;
            // For "1.2345678" scale falls from 100000 to 1 over the digits 2 to 7 and fraction
            // reaches 234567; the 8 is still checked as a digit but adds nothing.
            if (scale > 1) {
                scale /= 10;
                fraction += (text[i] - '0') * scale;
            }
        }
    }
    // Refuses "", "." and "5s", while "5." passes as 5000000.
    if (!digits || i != text.size())
        return std::nullopt;
    int64_t micros = 0;
    if (__builtin_mul_overflow(whole, 1'000'000, &micros) || __builtin_add_overflow(micros, fraction, &micros))
        return std::nullopt;
    return micros;
}

std::optional<int64_t> scaleChecked(int64_t value, int64_t multiplier, int64_t divisor)
{
    if (divisor == 0)
        return std::nullopt;
    // A product of two int64 values always fits in 128 bits, so checking the quotient is enough.
    // Division truncates toward zero: -3 * 1 / 2 gives -1.
    const __int128 result = static_cast<__int128>(value) * multiplier / divisor;
    if (result > std::numeric_limits<int64_t>::max() || result < std::numeric_limits<int64_t>::min())
        return std::nullopt;
    return static_cast<int64_t>(result);
}

std::optional<int64_t> addChecked(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

std::optional<int64_t> multiplyChecked(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

}  // namespace tulvo::media::streaming
