// Kad ids, distances, the 25-byte contact and the message payloads, byte for
// byte, with the shapes each decoder refuses.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "ed2k/kad_packets.h"
#include "ed2k/wire.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

// Pins the byte layout of Kad ids, contacts and messages, and the comparison rules built on them.
// Most tests encode a value, compare size or hex text with a literal, decode it again, then feed
// the decoder input that is a little too short or too long. Decoders generally refuse a bad shape
// by returning false, while encoders raise an error with a fixed message that errorOf captures.
// The ids and the contact helper below are shared by the tests, which otherwise keep no common
// state.
std::string hex(std::string_view bytes) { return toHex(bytes); }
// Spaces are dropped before parsing, so literals may be grouped for reading.
std::string bytesOf(std::string_view hexText) { return fromHex(replaceAll(hexText, " ", "")).value(); }

// Sixteen different bytes, so any reordering shows up in the expected text; idB repeats one byte
// and suits tests where order does not matter.
const std::string idA = bytesOf("000102030405060708090a0b0c0d0e0f");
const std::string idB(16, '\x22');

KadContact contact(char idByte, std::string address, uint16_t udpPort = 4672, uint8_t version = 8)
{
    // The id is one byte repeated sixteen times, so two contacts have equal ids exactly when their
    // idByte is equal. The TCP port is fixed at 4662 and the UDP key starts at 0.
    return {std::string(16, idByte), std::move(address), udpPort, 4662, version, 0};
}

TEST(KadIds, HashToIdReversesEachWordAndBack)
{
    // Each four-byte group is reversed on its own, so 00 01 02 03 becomes 03 02 01 00 and the
    // groups keep their places. Doing it twice restores the input, so one function converts in
    // both directions.
    EXPECT_EQ(hex(kadIdFromHash(idA)), "03020100070605040b0a09080f0e0d0c");
    EXPECT_EQ(kadIdFromHash(kadIdFromHash(idA)), idA);
    EXPECT_EQ(errorOf([] { kadIdFromHash(std::string(15, 'x')); }), "Bad ED2K hash length.");
}

TEST(KadIds, DistancesCompareWordByWordLittleEndian)
{
    EXPECT_EQ(hex(kadDistance(idA, idA)), std::string(32, '0'));
    // Distance is a bytewise XOR: 00, 01, 02, 03 against 22 give 22, 23, 20, 21.
    EXPECT_EQ(hex(kadDistance(idA, idB)), "22232021262724252a2b28292e2f2c2d");
    // Byte 3 is the most significant byte of the first word: 01 00 00 00
    // (word 1) is nearer to zero than 00 00 00 01 (word 2^24).
    const std::string zero(16, '\0');
    // The remaining words are all ones here and zero in the other value, so the test fails if a
    // later word is allowed to outweigh the first.
    const std::string low = bytesOf("01000000ffffffffffffffffffffffff");
    const std::string high = bytesOf("00000001000000000000000000000000");
    EXPECT_TRUE(kadDistanceLess(low, high));
    EXPECT_FALSE(kadDistanceLess(high, low));
    // The comparison is strict: equal distances are not less, as sorting requires.
    EXPECT_FALSE(kadDistanceLess(low, low));
    // With an all-zero target the XOR leaves each id unchanged, so this compares the same two
    // values as above.
    EXPECT_TRUE(kadCloser(zero, low, high));
    EXPECT_FALSE(kadCloser(zero, high, low));
    EXPECT_FALSE(kadCloser(zero, low, low));
    // Later words decide only when earlier ones are equal.
    EXPECT_TRUE(kadCloser(zero, bytesOf("00000000000000000000000000000001"),
                          bytesOf("00000000000000000000000000000002")));
    EXPECT_EQ(errorOf([&] { kadCloser(zero, low, "short"); }), "Bad ED2K hash length.");
}

TEST(KadContacts, UsableContactRules)
{
    // Rows differ from the ordinary one in the field being tested. The limits are checked on both
    // sides: version 1 fails and 2 passes, while on UDP port 53 version 5 fails and 6 passes.
    struct Case {
        const char* name;
        KadContact contact;
        bool valid;
    } const cases[] = {
        {"ordinary", contact('\x01', "1.2.3.4"), true},
        {"short id", {std::string(15, '\x01'), "1.2.3.4", 4672, 4662, 8, 0}, false},
        {"no address", contact('\x01', ""), false},
        {"zero address", contact('\x01', "0.0.0.0"), false},
        {"udp port 0", contact('\x01', "1.2.3.4", 0), false},
        {"version 1", contact('\x01', "1.2.3.4", 4672, 1), false},
        {"version 2", contact('\x01', "1.2.3.4", 4672, 2), true},
        {"port 53 version 5", contact('\x01', "1.2.3.4", 53, 5), false},
        {"port 53 version 6", contact('\x01', "1.2.3.4", 53, 6), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.contact.isValid(), c.valid) << c.name;
}

TEST(KadContacts, SameEndpointAndSameContact)
{
    const KadContact stored = contact('\x01', "1.2.3.4");
    KadContact movedId = contact('\x01', "5.6.7.8");
    KadContact otherPort = contact('\x02', "1.2.3.4", 4673);
    KadContact sameEndpoint = contact('\x02', "1.2.3.4");
    // Either an equal id or an equal address and UDP port makes two contacts the same. Here only
    // the id matches. The next contact shares the address but uses port 4673 and another id, so it
    // does not match, and the last one matches by endpoint alone.
    EXPECT_TRUE(sameKadContact(stored, movedId));
    EXPECT_FALSE(sameKadContact(stored, otherPort));
    EXPECT_TRUE(sameKadContact(stored, sameEndpoint));
    EXPECT_TRUE(sameKadEndpoint(stored, sameEndpoint));
    // An unknown id never matches another unknown id.
    KadContact noId = contact('\x01', "9.9.9.9");
    // Both ids become empty and the addresses differ, so a plain comparison of ids would wrongly
    // call these two the same.
    noId.id.clear();
    KadContact otherNoId = contact('\x01', "8.8.8.8");
    otherNoId.id.clear();
    EXPECT_FALSE(sameKadContact(noId, otherNoId));
}

TEST(KadContacts, WireFormIsKadOrderAndRoundTrips)
{
    KadContact c = contact('\x01', "1.2.3.4");
    c.udpKey = 99;  // not carried
    const std::string bytes = writeKadContact(c);
    // After the id come the address with its bytes reversed, UDP port 4672 as 40 12, TCP port 4662
    // as 36 12, and the version: 16 + 4 + 2 + 2 + 1 = 25 bytes.
    EXPECT_EQ(hex(bytes), hex(c.id) + "040302014012361208");
    uint64_t cursor = 0;
    const KadContact back = readKadContact(bytes, cursor);
    // Reading advances the caller's cursor by one whole contact, so contacts stored back to back
    // can be read in turn.
    EXPECT_EQ(cursor, 25u);
    EXPECT_EQ(back.address, "1.2.3.4");
    EXPECT_EQ(back.udpPort, 4672);
    EXPECT_EQ(back.tcpPort, 4662);
    EXPECT_EQ(back.version, 8);
    // The key of 99 is lost on the wire, so a reader gets 0 and has to learn the key some other
    // way.
    EXPECT_EQ(back.udpKey, 0u);
    EXPECT_EQ(back.id, c.id);

    std::string address;
    // The last octet comes first: 0a 00 00 7f is read backwards as 127.0.0.10. Exactly four bytes
    // are accepted.
    ASSERT_TRUE(decodeKadAddress(bytesOf("0a00007f"), address));
    EXPECT_EQ(address, "127.0.0.10");
    EXPECT_EQ(hex(encodeKadAddress("127.0.0.10")), "0a00007f");
    EXPECT_FALSE(decodeKadAddress(bytesOf("0a0000"), address));
    EXPECT_FALSE(decodeKadAddress(bytesOf("0a00007f00"), address));

    EXPECT_EQ(errorOf([] { encodeKadAddress("1.2.3"); }), "Bad ED2K IPv4 address: 1.2.3");
    // Host names are not resolved; a contact must already hold a dotted IPv4 address before it is
    // written.
    EXPECT_EQ(errorOf([] { writeKadContact(contact('\x01', "host.example")); }),
              "Bad ED2K IPv4 address: host.example");
    EXPECT_EQ(errorOf([] { writeKadContact({"short", "1.2.3.4", 1, 1, 8, 0}); }), "Bad ED2K hash length.");
}

TEST(KadHellos, SizesAndTheOptionTag)
{
    const std::string plain = encodeKadHello(idA, 4662, 8, false, false, false);
    // Sixteen bytes of id, two of port, one of version and one of tag count, which is present even
    // when there are no tags.
    EXPECT_EQ(plain.size(), 20u);
    EXPECT_EQ(hex(plain.substr(16)), "36120800");
    const std::string firewalled = encodeKadHello(idA, 4662, 8, false, true, false);
    // One tag: a one-byte integer (type 9) named by the one byte F2, as
    // amuled writes and reads it.
    EXPECT_EQ(firewalled.size(), 25u);
    // Read as count 01, type 09, name length 01 00, name f2, value 02. The tag adds five bytes to
    // the 20-byte hello, and the value 2 stands for the TCP flag alone.
    EXPECT_EQ(hex(firewalled.substr(19)), "01090100f202");

    // Each flag is also set on its own, so two flags swapped between encoder and decoder positions
    // would be noticed.
    struct Case {
        bool ack, tcp, udp;
    } const cases[] = {{false, false, false}, {true, false, false}, {false, true, false},
                       {false, false, true}, {true, true, true}};
    for (const Case& c : cases) {
        KadHello hello;
        ASSERT_TRUE(decodeKadHello(encodeKadHello(idA, 4662, 8, c.ack, c.tcp, c.udp), hello));
        EXPECT_EQ(hello.id, idA);
        EXPECT_EQ(hello.tcpPort, 4662);
        EXPECT_EQ(hello.version, 8);
        EXPECT_EQ(hello.requestsAck, c.ack);
        EXPECT_EQ(hello.tcpFirewalled, c.tcp);
        EXPECT_EQ(hello.udpFirewalled, c.udp);
    }
    // The acknowledgement is the id and a single zero byte, without port or version.
    EXPECT_EQ(hex(encodeKadHelloAck(idA)), hex(idA) + "00");
    EXPECT_EQ(errorOf([] { encodeKadHello("short", 1, 8, false, false, false); }), "Bad ED2K hash length.");
}

TEST(KadHellos, DecoderReadsAnyIntegerOptionTagAndRefusesBadShapes)
{
    // Nineteen bytes: id, port and version, stopping just before the tag count.
    const std::string head = idA + bytesOf("361208");
    KadHello hello;
    // A one-byte integer option tag, after a string tag, and a second option
    // tag that overrides the first.
    ASSERT_TRUE(decodeKadHello(head + "\x03" + stringTag(0x01, "name") + bytesOf("89f207") + bytesOf("89f202"),
                               hello));
    // All three tags are kept, including the overridden option tag. Type 0x89 is 09 with the high
    // bit set, which means a one-byte name follows without a length. Value 07 sets all three flags
    // and the later 02 leaves only the TCP one.
    EXPECT_EQ(hello.tags.size(), 3u);
    EXPECT_FALSE(hello.requestsAck);
    EXPECT_TRUE(hello.tcpFirewalled);
    EXPECT_FALSE(hello.udpFirewalled);
    // 0xF2 carrying a string is not the option tag.
    ASSERT_TRUE(decodeKadHello(head + "\x01" + stringTag(0xF2, "x"), hello));
    // The same hello object had this flag set by the previous decode, so it also shows that
    // decoding resets the flags.
    EXPECT_FALSE(hello.tcpFirewalled);

    EXPECT_FALSE(decodeKadHello(head, hello)) << "19 bytes";
    // Refused by returning false rather than by running into the end of the data, unlike the
    // truncated tag in the last check.
    EXPECT_FALSE(decodeKadHello(head + "\x03" + bytesOf("8311000000"), hello)) << "3 tags in 5 bytes";
    EXPECT_FALSE(decodeKadHello(head + "\x01" + uint32Tag(0xF2, 2) + "x", hello)) << "a byte over";
    EXPECT_FALSE(decodeKadHello(head + "\x00" + "x", hello)) << "a byte after no tags";
    // One tag is announced and its four-byte value has only two bytes. This raises an error
    // instead of returning false, so callers of the decoder must handle both outcomes.
    EXPECT_EQ(errorOf([&] { decodeKadHello(head + "\x01" + bytesOf("83f20200"), hello); }),
              "Truncated ED2K data.");
}

TEST(KadMessages, BootstrapResponseCountMustMatchTheBytes)
{
    // The second contact uses port 53 with version 3, which isValid() refuses, yet it must survive
    // the round trip.
    const std::vector<KadContact> contacts{contact('\x01', "1.2.3.4"), contact('\x02', "5.6.7.8", 53, 3)};
    const std::string bytes = encodeKadBootstrapResponse(idA, 4662, 8, contacts);
    EXPECT_EQ(bytes.size(), 21u + 50u);
    // Port 36 12, version 08, then the contact count in two bytes, low byte first: 02 00. That
    // makes a 21-byte header before the 25-byte contacts.
    EXPECT_EQ(hex(bytes.substr(16, 5)), "3612080200");
    KadBootstrapResponse out;
    ASSERT_TRUE(decodeKadBootstrapResponse(bytes, out));
    EXPECT_EQ(out.id, idA);
    EXPECT_EQ(out.tcpPort, 4662);
    EXPECT_EQ(out.version, 8);
    // Unusable contacts come through: the table judges them.
    EXPECT_EQ(out.contacts, contacts);
    // The length must be exactly 21 plus 25 per contact; one byte less or more is refused, as is a
    // header cut short at 20 bytes.
    EXPECT_FALSE(decodeKadBootstrapResponse(bytes.substr(0, bytes.size() - 1), out));
    EXPECT_FALSE(decodeKadBootstrapResponse(bytes + "x", out));
    EXPECT_FALSE(decodeKadBootstrapResponse(bytes.substr(0, 20), out));
    // A count of 65535 with no contacts behind it costs nothing.
    EXPECT_FALSE(decodeKadBootstrapResponse(idA + bytesOf("361208ffff"), out));
    // A count of zero with nothing after it is a valid answer, not a refusal.
    ASSERT_TRUE(decodeKadBootstrapResponse(idA + bytesOf("3612080000"), out));
    EXPECT_TRUE(out.contacts.empty());

    // One more than the two-byte count can express; without the error the count would wrap to 0.
    const std::vector<KadContact> tooMany(65536, contact('\x01', "1.2.3.4"));
    EXPECT_EQ(errorOf([&] { encodeKadBootstrapResponse(idA, 1, 8, tooMany); }), "Too many ED2K Kad contacts.");
}

TEST(KadMessages, ContactResponseCountIsOneByte)
{
    // The most a one-byte count can hold. It sits at offset 16, right after the target id.
    std::vector<KadContact> contacts(255, contact('\x01', "1.2.3.4"));
    const std::string bytes = encodeKadResponse(idA, contacts);
    EXPECT_EQ(static_cast<uint8_t>(bytes[16]), 0xFF);
    KadResponse out;
    ASSERT_TRUE(decodeKadResponse(bytes, out));
    EXPECT_EQ(out.target, idA);
    EXPECT_EQ(out.contacts.size(), 255u);
    EXPECT_FALSE(decodeKadResponse(bytes.substr(0, bytes.size() - 1), out));
    EXPECT_FALSE(decodeKadResponse(bytes.substr(0, 16), out));
    // The 256th contact would wrap the count to 0, so encoding has to fail.
    contacts.push_back(contact('\x01', "1.2.3.4"));
    EXPECT_EQ(errorOf([&] { encodeKadResponse(idA, contacts); }), "Too many ED2K Kad response contacts.");
    EXPECT_EQ(errorOf([] { encodeKadResponse("short", {}); }), "Bad ED2K hash length.");
}

TEST(KadMessages, FixedSizePayloadsRoundTripAndRefuseOtherSizes)
{
    const std::string request = encodeKadRequest(11, idA, idB);
    // One type byte and two 16-byte ids, 33 bytes in all, with the target before the receiver's
    // id. Ids are written as given here, without word reversal.
    EXPECT_EQ(hex(request), "0b" + hex(idA) + hex(idB));
    KadRequest r;
    ASSERT_TRUE(decodeKadRequest(request, r));
    EXPECT_EQ(r.type, 11);
    EXPECT_EQ(r.target, idA);
    EXPECT_EQ(r.receiverId, idB);
    EXPECT_FALSE(decodeKadRequest(request.substr(0, 32), r));
    EXPECT_FALSE(decodeKadRequest(request + "x", r));

    // Sixteen bytes of target and one of load; decoding accepts exactly 17.
    const std::string publish = encodeKadPublishResponse(idA, 7);
    KadPublishResponse p;
    ASSERT_TRUE(decodeKadPublishResponse(publish, p));
    EXPECT_EQ(p.target, idA);
    EXPECT_EQ(p.load, 7);
    EXPECT_FALSE(decodeKadPublishResponse(publish.substr(0, 16), p));
    EXPECT_FALSE(decodeKadPublishResponse(publish + "x", p));

    // The user hash goes out as given, not reordered like an id.
    const std::string check = encodeKadFirewallCheck(4662, idA, 0x81);
    // TCP port, user hash and connect options make 2 + 16 + 1 = 19 bytes, so both 18 and 20 are
    // refused below.
    EXPECT_EQ(hex(check), "3612" + hex(idA) + "81");
    KadFirewallCheck f;
    ASSERT_TRUE(decodeKadFirewallCheck(check, f));
    EXPECT_EQ(f.tcpPort, 4662);
    EXPECT_EQ(f.userHash, idA);
    EXPECT_EQ(f.connectOptions, 0x81);
    EXPECT_FALSE(decodeKadFirewallCheck(check.substr(0, 18), f));
    EXPECT_FALSE(decodeKadFirewallCheck(check + "x", f));

    // Encoders check the id length themselves, since a short id would shift every field after it.
    EXPECT_EQ(errorOf([] { encodeKadRequest(2, idA, "short"); }), "Bad ED2K hash length.");
    EXPECT_EQ(errorOf([] { encodeKadPublishResponse("short", 0); }), "Bad ED2K hash length.");
    EXPECT_EQ(errorOf([] { encodeKadFirewallCheck(1, "short", 0); }), "Bad ED2K hash length.");
}

}  // namespace
}  // namespace tulvo::ed2k
