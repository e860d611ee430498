// The steps of one Kad lookup: how many queries go out, widening, failures
// giving way to the next candidate, convergence, acting through the filter
// and forced after convergence, and the candidate trim.
#include "ed2k/kad_lookup.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/kad_packets.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

const std::string target(16, '\0');

// Contact n is at distance n from the all-zero target (last byte of the id).
KadContact contact(uint32_t n)
{
    KadContact c;
    // The id's last word is its least significant, stored little-endian.
    c.id = std::string(12, '\0') + encodeU32(n);
    // The modulo keeps the last octet between 1 and 250, so contacts 250 apart share an address,
    // as 1000 and 1250 both get 10.0.0.1. Their ids and ports still differ.
    c.address = "10.0.0." + std::to_string(n % 250 + 1);
    c.udpPort = static_cast<uint16_t>(4000 + n);
    c.version = 8;
    return c;
}

// Both ends are included: contacts(1, 3) gives three contacts and contacts(1000, 1128) gives 129.
// The result is ordered nearest first, and it is empty when `from` is above `to`.
std::vector<KadContact> contacts(uint32_t from, uint32_t to)
{
    std::vector<KadContact> out;
    for (uint32_t n = from; n <= to; ++n)
        out.push_back(contact(n));
    return out;
}

size_t countKind(const KadLookup::Actions& actions, KadLookupAction::Kind kind)
{
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& action : actions)
        n += action.kind == kind;
    return n;
}

// The filter decides whether a contact that has just answered may be acted on at once, before the
// lookup converges. The last constructor argument caps how many acts may start.
KadLookup::Filter acceptAll = [](const KadContact&) { return true; };
KadLookup::Filter acceptNone = [](const KadContact&) { return false; };

TEST(KadLookup, TargetMustBeAnId)
{
    EXPECT_EQ(errorOf([] { KadLookup(false, "short", 0, {}, 1); }), "Bad ED2K Kad id length.");
}

TEST(KadLookup, AlphaLimitsQueriesAndFailuresLetTheNextOut)
{
    // Three candidates fit within the limit of three parallel queries, so all go out at once. The
    // second lookup gets ten and still sends three.
    KadLookup small(false, target, 0, acceptAll, 20);
    EXPECT_EQ(countKind(small.addCandidates(contacts(1, 3)), KadLookupAction::Query), 3u);

    KadLookup lookup(false, target, 0, acceptAll, 20);
    const KadLookup::Actions first = lookup.addCandidates(contacts(1, 10));
    ASSERT_EQ(first.size(), 3u);
    // Nearest first.
    EXPECT_EQ(first[0].contact, contact(1));
    EXPECT_EQ(first[2].contact, contact(3));
    // The failure frees one slot and contact 4 takes it. In flight are then 1, 3 and 4, while the
    // sent count keeps the failed query: 3 + 1 = 4.
    const KadLookup::Actions next = lookup.onQueryFailed(contact(2));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].contact, contact(4));
    EXPECT_EQ(lookup.inFlight(), 3u);
    EXPECT_EQ(lookup.queriesSent(), 4u);
}

TEST(KadLookup, WideningAllowsUpToTwiceAlphaMore)
{
    KadLookup lookup(false, target, 0, acceptAll, 20);
    lookup.addCandidates(contacts(1, 20));
    // Each call raises the allowance by one, and here one more candidate is waiting each time: 3 +
    // 1 + 1 = 5 in flight.
    EXPECT_EQ(lookup.widen().size(), 1u);
    EXPECT_EQ(lookup.widen().size(), 1u);
    EXPECT_EQ(lookup.inFlight(), 5u);
    for (int i = 0; i < 4; ++i)
        lookup.widen();
    // Six calls have brought the extra to its cap of 2 * 3, so a seventh changes nothing. The
    // allowance is now 3 + 6 = 9, one more than the width lets out.
    EXPECT_EQ(lookup.extra(), 6u);
    lookup.widen();
    EXPECT_EQ(lookup.extra(), 6u);
    // Only the nearest `width` (8) are asked while none has answered.
    EXPECT_EQ(lookup.inFlight(), 8u);
}

TEST(KadLookup, NoCandidatesConvergesAndIsDoneAtOnce)
{
    KadLookup lookup(false, target, 0, acceptAll, 20);
    EXPECT_TRUE(lookup.addCandidates({}).empty());
    EXPECT_TRUE(lookup.converged());
    EXPECT_TRUE(lookup.done());
}

TEST(KadLookup, ConvergesWhenTheNearestWidthHaveAnsweredThenActsOnThem)
{
    // The filter refuses everyone while walking; convergence acts regardless.
    KadLookup lookup(true, target, 0, acceptNone, 20);
    // Answers carry no new contacts, so the walk uses these twelve alone. The rounds ask 1 to 3,
    // then 4 to 6, then 7 and 8. Contacts 9 to 12 lie outside the nearest eight and are not asked.
    KadLookup::Actions pending = lookup.addCandidates(contacts(1, 12));
    size_t acts = 0;
    while (!pending.empty()) {
        KadLookup::Actions next;
        for (const auto& action : pending) {
            ASSERT_EQ(action.kind, KadLookupAction::Query);
            // Checked before each answer is fed in, so convergence cannot come before the eighth
            // one.
            ASSERT_FALSE(lookup.converged());
            KadLookup::Actions got = lookup.onResponse(action.contact, {});
            for (const auto& a : got) {
                if (a.kind == KadLookupAction::Act)
                    ++acts;
                else
                    next.push_back(a);
            }
        }
        pending = next;
    }
    EXPECT_TRUE(lookup.converged());
    EXPECT_EQ(acts, 8u);
    EXPECT_EQ(lookup.responses(), 8u);
    EXPECT_EQ(lookup.queriesSent(), 8u);
    EXPECT_FALSE(lookup.done());
    // Convergence alone does not finish the lookup while acts are outstanding. actDone returns
    // true just for the one that completes it, here the eighth.
    for (uint32_t n = 1; n <= 7; ++n)
        EXPECT_FALSE(lookup.actDone(contact(n)));
    EXPECT_TRUE(lookup.actDone(contact(8)));
    EXPECT_TRUE(lookup.done());
    // A finished lookup starts nothing more, even when a late answer brings new contacts.
    EXPECT_TRUE(lookup.onResponse(contact(9), contacts(20, 30)).empty());
}

TEST(KadLookup, FilterActsEarlyAndMaxActsCaps)
{
    KadLookup lookup(false, target, 0, acceptAll, 2);
    lookup.addCandidates(contacts(1, 5));
    const KadLookup::Actions a1 = lookup.onResponse(contact(1), {});
    ASSERT_FALSE(a1.empty());
    // The act comes first in the list, ahead of any query the freed slot lets out.
    EXPECT_EQ(a1[0].kind, KadLookupAction::Act);
    EXPECT_EQ(a1[0].contact, contact(1));
    EXPECT_EQ(countKind(lookup.onResponse(contact(2), {}), KadLookupAction::Act), 1u);
    // The filter accepts contact 3 too, but the cap of two acts is already used up.
    EXPECT_EQ(countKind(lookup.onResponse(contact(3), {}), KadLookupAction::Act), 0u);
    EXPECT_EQ(lookup.actsStarted(), 2u);

    // An empty filter differs from one that refuses everyone: no acts start even at convergence,
    // so the lookup is done as soon as its three candidates have answered.
    KadLookup never(false, target, 0, {}, 20);
    KadLookup::Actions pending = never.addCandidates(contacts(1, 3));
    size_t acts = 0;
    for (const auto& action : pending)
        acts += countKind(never.onResponse(action.contact, {}), KadLookupAction::Act);
    EXPECT_EQ(acts, 0u);
    EXPECT_TRUE(never.done());
}

TEST(KadLookup, UnaskedSenderAddsContactsButDoesNotCountAsAnswered)
{
    KadLookup lookup(false, target, 0, acceptAll, 20);
    lookup.addCandidates(contacts(5, 9));  // asks 5, 6, 7
    // Contact 9 is a known candidate that has not been asked. Its contacts are merged, putting 1
    // at the front, but it stays unanswered at the back and is not acted on.
    const KadLookup::Actions actions = lookup.onResponse(contact(9), contacts(1, 2));
    EXPECT_EQ(countKind(actions, KadLookupAction::Act), 0u);
    EXPECT_EQ(lookup.responses(), 0u);
    EXPECT_EQ(lookup.candidates().front().contact, contact(1));
    EXPECT_FALSE(lookup.candidates().back().responded);
}

TEST(KadLookup, KnownCandidateIsFilledInNotDuplicated)
{
    KadLookup lookup(false, target, 0, acceptAll, 20);
    KadContact bare = contact(1);
    bare.tcpPort = 0;
    bare.udpKey = 0;
    lookup.addCandidates({bare});
    KadContact fuller = contact(1);
    fuller.tcpPort = 4662;
    fuller.udpKey = 77;
    KadContact unusable = contact(2);
    unusable.udpPort = 0;
    // The sender, contact 3, is not a candidate and does not become one. Contact 1 is matched to
    // the existing entry, which takes the missing port and key, and contact 2 is dropped for its
    // zero UDP port, leaving one candidate.
    lookup.onResponse(contact(3), {fuller, unusable});
    ASSERT_EQ(lookup.candidates().size(), 1u);
    EXPECT_EQ(lookup.candidates()[0].contact.tcpPort, 4662);
    EXPECT_EQ(lookup.candidates()[0].contact.udpKey, 77u);
}

TEST(KadLookup, TrimsUnaskedCandidatesBeyond128)
{
    KadLookup lookup(false, target, 0, acceptAll, 20);
    lookup.addCandidates(contacts(1000, 1000 + 128));  // 129, the nearest three asked
    ASSERT_EQ(lookup.candidates().size(), 128u);
    // The farthest, 1128, was unasked and is the one dropped.
    EXPECT_EQ(lookup.candidates().back().contact, contact(1127));

    // With only asked candidates at the far end, nothing is trimmed.
    KadLookup far(false, target, 0, acceptAll, 20);
    far.addCandidates(contacts(2000, 2002));  // all three asked
    far.onResponse(contact(2000), contacts(1, 126));  // nearer ones push the asked ones back
    // 3 + 126 = 129 is over the limit, but the farthest entry, 2002, has been asked and must stay
    // so that its answer or failure can still be matched.
    EXPECT_EQ(far.candidates().size(), 129u);
    EXPECT_TRUE(far.candidates().back().asked);
}

TEST(KadLookup, FailedLastActFinishesAConvergedLookup)
{
    KadLookup lookup(false, target, 0, acceptNone, 20);
    lookup.addCandidates({contact(1)});
    // The single answer converges the lookup, which acts despite the refusing filter.
    const KadLookup::Actions actions = lookup.onResponse(contact(1), {});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, KadLookupAction::Act);
    EXPECT_TRUE(lookup.converged());
    EXPECT_FALSE(lookup.done());
    // A failed act counts as finished just as a completed one does, so the lookup cannot hang on
    // it. The candidate is marked failed as well.
    EXPECT_TRUE(lookup.actFailed(contact(1)));
    EXPECT_TRUE(lookup.done());
    EXPECT_TRUE(lookup.candidates()[0].failed);
}

}  // namespace
}  // namespace tulvo::ed2k
