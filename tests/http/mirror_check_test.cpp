/*
 * Checks the steps by which mirrors of one download are compared with bytes already written. A
 * length is derived from the file size and the number of mirrors, a region of that length is
 * picked from the written ranges, and its bytes are read back from disk. A separate judgement
 * turns the standing of the mirrors into those to drop and one that stays undecided. The steps are
 * tested on their own, with plain values and a small local file.
 */
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/mirror_check.h"
#include "support/temp_dir.h"

namespace tulvo::http {
namespace {

// The expected length is a thousandth of the file shared among the mirrors after the first, held
// between 256 and 4096 bytes. For 16 MiB and 11 mirrors that is 16777 / 10 = 1677; for 200 mirrors
// it would be 84, so 256 applies.
TEST(MirrorCheck, ComparisonsOfALargeFileCostAtMostAThousandthOfIt)
{
    const int64_t mib = 1024 * 1024;
    const struct {
        const char* name;
        int64_t total;
        size_t mirrors;
        int64_t length;
    } cases[] = {
        {"a few KiB for two mirrors", 16 * mib + 1, 2, 4096},
        {"a few KiB for three mirrors", 17 * mib, 3, 4096},
        {"less for many mirrors of 16 MiB", 16 * mib, 11, 16 * mib / 1000 / 10},
        {"never below 256 bytes", 16 * mib, 200, 256},
        {"a small file still compares 256 bytes", 100 * 1024, 2, 256},
        {"unknown length", -1, 2, 256},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkLength(c.total, c.mirrors), c.length) << c.name;
        // Lengths at the 256-byte floor are left out, as they may exceed the share: 199 * 256 =
        // 50944 against 16777.
        if (c.total >= 16 * mib && c.length > 256) {
            EXPECT_LE(c.length * static_cast<int64_t>(c.mirrors - 1), c.total / 1000) << c.name;
        }
    }
}

// Ranges exclude their end, so the last 4096 bytes of 0 to 5000 start at 904. A shorter run is
// used whole rather than joined with another.
TEST(MirrorCheck, RegionIsTheEndOfTheLongestWrittenRun)
{
    using Range = IntervalSet::Range;
    const struct {
        const char* name;
        std::vector<Range> written;
        int64_t length;
        std::optional<Range> region;
    } cases[] = {
        {"nothing written", {}, 4096, std::nullopt},
        {"the first piece's end, past headers files of one format share", {{0, 1 << 20}}, 4096,
         Range{(1 << 20) - 4096, 1 << 20}},
        {"the longest of several runs", {{0, 8192}, {100000, 300000}, {400000, 410000}}, 4096,
         Range{300000 - 4096, 300000}},
        {"a run shorter than the length, whole", {{500, 1500}}, 4096, Range{500, 1500}},
        {"equal runs: the first", {{0, 5000}, {10000, 15000}}, 4096, Range{904, 5000}},
    };
    for (const auto& c : cases) {
        IntervalSet written;
        for (const auto& [start, end] : c.written)
            written.add(start, end);
        EXPECT_EQ(checkRegion(written, c.length), c.region) << c.name;
    }
}

// A suspect is dropped once two mirrors are trusted. With a single trusted one, the judgement
// waits while a mirror still in use may be compared, unless final is set; then the first suspect's
// index is reported as undecided. The false in a standing marks a mirror already dropped, which
// neither delays the judgement nor is reported again.
TEST(MirrorCheck, JudgementDropsOnlyWhatTwoAgreeingMirrorsContradict)
{
    using T = MirrorTrust;
    const struct {
        const char* name;
        std::vector<MirrorStanding> mirrors;
        bool final;
        std::vector<size_t> dropped;
        std::optional<size_t> undecided;
    } cases[] = {
        {"agreeing mirrors", {{T::Trusted}, {T::Trusted}, {T::Checking}}, false, {}, std::nullopt},
        {"one against one, a third still to compare: wait", {{T::Trusted}, {T::Suspect}, {T::Unchecked}}, false, {},
         std::nullopt},
        {"one against one, a third being compared: wait", {{T::Trusted}, {T::Suspect}, {T::Checking}}, false, {},
         std::nullopt},
        {"one against one, nobody left to tell", {{T::Trusted}, {T::Suspect}}, false, {}, 1},
        {"the third mirror was dropped for another reason", {{T::Trusted}, {T::Suspect}, {T::Unchecked, false}},
         false, {}, 1},
        {"two agree: the one that differs goes", {{T::Trusted}, {T::Suspect}, {T::Trusted}}, false, {1},
         std::nullopt},
        {"two agree: every suspect goes", {{T::Trusted}, {T::Suspect}, {T::Trusted}, {T::Suspect}}, false, {1, 3},
         std::nullopt},
        {"two suspects of one trusted mirror", {{T::Trusted}, {T::Suspect}, {T::Suspect}}, false, {}, 1},
        {"at the end nothing more is waited for", {{T::Trusted}, {T::Suspect}, {T::Unchecked}}, true, {}, 1},
        {"at the end agreeing mirrors finish", {{T::Trusted}, {T::Unchecked}, {T::Checking}}, true, {},
         std::nullopt},
        {"a suspect already dropped", {{T::Trusted}, {T::Suspect, false}}, true, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Judgement judgement = judgeMirrors(c.mirrors, c.final);
        EXPECT_EQ(judgement.dropped, c.dropped) << c.name;
        EXPECT_EQ(judgement.undecided, c.undecided) << c.name;
    }
}

TEST(MirrorCheck, WrittenBytesAreReadBackWholeOrNotAtAll)
{
    test::TempDir dir;
    const std::string file = dir / "data";
    // The temporary stream is closed at the end of this statement, so the 2000 bytes are in the
    // file before the first read.
    std::ofstream(file, std::ios::binary) << std::string(1000, 'a') + std::string(1000, 'b');
    // Crosses the change at offset 1000: four bytes from 996 on, then four after it.
    EXPECT_EQ(readWrittenBytes(file, 996, 8), std::optional<std::string>("aaaabbbb"));
    // Ten bytes do exist from 1990 on, but a partial read must not pass for a whole one.
    EXPECT_EQ(readWrittenBytes(file, 1990, 20), std::nullopt) << "past the end";
    EXPECT_EQ(readWrittenBytes(dir / "missing", 0, 8), std::nullopt);
    EXPECT_EQ(readWrittenBytes(file, 0, 0), std::optional<std::string>(""));
}

}  // namespace
}  // namespace tulvo::http
