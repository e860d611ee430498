/*
 * Runs tables of header values through the download code's parsers and compares each result with
 * the one written in its row. The first two groups take a file name out of Content-Disposition,
 * first as parsed and then after sanitizing as well. The other three turn Content-Range, or a 206
 * answer without it, into byte offsets, and there std::nullopt means that the input gives no
 * usable result. The rows share no state, so a new case is one more line in a table.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/path.h"
#include "fetch/content_disposition.h"

namespace tulvo::fetch {
namespace {

// An extended value that decodes wins over a plain name wherever it stands, and one that does not
// decode gives way to the plain name. Among plain names the first one that is not empty counts. Of
// a path just the part after the last slash or backslash is kept: ../../x/report.pdf gives
// report.pdf, while a name ending in a separator gives nothing.
TEST(ContentDisposition, FileNames)
{
    struct Case {
        const char* name;
        std::string header;
        // An empty string covers both a header without a file name and a name that comes to
        // nothing, such as dot-dot alone. The result does not tell the two apart.
        std::string expected;
    } const cases[] = {
        {"plain token", "attachment; filename=report.pdf", "report.pdf"},
        {"quoted value", "attachment; filename=\"my report.pdf\"", "my report.pdf"},
        {"inline type works too", "inline;filename=a.txt", "a.txt"},
        {"parameter names ignore case", "attachment; FileName=a.txt", "a.txt"},
        {"blanks around the equals sign", "attachment; filename =  \t a.txt ", "a.txt"},
        {"a semicolon inside quotes does not split", "attachment; filename=\"a;b.txt\"", "a;b.txt"},
        {"text after the closing quote is ignored", "attachment; filename=\"a.txt\"junk; size=3", "a.txt"},
        {"extended UTF-8 value after the plain one",
         "attachment; filename=report.pdf; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"extended UTF-8 value before the plain one",
         "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf; filename=report.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"extended value with a language", "attachment; filename*=utf-8'en'a%20b.txt", "a b.txt"},
        {"extended Latin-1 value", "attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
        {"extended value whose last component is empty wins",
         "attachment; filename*=UTF-8''dir%2F; filename=x.txt", ""},
        {"extended value in an unknown charset is ignored",
         "attachment; filename*=KOI8-R''x.txt; filename=y.txt", "y.txt"},
        {"extended UTF-8 value that is not UTF-8 is ignored",
         "attachment; filename*=UTF-8''%E9.txt; filename=y.txt", "y.txt"},
        {"extended value with one apostrophe is ignored", "attachment; filename*=UTF-8'x.txt; filename=y.txt",
         "y.txt"},
        {"the first plain name wins", "attachment; filename=a.txt; filename=b.txt", "a.txt"},
        {"an empty plain name lets a later one in", "attachment; filename=\"\"; filename=b.txt", "b.txt"},
        {"encoded word, base64", "attachment; filename==?UTF-8?B?w6l0w6kucGRm?=", "\xC3\xA9t\xC3\xA9.pdf"},
        {"encoded word, base64, quoted", "attachment; filename=\"=?UTF-8?B?w6l0w6kucGRm?=\"",
         "\xC3\xA9t\xC3\xA9.pdf"},
        {"encoded word, Q form in Latin-1", "attachment; filename=\"=?iso-8859-1?Q?caf=E9_1.txt?=\"",
         "caf\xC3\xA9 1.txt"},
        {"encoded word in an unknown charset stays as written", "attachment; filename=\"=?koi8-r?B?eA==?=\"",
         "=?koi8-r?B?eA==?="},
        {"an encoded space stays encoded", "attachment; filename=my%20file.txt", "my%20file.txt"},
        {"percent-encoded UTF-8 is decoded", "attachment; filename=%E6%96%87.txt", "\xE6\x96\x87.txt"},
        {"a percent-encoded Latin-1 byte stays encoded", "attachment; filename=%E9.txt", "%E9.txt"},
        {"a raw Latin-1 byte becomes UTF-8", "attachment; filename=caf\xE9.txt", "caf\xC3\xA9.txt"},
        {"a climbing path keeps its last component", "attachment; filename=../../x/report.pdf", "report.pdf"},
        {"backslashes separate too", "attachment; filename=\"..\\\\..\\\\evil.exe\"", "evil.exe"},
        {"dot-dot alone is no name", "attachment; filename=..", ""},
        {"a directory is no name", "attachment; filename=dir\\", ""},
        {"an encoded climbing extended value", "attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"a bare parameter without a type gives nothing", "filename=x.txt", ""},
        {"no parameters", "attachment", ""},
        {"a segment without a value is skipped", "attachment; foo; filename=a.txt", "a.txt"},
        {"an unterminated quote takes the rest", "attachment; filename=\"a b;c", "a b;c"},
        {"an escaped quote belongs to the name", "attachment; filename=\"a\\\"b.txt\"", "a\"b.txt"},
        {"a final backslash stays, so the name is a directory", "attachment; filename=\"ab\\", ""},
        {"other parameters are ignored", "attachment; name=x.txt; size=10", ""},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name in
    // the message tells which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(filenameFromContentDisposition(c.header), c.expected) << c.name;
}

// What a download does with the offered name: it must be one harmless file
// name inside the download directory, whatever the server sends.
TEST(ContentDisposition, OfferedNamesStayInsideTheDownloadDirectory)
{
    // The expected text is the name after both steps. In the control byte row %00 and %0A decode
    // to a NUL and a line feed, and each becomes an underscore, which gives a_b_.txt.
    struct Case {
        const char* name;
        std::string header;
        std::string expected;
    } const cases[] = {
        {"climbing with slashes", "attachment; filename=\"../../../.bashrc\"", ".bashrc"},
        {"absolute path", "attachment; filename=/etc/passwd", "passwd"},
        {"climbing with encoded slashes", "attachment; filename*=UTF-8''%2E%2E%2F%2E%2E%2Fx.sh", "x.sh"},
        {"only dots encoded", "attachment; filename*=UTF-8''%2E%2E", ""},
        {"dots and blanks", "attachment; filename=\" .. \"", ""},
        {"a control byte", "attachment; filename*=UTF-8''a%00b%0A.txt", "a_b_.txt"},
        {"a reserved device name", "attachment; filename=CON.txt", "_CON.txt"},
    };
    for (const auto& c : cases) {
        // Sanitizing has to follow parsing, because percent-decoding can produce separators, dots
        // and control bytes that the raw header does not show: %2E%2E%2Fx.sh becomes ../x.sh only
        // once it is decoded.
        const std::string safe = sanitizeFileName(filenameFromContentDisposition(c.header));
        EXPECT_EQ(safe, c.expected) << c.name;
        // This check and the next do not depend on the row's expected text, so a row added with a
        // wrong expectation still fails if a slash or a climb gets through.
        EXPECT_EQ(safe.find('/'), std::string::npos) << c.name;
        EXPECT_NE(safe, "..") << c.name;
        // An empty result is a valid outcome that means no name was offered, so the path check
        // applies to real names alone.
        if (!safe.empty()) {
            EXPECT_TRUE(isSafeRelativePath(safe)) << c.name;
        }
    }
}

// Both offsets are inclusive, so bytes 5-5 is a range of one byte. The parser checks the order of
// the two offsets but does not compare the end with the total: 0-99/50 is accepted, and a caller
// that relies on the total must check that itself.
TEST(ContentRange, Parsing)
{
    struct Case {
        const char* name;
        std::string value;
        // The fields are first byte, last byte and total, with -1 for a total given as an
        // asterisk. A total that is present but unreadable rejects the whole value instead of
        // counting as unknown.
        std::optional<ContentRange> expected;
    } const cases[] = {
        {"a full range", "bytes 0-99/1000", ContentRange{0, 99, 1000}},
        {"unit in capitals and unknown total", "BYTES 5-5/*", ContentRange{5, 5, -1}},
        {"an equals sign after the unit", "bytes=0-99/100", ContentRange{0, 99, 100}},
        {"blanks around the range", "bytes   10-19/20  ", ContentRange{10, 19, 20}},
        {"a total that does not read", "bytes 0-9/abc", std::nullopt},
        {"a negative total", "bytes 0-2/-5", std::nullopt},
        {"a total too large", "bytes 0-2/99999999999999999999", std::nullopt},
        {"an end beyond the total is not checked", "bytes 0-99/50", ContentRange{0, 99, 50}},
        {"the largest offsets", "bytes 0-9223372036854775806/9223372036854775807",
         ContentRange{0, 9223372036854775806, 9223372036854775807}},
        {"end below start", "bytes 10-5/100", std::nullopt},
        {"no total", "bytes 0-99", std::nullopt},
        {"unsatisfied form", "bytes */100", std::nullopt},
        {"a blank inside a number", "bytes 0 -99/100", std::nullopt},
        {"another unit", "items 0-9/10", std::nullopt},
        {"a slash before the dash", "bytes 0/9-10", std::nullopt},
        {"a negative start", "bytes -5-9/10", std::nullopt},
        {"an offset too large", "bytes 0-9223372036854775808/10", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // The largest accepted total is 9223372036854775807, the maximum of int64_t. An offset one
    // above it gives std::nullopt instead of wrapping to a negative number.
    for (const auto& c : cases)
        EXPECT_EQ(parseContentRange(c.value), c.expected) << c.name;
}

// The range is rebuilt from the request and the body length. An open request from 100 answered
// with 50 bytes covers 100 to 149, and since it runs to the end of the file the total is 150. A
// bounded request says nothing about the file's size, so its total stays -1.
TEST(ContentRange, ImpliedByA206WithoutHeader)
{
    // The largest int64_t as the end marks a request without an upper bound. Used as a length in
    // the overflow row, it would push 100 + length past the type's range.
    constexpr int64_t open = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        // The requested end is exclusive, unlike the last byte in the result: 100 to 150 asks for
        // 50 bytes, so a length of 50 fits and gives 149 as the last byte. From 100 to 200 the
        // same length does not fit and is refused.
        int64_t start, end, length;
        std::optional<ContentRange> expected;
    } const cases[] = {
        {"an open request", 100, open, 50, ContentRange{100, 149, 150}},
        {"a bounded request answered in full", 100, 150, 50, ContentRange{100, 149, -1}},
        {"a bounded request answered with another length", 100, 200, 50, std::nullopt},
        {"no length", 100, open, 0, std::nullopt},
        {"a negative start", -1, open, 50, std::nullopt},
        {"a length that would overflow", 100, open, open, std::nullopt},
        {"a reversed request", 200, 100, 50, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(impliedContentRange(c.start, c.end, c.length), c.expected) << c.name;
}

// This form carries no range, just the size of the file after the asterisk. A normal range such as
// 0-1/2 is not accepted here, just as the range parser above refuses the asterisk form.
TEST(ContentRange, UnsatisfiedRange)
{
    struct Case {
        const char* value;
        // Zero is a real answer, the size of an empty file, so callers must test the optional
        // itself and not the number in it.
        std::optional<int64_t> expected;
    } const cases[] = {
        {"bytes */0", 0},
        {"bytes */1234", 1234},
        {"Bytes  */77", 77},
        {"bytes 0-1/2", std::nullopt},
        {"bytes */", std::nullopt},
        {"bytes */x", std::nullopt},
        {"*/5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUnsatisfiedRange(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace tulvo::fetch
