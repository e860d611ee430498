// Which answers match a pending Kad request, when requests expire, and how
// the store of published sources merges, counts and slices its entries.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/kad_pending.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

// Fills in host and port only, the two endpoint fields these tests vary; the rest stays as a new
// Endpoint has it.
Endpoint at(const std::string& host, uint16_t port)
{
    Endpoint e;
    e.host = host;
    e.port = port;
    return e;
}

// Writes host and port into both the endpoint and the contact so that the two agree. The kind is
// sourceLookup whatever the opcode, so requests here differ only in endpoint, opcode, target and
// sentAt.
KadPendingRequest request(const std::string& host, uint16_t port, uint8_t opcode, std::string target, int64_t sentAt)
{
    KadPendingRequest r;
    r.endpoint = at(host, port);
    r.contact.address = host;
    r.contact.udpPort = port;
    r.kind = KadRequestKind::sourceLookup;
    r.expectedOpcode = opcode;
    r.target = std::move(target);
    r.sentAt = sentAt;
    return r;
}

// Sixteen bytes is the id length the store accepts; the same constants serve as request targets.
const std::string targetA(16, 'A');
const std::string targetB(16, 'B');

TEST(KadPendingRequests, AnAnswerMatchesEndpointOpcodeAndTarget)
{
    // All three requests share one endpoint, so only opcode and target can tell them apart. Their
    // sentAt values 10, 11 and 12 show which one a take returned.
    KadPendingRequests pending;
    pending.add(request("198.51.100.7", 4672, 0x29, targetA, 10));
    pending.add(request("198.51.100.7", 4672, 0x29, targetB, 11));
    pending.add(request("198.51.100.7", 4672, 0x19, "", 12));

    // Each row departs from the stored requests in one respect. The size check after the loop
    // shows that a miss removes nothing.
    struct Case {
        const char* name;
        Endpoint from;
        uint8_t opcode;
    } const misses[] = {
        {"another port", at("198.51.100.7", 4673), 0x29},
        {"another host", at("198.51.100.8", 4672), 0x29},
        {"unexpected opcode", at("198.51.100.7", 4672), 0x09},
    };
    for (const Case& c : misses)
        EXPECT_EQ(pending.take(c.from, c.opcode), std::nullopt) << c.name;
    EXPECT_EQ(pending.size(), 3u);

    // The second target's request, leaving the first in place.
    const std::optional<KadPendingRequest> second = pending.take(at("198.51.100.7", 4672), 0x29, targetB);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sentAt, 11);
    // A successful take removes the request, so the same answer arriving twice matches once.
    EXPECT_EQ(pending.take(at("198.51.100.7", 4672), 0x29, targetB), std::nullopt);
    // A target that was given but is not pending yields nothing, although targetA still waits at
    // this endpoint under the same opcode: there is no fallback to the first request.
    EXPECT_EQ(pending.take(at("198.51.100.7", 4672), 0x29, std::string(16, 'C')), std::nullopt);
    // Without a target, the first of the rest.
    const std::optional<KadPendingRequest> first = pending.take(at("198.51.100.7", 4672), 0x29);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->target, targetA);
    EXPECT_EQ(first->kind, KadRequestKind::sourceLookup);
    EXPECT_EQ(pending.take(at("198.51.100.7", 4672), 0x19)->sentAt, 12);
    EXPECT_EQ(pending.size(), 0u);
}

TEST(KadPendingRequests, RequestsExpireAfterTheirTimeInOrderSent)
{
    // With now at 100 and a limit of 8, the ages are 8, 7, 50 and 0. An age equal to the limit
    // already counts as expired, so the first and third leave.
    KadPendingRequests pending;
    pending.add(request("198.51.100.1", 1, 0x09, "", 92));  // 8 s before now
    pending.add(request("198.51.100.2", 2, 0x09, "", 93));  // 7 s
    pending.add(request("198.51.100.3", 3, 0x09, "", 50));
    pending.add(request("198.51.100.4", 4, 0x09, "", 100));

    const std::vector<KadPendingRequest> expired = pending.takeExpired(100, 8);
    ASSERT_EQ(expired.size(), 2u);
    // The result follows the order of adding, not the sentAt values: the request sent at 92 comes
    // out before the one sent at 50.
    EXPECT_EQ(expired[0].endpoint.port, 1);
    EXPECT_EQ(expired[1].endpoint.port, 3);
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_TRUE(pending.takeExpired(100, 8).empty());
    // The survivors keep their order.
    const std::vector<KadPendingRequest> later = pending.takeExpired(200, 8);
    // At 200 the remaining two are 107 and 100 old, so both expire.
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].endpoint.port, 2);
    EXPECT_EQ(later[1].endpoint.port, 4);
}

// A published source entry: source type, then the address (Kad order, as
// the node stores it) and TCP port when given.
KadSearchEntry source(char id, std::optional<std::pair<uint32_t, uint16_t>> direct, uint32_t type = 1)
{
    KadSearchEntry entry;
    entry.id = std::string(16, id);
    // Builds the tag field by field as a decoder would leave it, with wire type 3, the u32 form.
    const auto integer = [](uint8_t nameId, uint64_t value) {
        Tag t;
        t.nameId = nameId;
        t.wireType = 3;
        t.kind = Tag::Kind::Integer;
        t.integer = value;
        return t;
    };
    // The type goes first and the port last, which lets a test read the port through tags.back().
    // Without an address the type is the sole tag, so the entry has no endpoint to merge by.
    entry.tags.push_back(integer(0xFF, type));
    if (direct) {
        entry.tags.push_back(integer(0xFE, direct->first));
        entry.tags.push_back(integer(0xFD, direct->second));
    }
    return entry;
}

// The ids made by source() repeat one character, so the first identifies the entry. The joined
// string checks content and order together.
std::string idsOf(const std::vector<KadSearchEntry>& entries)
{
    std::string ids;
    for (const auto& e : entries)
        ids += e.id[0];
    return ids;
}

TEST(KadSourceStore, OneSourceKeepsOneEntryPerTarget)
{
    const uint32_t hostA = 0xC6336401;  // 198.51.100.1
    const uint32_t hostB = 0xC6336402;
    KadSourceStore store;
    store.add(targetA, source('a', std::make_pair(hostA, 4662)));
    store.add(targetA, source('b', std::make_pair(hostB, 4662)));
    store.add(targetB, source('a', std::make_pair(hostA, 4662)));
    // Two under targetA and one under targetB: the same source id under another target is an entry
    // of its own.
    EXPECT_EQ(store.totalCount(), 3u);

    // The same id again: one entry, the newer tags, the old position.
    store.add(targetA, source('a', std::make_pair(hostA, 5000)));
    // Another id at a reachable endpoint already stored: replaces that entry.
    store.add(targetA, source('c', std::make_pair(hostB, 4662)));
    // Sources that cannot be reached directly only merge by id.
    store.add(targetA, source('d', std::nullopt));
    store.add(targetA, source('e', std::nullopt));
    // Shares address and port with the updated 'a', so this would replace 'a' if its type were
    // direct.
    store.add(targetA, source('f', std::make_pair(hostA, 5000), 3));  // firewalled type: not direct
    // Five under targetA (a, c, d, e, f) plus one under targetB.
    EXPECT_EQ(store.totalCount(), 6u);

    // A maximum of 0 means no limit. 'c' comes second because it took over the position of 'b'.
    const std::vector<KadSearchEntry> entries = store.slice(targetA, 0, 0);
    EXPECT_EQ(idsOf(entries), "acdef");
    EXPECT_EQ(entries[0].tags.back().integer, 5000u);
    EXPECT_EQ(idsOf(store.slice(targetB, 0, 0)), "a");

    EXPECT_EQ(errorOf([&] { store.add(std::string(15, 'A'), source('z', std::nullopt)); }),
              "Bad ED2K Kad id length.");
    KadSearchEntry shortId = source('z', std::nullopt);
    shortId.id.pop_back();
    EXPECT_EQ(errorOf([&] { store.add(targetA, shortId); }), "Bad ED2K Kad id length.");
    // Neither refused add left anything behind.
    EXPECT_EQ(store.totalCount(), 6u);
}

TEST(KadSourceStore, SlicesServeAnswersPageByPage)
{
    KadSourceStore store;
    // A std::string rather than a bare literal, because looping over the literal would also visit
    // its terminating zero.
    for (char id : std::string("abcde"))
        store.add(targetA, source(id, std::nullopt));
    // A start at or past the count of 5 gives an empty page, and a maximum beyond what remains is
    // cut to the rest: {2, 300} yields three entries.
    struct Case {
        size_t start, max;
        const char* ids;
    } const cases[] = {
        {0, 0, "abcde"}, {2, 300, "cde"}, {5, 300, ""}, {9, 0, ""}, {1, 2, "bc"}, {4, 1, "e"}, {0, 5, "abcde"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(idsOf(store.slice(targetA, c.start, c.max)), c.ids) << c.start << "+" << c.max;
    // An unknown target of the right length is an empty answer; a wrong length is an error.
    EXPECT_TRUE(store.slice(targetB, 0, 0).empty());
    EXPECT_EQ(errorOf([&] { (void)store.slice("short", 0, 0); }), "Bad ED2K Kad id length.");
}

}  // namespace
}  // namespace tulvo::ed2k
