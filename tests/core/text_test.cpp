/*
 * Pins down the text helpers: trimming, splitting, case folding, UTF-8 checks, escaping,
 * encodings, and the parsing and formatting of numbers. Most tests walk a table of inputs and
 * exact results and stream the input or a case name into the failure message. The calls take
 * literals and share no state, so the tests do not depend on their order. Many parsers answer with
 * an optional, and their tables keep a refusal, nullopt, apart from a valid zero or empty result.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"

namespace tulvo {
namespace {

using Strings = std::vector<std::string>;

TEST(Text, TrimDropsOnlyAsciiBlanks)
{
    // The six blanks are space, tab, CR, LF, VT and FF. Those between other characters stay.
    struct Case {
        std::string_view in, out;
    } const cases[] = {
        {"", ""},
        {" \t\r\n\v\fx y\f\v\n\r\t ", "x y"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not blank
        {"   ", ""},
        {"a", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.in), c.out) << "'" << c.in << "'";
}

TEST(Text, SplitTrimsPiecesAndDropsEmptyOnesUnlessAsked)
{
    // Four commas make five pieces, so " , a ,, b ," gives "", "a", "", "b", "" when empty ones
    // are kept. Pieces are trimmed first, so one of blanks alone counts as empty. An empty input
    // is one empty piece or none, depending on the flag.
    struct Case {
        std::string_view in;
        bool keepEmpty;
        Strings out;
    } const cases[] = {
        {" , a ,, b ,", false, {"a", "b"}},
        {" , a ,, b ,", true, {"", "a", "", "b", ""}},
        {",,,", true, {"", "", "", ""}},
        {",,,", false, {}},
        {"", false, {}},
        {"", true, {""}},
        {"x", false, {"x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.in, ',', c.keepEmpty), c.out) << "'" << c.in << "' " << c.keepEmpty;
}

TEST(Text, JoinSkipsTheSeparatorWhileNothingIsBuilt)
{
    // The two leading empty items leave nothing built, so "a" gets no separator before it. After
    // that even an empty item adds one: "a", then "a, ", then "a, , b".
    EXPECT_EQ(join({"", "", "a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(join({}, ","), "");
    EXPECT_EQ(join({"a", "b", "c"}, "\t"), "a\tb\tc");
}

TEST(Text, CaseHelpersFoldAsciiOnly)
{
    EXPECT_EQ(toLower("AbC-\xC3\x89Z"), "abc-\xC3\x89z");
    EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    // These are the capital and small form of one accented letter. They stay different because
    // only A to Z are folded.
    EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(istartsWith("THUNDER://x", "thunder://"));
    EXPECT_FALSE(istartsWith("thun", "thunder://"));
    EXPECT_TRUE(endsWith("a.M3U8", "M3U8"));
    // Unlike istartsWith, endsWith compares case exactly.
    EXPECT_FALSE(endsWith("a.M3U8", "m3u8"));
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_FALSE(endsWith("c", "abc"));
}

TEST(Text, ReplaceAllNeverRescansItsReplacement)
{
    // Scanning goes on after the inserted text: "aaa" with "a" to "aa" gives six letters, where a
    // rescan would find new matches for ever. Matches do not overlap, so "aaaa" holds "aa" twice.
    // An empty pattern changes nothing.
    struct Case {
        std::string_view text, pattern, replacement, out;
    } const cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "", "x", "abc"},
        {"abc", "z", "x", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaceAll(c.text, c.pattern, c.replacement), c.out) << c.text;
}

TEST(Text, Utf8ValidationIsStrict)
{
    // Repair puts one U+FFFD, the bytes EF BF BD, in place of each byte that belongs to no valid
    // sequence, not one for the whole broken sequence. So E0 80 AF becomes three of them, and the
    // cut-off E2 82 after "a" becomes two. Valid text comes back unchanged.
    struct Case {
        std::string_view name;
        std::string in;
        bool valid;
        std::string repaired;
    } const cases[] = {
        {"empty", "", true, ""},
        {"ascii", "abc", true, "abc"},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"overlong C0", std::string("\xC0\x80", 2), false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong E0", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ends inside a sequence", "a\xE2\x82", false, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"lone continuation then valid", "\x80\xC3\xA9", false, "\xEF\xBF\xBD\xC3\xA9"},
        {"F5 lead", "\xF5\x80\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.in), c.valid) << c.name;
        EXPECT_EQ(repairUtf8(c.in), c.repaired) << c.name;
        // Whatever went in, the repaired text must pass the validator.
        EXPECT_TRUE(isValidUtf8(repairUtf8(c.in))) << c.name;
    }
    // The second argument is a byte offset: the four-byte character starts at 1, after "a". An
    // offset at the end of the text gives 0.
    EXPECT_EQ(utf8SequenceLength("a\xF0\x9F\x98\x80", 1), 4u);
    EXPECT_EQ(utf8SequenceLength("a", 1), 0u);
}

TEST(Text, Latin1BecomesTwoByteUtf8)
{
    // A byte from 0x80 up becomes two: its top two bits go into the lead byte and the low six into
    // the next. 0xE9 gives C3 A9, and the ends of the range, 0x80 and 0xFF, give C2 80 and C3 BF.
    EXPECT_EQ(latin1ToUtf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(latin1ToUtf8("\x80\xFF"), "\xC2\x80\xC3\xBF");
    EXPECT_EQ(latin1ToUtf8("plain"), "plain");
}

TEST(Text, EscapeControlBytesLeavesNoByteThatDrivesATerminal)
{
    struct Case {
        std::string_view name, in, out;
    } const cases[] = {
        {"plain text and UTF-8 stay", "caf\xC3\xA9 [x].iso", "caf\xC3\xA9 [x].iso"},
        {"escape sequence", "a\x1B[2Jb", "a\\x1b[2Jb"},
        {"line breaks cannot forge a line", "x\r\nERROR y", "x\\x0d\\x0aERROR y"},
        {"NUL and DEL", std::string_view("\0\x7F", 2), "\\x00\\x7f"},
        {"C1 CSI as UTF-8", "\xC2\x9B" "2J", "\\u009b2J"},
        {"first character after C1", "\xC2\xA0", "\xC2\xA0"},
        {"byte of no UTF-8 sequence", "\x9B" "2J\xFF", "\\x9b2J\\xff"},
        {"a backslash cannot fake an escape", "\\x1b", "\\\\x1b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeControlBytes(c.in), c.out) << c.name;
}

TEST(Text, PercentDecodeLeavesIncompleteEscapesAlone)
{
    // In "%%41" the first percent sign is not followed by two hex digits, so it stays and decoding
    // goes on at the next one, which gives "%A". A plus sign is not turned into a space.
    struct Case {
        std::string_view in;
        std::string out;
    } const cases[] = {
        {"%41", "A"},
        {"%4a%4A", "JJ"},
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"x%4", "x%4"},
        {"%zz1", "%zz1"},
        {"%%41", "%A"},
        {"%00", std::string(1, '\0')},
        {"%E2%82%AC", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(Text, PercentEncodeKeepsOnlyUnreservedBytes)
{
    // Letters, digits and "-._~" stay. Other bytes become a percent sign and two upper-case hex
    // digits, so a two-byte character takes six characters.
    EXPECT_EQ(percentEncode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percentEncode("a b/\xC3\xA9+%"), "a%20b%2F%C3%A9%2B%25");
    EXPECT_EQ(percentDecode(percentEncode("any \x01\xFF text")), "any \x01\xFF text");
}

TEST(Text, HexRoundTripsAndRefusesBadInput)
{
    // The length is given because the data starts with a NUL, which would otherwise make the view
    // empty.
    EXPECT_EQ(toHex(std::string_view("\x00\x7F\xAB\xFF", 4)), "007fabff");
    const unsigned char raw[] = {0xDE, 0xAD};
    EXPECT_EQ(toHex(raw, sizeof raw), "dead");
    // An odd number of digits, a foreign character or a blank refuses the whole text. Empty input
    // is valid and gives an empty string.
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    } const cases[] = {
        {"", std::string()},
        {"007FabFF", std::string("\x00\x7F\xAB\xFF", 4)},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {" 00", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromHex(c.in), c.out) << c.in;
}

TEST(Text, Base64AcceptsBothAlphabetsAndBrokenLines)
{
    // A symbol carries 6 bits, so "aGk" has 18 and yields two whole bytes. The ninth symbol of
    // "aGVsbG8hI" brings 6 bits, too few for a byte, and is dropped. The symbols 62 and 63 have
    // two spellings, hence the same bytes for "+/+/" and "-_-_". Line breaks, spaces and equals
    // signs are skipped wherever they stand, but a tab is refused.
    struct Case {
        std::string_view name, in;
        std::optional<std::string> out;
    } const cases[] = {
        {"padded", "aGVsbG8=", std::string("hello")},
        {"unpadded", "aGVsbG8", std::string("hello")},
        {"two leftovers", "aGk", std::string("hi")},
        {"single leftover symbol gives nothing", "aGVsbG8hI", std::string("hello!")},
        {"standard alphabet", "+/+/", std::string("\xFB\xFF\xBF")},
        {"url-safe alphabet", "-_-_", std::string("\xFB\xFF\xBF")},
        {"lines, blanks and inner equals", "aGVs\r\nbG8h\n = ", std::string("hello!")},
        {"empty", "", std::string()},
        {"tab fails", "aGVs\tbG8h", std::nullopt},
        {"foreign byte fails", "aGVs*bG8h", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64Decode(c.in), c.out) << c.name;
}

TEST(Text, ParseUnsignedIsStrict)
{
    // The limit is that of a signed 64-bit number: its largest value passes and one more is
    // refused, not wrapped. A minus sign is accepted only for zero.
    struct Case {
        std::string_view in;
        std::optional<int64_t> out;
    } const cases[] = {
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUnsigned(c.in), c.out) << "'" << c.in << "'";
}

TEST(Text, ParseIntegerCoversTheWholeSignedRange)
{
    // The negative side reaches one further than the positive, so a parser that reads the digits
    // as a positive number and then negates would fail on the smallest value.
    struct Case {
        std::string_view in;
        std::optional<int64_t> out;
    } const cases[] = {
        {"0", 0},
        {"-0", 0},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"5x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInteger(c.in), c.out) << "'" << c.in << "'";
}

TEST(Text, ParseSizeReadsSuffixesInMultiplesOf1024)
{
    // Blanks around the text are trimmed, but not one before the suffix. Fractions are scaled
    // first: 0.3K is 307.2 and gives 307. The range check comes after scaling too: 9000000000G is
    // about 9.66e18, above the 64-bit limit of about 9.22e18, although the number itself would
    // fit.
    struct Case {
        std::string_view in;
        std::optional<int64_t> out;
    } const cases[] = {
        {"512", 512},
        {"10M", 10485760},
        {" 10m\t", 10485760},
        {"1.5G", 1610612736},
        {"1.5M", 1572864},
        {"0.3K", 307},
        {"1k", 1024},
        {"2e3", 2000},
        {"0", 0},
        {"M", std::nullopt},
        {"-1K", std::nullopt},
        {"+1K", std::nullopt},
        {"10 M", std::nullopt},
        {"1T", std::nullopt},
        {"1e19", std::nullopt},
        {"9000000000G", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSize(c.in), c.out) << "'" << c.in << "'";
}

TEST(Text, ParseDoubleTakesTheWholeTextOrNothing)
{
    // Nothing is trimmed, and a valid beginning is not enough: "1.5x" and "1e" are refused, not
    // cut to 1.5 and 1. The decimal sign is the point alone.
    struct Case {
        std::string_view in;
        std::optional<double> out;
    } const cases[] = {
        {"1.5", 1.5},
        {"-2", -2.0},
        {".25", 0.25},
        {"1e3", 1000.0},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5x", std::nullopt},
        {"1e", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDouble(c.in), c.out) << "'" << c.in << "'";
}

TEST(Text, FormatSizeUsesBinaryUnitsUpToTiB)
{
    // Plain bytes have no decimals, and from 1024 up there is one. TiB is the last unit, so 2^50
    // is shown as 1024.0TiB. Negative values are printed as bytes.
    struct Case {
        int64_t in;
        std::string_view out;
    } const cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.0KiB"},
        {1536, "1.5KiB"},
        {10485760, "10.0MiB"},
        {1073741824, "1.0GiB"},
        {int64_t{1} << 40, "1.0TiB"},
        {int64_t{1} << 50, "1024.0TiB"},
        {-5, "-5B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatSize(c.in), c.out) << c.in;
}

TEST(Text, FormatDurationDoesNotZeroFill)
{
    // Hours are the largest unit and do not turn into days: 90061 is 25 * 3600 + 60 + 1, so
    // 25h1m1s. Once a larger unit appears the smaller ones follow even when zero, as in 1h0m0s.
    // Negative values are printed as plain seconds.
    struct Case {
        int64_t in;
        std::string_view out;
    } const cases[] = {
        {0, "0s"}, {59, "59s"}, {60, "1m0s"}, {3599, "59m59s"},
        {3600, "1h0m0s"}, {3605, "1h0m5s"}, {90061, "25h1m1s"}, {-3, "-3s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDuration(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tulvo
