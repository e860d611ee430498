// nodes.dat in each layout: the contacts kept, their verified flags, and the
// files refused for a short, truncated or over-long body.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/kad_packets.h"
#include "ed2k/nodes_dat.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {
namespace {

// The ID is one byte repeated 16 times, which makes contacts easy to tell apart. The default
// address and version are ones the parser keeps.
KadContact node(char idByte, std::string address = "198.51.100.2", uint8_t version = 8)
{
    return {std::string(16, idByte), std::move(address), 4672, 4662, version, 0};
}

std::string shortContact(const KadContact& c) { return writeKadContact(c); }
// The long layout is the short one followed by eight filler bytes, which the parser has to step
// over, and one byte for the verified flag.
std::string longContact(const KadContact& c, uint8_t verified)
{
    return writeKadContact(c) + std::string(8, '\x77') + static_cast<char>(verified);
}

// Builds the leading words of a file, each as four bytes in the byte order of encodeU32().
std::string header(std::vector<uint32_t> words)
{
    std::string out;
    for (uint32_t w : words)
        out += encodeU32(w);
    return out;
}

TEST(NodesDat, Layouts)
{
    const KadContact a = node('\x01'), b = node('\x02', "198.51.100.3");
    // A nonzero first word is the contact count of the old layout. A zero is followed by the
    // version and the count, with the edition between them in version 3. Short contacts carry no
    // flag and count as verified. In the long layout any nonzero byte is a yes, such as 0x80, and
    // if no contact has one, all are taken as verified.
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t version, edition;
        std::vector<bool> verified;
    } const cases[] = {
        {"old", header({2}) + shortContact(a) + shortContact(b), 0, 0, {true, true}},
        {"version 1", header({0, 1, 2}) + shortContact(a) + shortContact(b), 1, 0, {true, true}},
        {"version 2", header({0, 2, 2}) + longContact(a, 0) + longContact(b, 1), 2, 0, {false, true}},
        {"version 2 none verified", header({0, 2, 2}) + longContact(a, 0) + longContact(b, 0), 2, 0,
         {true, true}},
        {"version 2 any nonzero", header({0, 2, 2}) + longContact(a, 0x80) + longContact(b, 0), 2, 0,
         {true, false}},
        {"version 3 edition 0", header({0, 3, 0, 2}) + longContact(a, 1) + longContact(b, 0), 3, 0,
         {true, false}},
        {"version 3 edition 7", header({0, 3, 7, 2}) + shortContact(a) + shortContact(b), 3, 7, {true, true}},
    };
    for (const Case& c : cases) {
        NodesDat out;
        ASSERT_TRUE(parseNodesDat(c.bytes, out)) << c.name;
        EXPECT_EQ(out.version, c.version) << c.name;
        EXPECT_EQ(out.edition, c.edition) << c.name;
        ASSERT_EQ(out.contacts.size(), 2u) << c.name;
        EXPECT_EQ(out.contacts[0], a) << c.name;
        EXPECT_EQ(out.contacts[1], b) << c.name;
        EXPECT_EQ(out.verified, c.verified) << c.name;
    }
}

TEST(NodesDat, UnusableContactsAreDroppedButConsumed)
{
    NodesDat out;
    // The first contact is dropped for its version 1 and the second for its zero address; the
    // other two are usable.
    const std::string bytes = header({0, 2, 4}) + longContact(node('\x01', "198.51.100.2", 1), 1) +
                              longContact(node('\x02', "0.0.0.0"), 1) + longContact(node('\x03'), 0) +
                              longContact(node('\x04', "198.51.100.9"), 1);
    ASSERT_TRUE(parseNodesDat(bytes, out));
    ASSERT_EQ(out.contacts.size(), 2u);
    // The third contact can only be read correctly if the bytes of the two dropped ones were
    // skipped in full.
    EXPECT_EQ(out.contacts[0].id, std::string(16, '\x03'));
    EXPECT_EQ(out.contacts[1].address, "198.51.100.9");
    // Verified flags count only among the contacts kept.
    EXPECT_EQ(out.verified, (std::vector<bool>{false, true}));

    // Dropped verified contacts do not stop the rest from being trusted.
    ASSERT_TRUE(parseNodesDat(header({0, 2, 2}) + longContact(node('\x01', "0.0.0.0"), 1) +
                                  longContact(node('\x02'), 0),
                              out));
    EXPECT_EQ(out.verified, (std::vector<bool>{true}));
}

TEST(NodesDat, RefusesShortTruncatedAndOverlongFiles)
{
    const KadContact a = node('\x01');
    // The body must match the count exactly: one contact short or one byte over is refused. An
    // unknown version passes only with nothing after it. A count of 0xFFFFFFFF has to be refused
    // from the size of the body, as that many contacts come to more bytes than 32 bits can count.
    // The three-byte case gives its length because the zeros would otherwise end the string.
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    } const cases[] = {
        {"empty", "", false},
        {"three bytes", std::string("\x01\x00\x00", 3), false},
        {"zero alone", header({0}), false},
        {"version without count", header({0, 1}), false},
        {"version 3 without edition", header({0, 3}), false},
        {"version 3 without count", header({0, 3, 0}), false},
        {"unknown version", header({0, 5}), true},
        {"unknown version and a byte", header({0, 5}) + "x", false},
        {"version 0", header({0, 0}), true},
        {"version 1 one contact short", header({0, 1, 2}) + shortContact(a), false},
        {"version 1 a byte over", header({0, 1, 1}) + shortContact(a) + "x", false},
        {"old layout cut inside a contact", header({1}) + shortContact(a).substr(0, 24), false},
        {"huge count", header({0, 1, 0xFFFFFFFF}) + shortContact(a), false},
        {"old huge count", header({0xFFFFFFFF}), false},
    };
    for (const Case& c : cases) {
        NodesDat out;
        EXPECT_EQ(parseNodesDat(c.bytes, out), c.ok) << c.name;
    }
    NodesDat out;
    ASSERT_TRUE(parseNodesDat(header({0, 5}), out));
    // An accepted file of an unknown version still reports that version, but yields no contacts.
    EXPECT_EQ(out.version, 5u);
    EXPECT_TRUE(out.contacts.empty());
}

}  // namespace
}  // namespace tulvo::ed2k
