#include "ed2k/part_sink.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ed2k/md4.h"
#include "engine/output.h"
#include "engine/work_pool.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::ed2k {
namespace {

// One take of received bytes: from the file's true bytes, or junk of the
// same length; flush sends what is gathered to the file first, so that the
// take starts a run of its own.
struct Take {
    int64_t at;
    int64_t length;
    bool junk = false;
    bool flushFirst = false;
};

// A part's digest must be that of the bytes the file ends with, however its
// bytes arrived: in order (hashed as written), out of order (read back, in
// reads of the file shorter than a part), or with a range sent again after
// it was hashed, whichever copy lands last.
TEST(PartSink, APartsDigestIsThatOfWhatTheFileHolds)
{
    constexpr int64_t small = 64 * 1024;
    constexpr int64_t longest = 1'300'000;
    std::string truth(longest, '\0');
    for (int64_t i = 0; i < longest; ++i)
        truth[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
    struct Case {
        const char* name;
        std::vector<Take> takes;
        int64_t size = small;
    };
    const Case cases[] = {
        {"in order", {{0, 32768}, {32768, 32768}}},
        {"out of order", {{32768, 32768}, {0, 32768, false, true}}},
        {"junk at the start, then the range again", {{0, 4096, true}, {0, small, false, true}}},
        {"junk inside the hashed bytes, then the range again",
         {{0, 32768}, {8192, 4096, true, true}, {8192, 4096, false, true}, {32768, 32768}}},
        // The file ends with the junk: the part must fail, not verify from
        // what went by first.
        {"junk over hashed bytes, last", {{0, 32768}, {32768, 32768}, {8192, 4096, true, true}}},
        // Read back from byte 1,000 to the end: two whole reads and part of a third.
        {"out of order, longer than reads of the file", {{1000, longest - 1000}, {0, 1000, false, true}}, longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t size = c.size;
        boost::asio::io_context io;
        WorkPool pool(io);
        test::TempDir dir;
        auto output = std::make_shared<Output>(pool, dir.path() + "/part.bin");
        std::optional<std::error_code> opened;
        output->open(true, false, size, [&](std::error_code ec) { opened = ec; });
        ASSERT_TRUE(test::runUntil(io, [&] { return opened.has_value(); }));
        ASSERT_FALSE(*opened);
        auto sink = std::make_shared<PartSink>(output, size, [](std::error_code ec) { EXPECT_FALSE(ec); });
        std::string held = truth.substr(0, static_cast<size_t>(size));  // what the file ends with
        for (const Take& take : c.takes) {
            if (take.flushFirst)
                sink->flush();
            const std::string bytes = take.junk ? std::string(static_cast<size_t>(take.length), '\xAA')
                                                : truth.substr(static_cast<size_t>(take.at), static_cast<size_t>(take.length));
            held.replace(static_cast<size_t>(take.at), bytes.size(), bytes);
            sink->take(take.at, bytes);
        }
        std::optional<std::string> digest;
        sink->digestPart(0, [&](std::error_code ec, std::string d, bool) {
            EXPECT_FALSE(ec);
            digest = std::move(d);
        });
        ASSERT_TRUE(test::runUntil(io, [&] { return digest.has_value() && sink->jobs() == 0; }));
        EXPECT_EQ(*digest, md4(held));
    }
}

}  // namespace
}  // namespace tulvo::ed2k
