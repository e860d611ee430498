/*
 * Appends a JSON number's text to a caller's string, choosing the form by the kind the value is
 * stored as. Integers go straight through to_chars; finite doubles are printed in scientific form
 * and then get their exponent rewritten.
 */
#include "engine/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tulvo {

namespace {

template <typename Integer>
void appendInteger(Integer value, std::string& out)
{
    // The longest 64-bit value takes 20 characters, sign included.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendDouble(double value, std::string& out)
{
    if (std::isnan(value)) {
        out += "null";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-1e99999" : "1e99999";
        return;
    }
    char buffer[64];
    // Shortest digits that read back as the same double, as "d.ddde+XX".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    const size_t e = text.find('e');
    out += text.substr(0, e);
    out.push_back('E');
    int exponent = 0;
    // from_chars accepts a minus but no plus, so a plus is skipped. Parsing drops padding zeros:
    // 2.5e-07 becomes 2.5E-7.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    appendInteger(exponent, out);
}

}  // namespace

void appendJsonNumber(const Json& number, std::string& out)
{
    // Unsigned is tested first because is_number_integer also holds for unsigned values, and
    // int64_t cannot carry the largest of them.
    if (number.is_number_unsigned())
        appendInteger(number.get<uint64_t>(), out);
    else if (number.is_number_integer())
        appendInteger(number.get<int64_t>(), out);
    else if (number.is_number_float())
        appendDouble(number.get<double>(), out);
    else
        out += "null";
}

std::string jsonNumberText(const Json& number)
{
    std::string out;
    appendJsonNumber(number, out);
    return out;
}

}  // namespace tulvo
