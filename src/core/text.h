// Text and number helpers shared by every subsystem. They work on bytes
// (UTF-8 by convention), depend on no locale, keep no state and never throw
// for bad input: a parse that fails yields an empty optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo {

// Drops leading and trailing space, TAB, CR, LF, VT and FF; nothing else is blank.
std::string_view trim(std::string_view text);

// Cuts at every separator and trims each piece; pieces empty after trimming
// are kept only with keepEmpty.
std::vector<std::string> split(std::string_view text, char separator, bool keepEmpty = false);

// The separator goes before an element only when the text built so far is
// not empty, so leading empty elements add nothing.
std::string join(const std::vector<std::string>& items, std::string_view separator);

std::string toLower(std::string_view text);  // ASCII letters only
bool iequals(std::string_view a, std::string_view b);
bool istartsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Left to right, non-overlapping; an inserted replacement is never rescanned.
std::string replaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement);

// Length (1 to 4) of the strictly valid UTF-8 sequence at the position, 0 when none.
size_t utf8SequenceLength(std::string_view text, size_t position);
bool isValidUtf8(std::string_view text);
// The longest start of the text of at most maxBytes bytes that splits no
// valid UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, size_t maxBytes);
// Every byte that starts no valid sequence becomes U+FFFD.
std::string repairUtf8(std::string_view text);
std::string latin1ToUtf8(std::string_view text);
// Appends the text as XML character data or a double-quoted attribute value:
// &, <, > and " as entities, invalid UTF-8 repaired, and the control
// characters XML 1.0 cannot carry left out.
void appendXmlEscaped(std::string_view text, std::string& out);
// For a log or console line from outside text: C0 controls, DEL and bytes of
// no valid UTF-8 sequence become "\xhh", C1 controls "\u00hh" and a
// backslash "\\", so no text can forge a line or drive the terminal.
std::string escapeControlBytes(std::string_view text);

// "%XY" becomes the byte; a "%" without two hex digits and "+" stay as they are.
std::string percentDecode(std::string_view text);
// Everything but A-Z a-z 0-9 - . _ ~ becomes "%XY" (upper-case hex).
std::string percentEncode(std::string_view text);

std::string toHex(std::string_view bytes);  // lower case
std::string toHex(const unsigned char* data, size_t size);
std::optional<std::string> fromHex(std::string_view text);
// Standard and URL-safe alphabets; LF, CR, space and "=" are skipped anywhere.
std::optional<std::string> base64Decode(std::string_view text);

// Decimal digits with an optional "-" (only "-0" style zero survives it).
std::optional<int64_t> parseUnsigned(std::string_view text);
// Decimal digits with an optional "-", nothing else; the whole int64 range.
std::optional<int64_t> parseInteger(std::string_view text);
// The value of one hexadecimal digit in either case, or -1.
int hexValue(char c);
// A number with an optional K, M or G suffix in multiples of 1024.
std::optional<int64_t> parseSize(std::string_view text);
// One decimal floating-point number, the whole text, no blanks, no "+".
std::optional<double> parseDouble(std::string_view text);

std::string formatSize(int64_t bytes);        // "512B", "1.5KiB" ... "TiB"
std::string formatDuration(int64_t seconds);  // "59s", "1m0s", "1h0m5s"

}  // namespace tulvo
