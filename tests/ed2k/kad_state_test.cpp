// The saved Kad routing state: its size and layout, the older versions still
// read, the writer's limits, and records that must be refused whole (cut,
// extended, wrong magic or version, counts promising more than is there).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/kad_routing.h"
#include "ed2k/kad_state.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

// Checks encodeKadState and decodeKadState against each other and against a second writer kept
// here. fullState, built from entry and router, supplies a state with easily told apart values.
// recordOfVersion lays out a state as a chosen version, so the encoder is compared byte for byte
// and the decoder is fed versions the program no longer writes. The damage tests cut, extend or
// patch such records. A change to the layout has to be made in recordOfVersion too, or the byte
// comparisons fail.
const std::string ownId = "0123456789abcdef";

KadRoutingEntry entry(char idByte, int host, bool verified)
{
    KadRoutingEntry e;
    e.id = std::string(16, idByte);
    e.address = "198.51.100." + std::to_string(host);
    e.udpPort = static_cast<uint16_t>(4600 + host);
    e.tcpPort = static_cast<uint16_t>(4700 + host);
    e.version = 8;
    e.udpKey = 0;  // never stored
    e.verified = verified;
    // Kept opposite to verified: the two flags are neighbouring bytes in the record, and a swap
    // would go unnoticed if they were equal.
    e.reserved = !verified;
    e.failures = static_cast<uint32_t>(host);
    e.firstSeen = 1000 + static_cast<uint64_t>(host);
    e.lastSeen = 2000 + static_cast<uint64_t>(host);
    return e;
}

// The key is a parameter because a router's key, unlike an entry's, is part of the record from
// version 5 on.
KadContact router(char idByte, int host, uint32_t udpKey)
{
    KadContact c;
    c.id = std::string(16, idByte);
    c.address = "203.0.113." + std::to_string(host);
    c.udpPort = 4672;
    c.tcpPort = 4662;
    c.version = 9;
    c.udpKey = udpKey;
    return c;
}

// A state using every field, with two buckets.
KadRoutingState fullState()
{
    KadRoutingState state;
    state.ownId = ownId;
    state.tableReserved = 0x0102030405060708;
    state.lastBucketRefresh = 777;
    state.lastSelfLookup = 888;
    state.spare1 = 1;
    state.spare2 = 2;
    state.spare3 = 3;
    state.spare4 = 4;
    state.udpKeySecret = 0xCAFEF00D;
    state.observedAddresses = {"198.51.100.1", "198.51.100.200"};
    // The default is true, so only false can show that the byte was really read.
    state.tcpFirewalled = false;
    state.routerEndpoints = {Endpoint{"203.0.113.5", 4672, 0, ""}, Endpoint{"router.example", 4673, 0, ""}};
    state.routers = {router('R', 5, 0x11223344), router('S', 6, 0)};
    state.buckets.resize(2);
    state.buckets[0].lastChanged = 5555;
    state.buckets[0].contacts = {entry('a', 1, true), entry('b', 2, false)};
    state.buckets[0].replacements = {entry('c', 3, true)};
    // This bucket has replacements but no contacts, which puts a zero count directly before a
    // filled list.
    state.buckets[1].lastChanged = 6666;
    state.buckets[1].replacements = {entry('d', 4, false)};
    return state;
}

// Writes a record of any version field by field, for the versions the
// program no longer writes.
class RecordBuilder {
public:
    // The methods append one value and return the builder, so a chained call reads in record
    // order. Integers are little-endian: u32(6) adds the bytes 06 00 00 00.
    RecordBuilder& u8(uint8_t v) { out += static_cast<char>(v); return *this; }
    RecordBuilder& u16(uint16_t v) { out += encodeU16(v); return *this; }
    RecordBuilder& u32(uint32_t v) { out += encodeU32(v); return *this; }
    RecordBuilder& u64(uint64_t v) { out += encodeU64(v); return *this; }
    RecordBuilder& raw(std::string_view v) { out += v; return *this; }
    // Text is a u16 byte count and then the bytes, without a terminator. The cast keeps 16 bits,
    // so this is for strings of at most 65535 bytes.
    RecordBuilder& str(std::string_view v) { return u16(static_cast<uint16_t>(v.size())).raw(v); }
    std::string out;
};

// The version is written as given and also selects the fields. A number without a layout of its
// own gets the one below it: 2 is laid out like 1, and 7 like 6. Such records are complete, so the
// decoder can object to nothing but the number.
std::string recordOfVersion(const KadRoutingState& s, uint32_t version)
{
    RecordBuilder b;
    b.raw("ZQED2KKAD").u32(version).raw(s.ownId).u64(s.tableReserved).u64(s.lastBucketRefresh).u64(s.lastSelfLookup);
    if (version >= 3)
        b.u64(s.spare1).u64(s.spare2).u64(s.spare3).u32(s.spare4);
    // The secret belongs to version 6 but sits in the middle of the version 3 fields, which is why
    // those are written in two blocks.
    if (version >= 6)
        b.u32(s.udpKeySecret);
    if (version >= 3) {
        b.u8(s.tcpFirewalled ? 1 : 0).u16(static_cast<uint16_t>(s.observedAddresses.size()));
        for (const auto& a : s.observedAddresses)
            b.str(a);
    }
    b.u16(static_cast<uint16_t>(s.routerEndpoints.size()));
    for (const auto& e : s.routerEndpoints)
        b.str(e.host).u16(e.port);
    if (version >= 4) {
        b.u16(static_cast<uint16_t>(s.routers.size()));
        for (const auto& r : s.routers) {
            b.raw(r.id).str(r.address).u16(r.udpPort).u16(r.tcpPort).u8(r.version);
            // The key is a router's last field, so a version 4 router is the same record four
            // bytes shorter.
            if (version >= 5)
                b.u32(r.udpKey);
        }
    }
    b.u16(static_cast<uint16_t>(s.buckets.size()));
    for (const auto& bucket : s.buckets) {
        b.u64(static_cast<uint64_t>(bucket.lastChanged));
        // Contacts come before replacements and share one entry layout. Their counts are u32,
        // while the other lists in the record have u16 counts.
        for (const auto* list : {&bucket.contacts, &bucket.replacements}) {
            b.u32(static_cast<uint32_t>(list->size()));
            // An entry takes 45 bytes plus its address, so 57 with the 12 characters of
            // 198.51.100.1. Its udpKey is left out here just as in the real writer.
            for (const auto& e : *list)
                b.raw(e.id).str(e.address).u16(e.udpPort).u16(e.tcpPort).u8(e.version).u8(e.verified ? 1 : 0)
                    .u8(e.reserved ? 1 : 0).u32(e.failures).u64(e.firstSeen).u64(e.lastSeen);
        }
    }
    return b.out;
}

// The fields outside the buckets take 94 bytes when the lists are empty, and an empty bucket takes
// 16: a u64 time and two u32 counts. 2318 is therefore 94 + 139 * 16, and a different number of
// buckets in the table changes the expected size.
TEST(KadState, AnEmptyTableIs2318BytesOfVersion6)
{
    const KadRoutingTable table(ownId, 10);
    const std::string bytes = encodeKadState(table.snapshot());
    EXPECT_EQ(bytes.size(), 2318u);
    // The length is passed explicitly because the text contains zero bytes and would otherwise end
    // after the 6.
    EXPECT_EQ(bytes.substr(0, 13), std::string("ZQED2KKAD\x06\0\0\0", 13));
    EXPECT_EQ(bytes.substr(13, 16), ownId);
    EXPECT_EQ(bytes, recordOfVersion(table.snapshot(), 6));

    KadRoutingState back;
    ASSERT_TRUE(decodeKadState(bytes, back));
    EXPECT_EQ(back, table.snapshot());
    EXPECT_TRUE(back.tcpFirewalled);
}

TEST(KadState, WritingAndReadingKeepsEverythingButEntryKeys)
{
    KadRoutingState state = fullState();
    // Gives the encoder a nonzero key to leave out. The last comparison is with a new fullState,
    // where this key is 0.
    state.buckets[0].contacts[0].udpKey = 0x5151;  // an entry's key is not saved
    const std::string bytes = encodeKadState(state);
    EXPECT_EQ(bytes, recordOfVersion(state, 6));

    KadRoutingState back;
    ASSERT_TRUE(decodeKadState(bytes, back));
    EXPECT_EQ(back.buckets[0].contacts[0].udpKey, 0u);
    EXPECT_EQ(back.routers[0].udpKey, 0x11223344u) << "a router's key is";
    EXPECT_EQ(back, fullState());
}

TEST(KadState, OlderVersionsLoadWithTheirMissingFieldsAtDefaults)
{
    // Going down the rows, the secret disappears below version 6, router keys below 5, routers
    // below 4, and the addresses, firewall flag and spares below 3. Version 2 has no row because
    // the decoder refuses it.
    struct Case {
        uint32_t version;
        uint32_t secret;
        uint32_t firstRouterKey;
        size_t routers;
        size_t addresses;
        bool firewalled;
        uint64_t spare1;
    } const cases[] = {
        {6, 0xCAFEF00D, 0x11223344, 2, 2, false, 1},
        {5, 0, 0x11223344, 2, 2, false, 1},
        {4, 0, 0, 2, 2, false, 1},
        {3, 0, 0, 0, 2, false, 1},
        {1, 0, 0, 0, 0, true, 0},
    };
    for (const Case& c : cases) {
        KadRoutingState back;
        ASSERT_TRUE(decodeKadState(recordOfVersion(fullState(), c.version), back)) << c.version;
        EXPECT_EQ(back.udpKeySecret, c.secret) << c.version;
        ASSERT_EQ(back.routers.size(), c.routers) << c.version;
        if (c.routers != 0) {
            EXPECT_EQ(back.routers[0].udpKey, c.firstRouterKey) << c.version;
            EXPECT_EQ(back.routers[1].address, "203.0.113.6") << c.version;
        }
        EXPECT_EQ(back.observedAddresses.size(), c.addresses) << c.version;
        EXPECT_EQ(back.tcpFirewalled, c.firewalled) << c.version;
        EXPECT_EQ(back.spare1, c.spare1) << c.version;
        // What every version carries.
        EXPECT_EQ(back.ownId, ownId) << c.version;
        EXPECT_EQ(back.lastSelfLookup, 888u) << c.version;
        EXPECT_EQ(back.routerEndpoints, fullState().routerEndpoints) << c.version;
        EXPECT_EQ(back.buckets, fullState().buckets) << c.version;
    }
}

TEST(KadState, DamagedRecordsAreRefusedAndLeaveTheOutputAlone)
{
    const std::string good = encodeKadState(fullState());
    std::vector<std::pair<std::string, std::string>> bad;
    // 0x106 has 6 as its low byte, so it is refused only if the whole u32 is compared.
    for (uint32_t version : {0u, 2u, 7u, 0x106u})
        bad.emplace_back("version " + std::to_string(version), recordOfVersion(fullState(), version));
    for (size_t i = 0; i < 9; ++i) {
        std::string changed = good;
        // Flips one bit, which turns a letter into its other case ('Z' into 'z'). The magic must
        // match exactly in all nine bytes.
        changed[i] = static_cast<char>(changed[i] ^ 0x20);
        bad.emplace_back("magic byte " + std::to_string(i), changed);
    }
    bad.emplace_back("one byte appended", good + '\0');
    // Takes every length from 0 to one byte short, so the cuts fall between fields as well as
    // inside them.
    for (size_t length = 0; length < good.size(); ++length)
        bad.emplace_back("cut to " + std::to_string(length), good.substr(0, length));

    KadRoutingState untouched;
    // Sixteen characters, as an id should have, and not the default. An output that was cleared or
    // partly filled before the refusal would differ from it.
    untouched.ownId = "untouched-record";
    for (const auto& [name, bytes] : bad) {
        KadRoutingState out = untouched;
        EXPECT_FALSE(decodeKadState(bytes, out)) << name;
        EXPECT_EQ(out, untouched) << name;
    }
}

TEST(KadState, CountsPromisingMoreThanIsThereEndInRefusal)
{
    // Each count at its largest with nothing behind it: refused, and nothing
    // is reserved for the promised entries (an attempt would abort here).
    const KadRoutingState empty = [] {
        KadRoutingState s;
        s.ownId = ownId;
        return s;
    }();
    const std::string head = recordOfVersion(empty, 6);
    // The empty record has 94 bytes, so this is 86. The address count is at 86, router endpoints
    // at 88, routers at 90 and buckets at 92.
    const size_t countsAt = head.size() - 8;  // four u16 counts end the empty record
    // The counts before the inflated one stay zero, so the decoder gets as far as the one under
    // test. In the last case the 200 bytes do supply a first id, but the address length after it
    // reads as 0x7878, or 30840, with only 182 bytes left.
    struct Case {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"addresses", head.substr(0, countsAt) + encodeU16(0xFFFF)},
        {"router endpoints", head.substr(0, countsAt + 2) + encodeU16(0xFFFF)},
        {"routers", head.substr(0, countsAt + 4) + encodeU16(0xFFFF)},
        {"buckets", head.substr(0, countsAt + 6) + encodeU16(0xFFFF)},
        {"contacts", head.substr(0, countsAt + 6) + encodeU16(1) + encodeU64(0) + encodeU32(0xFFFFFFFF)},
        {"replacements",
         head.substr(0, countsAt + 6) + encodeU16(1) + encodeU64(0) + encodeU32(0) + encodeU32(0xFFFFFFFF) +
             std::string(200, 'x')},
    };
    for (const Case& c : cases) {
        KadRoutingState out;
        EXPECT_FALSE(decodeKadState(c.bytes, out)) << c.name;
    }
}

TEST(KadState, TheWriterRefusesWhatTheRecordCannotHold)
{
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*spoil)(KadRoutingState&);
        const char* error;
    } const cases[] = {
        {"short own id", [](KadRoutingState& s) { s.ownId.pop_back(); }, "Bad ED2K hash length."},
        {"65536 routers", [](KadRoutingState& s) { s.routers.assign(65536, router('R', 1, 0)); },
         "ED2K Kad routing state is too large."},
        {"65536 addresses", [](KadRoutingState& s) { s.observedAddresses.assign(65536, "1.2.3.4"); },
         "ED2K Kad routing state is too large."},
        {"65536 router endpoints", [](KadRoutingState& s) { s.routerEndpoints.resize(65536); },
         "ED2K Kad routing state is too large."},
        {"65536 buckets", [](KadRoutingState& s) { s.buckets.resize(65536); },
         "ED2K Kad routing state is too large."},
        {"long router host", [](KadRoutingState& s) { s.routerEndpoints[0].host.assign(65536, 'h'); },
         "ED2K Kad routing state string is too large."},
        {"long entry address", [](KadRoutingState& s) { s.buckets[1].replacements[0].address.assign(65536, '1'); },
         "ED2K Kad routing state string is too large."},
        {"short router id", [](KadRoutingState& s) { s.routers[1].id = "x"; }, "Bad ED2K hash length."},
        {"short entry id", [](KadRoutingState& s) { s.buckets[0].replacements[0].id.clear(); },
         "Bad ED2K hash length."},
    };
    for (const Case& c : cases) {
        // A new full state for each case, so that one spoiled field cannot hide the next.
        KadRoutingState state = fullState();
        c.spoil(state);
        EXPECT_EQ(errorOf([&] { (void)encodeKadState(state); }), c.error) << c.name;
    }
    // At the limit it still writes.
    KadRoutingState most = fullState();
    // 65535 is the largest value a u16 count can hold, one below the refused cases.
    most.observedAddresses.assign(65535, "");
    EXPECT_EQ(errorOf([&] { (void)encodeKadState(most); }), "");
}

}  // namespace
}  // namespace tulvo::ed2k
