// Byte-level text helpers: no locale, no state, no exceptions for bad input.
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tulvo {

namespace {

// Every byte of a multi-byte UTF-8 character is 0x80 or above and so never blank, which keeps trim
// from cutting into one.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Bytes outside A-Z pass through unchanged, so folding keeps both the length and the UTF-8
// validity of a text.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char lowerDigits[] = "0123456789abcdef";
constexpr char upperDigits[] = "0123456789ABCDEF";

// Value of a base64 symbol in either alphabet, -1 for anything else.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    // Both alphabets share one table, so a text that mixes "+" with "_" decodes too.
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

}  // namespace

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The result is a view into the caller's bytes and must not outlive them. A text of blanks only
// gives an empty view.
std::string_view trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// With keepEmpty the number of pieces is the number of separators plus one: "a,,b" gives three and
// an empty text gives one. Without it, an empty text gives an empty vector.
std::vector<std::string> split(std::string_view text, char separator, bool keepEmpty)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        const std::string_view piece =
            trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (!piece.empty() || keepEmpty)
            pieces.emplace_back(piece);
        if (at == std::string_view::npos)
            break;
        // After a trailing separator start equals the text's size. substr accepts that and yields
        // the last, empty piece.
        start = at + 1;
    }
    return pieces;
}

std::string join(const std::vector<std::string>& items, std::string_view separator)
{
    std::string out;
    for (const auto& item : items) {
        // The test looks at the output, not the index: {"", "a", "", "b"} joined with "," gives
        // "a,,b".
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = lowerAscii(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    // ASCII folding never changes a length, so unequal sizes settle the answer before any byte is
    // compared.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

bool istartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    // The size check must come first: the subtraction is unsigned and would wrap for a suffix
    // longer than the text, making substr throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    // An empty pattern is found at every position without moving past it, so the loop below would
    // never end.
    if (pattern.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t position = 0;
    while (true) {
        const size_t at = text.find(pattern, position);
        if (at == std::string_view::npos)
            break;
        out.append(text.substr(position, at - position));
        out.append(replacement);
        position = at + pattern.size();
    }
    out.append(text.substr(position));
    return out;
}

// The strict check that the other UTF-8 helpers build on. The lead byte sets the length and the
// first payload bits, and each continuation byte adds six more. E2 82 AC gives 2, then 130, then
// 8364, which is U+20AC, so the length is 3.
size_t utf8SequenceLength(std::string_view text, size_t position)
{
    if (position >= text.size())
        return 0;
    const auto lead = static_cast<unsigned char>(text[position]);
    size_t length;
    uint32_t code;
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass U+10FFFF, so
    // neither group counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // The position is below the size here, so the subtraction cannot wrap. A sequence cut off by
    // the end of the text counts as invalid.
    if (text.size() - position < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[position + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // The bit pattern alone is not enough: E0 80 80 would be an overlong zero, and D800 to DFFF
    // are UTF-16 surrogates, which UTF-8 does not allow.
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)))
        return 0;
    // F0 can still start an overlong form, and F4 90 80 80 would come to 0x110000, just past the
    // last code point.
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF))
        return 0;
    return length;
}

bool isValidUtf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceLength(text, i);
        // Zero must end the loop here, since adding it to i would stay at the same byte for good.
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Walks from the start so that the cut falls between whole sequences: "a" followed by a two-byte
// character, cut to 2 bytes, gives "a". The result is a view into the given text.
std::string_view cutUtf8(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t end = 0;
    while (end < text.size()) {
        // A byte of no valid sequence stands alone.
        const size_t length = std::max<size_t>(utf8SequenceLength(text, end), 1);
        if (end + length > maxBytes)
            break;
        end += length;
    }
    return text.substr(0, end);
}

std::string repairUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a broken one is kept. A
            // three-byte sequence missing its last byte becomes two replacement characters.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string escapeControlBytes(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t length = utf8SequenceLength(text, i);
        // The invalid case is tested first because the code below copies length bytes and steps by
        // length, which must not be 0.
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
            ++i;
            continue;
        }
        // U+0080 to U+009F: C2 80 to C2 9F.
        const auto next = length == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xC2 && next < 0xA0) {
            out += "\\u00";
            out += digits[next >> 4];
            out += digits[next & 15];
        } else if (byte == '\\') {
            out += "\\\\";  // so that an escape in the text reads apart from ours
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string latin1ToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // Latin-1 values are the code points U+0080 to U+00FF, which take two bytes. 0xE9
            // gives 0xC0 | 3 = 0xC3, and clearing bit 6 gives 0xA9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(byte & 0xBF);
        }
    }
    return out;
}

void appendXmlEscaped(std::string_view text, std::string& out)
{
    // Declared outside the if because text becomes a view into it and is read by the loop below.
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = repairUtf8(text);
        text = repaired;
    }
    // Going byte by byte is enough: the characters treated specially are all ASCII, and no byte of
    // a multi-byte sequence is.
    for (const char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // XML 1.0 cannot carry these at all.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                break;
            out.push_back(c);
        }
    }
}

// Decodes once, since the bytes of an escape are skipped after use: "%2541" gives "%41", not "A".
// The result can hold any byte, NUL and invalid UTF-8 included, so callers check it where that
// matters.
std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Works on bytes, so a two-byte character becomes two escapes. "/", ":" and "%" are encoded too,
// which makes this fit for one component and not for a whole URI.
std::string percentEncode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += upperDigits[byte >> 4];
            out += upperDigits[byte & 0x0F];
        }
    }
    return out;
}

std::string toHex(const unsigned char* data, size_t size)
{
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += lowerDigits[data[i] >> 4];
        out += lowerDigits[data[i] & 0x0F];
    }
    return out;
}

std::string toHex(std::string_view bytes)
{
    return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> fromHex(std::string_view text)
{
    // An odd count cannot form whole bytes. An empty text is even and gives an empty string, not a
    // failure.
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// Collects six bits per symbol and writes three bytes each time four symbols have filled 24 bits.
std::optional<std::string> base64Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int symbols = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '=')
            continue;
        const int value = base64Value(c);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++symbols == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            symbols = 0;
        }
    }
    // 2 or 3 leftover symbols carry 1 or 2 bytes; their spare low bits are ignored.
    if (symbols == 2) {
        // Two symbols hold 12 bits, of which the top 8 are the byte: "TQ" gives 19 * 64 + 16 =
        // 1232, and 1232 >> 4 is 77, "M".
        out += static_cast<char>((bits >> 4) & 0xFF);
    } else if (symbols == 3) {
        // Three symbols hold 18 bits: "TWE" gives 79236, from which the shifts by 10 and 2 take 77
        // and 97, "Ma".
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    return out;
}

std::optional<int64_t> parseInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulate negatively so that the smallest int64 fits.
    int64_t value = 0;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before it happens, as signed overflow is undefined. At
        // -922337203685477580 a digit of 8 still passes and reaches the lowest int64, while 9
        // moves the bound to ...579 and is refused.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so 9223372036854775808 without a "-" is
        // out of range.
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<int64_t> parseUnsigned(std::string_view text)
{
    // "-0" still reads as 0.
    auto value = parseInteger(text);
    if (value && *value < 0)
        return std::nullopt;
    return value;
}

// Whole numbers are multiplied as integers and anything else goes through a double: "1.5K" gives
// 1536, and "0.3K" is 307.2, cut to 307. Only the last letter is a suffix, so "10KB" fails, and so
// does "1 K", because of the blank left before it.
std::optional<int64_t> parseSize(std::string_view text)
{
    text = trim(text);
    if (text.empty())
        return std::nullopt;
    double multiplier = 1;
    switch (text.back()) {
    case 'K':
    case 'k':
        multiplier = 1024.0;
        break;
    case 'M':
    case 'm':
        multiplier = 1048576.0;
        break;
    case 'G':
    case 'g':
        multiplier = 1073741824.0;
        break;
    default:
        break;
    }
    // A multiplier other than 1 means that a suffix was found. A suffix with no number before it
    // is refused.
    if (multiplier != 1) {
        text.remove_suffix(1);
        if (text.empty())
            return std::nullopt;
    }
    // from_chars would accept a "-". With signs refused here, the limits below need only an upper
    // bound.
    if (text.front() == '-' || text.front() == '+')
        return std::nullopt;
    int64_t whole = 0;
    // Integers come first because a double cannot hold every whole number above 2^53. If some text
    // is left over or the value overflows, the floating-point path decides.
    if (const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
        error == std::errc() && end == text.data() + text.size()) {
        const auto factor = static_cast<int64_t>(multiplier);
        // Dividing the limit instead of multiplying the number keeps the check itself from
        // overflowing. 9.2e18 lies just below the int64 maximum.
        if (whole > static_cast<int64_t>(9.2e18) / factor)
            return std::nullopt;
        return whole * factor;
    }
    const auto number = parseDouble(text);
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    const double product = *number * multiplier;
    // Must come before the cast, as converting a double outside the int64 range is undefined.
    if (product > 9.2e18)
        return std::nullopt;
    return static_cast<int64_t>(product);
}

std::optional<double> parseDouble(std::string_view text)
{
    if (text.empty() || text.front() == '+' || trim(text).size() != text.size())
        return std::nullopt;
    // from_chars reads the classic locale's numbers without a stream, which
    // options read at every scheduling pass would otherwise pay for.
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", so the value is tested as well. The end test refuses
    // trailing text such as "1.5x".
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string formatSize(int64_t bytes)
{
    if (bytes < 1024)
        return fmt::format("{}B", bytes);
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    // Stops after four divisions, so the index into units stays within 0 to 3 and larger sizes
    // remain in TiB: 5120 TiB prints as "5120.0TiB".
    while (divisions < 4 && (divisions == 0 || value >= 1024)) {
        value /= 1024;
        ++divisions;
    }
    return fmt::format("{:.1f}{}", value, units[divisions - 1]);
}

std::string formatDuration(int64_t seconds)
{
    // % and / run left to right: 3605 gives 3605 % 3600 / 60 = 0 minutes and 3605 % 60 = 5
    // seconds, printed as "1h0m5s".
    if (seconds >= 3600)
        return fmt::format("{}h{}m{}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    if (seconds >= 60)
        return fmt::format("{}m{}s", seconds / 60, seconds % 60);
    return fmt::format("{}s", seconds);
}

}  // namespace tulvo
