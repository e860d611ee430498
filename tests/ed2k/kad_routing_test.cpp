// The Kad routing table: which bucket an id falls into, who gets a place in a
// full bucket, how silence removes contacts, the nearest-first answers, the
// refresh schedule, routers, and the round trip through the saved record.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/kad_routing.h"
#include "ed2k/kad_state.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

const std::string zeroId(16, '\0');

// Zero except for the bytes given as {position, value}.
std::string idWith(std::initializer_list<std::pair<size_t, uint8_t>> bytes)
{
    std::string id = zeroId;
    for (const auto& [position, value] : bytes)
        id[position] = static_cast<char>(value);
    return id;
}

// Bucket 0 of a table whose own id is zero: top nibble of word 0 is 1; the
// low bytes tell the contacts apart.
std::string bucket0Id(uint8_t n) { return idWith({{3, 0x10}, {0, n}}); }

// Each host on a /24 network of its own, so the address limits stay out of
// the way unless a test means them.
KadContact contact(std::string id, int host, uint16_t udpPort = 4672, uint8_t version = 8)
{
    KadContact c;
    c.id = std::move(id);
    c.address = "198.51." + std::to_string(host) + ".1";
    c.udpPort = udpPort;
    c.tcpPort = 4662;
    c.version = version;
    return c;
}

std::vector<std::string> idsOf(const std::vector<KadRoutingEntry>& entries)
{
    std::vector<std::string> ids;
    for (const auto& entry : entries)
        ids.push_back(entry.id);
    return ids;
}

std::vector<std::string> idsOf(const std::vector<KadContact>& contacts)
{
    std::vector<std::string> ids;
    for (const auto& c : contacts)
        ids.push_back(c.id);
    return ids;
}

TEST(KadRoutingTable, BucketIndexFollowsTheHighestDifferingBit)
{
    const KadRoutingTable table(zeroId, 10);
    struct Case {
        const char* name;
        std::string id;
        size_t index;
    } const cases[] = {
        {"top nibble 1", idWith({{3, 0x10}}), 0},
        {"top nibble 15", idWith({{3, 0xF0}}), 14},
        {"first bit below the nibble", idWith({{3, 0x08}}), 15},
        {"lowest bit of word 0", idWith({{0, 0x01}}), 42},
        {"top bit of word 1", idWith({{7, 0x80}}), 43},
        {"lowest bit of word 3", idWith({{12, 0x01}}), 138},
        {"the own id", zeroId, 138},
        {"nibble decides over lower words", idWith({{3, 0x20}, {12, 0xFF}}), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.bucketIndex(c.id), c.index) << c.name;

    // The distance, not the id, decides.
    const KadRoutingTable other(idWith({{3, 0x10}}), 10);
    EXPECT_EQ(other.bucketIndex(idWith({{3, 0x10}})), 138u);
    EXPECT_EQ(other.bucketIndex(zeroId), 0u);
    EXPECT_EQ(errorOf([&] { (void)table.bucketIndex(std::string(15, '\0')); }), "Bad ED2K Kad id length.");
}

TEST(KadRoutingTable, ConstructionChecksTheIdAndDefaultsK)
{
    EXPECT_EQ(errorOf([] { KadRoutingTable(std::string(15, 'a'), 10); }), "Bad ED2K Kad id length.");
    EXPECT_EQ(errorOf([] { KadRoutingTable(std::string(17, 'a'), 10); }), "Bad ED2K Kad id length.");
    const KadRoutingTable table(zeroId, 0);
    EXPECT_EQ(table.bucketSize(), 10u);
    EXPECT_EQ(table.buckets().size(), 139u);
    EXPECT_EQ(table.contactCount(), 0u);
}

TEST(KadRoutingTable, RandomIdsFallIntoTheAskedBucket)
{
    const std::string own = idWith({{0, 0x5A}, {5, 0xC3}, {10, 0x77}, {15, 0x9E}});
    const KadRoutingTable table(own, 10);
    for (size_t index = 0; index < kadBucketCount; ++index)
        EXPECT_EQ(table.bucketIndex(table.randomIdInBucket(index)), index) << index;

    // Bucket 138 leaves only the lowest bit of word 3 to differ: byte 12.
    std::string expected = own;
    expected[12] = static_cast<char>(expected[12] ^ 0x01);
    EXPECT_EQ(table.randomIdInBucket(138), expected);

    // The free bits are random: two draws for a wide bucket differ.
    EXPECT_NE(table.randomIdInBucket(0), table.randomIdInBucket(0));
    EXPECT_THROW((void)table.randomIdInBucket(139), std::out_of_range);
}

TEST(KadRoutingTable, AFullBucketKeepsItsContactsAndQueuesNewcomers)
{
    KadRoutingTable table(zeroId, 10);
    for (uint8_t n = 1; n <= 21; ++n)
        table.add(contact(bucket0Id(n), n), true, 100 + n);

    const KadBucket& bucket = table.buckets()[0];
    ASSERT_EQ(bucket.contacts.size(), 10u);
    EXPECT_EQ(bucket.contacts.front().id, bucket0Id(1));
    EXPECT_EQ(bucket.contacts.back().id, bucket0Id(10));
    // The eleventh waited first and the 21st pushed it out.
    ASSERT_EQ(bucket.replacements.size(), 10u);
    EXPECT_EQ(bucket.replacements.front().id, bucket0Id(12));
    EXPECT_EQ(bucket.replacements.back().id, bucket0Id(21));
    EXPECT_EQ(bucket.lastChanged, 121);
    EXPECT_EQ(table.contactCount(), 10u);

    // Hearing again from a contact moves it to the back.
    table.add(contact(bucket0Id(1), 1), false, 200);
    EXPECT_EQ(table.buckets()[0].contacts.back().id, bucket0Id(1));
    EXPECT_EQ(table.buckets()[0].contacts.back().lastSeen, 200u);
    EXPECT_EQ(table.buckets()[0].contacts.back().firstSeen, 101u);
}

TEST(KadRoutingTable, AReplacementMovesUpOnlyWhenItAnswersAndThereIsRoom)
{
    KadRoutingTable table(zeroId, 2);
    table.add(contact(bucket0Id(1), 1), false, 10);
    table.add(contact(bucket0Id(2), 2), true, 10);
    table.add(contact(bucket0Id(3), 3), false, 10);
    ASSERT_EQ(idsOf(table.buckets()[0].replacements), std::vector<std::string>{bucket0Id(3)});

    // No room yet: the answer updates it where it waits.
    table.add(contact(bucket0Id(3), 3), true, 11);
    EXPECT_EQ(table.buckets()[0].replacements.size(), 1u);
    EXPECT_TRUE(table.buckets()[0].replacements[0].verified);

    // The unverified contact falls silent and leaves; the replacement is not
    // promoted by silence, and an unverified mention does not promote it.
    table.contactFailed(contact(bucket0Id(1), 1));
    EXPECT_EQ(idsOf(table.buckets()[0].contacts), std::vector<std::string>{bucket0Id(2)});
    table.add(contact(bucket0Id(3), 3), false, 12);
    EXPECT_EQ(table.buckets()[0].contacts.size(), 1u);
    table.add(contact(bucket0Id(3), 3), true, 13);
    EXPECT_EQ(idsOf(table.buckets()[0].contacts), (std::vector<std::string>{bucket0Id(2), bucket0Id(3)}));
    EXPECT_TRUE(table.buckets()[0].replacements.empty());
}

TEST(KadRoutingTable, AnEndpointWithANewIdUpdatesItsEntryOnlyWithinTheBucket)
{
    KadRoutingTable table(zeroId, 10);
    table.add(contact(bucket0Id(1), 7), true, 10);
    // Same address and port, new id of the same bucket: one entry, new id.
    table.add(contact(bucket0Id(2), 7), true, 11);
    EXPECT_EQ(idsOf(table.buckets()[0].contacts), std::vector<std::string>{bucket0Id(2)});
    // A new id of another bucket at the same address: one contact per address.
    const std::string elsewhere = idWith({{3, 0xF0}});
    table.add(contact(elsewhere, 7), true, 12);
    EXPECT_EQ(table.contactCount(), 1u);
    // On a private address (a LAN, this machine) it is a second entry and the
    // old one stays.
    KadContact lan = contact(bucket0Id(3), 7);
    lan.address = "192.168.1.7";
    table.add(lan, true, 13);
    lan.id = elsewhere;
    table.add(lan, true, 14);
    EXPECT_EQ(idsOf(table.buckets()[14].contacts), std::vector<std::string>{elsewhere});
    EXPECT_EQ(table.buckets()[0].contacts.size(), 2u);
}

TEST(KadRoutingTable, OneContactPerAddressAndTwoPerNetworkInABucket)
{
    const auto at = [](const std::string& id, const std::string& address, uint16_t port = 4672) {
        KadContact c = contact(id, 0, port);
        c.address = address;
        return c;
    };
    KadRoutingTable table(zeroId, 2);
    table.add(contact(bucket0Id(1), 1), true, 10);
    table.add(contact(bucket0Id(2), 2), true, 10);
    // Two of one /24 wait as replacements of the full bucket; a third is
    // refused, replacements counting as much as contacts.
    table.add(at(bucket0Id(3), "203.0.113.3"), false, 11);
    table.add(at(bucket0Id(4), "203.0.113.4"), true, 11);
    table.add(at(bucket0Id(5), "203.0.113.5"), true, 11);
    EXPECT_EQ(idsOf(table.buckets()[0].replacements), (std::vector<std::string>{bucket0Id(3), bucket0Id(4)}));
    // Another bucket takes two of that network too, but no known address
    // again, whatever the port or the id.
    const std::string far1 = idWith({{3, 0xF0}, {0, 1}});
    const std::string far2 = idWith({{3, 0xF0}, {0, 2}});
    table.add(at(far1, "203.0.113.3", 4673), true, 12);
    table.add(at(far1, "203.0.113.6"), true, 12);
    EXPECT_EQ(idsOf(table.buckets()[14].contacts), std::vector<std::string>{far1});
    // A known contact cannot move to an address that is taken or whose
    // network is full in its bucket; it keeps its old one.
    table.add(at(far2, "198.51.100.9"), true, 13);
    table.add(at(far2, "203.0.113.3"), true, 13);
    table.add(at(bucket0Id(1), "203.0.113.7"), true, 13);
    EXPECT_EQ(table.findByEndpoint("198.51.100.9", 4672)->id, far2);
    EXPECT_EQ(table.findByEndpoint("198.51.1.1", 4672)->id, bucket0Id(1));
    // A contact that leaves makes room.
    table.contactFailed(at(bucket0Id(3), "203.0.113.3"));
    table.add(at(bucket0Id(5), "203.0.113.5"), true, 14);
    EXPECT_EQ(idsOf(table.buckets()[0].replacements), (std::vector<std::string>{bucket0Id(4), bucket0Id(5)}));

    // Private addresses are exempt: nodes of one LAN or machine share them.
    KadRoutingTable lan(zeroId, 10);
    for (uint8_t n = 1; n <= 5; ++n)
        lan.add(at(bucket0Id(n), "192.168.1.1", static_cast<uint16_t>(5000 + n)), true, 10);
    EXPECT_EQ(lan.contactCount(), 5u);

    // A record saved before the limits held is brought within them.
    KadRoutingState state = table.snapshot();
    state.buckets[0].contacts.push_back(state.buckets[0].replacements[0]);
    state.buckets[0].contacts.back().id = bucket0Id(9);
    state.buckets[0].contacts.back().address = "203.0.113.8";
    KadRoutingTable restored(zeroId, 2);
    restored.restore(state);
    EXPECT_EQ(idsOf(restored.buckets()[0].replacements), (std::vector<std::string>{bucket0Id(9), bucket0Id(4)}));
    EXPECT_EQ(restored.contactCount(), table.contactCount());
}

TEST(KadRoutingTable, ReAddsKeepWhatIsKnown)
{
    KadRoutingTable table(zeroId, 10);
    KadContact keyed = contact(bucket0Id(1), 1);
    keyed.udpKey = 0xABCD;
    table.add(keyed, true, 10);
    table.contactFailed(keyed);
    table.contactFailed(keyed);
    ASSERT_EQ(table.buckets()[0].contacts[0].failures, 2u);

    // Unverified news keeps the flag, the failures and the known key.
    KadContact moved = contact(bucket0Id(1), 1);
    moved.tcpPort = 5000;
    table.add(moved, false, 20);
    const KadRoutingEntry& entry = table.buckets()[0].contacts[0];
    EXPECT_TRUE(entry.verified);
    EXPECT_EQ(entry.failures, 2u);
    EXPECT_EQ(entry.udpKey, 0xABCDu);
    EXPECT_EQ(entry.tcpPort, 5000);

    // A verified re-add clears the failures; a new key replaces the old.
    moved.udpKey = 0x1234;
    table.add(moved, true, 21);
    EXPECT_EQ(table.buckets()[0].contacts[0].failures, 0u);
    EXPECT_EQ(table.buckets()[0].contacts[0].udpKey, 0x1234u);
}

TEST(KadRoutingTable, SilenceRemovesContactsByTheirStanding)
{
    {
        KadRoutingTable table(zeroId, 10);
        table.add(contact(bucket0Id(1), 1), false, 10);
        table.contactFailed(contact(bucket0Id(1), 1));
        EXPECT_EQ(table.contactCount(), 0u) << "an unverified contact goes at its first failure";
    }
    {
        KadRoutingTable table(zeroId, 10);
        table.add(contact(bucket0Id(1), 1), true, 10);
        for (int i = 0; i < 19; ++i)
            table.contactFailed(contact(bucket0Id(1), 1));
        ASSERT_EQ(table.contactCount(), 1u) << "a verified contact survives 19 failures";
        EXPECT_EQ(table.buckets()[0].contacts[0].failures, 19u);
        table.contactFailed(contact(bucket0Id(1), 1));
        EXPECT_EQ(table.contactCount(), 0u) << "and goes at the 20th";
    }
    {
        // Known by its endpoint too; a waiting replacement takes the place
        // (the same position) at the first failure.
        KadRoutingTable table(zeroId, 2);
        table.add(contact(bucket0Id(1), 1), true, 10);
        table.add(contact(bucket0Id(2), 2), true, 10);
        table.add(contact(bucket0Id(3), 3), false, 10);
        table.add(contact(bucket0Id(4), 4), false, 10);
        table.contactFailed(contact(bucket0Id(0x7F), 1));
        EXPECT_EQ(idsOf(table.buckets()[0].contacts), (std::vector<std::string>{bucket0Id(3), bucket0Id(2)}));
        EXPECT_EQ(idsOf(table.buckets()[0].replacements), std::vector<std::string>{bucket0Id(4)});
        // A failing replacement simply leaves the queue.
        table.contactFailed(contact(bucket0Id(4), 4));
        EXPECT_TRUE(table.buckets()[0].replacements.empty());
        // Ids of the wrong length are ignored.
        table.contactFailed(contact(std::string(15, '\x10'), 2));
        EXPECT_EQ(table.contactCount(), 2u);
    }
}

TEST(KadRoutingTable, UnusableContactsAreNeverStored)
{
    struct Case {
        const char* name;
        KadContact c;
    } const cases[] = {
        {"empty address", [] { auto c = contact(bucket0Id(1), 1); c.address.clear(); return c; }()},
        {"any-address", [] { auto c = contact(bucket0Id(1), 1); c.address = "0.0.0.0"; return c; }()},
        {"UDP port 0", contact(bucket0Id(1), 1, 0)},
        {"version 1", contact(bucket0Id(1), 1, 4672, 1)},
        {"DNS port before version 6", contact(bucket0Id(1), 1, 53, 5)},
        {"short id", contact(std::string(15, '\x10'), 1)},
        {"the own id", contact(zeroId, 1)},
    };
    for (const Case& c : cases) {
        KadRoutingTable table(zeroId, 10);
        table.add(c.c, true, 10);
        table.addRouter(c.c);
        EXPECT_EQ(table.contactCount(), 0u) << c.name;
        EXPECT_EQ(table.buckets()[table.bucketIndex(c.c.id.size() == 16 ? c.c.id : zeroId)].lastChanged, 0)
            << c.name;
        if (std::string(c.name) != "the own id") {  // our own id may still be a router's
            EXPECT_TRUE(table.routers().empty()) << c.name;
            EXPECT_TRUE(table.routerEndpoints().empty()) << c.name;
        }
    }
    KadRoutingTable table(zeroId, 10);
    table.add(contact(bucket0Id(1), 1, 53, 6), true, 10);
    EXPECT_EQ(table.contactCount(), 1u) << "port 53 is fine from version 6 on";
}

TEST(KadRoutingTable, ClosestAnswersNearestFirstFromVerifiedContacts)
{
    KadRoutingTable table(zeroId, 10);
    const std::string a = idWith({{0, 0x01}});  // distance 1 in word 0 from the target below
    const std::string b = idWith({{7, 0x80}});
    const std::string c = idWith({{3, 0x10}});
    const std::string d = idWith({{12, 0x01}});
    table.add(contact(c, 1), true, 10);
    table.add(contact(a, 2), true, 10);
    table.add(contact(d, 3), false, 10);
    table.add(contact(b, 4), true, 10);

    EXPECT_EQ(idsOf(table.closest(zeroId, 0, false)), (std::vector<std::string>{b, a, c}));
    EXPECT_EQ(idsOf(table.closest(zeroId, 0, true)), (std::vector<std::string>{d, b, a, c}));
    EXPECT_EQ(idsOf(table.closest(zeroId, 2, true)), (std::vector<std::string>{d, b}));
    EXPECT_EQ(idsOf(table.closest(zeroId, b, 2, true)), (std::vector<std::string>{d, a}));
    // Nearest to c is c itself, then the others by their distance from c.
    EXPECT_EQ(idsOf(table.closest(c, 0, true)), (std::vector<std::string>{c, d, b, a}));

    // Replacements never answer.
    KadRoutingTable small(zeroId, 1);
    small.add(contact(bucket0Id(1), 1), true, 10);
    small.add(contact(bucket0Id(2), 2), true, 10);
    EXPECT_EQ(small.closest(zeroId, 0, true).size(), 1u);

    KadRoutingTable unverified(zeroId, 10);
    unverified.add(contact(a, 1), false, 10);
    EXPECT_TRUE(unverified.closest(zeroId, 0, false).empty());

    EXPECT_EQ(errorOf([&] { (void)table.closest(std::string(15, '\0'), 0, true); }), "Bad ED2K Kad id length.");
    EXPECT_EQ(errorOf([&] { (void)table.closest(zeroId, std::string(3, 'x'), 0, true); }),
              "Bad ED2K Kad id length.");
}

TEST(KadRoutingTable, RefreshLooksUpTheOwnIdThenTheStalestBucket)
{
    KadRoutingTable table(zeroId, 10);
    EXPECT_EQ(table.nextRefreshTarget(1000), zeroId) << "a new table looks itself up at once";
    EXPECT_EQ(table.nextRefreshTarget(1010), std::nullopt);

    table.add(contact(idWith({{3, 0x30}}), 1), true, 200);  // bucket 2
    table.add(contact(idWith({{3, 0x50}}), 2), true, 700);  // bucket 4
    EXPECT_EQ(table.nextRefreshTarget(1020), std::nullopt) << "nothing 900 s old yet";

    // Own lookup 100 s old, bucket 2 unchanged for 900 s.
    const std::optional<std::string> target = table.nextRefreshTarget(1100);
    ASSERT_TRUE(target);
    EXPECT_EQ(table.bucketIndex(*target), 2u);
    EXPECT_EQ(table.nextRefreshTarget(1130), std::nullopt) << "45 s between bucket refreshes";
    // The refresh does not touch the bucket's time, so it comes again.
    const std::optional<std::string> again = table.nextRefreshTarget(1145);
    ASSERT_TRUE(again);
    EXPECT_EQ(table.bucketIndex(*again), 2u);
    EXPECT_NE(*again, *target);
    // Every 900 s the own id comes first, even within the 45 s gap.
    EXPECT_EQ(table.nextRefreshTarget(1900), zeroId);
    // Of equally stale buckets the lower index goes first.
    table.add(contact(idWith({{3, 0x20}}), 3), true, 200);  // bucket 1
    const std::optional<std::string> tie = table.nextRefreshTarget(1950);
    ASSERT_TRUE(tie);
    EXPECT_EQ(table.bucketIndex(*tie), 1u);
}

TEST(KadRoutingTable, RoutersKeepTheirFirstPlaceAndOneEndpointEach)
{
    KadRoutingTable table(zeroId, 10);
    KadContact first = contact(bucket0Id(1), 1);
    first.udpKey = 77;
    table.addRouter(first);
    table.addRouter(contact(bucket0Id(2), 2));
    // The same id at a new address overwrites the router, key 0 included.
    table.addRouter(contact(bucket0Id(1), 9));
    // The same endpoint under a new id overwrites the second one.
    table.addRouter(contact(bucket0Id(3), 2));

    const std::vector<KadContact> routers = table.routers();
    ASSERT_EQ(routers.size(), 2u);
    EXPECT_EQ(routers[0].address, "198.51.9.1");
    EXPECT_EQ(routers[0].udpKey, 0u);
    EXPECT_EQ(routers[1].id, bucket0Id(3));

    std::vector<std::string> endpoints;
    for (const Endpoint& e : table.routerEndpoints()) {
        endpoints.push_back(e.host + ":" + std::to_string(e.port));
        EXPECT_EQ(e.cryptOptions, 0);
        EXPECT_TRUE(e.userHash.empty());
    }
    EXPECT_EQ(endpoints, (std::vector<std::string>{"198.51.1.1:4672", "198.51.2.1:4672", "198.51.9.1:4672"}));
    EXPECT_EQ(table.contactCount(), 0u) << "routers are not bucket contacts";
}

TEST(KadRoutingTable, FindByEndpointSearchesBucketsBeforeRouters)
{
    KadRoutingTable table(zeroId, 1);
    table.addRouter(contact(idWith({{3, 0xF0}}), 5));
    table.add(contact(bucket0Id(1), 1), true, 10);
    table.add(contact(bucket0Id(2), 5), true, 10);  // a replacement at the router's endpoint

    EXPECT_EQ(table.findByEndpoint("198.51.5.1", 4672)->id, bucket0Id(2));
    EXPECT_EQ(table.findByEndpoint("198.51.1.1", 4672)->id, bucket0Id(1));
    EXPECT_EQ(table.findByEndpoint("198.51.1.1", 4673), std::nullopt);
    table.contactFailed(contact(bucket0Id(2), 5));
    EXPECT_EQ(table.findByEndpoint("198.51.5.1", 4672)->id, idWith({{3, 0xF0}}));
}

TEST(KadRoutingTable, SnapshotAndRestoreKeepTheTable)
{
    const std::string own = idWith({{2, 0x42}});
    KadRoutingTable table(own, 10);
    for (uint8_t n = 1; n <= 14; ++n)
        table.add(contact(bucket0Id(n), n), n % 2 == 0, 100 + n);
    table.add(contact(idWith({{12, 0x07}}), 40), true, 50);
    table.addRouter(contact(idWith({{4, 0x01}}), 60));
    table.contactFailed(contact(bucket0Id(2), 2));
    (void)table.nextRefreshTarget(300);

    const KadRoutingState state = table.snapshot();
    EXPECT_EQ(state.ownId, own);
    EXPECT_EQ(state.buckets.size(), 139u);
    EXPECT_EQ(state.lastSelfLookup, 300u);
    EXPECT_TRUE(state.tcpFirewalled);

    KadRoutingTable restored(own, 10);
    restored.restore(state);
    EXPECT_EQ(restored.buckets(), table.buckets());
    EXPECT_EQ(restored.routers(), table.routers());
    EXPECT_EQ(restored.routerEndpoints(), table.routerEndpoints());
    EXPECT_EQ(restored.nextRefreshTarget(310), std::nullopt) << "the self lookup time came back";
}

TEST(KadRoutingTable, RestorePlacesEveryEntryAfresh)
{
    KadRoutingState state;
    state.ownId = zeroId;
    state.buckets.resize(3);
    const auto entry = [](std::string id, int host) {
        KadRoutingEntry e;
        static_cast<KadContact&>(e) = contact(std::move(id), host);
        e.verified = true;
        e.failures = 3;
        return e;
    };
    // All saved in the wrong bucket; three contacts for a bucket of two.
    state.buckets[2].lastChanged = 500;
    state.buckets[2].contacts = {entry(bucket0Id(1), 1), entry(bucket0Id(2), 2), entry(bucket0Id(3), 3)};
    state.buckets[2].replacements = {entry(bucket0Id(4), 4), entry(bucket0Id(5), 5)};
    state.buckets[1].lastChanged = 900;
    state.buckets[1].contacts = {entry(std::string(15, '\x10'), 6), entry(zeroId, 7)};

    KadRoutingTable table(zeroId, 2);
    table.add(contact(idWith({{3, 0xF0}}), 9), true, 10);  // gone after the restore
    table.restore(state);
    const KadBucket& bucket = table.buckets()[0];
    EXPECT_EQ(idsOf(bucket.contacts), (std::vector<std::string>{bucket0Id(1), bucket0Id(2)}));
    // The third saved contact waits first; the last saved replacement finds no room.
    EXPECT_EQ(idsOf(bucket.replacements), (std::vector<std::string>{bucket0Id(3), bucket0Id(4)}));
    EXPECT_EQ(bucket.lastChanged, 500);
    EXPECT_EQ(bucket.contacts[0].failures, 3u);
    EXPECT_EQ(table.contactCount(), 2u) << "short ids and the own id are skipped";
    EXPECT_EQ(table.buckets()[138].lastChanged, 0);

    state.ownId = std::string(15, '\0');
    EXPECT_EQ(errorOf([&] { table.restore(state); }), "Bad ED2K Kad id length.");
}

}  // namespace
}  // namespace tulvo::ed2k
