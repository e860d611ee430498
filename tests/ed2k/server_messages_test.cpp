// The messages between us and an eD2k server, byte for byte: the login, the
// source request, and what each decoder takes, ignores or refuses.
#include <gtest/gtest.h>

#include "ed2k/server_session.h"

namespace tulvo::ed2k {
namespace {

// Sixteen bytes, the hash length the encoders insist on; a test below drops one byte to provoke
// the length error.
const std::string fileHashA(16, '\xAA');

// Taking ints lets callers write values above 0x7F, such as 0x83, without a cast each; a list of
// plain chars would reject them as narrowing where char is signed.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

TEST(Ed2kServerMessages, LoginCarriesOurHashPortAndFourTags)
{
    const std::string user(16, '\x11');
    const std::string login = encodeLoginRequest(user, 0, 4662, "tulvex");
    // Spelled out by hand rather than through the tag helpers, so an error in those cannot hide
    // here. Numbers are little-endian: 60, 0, 0, 0 is 60, and 0x1D, 0x07, 0, 0 is 0x071D, or 1821.
    // The string tag has no length field: its type byte 0x96 already implies six letters, so a
    // name of another length needs another type byte.
    const std::string expected = user + encodeU32(0) + encodeU16(4662) + encodeU32(4)
                                 + bytes({0x83, 0x11, 60, 0, 0, 0}) + bytes({0x83, 0x20, 0x1D, 0x07, 0, 0})
                                 + bytes({0x96, 0x01}) + "tulvex" + bytes({0x83, 0xFB, 0, 0, 6, 3});
    EXPECT_EQ(login, expected);
    EXPECT_THROW(encodeLoginRequest("short", 0, 4662, "tulvex"), ProtocolError);
}

TEST(Ed2kServerMessages, SourceRequestsTakeSixtyFourBitsOnlyWhenNeeded)
{
    // The largest size that fits 32 bits still uses the short form, 16 + 4 = 20 bytes. Anything
    // larger puts zero in the 32-bit field and appends the size in 64 bits, 16 + 4 + 8 = 28 bytes.
    EXPECT_EQ(encodeSourceRequest(fileHashA, 4294967295u), fileHashA + encodeU32(0xFFFFFFFF));
    const uint64_t fiveGiB = uint64_t{5} << 30;
    EXPECT_EQ(encodeSourceRequest(fileHashA, fiveGiB), fileHashA + encodeU32(0) + encodeU64(fiveGiB));
    EXPECT_EQ(encodeSourceRequest(fileHashA, fiveGiB).size(), 28u);
    // Caught by hand because EXPECT_THROW checks the type but not the text; ADD_FAILURE is reached
    // only if the call returns normally.
    try {
        encodeSourceRequest(fileHashA.substr(1), 10);
        ADD_FAILURE();
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Bad ED2K hash length.");
    }
    try {
        encodeSourceRequest(fileHashA, uint64_t{1} << 63);
        ADD_FAILURE();
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Bad ED2K file size.");
    }
}

TEST(Ed2kServerMessages, SmallDecodersTakeOrIgnore)
{
    std::vector<Endpoint> servers;
    EXPECT_FALSE(decodeServerList("", servers));
    // The count promises two servers of six bytes each but only one follows, so the list is
    // refused. Bytes beyond the counted entries, like the "x" below, are tolerated.
    EXPECT_FALSE(decodeServerList(bytes({2}) + encodeU32(parseIpv4("192.0.2.1")) + encodeU16(1), servers));
    ASSERT_TRUE(decodeServerList(bytes({1}) + encodeU32(parseIpv4("192.0.2.1")) + encodeU16(4661) + "x", servers));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].host, "192.0.2.1");
    EXPECT_EQ(servers[0].port, 4661);

    uint32_t users = 0, files = 0;
    EXPECT_FALSE(decodeServerStatus(encodeU32(1) + "abc", users, files));
    ASSERT_TRUE(decodeServerStatus(encodeU32(7) + encodeU32(9) + "more", users, files));
    EXPECT_EQ(users, 7u);
    EXPECT_EQ(files, 9u);

    std::string text;
    EXPECT_FALSE(decodeServerMessage(encodeU16(5) + "abcd", text));
    // The escape character comes through untouched: the decoder checks the length but does not
    // filter control characters.
    ASSERT_TRUE(decodeServerMessage(encodeU16(4) + "hi\x1b!", text));
    EXPECT_EQ(text, "hi\x1b!");

    // Flags start at 7 so that the 0 expected below proves the decoder wrote it.
    uint32_t id = 0, flags = 7;
    try {
        decodeIdChange("abc", id, flags);
        ADD_FAILURE();
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Bad ID change");
    }
    // Three bytes after the ID are too few for the flags, which then read as 0. Fewer than four
    // bytes for the ID itself throw instead.
    ASSERT_TRUE(decodeIdChange(encodeU32(0x00FFFFFF) + "xyz", id, flags));
    EXPECT_EQ(id, 0x00FFFFFFu);
    EXPECT_EQ(flags, 0u);
    ASSERT_TRUE(decodeIdChange(encodeU32(0x01000000) + encodeU32(0x101), id, flags));
    EXPECT_EQ(flags, 0x101u);
}

TEST(Ed2kServerMessages, CallbackRequestsComeShortOrWithCryptOptionsAndHash)
{
    const std::string address = encodeU32(parseIpv4("198.51.100.9")) + encodeU16(4662);
    Endpoint peer;
    // Four extra bytes fit neither form: the short one is exactly 6 bytes, the long one at least 6
    // + 1 + 16 = 23, with anything beyond that ignored.
    EXPECT_FALSE(decodeCallbackRequested(address + "1234", peer));
    ASSERT_TRUE(decodeCallbackRequested(address, peer));
    EXPECT_EQ(peer, (Endpoint{"198.51.100.9", 4662, 0, ""}));
    const std::string userHash(16, '\x22');
    ASSERT_TRUE(decodeCallbackRequested(address + bytes({0x83}) + userHash + "extra", peer));
    EXPECT_EQ(peer, (Endpoint{"198.51.100.9", 4662, 0x83, userHash}));
}

TEST(Ed2kServerMessages, ServerIdentityWithAndWithoutItsTags)
{
    const std::string head = std::string(16, '\x01') + encodeU32(parseIpv4("192.0.2.1")) + encodeU16(4661);
    // Filled beforehand so the test can tell a field that was cleared from one left alone.
    std::string name = "x", description = "y";
    EXPECT_FALSE(decodeServerIdent(head + "abc", name, description));
    ASSERT_TRUE(decodeServerIdent(head + encodeU32(2) + stringTag(0x01, "Big server") + stringTag(0x0B, "about"),
                                  name, description));
    EXPECT_EQ(name, "Big server");
    EXPECT_EQ(description, "about");
    ASSERT_TRUE(decodeServerIdent(head + encodeU32(1) + uint32Tag(0x02, 3), name, description));
    EXPECT_EQ(name, "");
    EXPECT_EQ(description, "");
    // This count is refused by returning false before the missing tags are noticed; the count of 2
    // below is accepted, runs out of data after one tag and throws.
    EXPECT_FALSE(decodeServerIdent(head + encodeU32(10001), name, description));
    try {
        decodeServerIdent(head + encodeU32(2) + stringTag(0x01, "Big server"), name, description);
        ADD_FAILURE();
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Truncated ED2K data.");
    }
}

TEST(Ed2kServerMessages, FoundSourcesMustEndExactlyAfterTheLast)
{
    const std::string one = encodeU32(parseIpv4("198.51.100.2")) + encodeU16(4662);
    // 1234 is an ID below 0x01000000, not an address, so only the client ID and port are checked
    // for it.
    const std::string low = encodeU32(1234) + encodeU16(4663);
    std::vector<FoundSource> found;
    ASSERT_TRUE(decodeFoundSources(fileHashA + bytes({2}) + one + low, fileHashA, false, found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].endpoint.host, "198.51.100.2");
    EXPECT_EQ(found[0].clientId, parseIpv4("198.51.100.2"));
    EXPECT_EQ(found[1].clientId, 1234u);
    EXPECT_EQ(found[1].endpoint.port, 4663);

    found.clear();
    // One byte too many returns false and leaves the vector empty, while one source too few
    // throws; callers have to handle both outcomes.
    EXPECT_FALSE(decodeFoundSources(fileHashA + bytes({1}) + one + "x", fileHashA, false, found));
    EXPECT_TRUE(found.empty());
    EXPECT_THROW(decodeFoundSources(fileHashA + bytes({2}) + one, fileHashA, false, found), ProtocolError);
    EXPECT_FALSE(decodeFoundSources(std::string(16, '\xBB') + bytes({1}) + one, fileHashA, false, found));

    // With crypt options: bit 0x80 brings the user hash along.
    const std::string userHash(16, '\x33');
    // The entries differ in length: 0x81 has bit 0x80 set and is followed by 16 hash bytes, giving
    // 6 + 1 + 16 = 23, while 0x01 ends its entry after 7.
    ASSERT_TRUE(decodeFoundSources(fileHashA + bytes({2}) + one + bytes({0x81}) + userHash + low + bytes({0x01}), fileHashA,
                                   true, found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].endpoint.cryptOptions, 0x81);
    EXPECT_EQ(found[0].endpoint.userHash, userHash);
    EXPECT_EQ(found[1].endpoint.cryptOptions, 0x01);
    EXPECT_EQ(found[1].endpoint.userHash, "");
}

}  // namespace
}  // namespace tulvo::ed2k
