// The peer blocklist: which lines block which ranges, which are skipped, and
// which count nowhere.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bt/blocklist.h"

namespace tulvo::bt {
namespace {

// Writes ranges in list order as "first-last", separated by one space; an empty list gives "",
// which is what the skipped cases expect.
std::string rangesText(const Blocklist& list)
{
    std::string text;
    for (const BlockRange& r : list.ranges)
        text += (text.empty() ? "" : " ") + r.first.to_string() + "-" + r.last.to_string();
    return text;
}

TEST(Blocklist, EachLineFormGivesItsRangeOrIsSkipped)
{
    struct Case {
        const char* name;
        const char* text;
        const char* ranges;
        uint64_t skipped;
    };
    const Case cases[] = {
        {"DAT line with zero-padded addresses", "001.002.003.004 - 001.002.003.255 , 000 , some text",
         "1.2.3.4-1.2.3.255", 0},
        {"DAT level 126 still blocks", "1.2.3.4-1.2.3.5 , 126 , text", "1.2.3.4-1.2.3.5", 0},
        {"DAT level 127 allows", "1.2.3.4-1.2.3.5 , 127 , text", "", 1},
        {"DAT level 128 allows", "1.2.3.4-1.2.3.5 , 128 , text", "", 1},
        {"DAT level that is no number blocks", "1.2.3.4-1.2.3.5 , high , text", "1.2.3.4-1.2.3.5", 0},
        {"DAT line with one address", "1.2.3.4 , 0 , text", "1.2.3.4-1.2.3.4", 0},
        {"P2P line", "some text:1.2.3.4-1.2.3.8", "1.2.3.4-1.2.3.8", 0},
        {"P2P description with a comma is a bad DAT line", "bad, people:1.2.3.4-1.2.3.8", "", 1},
        {"CIDR IPv4", "10.0.0.0/8", "10.0.0.0-10.255.255.255", 0},
        {"CIDR prefix beyond the family", "10.0.0.1/33", "", 1},
        {"CIDR IPv6", "2001:db8::/32", "2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"CIDR prefix 0 covers the family", "1.2.3.4/0", "0.0.0.0-255.255.255.255", 0},
        {"bare address", "1.2.3.4", "1.2.3.4-1.2.3.4", 0},
        {"first above last", "1.2.3.9-1.2.3.1", "", 1},
        {"mixed families", "1.2.3.4-::1", "", 1},
        {"IPv4-mapped IPv6", "::ffff:1.2.3.4", "1.2.3.4-1.2.3.4", 0},
        {"empty piece between dots is dropped", "1..2.3.4", "1.2.3.4-1.2.3.4", 0},
        {"piece above 255", "1.2.3.256", "", 1},
        {"comments and blank lines count nowhere", "# a\n// b\n\n   \n", "", 0},
        {"CR LF line ends", "1.2.3.4\r\n5.6.7.8\r\n", "1.2.3.4-1.2.3.4 5.6.7.8-5.6.7.8", 0},
        {"garbage", "not an address", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Blocklist list = parseBlocklist(c.text);
        EXPECT_EQ(rangesText(list), c.ranges);
        // A skipped line must not count as a rule: the level 127 case has no range, no rule and
        // one skipped line.
        EXPECT_EQ(list.ruleCount, list.ranges.size());
        EXPECT_EQ(list.skippedLines, c.skipped);
    }
}

TEST(Blocklist, RangeAndAddressReaders)
{
    // A dash promises a second address, so this is refused rather than read as the single address
    // 1.2.3.4.
    EXPECT_FALSE(parseBlocklistRange("1.2.3.4-"));
    // A lone address is a range whose first and last are equal; blanks around it are ignored.
    EXPECT_EQ(parseBlocklistRange(" 1.2.3.4 ")->last.to_string(), "1.2.3.4");
    EXPECT_EQ(parseBlocklistAddress("001.002.003.004")->to_string(), "1.2.3.4");
    EXPECT_FALSE(parseBlocklistAddress(""));
    // The minus sign makes the last piece invalid, unlike an empty piece, which is dropped.
    EXPECT_FALSE(parseBlocklistAddress("1.2.3.-4"));
    // Checked first because the next line dereferences the result.
    ASSERT_TRUE(parseBlocklistAddress("::1"));
    EXPECT_TRUE(parseBlocklistAddress("::1")->is_v6());
}

}  // namespace
}  // namespace tulvo::bt
