#include <string>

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
        EXPECT_EQ(e.code, 28);
    }
}

TEST(Error, LongMessagesAreKeptWhole)
{
    const std::string name(1200, 'x');
    try {
        throwError(ErrorCode::CannotRead, "Cannot read {}", name);
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + name);
        EXPECT_EQ(e.code, 15);
    }
}

TEST(Error, CodeNamesFollowTheTable)
{
    struct Case {
        int32_t code;
        std::string_view name;
    } const cases[] = {
        {1, "Generic"}, {9, "DiskFull"}, {28, "BadInput"}, {32, "ChecksumMismatch"},
        {4, ""}, {0, ""}, {33, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorCodeName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace tulvo
