/*
 * Turns raw header text into names, ranges and reason phrases; nothing is stored between calls. A
 * file name passes three stages: the header is split into parameters, the chosen value is decoded
 * to UTF-8, and only then is it cut to its last path component, so that an encoded slash is cut as
 * well. The Content-Range readers share one helper that strips the unit, and give no range at all
 * when a part cannot be read.
 */
#include "fetch/content_disposition.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/text.h"

namespace tulvo::fetch {

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The parameters after the disposition type, in order. A quoted value may
// hold ";"; text between its closing quote and the next ";" is ignored.
Parameters parseParameters(std::string_view value)
{
    Parameters parameters;
    size_t semicolon = value.find(';');
    while (semicolon != std::string_view::npos) {
        const size_t from = semicolon + 1;
        const size_t equals = value.find('=', from);
        // A first guess at where the parameter ends; a quoted value searches again past its
        // closing quote. In "attachment; x; filename=a" the "x" has no "=" before its ";" and is
        // skipped.
        semicolon = value.find(';', from);
        if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals))
            continue;
        std::string name = toLower(trim(value.substr(from, equals - from)));
        size_t i = equals + 1;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        if (i < value.size() && value[i] == '"') {
            std::string text;
            for (++i; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) {
                    text += value[++i];
                    continue;
                }
                if (value[i] == '"') {
                    ++i;
                    break;
                }
                text += value[i];
            }
            parameters.emplace_back(std::move(name), std::move(text));
            // The earlier semicolon may lie inside the quotes, as in filename="a;b", and would
            // start a false parameter at the "b".
            semicolon = value.find(';', i);
        } else {
            const size_t end = semicolon == std::string_view::npos ? value.size() : semicolon;
            parameters.emplace_back(std::move(name), std::string(trim(value.substr(i, end - i))));
        }
    }
    return parameters;
}

// Bytes in a named charset as UTF-8; nothing for other charsets or bad UTF-8.
std::optional<std::string> fromCharset(std::string_view charset, std::string bytes)
{
    const std::string lower = toLower(charset);
    if (lower == "utf-8") {
        if (isValidUtf8(bytes))
            return bytes;
        return std::nullopt;
    }
    if (lower == "iso-8859-1")
        return latin1ToUtf8(bytes);
    return std::nullopt;
}

// An RFC 5987 value: charset'language'percent-encoded-bytes.
std::optional<std::string> decodeExtendedValue(std::string_view value)
{
    const size_t first = value.find('\'');
    if (first == std::string_view::npos)
        return std::nullopt;
    // Only the first two quotes split the value, and the language between them is dropped:
    // utf-8'en'it's gives "it's".
    const size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    return fromCharset(value.substr(0, first), percentDecode(value.substr(second + 1)));
}

// An RFC 2047 encoded word, =?charset?B|Q?text?=, as some servers send in a
// plain filename parameter.
std::optional<std::string> decodeEncodedWord(std::string_view value)
{
    // The length test keeps the two markers from overlapping: "=?=" passes both of the other
    // tests, and its size minus 4 would wrap round.
    if (value.size() < 4 || value.substr(0, 2) != "=?" || value.substr(value.size() - 2) != "?=")
        return std::nullopt;
    const std::vector<std::string> pieces = split(value.substr(2, value.size() - 4), '?', true);
    if (pieces.size() != 3)
        return std::nullopt;
    std::optional<std::string> bytes;
    // Q text is turned into percent-encoding: "a=20b_c" becomes "a%20b c", then "a b c". An
    // underscore sent as =5F survives, since it is decoded after the replacement.
    if (iequals(pieces[1], "b"))
        bytes = base64Decode(pieces[2]);
    else if (iequals(pieces[1], "q"))
        bytes = percentDecode(replaceAll(replaceAll(pieces[2], "_", " "), "=", "%"));
    if (!bytes)
        return std::nullopt;
    auto name = fromCharset(pieces[0], std::move(*bytes));
    if (name && name->empty())
        return std::nullopt;
    return name;
}

// Tries the strictest reading first: encoded word, percent-encoding, plain UTF-8, and last
// Latin-1, which turns the byte E9 into C3 A9.
std::string decodePlainValue(std::string_view value)
{
    if (auto word = decodeEncodedWord(value))
        return *word;
    if (value.find('%') != std::string_view::npos) {
        // Only a decoding that yields real UTF-8 beyond ASCII is taken: an
        // encoded space in a plain value is more likely part of the name.
        std::string decoded = percentDecode(value);
        bool nonAscii = false;
        for (unsigned char c : decoded)
            nonAscii |= c >= 0x80;
        if (nonAscii && isValidUtf8(decoded))
            return decoded;
    }
    if (isValidUtf8(value))
        return std::string(value);
    return latin1ToUtf8(value);
}

// Sets rest only on success, as a view into value. No separator is required after the unit, so
// "bytes 0-9/10" and "bytes=0-9/10" both get past.
bool readsBytesUnit(std::string_view value, std::string_view& rest)
{
    if (!istartsWith(value, "bytes"))
        return false;
    rest = trim(value.substr(5));
    return true;
}

}  // namespace

// Keeps reading after a plain filename is found, since a filename* may follow it. An extended
// value that is empty or cannot be decoded is passed over and leaves the plain one in force.
std::string filenameFromContentDisposition(std::string_view value)
{
    std::string candidate;
    for (const auto& [name, text] : parseParameters(value)) {
        if (name == "filename*") {
            // The extended form names the file in a known charset: it wins
            // wherever it stands, even when nothing of it remains.
            auto decoded = decodeExtendedValue(text);
            if (decoded && !decoded->empty())
                return lastPathComponent(*decoded);
        } else if (name == "filename" && candidate.empty()) {
            candidate = decodePlainValue(text);
        }
    }
    return lastPathComponent(candidate);
}

std::string lastPathComponent(std::string_view name)
{
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos)
        name = name.substr(slash + 1);
    if (name == "." || name == "..")
        return {};
    return std::string(name);
}

std::optional<ContentRange> parseContentRange(std::string_view value)
{
    std::string_view rest;
    if (!readsBytesUnit(value, rest))
        return std::nullopt;
    if (!rest.empty() && rest.front() == '=')
        rest = trim(rest.substr(1));
    const size_t dash = rest.find('-');
    const size_t slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    // For "bytes 0-499/1234" the dash is at 1 and the slash at 5, so the end is the 3 characters
    // from 2, "499".
    const auto start = parseUnsigned(rest.substr(0, dash));
    const auto end = parseUnsigned(rest.substr(dash + 1, slash - dash - 1));
    if (!start || !end || *end < *start)
        return std::nullopt;
    // "*" is an unknown total; anything else that is not a length (a
    // negative or overflowing number) makes the whole header unreadable.
    const std::string_view totalText = trim(rest.substr(slash + 1));
    if (totalText == "*")
        return ContentRange{*start, *end, -1};
    const auto total = parseUnsigned(totalText);
    if (!total)
        return std::nullopt;
    return ContentRange{*start, *end, *total};
}

std::optional<ContentRange> impliedContentRange(int64_t start, int64_t end, int64_t length)
{
    constexpr int64_t openEnd = std::numeric_limits<int64_t>::max();
    if (start < 0 || length <= 0)
        return std::nullopt;
    if (end == openEnd) {
        // Tested by subtraction because start + length could overflow. An open request runs to the
        // end of the resource: start 100 and length 50 give bytes 100 to 149 of 150.
        if (length > openEnd - start)
            return std::nullopt;
        return ContentRange{start, start + length - 1, start + length};
    }
    // A bounded request must be answered in full: [100, 200) with length 100 gives 100 to 199. The
    // total stays unknown, as the length tells nothing of what lies past the range.
    if (end < start || end - start != length)
        return std::nullopt;
    return ContentRange{start, end - 1, -1};
}

std::optional<int64_t> parseUnsatisfiedRange(std::string_view value)
{
    std::string_view rest;
    if (!readsBytesUnit(value, rest) || rest.substr(0, 2) != "*/")
        return std::nullopt;
    return parseUnsigned(rest.substr(2));
}

std::string statusReason(std::string_view statusLine)
{
    // Enough for every standard phrase; the server's text goes into messages.
    constexpr size_t maxLength = 64;
    // The 5 covers this space, a three-digit code and the next space: in "HTTP/1.1 404 Not Found"
    // the space is at 8 and the reason starts at 13. "HTTP/2 404" is one character short and gives
    // the empty text.
    const size_t space = statusLine.find(' ');
    if (space == std::string_view::npos || statusLine.size() < space + 5)
        return {};
    std::string reason(trim(statusLine.substr(space + 5)).substr(0, maxLength));
    // Bytes from 0x80 up fail whether char is signed or not. The text is already cut, so only what
    // will be quoted is judged.
    if (!std::all_of(reason.begin(), reason.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
        reason.clear();
    return reason;
}

}  // namespace tulvo::fetch
