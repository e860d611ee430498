/*
 * Checks IntervalSet, which keeps covered offsets as sorted half-open ranges that neither overlap
 * nor touch. Two tables cover chosen edge cases, one for the ranges left after adds and removes
 * and one for the queries. A further test makes sure a copy can change without its source. The
 * last one runs a long pseudo-random sequence against a plain array of flags, comparing the stored
 * ranges and the query results after each step.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/interval_set.h"

namespace tulvo {
namespace {

using Range = IntervalSet::Range;
using Ranges = std::vector<Range>;

// One step of a case: add when the flag is true, remove otherwise, over offsets from a up to but
// not including b.
struct Op {
    bool add;
    int64_t a;
    int64_t b;
};

Ranges rangesOf(const IntervalSet& set)
{
    return Ranges(set.begin(), set.end());
}

// Builds the set through add, so the result equals the given list just when that list is already
// sorted, merged and free of empty ranges.
IntervalSet setOf(const Ranges& ranges)
{
    IntervalSet set;
    for (const auto& [a, b] : ranges)
        set.add(a, b);
    return set;
}

TEST(IntervalSet, AddAndRemoveKeepRangesMergedAndApart)
{
    // The steps of a case run in order on a fresh set, and the expected list is the whole content
    // afterwards. Since b is excluded, 5-10 and 10-15 share no byte but leave none out between
    // them, so they become 5-15, while 0-5 and 6-10 miss byte 5 and stay apart. A step with b at
    // or below a must change nothing, even when its offsets lie inside a range.
    struct Case {
        const char* name;
        std::vector<Op> ops;
        Ranges expected;
    } const cases[] = {
        {"touching ranges merge", {{true, 5, 10}, {true, 10, 15}}, {{5, 15}}},
        {"touching from the left merges", {{true, 10, 15}, {true, 5, 10}}, {{5, 15}}},
        {"a gap of one byte keeps two ranges", {{true, 0, 5}, {true, 6, 10}}, {{0, 5}, {6, 10}}},
        {"a bridge swallows everything between", {{true, 0, 100}, {true, 200, 300}, {true, 50, 250}}, {{0, 300}}},
        {"a bridge reaching past the last range", {{true, 10, 20}, {true, 30, 40}, {true, 15, 50}}, {{10, 50}}},
        {"an inner add changes nothing", {{true, 0, 100}, {true, 10, 20}}, {{0, 100}}},
        {"growing a range short of the next keeps both", {{true, 0, 10}, {true, 20, 30}, {true, 5, 15}},
         {{0, 15}, {20, 30}}},
        {"growing a range up to the next merges both", {{true, 0, 10}, {true, 20, 30}, {true, 10, 20}}, {{0, 30}}},
        {"negative offsets work", {{true, -10, -5}, {true, -5, 0}}, {{-10, 0}}},
        {"remove cuts a hole", {{true, 0, 10}, {false, 2, 8}}, {{0, 2}, {8, 10}}},
        {"remove of everything empties", {{true, 0, 10}, {false, 2, 8}, {false, 0, 10}}, {}},
        {"remove across several ranges", {{true, 0, 10}, {true, 20, 30}, {true, 40, 50}, {false, 5, 45}},
         {{0, 5}, {45, 50}}},
        {"remove of the head only", {{true, 0, 10}, {false, -5, 3}}, {{3, 10}}},
        {"remove of the tail only", {{true, 0, 10}, {false, 7, 20}}, {{0, 7}}},
        {"remove between ranges changes nothing", {{true, 0, 10}, {true, 20, 30}, {false, 10, 20}},
         {{0, 10}, {20, 30}}},
        {"remove before the first range", {{true, 10, 20}, {false, 0, 5}}, {{10, 20}}},
        {"empty add changes nothing", {{true, 0, 10}, {true, 20, 20}}, {{0, 10}}},
        {"reversed add changes nothing", {{true, 0, 10}, {true, 30, 20}}, {{0, 10}}},
        {"empty remove changes nothing", {{true, 0, 10}, {false, 5, 5}}, {{0, 10}}},
        {"reversed remove changes nothing", {{true, 0, 10}, {false, 8, 2}}, {{0, 10}}},
    };
    for (const auto& c : cases) {
        IntervalSet set;
        for (const auto& op : c.ops) {
            if (op.add)
                set.add(op.a, op.b);
            else
                set.remove(op.a, op.b);
        }
        EXPECT_EQ(rangesOf(set), c.expected) << c.name;
    }
}

TEST(IntervalSet, Queries)
{
    enum Kind { Contains, Total, CoveredIn, FirstGap };
    // The kind selects which fields count: number is ignored for FirstGap and gap for the other
    // three, while Total does not use a and b. An empty or reversed query asks for no bytes, so
    // contains is true even on an empty set, coveredIn is 0 and firstGap finds nothing. Partial
    // ranges are clipped to the query: 3-9 over 0-5 and 8-10 covers bytes 3, 4 and 8, which makes
    // 3.
    struct Case {
        const char* name;
        Ranges set;
        Kind kind;
        int64_t a;
        int64_t b;
        int64_t number;            // contains (0/1), total, coveredIn
        std::optional<Range> gap;  // firstGap
    } const cases[] = {
        {"contains across a one-byte hole is false", {{0, 5}, {6, 10}}, Contains, 0, 10, 0, {}},
        {"contains inside one range", {{0, 5}, {6, 10}}, Contains, 6, 10, 1, {}},
        {"contains up to the exact end", {{0, 10}}, Contains, 0, 10, 1, {}},
        {"contains one past the end is false", {{0, 10}}, Contains, 0, 11, 0, {}},
        {"contains before the first range is false", {{5, 10}}, Contains, 4, 6, 0, {}},
        {"empty range is contained in an empty set", {}, Contains, 7, 7, 1, {}},
        {"reversed range is contained", {}, Contains, 9, 3, 1, {}},
        {"total of two ranges", {{0, 5}, {6, 10}}, Total, 0, 0, 9, {}},
        {"total of nothing", {}, Total, 0, 0, 0, {}},
        {"coveredIn over two partial ranges", {{0, 5}, {8, 10}}, CoveredIn, 3, 9, 3, {}},
        {"coveredIn of an empty query", {{0, 10}}, CoveredIn, 5, 5, 0, {}},
        {"coveredIn beyond every range", {{0, 10}}, CoveredIn, 20, 30, 0, {}},
        {"coveredIn spanning several", {{0, 10}, {20, 30}, {40, 50}}, CoveredIn, 5, 45, 20, {}},
        {"firstGap between two ranges", {{0, 5}, {6, 10}}, FirstGap, 0, 10, 0, Range{5, 6}},
        {"firstGap of a full range", {{0, 100}}, FirstGap, 0, 100, 0, std::nullopt},
        {"firstGap over nothing", {}, FirstGap, 0, 100, 0, Range{0, 100}},
        {"firstGap of an empty query", {}, FirstGap, 10, 10, 0, std::nullopt},
        {"firstGap from inside a range", {{0, 10}, {20, 30}}, FirstGap, 5, 100, 0, Range{10, 20}},
        {"firstGap after the last range", {{0, 10}}, FirstGap, 10, 15, 0, Range{10, 15}},
        {"firstGap stops at the query end", {{20, 30}}, FirstGap, 0, 15, 0, Range{0, 15}},
        {"firstGap when the covering range reaches past the end", {{0, 50}}, FirstGap, 10, 40, 0,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const IntervalSet set = setOf(c.set);
        switch (c.kind) {
        case Contains: EXPECT_EQ(set.contains(c.a, c.b), c.number != 0) << c.name; break;
        case Total: EXPECT_EQ(set.total(), c.number) << c.name; break;
        case CoveredIn: EXPECT_EQ(set.coveredIn(c.a, c.b), c.number) << c.name; break;
        // A gap is the whole uncovered run, clipped to the query: from 5 to 100 over 0-10 and
        // 20-30 it is 10-20, not just its first byte.
        case FirstGap: EXPECT_EQ(set.firstGap(c.a, c.b), c.gap) << c.name; break;
        }
    }
}

TEST(IntervalSet, CopiesAreIndependent)
{
    IntervalSet original = setOf({{0, 10}});
    IntervalSet copy = original;
    // Adds and removes on the copy, so that storage shared with the original would show up through
    // either operation.
    copy.add(10, 20);
    copy.remove(0, 5);
    EXPECT_EQ(rangesOf(original), (Ranges{{0, 10}}));
    EXPECT_EQ(rangesOf(copy), (Ranges{{5, 20}}));
}

// Against a plain byte map: any sequence of adds and removes leaves the one
// merged representation of the covered bytes, and the queries agree.
TEST(IntervalSet, MatchesAByteMapOverMixedOperations)
{
    constexpr int64_t kSize = 200;
    std::vector<bool> bytes(kSize, false);
    IntervalSet set;
    uint32_t seed = 12345;
    auto random = [&seed](int64_t limit) {
        // A fixed seed and unsigned wrap-around make the sequence the same on each run, so a
        // reported step number can be reproduced. The low 8 bits are dropped because they repeat
        // after short periods in this kind of generator. The limit must be above zero, as it is
        // the divisor.
        seed = seed * 1103515245u + 12345u;
        return static_cast<int64_t>((seed >> 8) % static_cast<uint32_t>(limit));
    };
    for (int step = 0; step < 2000; ++step) {
        const int64_t a = random(kSize);
        // Clipped to the array so the flag loop stays in bounds. The length may be 0, which puts
        // empty adds and removes into the mix.
        const int64_t b = std::min<int64_t>(kSize, a + random(30));
        // True for two of the three outcomes, so adds outnumber removes and the ranges have a
        // chance to grow and merge.
        const bool add = random(3) != 0;
        if (add)
            set.add(a, b);
        else
            set.remove(a, b);
        for (int64_t i = a; i < b; ++i)
            bytes[i] = add;

        Ranges expected;
        for (int64_t i = 0; i < kSize; ++i) {
            if (!bytes[i])
                continue;
            // Extends the last range when this byte follows directly on it, else opens a new one:
            // bytes 3, 4 and 7 give 3-5 and 7-8. The list is therefore merged by construction, and
            // comparing it whole also catches a set that covers the right bytes in split ranges.
            if (!expected.empty() && expected.back().second == i)
                expected.back().second = i + 1;
            else
                expected.push_back({i, i + 1});
        }
        ASSERT_EQ(rangesOf(set), expected) << "step " << step;

        const int64_t qa = random(kSize);
        // The limit is at least 2 because qa is below kSize, and the largest result makes qb
        // exactly kSize. Empty queries occur too, when the random length is 0.
        const int64_t qb = qa + random(kSize - qa + 1);
        int64_t covered = 0;
        std::optional<Range> gap;
        for (int64_t i = qa; i < qb; ++i) {
            covered += bytes[i];
            // Just the first uncovered run is recorded. With bytes 4, 5 and 8 uncovered the gap
            // grows to 4-6, and byte 8 no longer matches its end, so it is left alone.
            if (!bytes[i] && !gap)
                gap = Range{i, i + 1};
            else if (!bytes[i] && gap && gap->second == i)
                gap->second = i + 1;
        }
        ASSERT_EQ(set.coveredIn(qa, qb), covered) << "step " << step;
        // The range is contained exactly when the number of covered bytes equals its length, which
        // also gives true for an empty query.
        ASSERT_EQ(set.contains(qa, qb), covered == qb - qa) << "step " << step;
        ASSERT_EQ(set.firstGap(qa, qb), gap) << "step " << step;
    }
}

}  // namespace
}  // namespace tulvo
