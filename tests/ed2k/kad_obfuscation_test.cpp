// Obfuscated Kad datagrams in both key modes: round trips, which bytes are
// taken for one, what a wrong key or a bad plain part gives, and the
// verify keys.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text.h"
#include "ed2k/kad_obfuscation.h"
#include "ed2k/kad_packets.h"
#include "ed2k/obfuscation.h"
#include "ed2k/wire.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

// Checks the two ways a Kad datagram is encrypted and opened, keyed either by the receiver's node
// id or by a 32-bit receiver key. The tests first pass datagrams through the encoder and back,
// then alter the marker, key, length or plain part and expect the decoder to return nothing.
// Because the encoder offers no control over padding or the sync value, sealed() builds such
// datagrams by hand. The last test pins the format to bytes exchanged with a real peer, so an
// encoder and decoder that change together still get caught.
const std::string receiverId = fromHex("00112233445566778899aabbccddeeff").value();
const std::string datagram = std::string("\xE4\x11", 2) + std::string(20, '\x5A');

// An obfuscated datagram in node-id mode with a plain part we choose.
std::string sealed(uint8_t marker, std::string_view plain, uint16_t keyPart = 0x1234)
{
    const std::string part = encodeU16(keyPart);
    // The RC4 key comes from the receiver's id followed by the two key-part bytes as sent. The
    // marker is not part of it, so changing the marker alone leaves the rest decryptable.
    Rc4State state = rc4DatagramKey(receiverId + part);
    std::string out = std::string(1, static_cast<char>(marker)) + part + std::string(plain);
    // Encryption runs in place and starts at offset 3, since the receiver needs the marker and key
    // part in clear to choose the mode and derive the key.
    auto* p = reinterpret_cast<uint8_t*>(out.data()) + 3;
    rc4Crypt(state, out.size() - 3, p, p);
    return out;
}

TEST(KadObfuscation, NodeIdModeRoundTripsOnlyWithTheReceiversId)
{
    const std::string bytes = encryptKadWithNodeId(datagram, receiverId, 0xBEEF, 111, 222);
    // The 16 extra bytes are marker 1, key part 2, sync value 4, padding length 1 and two verify
    // keys of 4 each, so the encoder adds no padding.
    EXPECT_EQ(bytes.size(), datagram.size() + 16);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x08);
    // The key part travels in clear, low byte first: 0xBEEF becomes ef be.
    EXPECT_EQ(toHex(bytes.substr(1, 2)), "efbe");
    EXPECT_EQ(bytes.find(datagram), std::string::npos);

    const auto back = decryptKadWithNodeId(bytes, receiverId);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->datagram, datagram);
    EXPECT_EQ(back->receiverVerifyKey, 111u);
    EXPECT_EQ(back->senderVerifyKey, 222u);

    std::string otherId = receiverId;
    // One flipped bit gives a different RC4 key, so the sync value no longer decrypts correctly
    // and the datagram is refused.
    otherId[15] ^= 1;
    EXPECT_FALSE(decryptKadWithNodeId(bytes, otherId));
    EXPECT_FALSE(decryptKadWithNodeId(bytes, receiverId.substr(1)));
    EXPECT_FALSE(decryptKadWithReceiverKey(bytes, 111)) << "marker says node id";
    // A bad id length is an error when encrypting, while the 15-byte id above merely makes
    // decryption return nothing.
    EXPECT_EQ(errorOf([] { encryptKadWithNodeId(datagram, "short", 1, 0, 0); }), "Bad ED2K hash length.");
}

TEST(KadObfuscation, ReceiverKeyModeRoundTripsOnlyWithThatKey)
{
    const std::string bytes = encryptKadWithReceiverKey(datagram, 0xCAFEF00D, 333, 0x0102);
    EXPECT_EQ(bytes.size(), datagram.size() + 16);
    // The low two bits of the marker tell the modes apart: 0x08 ends in 00 for node id, 0x0A ends
    // in 10 for receiver key.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x0A);
    const auto back = decryptKadWithReceiverKey(bytes, 0xCAFEF00D);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->datagram, datagram);
    // The key that opens the datagram is also reported as its receiver verify key, and 333 is the
    // sender's.
    EXPECT_EQ(back->receiverVerifyKey, 0xCAFEF00Du);
    EXPECT_EQ(back->senderVerifyKey, 333u);
    EXPECT_FALSE(decryptKadWithReceiverKey(bytes, 0xCAFEF00E));
    EXPECT_FALSE(decryptKadWithNodeId(bytes, receiverId)) << "marker says receiver key";
}

TEST(KadObfuscation, MarkerRules)
{
    const std::string bytes = encryptKadWithNodeId(datagram, receiverId, 7, 0, 0);
    struct Case {
        const char* name;
        std::string input;
        bool looks;
    } const cases[] = {
        {"node-id marker", bytes, true},
        {"16 bytes", bytes.substr(0, 16), false},
        {"17 bytes", bytes.substr(0, 17), true},
        {"plain Kad byte", "\xE4" + bytes.substr(1), false},
        {"packed Kad byte", "\xE5" + bytes.substr(1), false},
        {"eD2k byte", "\xE3" + bytes.substr(1), false},
        {"odd marker", "\x09" + bytes.substr(1), false},
        {"other even marker", "\x0C" + bytes.substr(1), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(looksLikeObfuscatedKad(c.input), c.looks) << c.name;

    // Bits above 0-1 are not examined: 0x0C is a node-id datagram.
    const auto back = decryptKadWithNodeId("\x0C" + bytes.substr(1), receiverId);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->datagram, datagram);
}

TEST(KadObfuscation, PaddingIsSkippedAndMustLeaveADatagramByte)
{
    // Receiver key first, then sender key. With the two datagram bytes they make ten bytes after
    // the padding. In the refused case below, a padding length of 5 takes "pad" and two key bytes,
    // leaving exactly eight: enough for the keys but nothing for a datagram.
    const std::string keys = encodeU32(5) + encodeU32(6);
    const std::string sync = encodeU32(datagramSyncValue);
    // Peers may pad; the padding is skipped.
    const auto padded = decryptKadWithNodeId(sealed(0x08, sync + "\x03" + "pad" + keys + "\xE4\x60"), receiverId);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->datagram, "\xE4\x60");
    EXPECT_EQ(padded->receiverVerifyKey, 5u);
    EXPECT_EQ(padded->senderVerifyKey, 6u);
    // Padding that leaves nothing after the keys.
    EXPECT_FALSE(decryptKadWithNodeId(sealed(0x08, sync + "\x05" + "pad" + keys + "\xE4\x60"), receiverId));
    // A length of 255 reaches far past the ten bytes that follow, so the decoder has to check it
    // against what remains before skipping.
    EXPECT_FALSE(decryptKadWithNodeId(sealed(0x08, sync + std::string("\xFF", 1) + keys + "\xE4\x60"), receiverId));
    // A wrong sync value.
    EXPECT_FALSE(decryptKadWithNodeId(sealed(0x08, encodeU32(streamSyncValue) + std::string(1, '\0') + keys + "\xE4"),
                                      receiverId));
}

TEST(KadObfuscation, VerifyKeys)
{
    EXPECT_EQ(kadVerifyKey(0, "1.2.3.4"), 0u);
    EXPECT_EQ(kadVerifyKey(42, ""), 0u);
    // The same secret and address must give the same key each time, and changing either one must
    // change it.
    EXPECT_EQ(kadVerifyKey(42, "1.2.3.4"), kadVerifyKey(42, "1.2.3.4"));
    EXPECT_NE(kadVerifyKey(42, "1.2.3.4"), kadVerifyKey(42, "1.2.3.5"));
    EXPECT_NE(kadVerifyKey(42, "1.2.3.4"), kadVerifyKey(43, "1.2.3.4"));
    std::set<uint32_t> seen;
    for (uint32_t secret = 1; secret <= 2000; ++secret) {
        const uint32_t key = kadVerifyKey(secret, "198.51.100.1");
        // Zero is the result for a zero secret above, so a real secret must not produce it.
        EXPECT_NE(key, 0u);
        seen.insert(key);
    }
    // A set drops duplicates, so 2000 entries mean that no two of these secrets share a key for
    // this address.
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(errorOf([] { kadVerifyKey(1, "1.2.3.4.5"); }), "Bad ED2K IPv4 address: 1.2.3.4.5");
}

// Datagrams an amuled 2.3.3 Kad node (id 025688b1...) exchanged with a
// scripted node (id 40 41 .. 4F, verify key 0x11223344) in a private network
// namespace: amuled's obfuscated answer to a plain hello, our obfuscated
// hello, which it accepted, and its answer in receiver-key mode.
TEST(KadObfuscation, DatagramsAmuledSentAndAccepted)
{
    const std::string ourId = fromHex("404142434445464748494a4b4c4d4e4f").value();
    const std::string amuledId = fromHex("025688b1fbf80902cac7ff871ae7af65").value();

    const auto hello = decryptKadWithNodeId(
        fromHex("d881fa698e147877d03bb77d25f430ce8c8b1e03a3d769f3b65454d9481648233c3a76a7838d6582b6e22f").value(),
        ourId);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->receiverVerifyKey, 0u);
    EXPECT_EQ(hello->senderVerifyKey, 0x0D3C0856u);
    // This must hold before going on, because the payload handed to the hello decoder starts after
    // these two header bytes.
    ASSERT_EQ(hello->datagram.substr(0, 2), "\xE4\x19");
    // amuled names its option tag with a one-byte long name.
    KadHello decoded;
    ASSERT_TRUE(decodeKadHello(hello->datagram.substr(2), decoded));
    EXPECT_EQ(decoded.id, amuledId);
    EXPECT_EQ(decoded.version, 8);
    EXPECT_TRUE(decoded.requestsAck);
    EXPECT_TRUE(decoded.tcpFirewalled);
    EXPECT_FALSE(decoded.udpFirewalled);

    const std::string ourHello =
        makeDatagram(0xE4, 0x11, encodeKadHello(ourId, 4662, 8, false, false, false));
    // An exact comparison is possible because the key part is an argument and nothing else varies
    // between runs. The clear prefix shows 08, then 0x4321 as 21 43. The total is 38 bytes: 16 of
    // overhead, 2 of header and a 20-byte hello.
    EXPECT_EQ(toHex(encryptKadWithNodeId(ourHello, amuledId, 0x4321, 0, 0x11223344)),
              "082143f88d8018bc75c9e0f8d7ebfbb20d1c94f62c6dcb4f1d12344f6585640453053bbdca1c");

    // The key is the one our hello carried as its sender verify key: the peer encrypts its answer
    // with what we handed it. Marker 0x1e ends in binary 10, which selects receiver-key mode.
    const auto ping = decryptKadWithReceiverKey(fromHex("1eb3fc419968fad2c7dc3a447e32bc119436").value(), 0x11223344);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->datagram, "\xE4\x60");
    EXPECT_EQ(ping->receiverVerifyKey, 0x11223344u);
    // The same sender key as in the peer's first hello, although the mode differs.
    EXPECT_EQ(ping->senderVerifyKey, 0x0D3C0856u);
}

}  // namespace
}  // namespace tulvo::ed2k
