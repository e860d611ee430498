// What the client may name as a local segment file (only regular files
// directly inside the task's cache directory, and byte ranges of them), and
// how a fetch session's byte ranges join.
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/test_files.h"
#include "media/local_range.h"
#include "media/pipeline.h"

namespace tulvo::media {
namespace {

namespace fs = std::filesystem;

// Both bounds of a range are inclusive, and a last byte of -1 asks for everything. The result is a
// path: either the cached file itself, when it already is the wanted range, or a separate file in
// the same directory holding just those bytes.
TEST(LocalRange, RangesOfACacheFileAreTheFileOrAnExactCopy)
{
    test::TempDir temp;
    const std::string cache = temp / "cache";
    std::string bytes;
    // The repeating alphabet makes a shifted copy show: byte 100 is 'w', since 100 % 26 is 22,
    // while byte 0 is 'a'.
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    test::writeBytes(cache + "/resource", bytes);
    const std::string file = fs::canonical(cache + "/resource").string();

    EXPECT_EQ(materializeLocalRange(cache, cache + "/resource", 0, -1), file);
    // The range 1000 to 1999 spans 1000 bytes, the size of the file, so the start is not used as
    // an offset into it.
    EXPECT_EQ(materializeLocalRange(cache, cache + "/resource", 1000, 1999), file)
        << "a file that holds as many bytes as the range is the range";
    const std::string copy = materializeLocalRange(cache, cache + "/./resource", 0, 499);
    EXPECT_EQ(fs::path(copy).parent_path(), fs::canonical(cache));
    EXPECT_EQ(test::readBytes(copy), bytes.substr(0, 500));
    EXPECT_EQ(test::readBytes(materializeLocalRange(cache, cache + "/resource", 100, 199)), bytes.substr(100, 100));
    // Bytes 500 to 1000 are 501 bytes, which is not the file's size, and byte 1000 lies one past
    // its last byte, 999. The inner handler checks the text and rethrows so that EXPECT_THROW
    // still sees the exception.
    EXPECT_THROW(
        {
            try {
                materializeLocalRange(cache, cache + "/resource", 500, 1000);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Cached media resource does not contain the required byte range");
                throw;
            }
        },
        std::runtime_error);
}

TEST(LocalRange, NamesOutsideTheCacheAreRefusedThroughLinksToo)
{
    test::TempDir temp;
    const std::string cache = temp / "cache";
    test::writeBytes(cache + "/sub/file", "inside a sub-directory");
    test::writeBytes(temp / "secret", "outside");
    fs::create_symlink(temp / "secret", cache + "/link");
    fs::create_symlink(cache + "/sub", cache + "/dirlink");
    // Being below the cache directory is not enough: a file in a sub-directory is refused as well.
    // A link counts as what it points to, and a missing name gets the same message as a forbidden
    // one.
    const std::string cases[] = {cache + "/sub/file", temp / "secret",    cache + "/../secret",
                                 cache + "/link",     cache + "/dirlink", cache + "/missing",
                                 cache + "/sub"};
    for (const std::string& location : cases) {
        try {
            materializeLocalRange(cache, location, 0, -1);
            ADD_FAILURE() << location << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Manifest requested a file outside its media cache") << location;
        }
    }
}

}  // namespace
}  // namespace tulvo::media

namespace tulvo::media {
namespace {

// A range joins the previous one only if that one was fetched, the new start is its last byte plus
// one, and no discontinuity is flagged. Otherwise an accepted range replaces it.
TEST(IoSessionRange, ContiguousRangesJoinUnlessDiscontinued)
{
    struct Case {
        const char* name;
        bool fetchedFirst;
        int64_t start;
        int64_t end;
        bool discontinue;
        int32_t result;
        int64_t first;
        int64_t last;
    } cases[] = {
        {"the next bytes extend the fetched range", true, 1000, 1999, false, 0, 0, 1999},
        {"a discontinued range stands alone", true, 1000, 1999, true, 0, 1000, 1999},
        {"an unfetched range is not extended", false, 1000, 1999, false, 0, 1000, 1999},
        {"a gap is not joined", true, 1001, 1999, false, 0, 1001, 1999},
        {"an end below the start is refused", true, 2000, 1999, false, -1, 0, 999},
        {"a negative start is refused", true, -1, 10, false, -1, 0, 999},
    };
    for (const Case& c : cases) {
        IoSession session;
        // Each case starts from bytes 0 to 999, so 1000 is the only start that can join.
        EXPECT_EQ(setSessionRange(session, 0, 999, false), 0);
        session.fetched = c.fetchedFirst;
        EXPECT_EQ(setSessionRange(session, c.start, c.end, c.discontinue), c.result) << c.name;
        // A refused range returns -1 and leaves the session at 0 to 999.
        EXPECT_EQ(session.first, c.first) << c.name;
        EXPECT_EQ(session.last, c.last) << c.name;
        // An accepted range, joined or not, clears the flag, because its bytes are still to be
        // fetched.
        if (c.result == 0)
            EXPECT_FALSE(session.fetched) << c.name;
    }
}

}  // namespace
}  // namespace tulvo::media
