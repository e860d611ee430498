// Server lists as the node reads them: server.met bytes, the text form, the
// addresses a received list may name, and the back-off between attempts.
#include "ed2k/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ed2k/server_session.h"

namespace tulvo::ed2k {
namespace {

std::string u16(uint16_t v) { return encodeU16(v); }
std::string u32(uint32_t v) { return encodeU32(v); }

std::string entry(const char* ip, uint16_t port, const std::vector<std::string>& tags)
{
    std::string out = u32(parseIpv4(ip)) + u16(port) + u32(static_cast<uint32_t>(tags.size()));
    for (const std::string& tag : tags)
        out += tag;
    return out;
}

// A tag named by a text rather than an id.
std::string namedTag(uint8_t type, const std::string& name, const std::string& value)
{
    return std::string(1, static_cast<char>(type)) + u16(static_cast<uint16_t>(name.size())) + name + value;
}

std::string longString(uint8_t id, const std::string& text)
{
    return std::string{'\x82', static_cast<char>(id)} + u16(static_cast<uint16_t>(text.size())) + text;
}

TEST(Ed2kServerMet, HeaderIsOptionalAndTagsWorkByIdOrName)
{
    const std::string two = u32(2) + entry("192.0.2.1", 4661, {longString(0x01, "One"), longString(0x0B, "first")})
                            + entry("192.0.2.2", 4242, {namedTag(0x03, "users", u32(77)),
                                                        namedTag(0x03, "files", u32(88)),
                                                        uint32Tag(0x97, 4663), uint32Tag(0x87, 500)});
    for (const std::string& bytes : {std::string("\xE0") + two, std::string("\x0E") + two, two}) {
        const auto servers = parseServerMet(bytes);
        ASSERT_EQ(servers.size(), 2u);
        EXPECT_EQ(serverKey(servers[0]), "192.0.2.1:4661");
        EXPECT_EQ(servers[0].name, "One");
        EXPECT_EQ(servers[0].description, "first");
        EXPECT_EQ(serverKey(servers[1]), "192.0.2.2:4242");
        EXPECT_EQ(servers[1].users, 77u);
        EXPECT_EQ(servers[1].files, 88u);
        EXPECT_EQ(servers[1].tcpObfuscationPort, 4663);
        EXPECT_EQ(servers[1].maxUsers, 500u);
    }
    // A first byte of 0x10 is no header: it is the count's low byte.
    std::string sixteen = u32(16);
    for (uint16_t port = 1; port <= 16; ++port)
        sixteen += entry("192.0.2.1", port, {});
    EXPECT_EQ(parseServerMet(sixteen).size(), 16u);
}

TEST(Ed2kServerMet, EntriesAndTagsThatChangeNothing)
{
    struct Case {
        const char* name;
        std::string entry;
        size_t count;
        const char* host;
    };
    const Case cases[] = {
        {"dynip names a server without address", entry("0.0.0.0", 4661, {longString(0x85, "srv.example")}), 1,
         "srv.example"},
        {"dynip is ignored beside an address", entry("192.0.2.9", 4661, {longString(0x85, "srv.example")}), 1,
         "192.0.2.9"},
        {"no dynip keeps 0.0.0.0", entry("0.0.0.0", 4661, {}), 1, "0.0.0.0"},
        {"port 0 is dropped", entry("192.0.2.9", 0, {}), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto servers = parseServerMet(std::string("\xE0") + u32(1) + c.entry);
        ASSERT_EQ(servers.size(), c.count);
        if (c.count)
            EXPECT_EQ(servers[0].host, c.host);
    }

    const auto ignored = parseServerMet(std::string("\xE0") + u32(1)
                                        + entry("192.0.2.9", 4661, {namedTag(0x02, "users", u16(2) + "12"),
                                                                    uint64Tag(0x87, uint64_t{1} << 32),
                                                                    uint32Tag(0x97, 70000), uint32Tag(0x01, 5)}));
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].users, 0u);
    EXPECT_EQ(ignored[0].maxUsers, 0u);
    EXPECT_EQ(ignored[0].tcpObfuscationPort, 0);
    EXPECT_EQ(ignored[0].name, "");

    // Runs out before the counted entries: not a server.met at all.
    EXPECT_TRUE(parseServerMet(std::string("\xE0") + u32(2) + entry("192.0.2.9", 4661, {})).empty());
    EXPECT_TRUE(parseServerMet("").empty());
}

TEST(Ed2kServerListText, OneServerALineCommentsAndBadLinesPassedOver)
{
    const auto servers = parseServerListText("# my servers\n\n  10.0.0.1:4661 \r\n10.0.0.2\n10.0.0.3:0\nx:y\n");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].host, "10.0.0.1");
    EXPECT_EQ(servers[0].port, 4661);
}

// A list handed out piece by piece as a file is, counting what was read.
struct Served {
    std::string bytes;
    uint64_t pulled = 0;
    bool broken = false;

    std::function<ListSource()> open()
    {
        return [this]() -> ListSource {
            return [this, at = size_t{0}](std::string& out, size_t count) mutable -> int64_t {
                if (broken)
                    return -1;
                const size_t n = std::min(count, bytes.size() - at);
                out.append(bytes, at, n);
                at += n;
                pulled += n;
                return static_cast<int64_t>(n);
            };
        };
    }
};

std::string numbered(uint32_t n, uint16_t port = 4661)
{
    return u32(10u | (n << 8)) + u16(port);  // 10.x.y.z, wire order: the first octet lowest
}

TEST(Ed2kServerListRead, ReadingStopsOnceTheLimitIsKept)
{
    // A server.met of 500,000 servers: its first thousand kept, little read.
    std::string met = "\xE0" + u32(500000);
    for (uint32_t i = 0; i < 500000; ++i)
        met += numbered(i) + u32(0);
    Served served{met};
    const auto read = readServerList(served.open(), 1000, UINT64_MAX);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->servers.size(), 1000u);
    EXPECT_EQ(read->listed, 500000u);
    EXPECT_EQ(read->servers[999].host, "10.231.3.0");
    EXPECT_LT(served.pulled, met.size() / 10);

    // A text list alike (read whole once, as a server.met that fails); its
    // lines are counted as far as read.
    std::string text = "# servers\n";
    for (int i = 0; i < 5000; ++i)
        text += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":4661\n";
    Served lines{text};
    const auto fromText = readServerList(lines.open(), 1000, UINT64_MAX);
    ASSERT_TRUE(fromText);
    EXPECT_EQ(fromText->servers.size(), 1000u);
    EXPECT_EQ(fromText->listed, 1000u);
    EXPECT_EQ(fromText->servers.back().host, "10.1.3.249");

    // Duplicates count once; a later one with a name replaces the first.
    Served twice{"\xE0" + u32(3) + entry("192.0.2.1", 4661, {}) + entry("192.0.2.1", 4661, {longString(0x01, "B")})
                 + entry("192.0.2.2", 4661, {})};
    const auto merged = readServerList(twice.open(), 2, UINT64_MAX);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->servers.size(), 2u);
    EXPECT_EQ(merged->servers[0].name, "B");
    EXPECT_EQ(merged->listed, 3u);

    Served broken{met, 0, true};
    EXPECT_FALSE(readServerList(broken.open(), 1000, UINT64_MAX));
}

TEST(Ed2kServerListRead, WhatTheByteBudgetCutsOffIsLeftOut)
{
    // Cut inside the third entry: the two whole ones stay, as the list goes on
    // past the budget. The same bytes ending there are no server.met.
    const std::string met = "\xE0" + u32(3) + entry("192.0.2.1", 4661, {}) + entry("192.0.2.2", 4661, {})
                            + entry("192.0.2.3", 4661, {longString(0x01, "third")});
    Served served{met};
    const auto cut = readServerList(served.open(), 1000, met.size() - 3);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->servers.size(), 2u);
    EXPECT_EQ(cut->listed, 3u);
    EXPECT_TRUE(parseServerMet(met.substr(0, met.size() - 3)).empty());

    // A text line cut by the budget is not read as a shorter port.
    const std::string text = "10.0.0.1:4661\n10.0.0.2:4661\n10.0.0.3:4661\n";
    Served lines{text};
    const auto cutText = readServerList(lines.open(), 1000, text.size() - 3);
    ASSERT_TRUE(cutText);
    ASSERT_EQ(cutText->servers.size(), 2u);
    EXPECT_EQ(cutText->servers[1].host, "10.0.0.2");
    // Without a line end at the very end, the last line still counts.
    EXPECT_EQ(parseServerListText("10.0.0.1:4661\n10.0.0.3:4661").size(), 2u);
    // A line longer than any server line is passed over whole, its tail too,
    // whether it is read in one piece or in many.
    const std::string afterLong = std::string(200000, 'x') + "10.0.0.9:4661\n10.0.0.1:4661\n";
    Served pieces{afterLong};
    const auto inPieces = readServerList(pieces.open(), 9, UINT64_MAX);
    ASSERT_TRUE(inPieces);
    for (const auto& servers : {parseServerListText(afterLong), inPieces->servers}) {
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].host, "10.0.0.1");
    }
    // The combined reader takes the text form when the bytes are no server.met.
    Served plain{"# c\n\n198.51.100.4:4661\n"};
    EXPECT_EQ(readServerList(plain.open(), 1000, UINT64_MAX)->servers.size(), 1u);
}

TEST(Ed2kServerAddresses, ReceivedListsMayNotNameUnusableAddresses)
{
    EXPECT_FALSE(isListableServerAddress(parseIpv4("0.1.2.3")));
    EXPECT_FALSE(isListableServerAddress(parseIpv4("224.0.0.1")));
    EXPECT_FALSE(isListableServerAddress(parseIpv4("239.255.255.255")));
    EXPECT_FALSE(isListableServerAddress(parseIpv4("255.255.255.255")));
    EXPECT_TRUE(isListableServerAddress(parseIpv4("198.51.100.4")));
    EXPECT_TRUE(isListableServerAddress(parseIpv4("10.0.0.1")));
}

TEST(Ed2kServerBackOff, DelaysDoubleFromAMinuteUpToHalfAnHour)
{
    const std::pair<int32_t, int64_t> cases[] = {{1, 60}, {2, 120}, {5, 960}, {6, 1800}, {10, 1800}};
    for (const auto& [failures, seconds] : cases)
        EXPECT_EQ(serverBackOffSeconds(failures), seconds) << failures << " failures";
}

}  // namespace
}  // namespace tulvo::ed2k
