// Finding a liar among the senders of a part: who sent which bytes, what a
// failure makes of its senders, the single source that fetches a failed part
// again, and the comparison of a failed copy with the verified one.
#include "ed2k/source_blame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tulvo::ed2k {
namespace {

const SourceKey liar{0x0100007F, 0, 1000};
const SourceKey honest{0x0100007F, 0, 2000};
const SourceKey third{0x0200007F, 0, 3000};

constexpr int64_t kPart = 1000;  // parts of the tests' own size

using Sent = SourceBlame::Sent;

// One part's copy: ranges and who sent them.
std::vector<Sent> copy(std::initializer_list<Sent> sent)
{
    return sent;
}

// Digests of the ranges as their sender had them: "bad" for the liar's
// bytes, "good" for everyone else's.
std::vector<std::string> digestsOf(const std::vector<Sent>& sent)
{
    std::vector<std::string> out;
    for (const Sent& s : sent)
        out.push_back(s.sender == liar ? "bad" : "good");
    return out;
}

std::vector<SourceKey> keys(const std::vector<SourceBlame::Liar>& liars)
{
    std::vector<SourceKey> out;
    for (const auto& l : liars)
        out.push_back(l.source);
    return out;
}

TEST(Ed2kSourceBlame, BytesAreOwnedByTheirLastSenderInMergedRanges)
{
    SourceBlame b;
    b.reset(2);
    b.noteSent(0, 0, 100, liar);
    b.noteSent(0, 100, 200, liar);
    b.noteSent(0, 200, 300, honest);
    b.noteSent(0, 50, 150, honest);  // a late copy of bytes the liar had sent
    b.noteSent(1, kPart, kPart + 10, third);
    const std::vector<Sent> sent = b.takeSent(0);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].range, (SourceBlame::Range{0, 50}));
    EXPECT_EQ(sent[0].sender, liar);
    EXPECT_EQ(sent[1].range, (SourceBlame::Range{50, 150}));
    EXPECT_EQ(sent[1].sender, honest);
    EXPECT_EQ(sent[2].range, (SourceBlame::Range{150, 200}));
    EXPECT_EQ(sent[2].sender, liar);
    EXPECT_EQ(sent[3].range, (SourceBlame::Range{200, 300}));
    EXPECT_EQ(sent[3].sender, honest);
    EXPECT_TRUE(b.takeSent(0).empty()) << "the part starts over";
    EXPECT_EQ(b.takeSent(1).size(), 1u) << "other parts keep theirs";
}

// How each story ends: who is named a liar, and who still stands behind a failure.
TEST(Ed2kSourceBlame, ALiarIsNamedAndAnHonestCoSenderIsNot)
{
    const std::vector<Sent> shared = copy({{{0, 500}, liar}, {{500, kPart}, honest}});
    const std::vector<Sent> liarAlone = copy({{{0, kPart}, liar}});
    const std::vector<Sent> honestAlone = copy({{{0, kPart}, honest}});
    struct Case {
        const char* name;
        // Copies of part 0 in order; the last one verifies when `verifies`.
        std::vector<std::vector<Sent>> copies;
        bool verifies;
        std::vector<SourceKey> named;
        uint32_t honestSuspicion;
    };
    const Case cases[] = {
        {"a source alone behind two failed copies is a liar", {liarAlone, liarAlone}, false, {liar}, 0},
        {"a shared failure, then the honest source alone: the failed bytes prove the liar",
         {shared, honestAlone}, true, {liar}, 0},
        {"a shared failure, then the liar alone fails again: it is named, the honest one's failure is explained",
         {shared, liarAlone}, false, {liar}, 0},
        {"a source alone fails, then alone sends the copy that verifies: that clears it", {liarAlone, liarAlone},
         true, {}, 0},
        {"one shared failure names nobody while the part is fetched again", {shared}, false, {}, 1},
        {"two shared failures wait for the copy from one source", {shared, shared}, false, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceBlame b;
        b.reset(1);
        std::vector<SourceKey> named;
        for (size_t i = 0; i < c.copies.size(); ++i) {
            const bool last = i + 1 == c.copies.size();
            if (last && c.verifies) {
                const auto ranges = b.verified(0, c.copies[i]);
                // The verified part reads as the honest source sent it.
                const auto found = b.proved(0, ranges, std::vector<std::string>(ranges.size(), "good"), c.copies[i]);
                for (const SourceKey& k : keys(found))
                    named.push_back(k);
            } else {
                for (const SourceKey& k : keys(b.failed(0, c.copies[i])))
                    named.push_back(k);
                b.failedDigests(0, c.copies[i], digestsOf(c.copies[i]));
            }
        }
        EXPECT_EQ(named, c.named);
        EXPECT_EQ(b.isLiar(honest), false);
        EXPECT_EQ(b.suspicion(honest), c.honestSuspicion);
    }
}

TEST(Ed2kSourceBlame, SharedFailuresCountOnceTheirPartsAreFetchedAgain)
{
    // Two parts failed, each shared by the same two sources; both are then
    // verified from a third source without digests to compare (the read
    // failed): each of the two stands behind two failures and counts as a liar.
    SourceBlame b;
    b.reset(2);
    const std::vector<Sent> first = copy({{{0, 500}, liar}, {{500, kPart}, honest}});
    const std::vector<Sent> second = copy({{{kPart, kPart + 500}, liar}, {{kPart + 500, 2 * kPart}, honest}});
    EXPECT_TRUE(b.failed(0, first).empty());
    EXPECT_TRUE(b.failed(1, second).empty()) << "both parts are still to be fetched again";
    EXPECT_TRUE(b.verified(0, copy({{{0, kPart}, third}})).empty()) << "nothing to compare";
    EXPECT_TRUE(b.judgeAll().empty()) << "part 1 is still to be fetched again";
    EXPECT_TRUE(b.verified(1, copy({{{kPart, 2 * kPart}, third}})).empty());
    std::vector<SourceKey> named = keys(b.judgeAll());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<SourceKey>{liar, honest}));
    EXPECT_EQ(b.suspicion(third), 0u);
}

TEST(Ed2kSourceBlame, AVerifiedPartClearsItsSenders)
{
    SourceBlame b;
    b.reset(3);
    const std::vector<Sent> shared = copy({{{0, 500}, liar}, {{500, kPart}, honest}});
    EXPECT_TRUE(b.failed(0, shared).empty());
    EXPECT_EQ(b.suspicion(honest), 1u);
    b.verified(1, copy({{{kPart, 2 * kPart}, honest}}));
    EXPECT_EQ(b.suspicion(honest), 0u) << "it helped make part 1 verify";
    EXPECT_EQ(b.suspicion(liar), 1u);
}

TEST(Ed2kSourceBlame, AFailureSentAloneStaysWhenAnotherPartVerifies)
{
    // The liar damages part 0 only and serves part 1 right; part 1 verifies
    // between the two failed copies of part 0.
    SourceBlame b;
    b.reset(2);
    const std::vector<Sent> liarAlone = copy({{{0, kPart}, liar}});
    EXPECT_TRUE(b.failed(0, liarAlone).empty());
    b.verified(1, copy({{{kPart, 2 * kPart}, liar}}));
    EXPECT_EQ(b.suspicion(liar), 1u) << "a verified part does not explain a failure it sent alone";
    EXPECT_EQ(keys(b.failed(0, liarAlone)), std::vector<SourceKey>{liar});
}

TEST(Ed2kSourceBlame, AFailedPartGoesToOneSourceUntilItLetsGo)
{
    SourceBlame b;
    b.reset(2);
    const int first = 1, second = 2;
    EXPECT_TRUE(b.mayTake(0, &first));
    EXPECT_TRUE(b.mayTake(0, &second)) << "a part that never failed is anyone's";
    b.failed(0, copy({{{0, kPart}, liar}}));
    b.took(0, &first);
    b.took(0, &second);
    EXPECT_TRUE(b.mayTake(0, &first));
    EXPECT_FALSE(b.mayTake(0, &second));
    EXPECT_TRUE(b.mayTake(1, &second)) << "other parts stay open";
    b.released(&first);
    EXPECT_TRUE(b.mayTake(0, &second));
    b.took(0, &second);
    b.verified(0, copy({{{0, kPart}, honest}}));
    EXPECT_TRUE(b.mayTake(0, &first)) << "verified: nobody's alone any more";
}

}  // namespace
}  // namespace tulvo::ed2k
