// What the client may name as a local segment file: only regular files
// directly inside the task's cache directory, and byte ranges of them.
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/test_files.h"
#include "media/local_range.h"

namespace tulvo::media {
namespace {

namespace fs = std::filesystem;

TEST(LocalRange, RangesOfACacheFileAreTheFileOrAnExactCopy)
{
    test::TempDir temp;
    const std::string cache = temp / "cache";
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    test::writeBytes(cache + "/resource", bytes);
    const std::string file = fs::canonical(cache + "/resource").string();

    EXPECT_EQ(materializeLocalRange(cache, cache + "/resource", 0, -1), file);
    EXPECT_EQ(materializeLocalRange(cache, cache + "/resource", 1000, 1999), file)
        << "a file that holds as many bytes as the range is the range";
    const std::string copy = materializeLocalRange(cache, cache + "/./resource", 0, 499);
    EXPECT_EQ(fs::path(copy).parent_path(), fs::canonical(cache));
    EXPECT_EQ(test::readBytes(copy), bytes.substr(0, 500));
    EXPECT_EQ(test::readBytes(materializeLocalRange(cache, cache + "/resource", 100, 199)), bytes.substr(100, 100));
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
