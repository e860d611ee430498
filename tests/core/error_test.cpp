#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/error.h"

namespace tulvo {
namespace {

TEST(Error, ThrowErrorFormatsTheMessageAndKeepsTheCode)
{
    try {
        throwError(ErrorCode::BadInput, "Unknown option --{}", "bogus");
        FAIL() << "throwError returned";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Unknown option --bogus");
        EXPECT_EQ(e.code, ErrorCode::BadInput);
    }
}

TEST(Error, LongMessagesAreKeptWhole)
{
    const std::string name(1200, 'x');
    try {
        throwError(ErrorCode::CannotRead, "Cannot read {}", name);
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + name);
        EXPECT_EQ(e.code, ErrorCode::CannotRead);
    }
}

TEST(Error, CodeNamesFollowTheTable)
{
    struct Case {
        int64_t number;
        std::string_view name;
    } const cases[] = {
        {1, "Generic"}, {9, "DiskFull"}, {28, "BadInput"}, {32, "ChecksumMismatch"},
        {4, ""}, {0, ""}, {30, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorCodeName(errorCodeFromNumber(c.number)), c.name) << c.number;
}

// Stored results and other outside numbers come in through one door: codes
// the table spans keep their number (a session file may hold 4 or 30, which
// this build never raises), anything else is a failure of no known kind.
TEST(Error, NumbersFromOutsideBecomeCodesWithinTheTable)
{
    struct Case {
        int64_t number;
        int32_t written;  // the number the code is written out as
        const char* shown;
    } const cases[] = {
        {0, 0, "0"},
        {28, 28, "BadInput (28)"},
        {7, 7, "Unfinished (7)"},
        {32, 32, "ChecksumMismatch (32)"},
        {4, 4, "4"},
        {30, 30, "30"},
        {33, 1, "Generic (1)"},
        {-3, 1, "Generic (1)"},
        {int64_t{1} << 40, 1, "Generic (1)"},
    };
    for (const auto& c : cases) {
        const ErrorCode code = errorCodeFromNumber(c.number);
        EXPECT_EQ(errorNumber(code), c.written) << c.number;
        std::ostringstream shown;
        shown << code;
        EXPECT_EQ(shown.str(), c.shown) << c.number;
    }
}

// A bare number, or a code of another kind, is no error code.
static_assert(std::is_constructible_v<Error, ErrorCode, std::string>);
static_assert(!std::is_constructible_v<Error, int, std::string>);
static_assert(!std::is_constructible_v<Error, int32_t, std::string>);
static_assert(!std::is_invocable_v<decltype(&throwErrorText), int, std::string>);
static_assert(std::is_same_v<decltype(Error::code), ErrorCode>);

}  // namespace
}  // namespace tulvo
