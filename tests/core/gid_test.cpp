/*
 * Checks the text form of a Gid in both directions: formatGid writes sixteen lower-case hex
 * digits, parseGid reads sixteen digits of either case back into a nonzero value or gives nullopt,
 * and what newGid draws has to survive the round trip.
 */
#include <optional>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "core/gid.h"

namespace tulvo {
namespace {

TEST(Gid, FormatIsSixteenLowerCaseDigits)
{
    struct Case {
        Gid in;
        std::string_view out;
    } const cases[] = {
        {1, "0000000000000001"},
        {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"},
        {0x00ABCDEF01234567ull, "00abcdef01234567"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatGid(c.in), c.out);
}

// The sign, blank and 0x rows are sixteen characters long, so a length check followed by a lenient
// number reader would let them through. Zero is refused although its digits are valid.
TEST(Gid, ParseTakesExactlySixteenHexDigitsOfANonzeroValue)
{
    struct Case {
        std::string_view in;
        std::optional<Gid> out;
    } const cases[] = {
        {"0000000000000001", 1},
        {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
        {"00ABCDEF01234567", 0x00ABCDEF01234567ull},
        {"00abcdef01234567", 0x00ABCDEF01234567ull},
        {"000000000000001", std::nullopt},
        {"00000000000000001", std::nullopt},
        {"0000000000000000", std::nullopt},
        {"000000000000000 ", std::nullopt},
        {" 000000000000001", std::nullopt},
        {"-000000000000001", std::nullopt},
        {"+000000000000001", std::nullopt},
        {"0x00000000000001", std::nullopt},
        {"000000000000000g", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseGid(c.in), c.out) << "'" << c.in << "'";
}

TEST(Gid, NewGidsAreNonzeroAndRoundTrip)
{
    std::set<Gid> seen;
    for (int i = 0; i < 10000; ++i) {
        const Gid gid = newGid();
        // ASSERT ends the test at the first bad draw instead of repeating one failure up to 10,000
        // times.
        ASSERT_NE(gid, 0u);
        ASSERT_EQ(parseGid(formatGid(gid)), gid);
        seen.insert(gid);
    }
    // 64-bit draws: a repeat among 10,000 would mean a broken generator.
    EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace tulvo
