// Server lists as the node reads them: server.met bytes, the text form, the
// addresses a received list may name, and the back-off between attempts.
#include "ed2k/server_list.h"

#include <gtest/gtest.h>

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
    // The combined reader takes the text form when the bytes are no server.met.
    EXPECT_EQ(parseServerList("# c\n\n198.51.100.4:4661\n").size(), 1u);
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
