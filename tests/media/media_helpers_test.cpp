// The small functions every media part relies on: which sources are media,
// the text a failure is recorded with, and how media paths are formed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/options.h"
#include "engine/test_files.h"
#include "media/failure.h"
#include "media/media_paths.h"
#include "media/media_source.h"

namespace tulvo::media {
namespace {

namespace fs = std::filesystem;

TEST(MediaSource, TheMediaOptionAndThePathDecide)
{
    // With auto, the extension of the URI's path decides, whatever its case and the query:
    // Manifest.MPD?token=1 counts as media, video.mp4?x=.m3u8 does not. Any other value in the
    // table overrides the path in both directions, so hls takes video.bin and file refuses
    // index.m3u8.
    struct Case {
        const char* media;
        const char* uri;
        bool expected;
    };
    const Case cases[] = {
        {"auto", "https://127.0.0.1/live/index.m3u8", true},
        {"auto", "https://127.0.0.1/a/Manifest.MPD?token=1", true},
        {"auto", "https://127.0.0.1/video.mp4", false},
        {"auto", "https://127.0.0.1/video.mp4?x=.m3u8", false},  // only the path counts
        {"auto", "not a uri.m3u8", false},
        {"hls", "https://127.0.0.1/video.bin", true},
        {"dash", "https://127.0.0.1/video.bin", true},
        {"collection", "https://127.0.0.1/video.bin", true},
        {"file", "https://127.0.0.1/index.m3u8", false},
    };
    for (const Case& c : cases) {
        // Fresh options for each row, so a media value set by one row cannot decide the next.
        Options options;
        options.set("media", c.media);
        EXPECT_EQ(isMediaSource(c.uri, options), c.expected) << c.media << " " << c.uri;
    }
}

TEST(MediaSource, ManifestContentTypesIgnoreParametersAndCase)
{
    struct Case {
        const char* type;
        bool expected;
    };
    // What follows a semicolon and the blanks around the type are dropped, and the rest must match
    // whole: "audio/x-mpegurl;" passes with its empty parameter, while application/dash+xml-extra
    // fails although it starts with a known type.
    const Case cases[] = {
        {"application/vnd.apple.mpegurl", true},
        {"Application/X-MpegURL; charset=utf-8", true},
        {" audio/mpegurl ", true},
        {"audio/x-mpegurl;", true},
        {"application/dash+xml", true},
        {"application/octet-stream", false},
        {"video/mp2t", false},
        {"", false},
        {"application/dash+xml-extra", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isManifestContentType(c.type), c.expected) << c.type;
}

TEST(MediaFailure, DescribeErrorNamesCodesAndPaths)
{
    // The codes in the expected texts are Linux errno values, which std::errc maps to directly:
    // 13, 5 and 11.
    const fs::filesystem_error twoPaths("rename", "/a/b", "/c/d", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(describeError(twoPaths), "Media file operation failed: code=13 path=/a/b target=/c/d");
    // With a single path the second one is empty, and the text still ends in "target=", so its
    // shape stays the same.
    const fs::filesystem_error onePath("remove", "/a/b", std::make_error_code(std::errc::io_error));
    EXPECT_EQ(describeError(onePath), "Media file operation failed: code=5 path=/a/b target=");
    // The "thread" given here must not show in the text; a system error is reported by its code
    // alone.
    const std::system_error system(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    EXPECT_EQ(describeError(system), "Media system operation failed: code=11");
    EXPECT_EQ(describeError(Failure(FailureKind::ProtectedMedia, "Protected media")), "Protected media");
    EXPECT_EQ(describeError(std::runtime_error("plain")), "plain");
    // An exception that is not a Failure carries no kind and is classed as Other.
    EXPECT_EQ(failureKind(Failure(FailureKind::UnsupportedSelection, "x")), FailureKind::UnsupportedSelection);
    EXPECT_EQ(failureKind(std::runtime_error("x")), FailureKind::Other);
}

TEST(MediaPaths, LongPathIsAbsoluteAndNormalised)
{
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(longPath("/a/./b/../c.mp4"), fs::path("/a/c.mp4"));
    // A relative path is resolved against the working directory, so the expected value is built
    // from cwd rather than written out.
    EXPECT_EQ(longPath("out/x/../clip.mp4"), (cwd / "out/clip.mp4").lexically_normal());
    EXPECT_EQ(longPath("//srv//share/f"), fs::path("/srv/share/f"));
}

TEST(MediaPaths, CreateDirectoriesMakesPrivateOnesForMediaStateAndReportsFailures)
{
    test::TempDir dir;
    createDirectories(dir / "state/media/tasks", DirectoryAccess::Private);
    // Each level made on the way must be private, not just the last one. The mask drops the file
    // type bits that st_mode also holds.
    for (const char* sub : {"state", "state/media", "state/media/tasks"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir / sub).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
    }
    createDirectories(dir / "state/media/tasks");  // existing: nothing to do

    // A regular file in the middle of the path makes creation fail, and the error must name the
    // whole requested path, not the component that blocked it.
    test::writeBytes(dir / "file", "x");
    try {
        createDirectories(dir / "file/sub");
        FAIL() << "a path through a regular file cannot be created";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1().string(), dir / "file/sub");
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
    }
}

TEST(MediaPaths, RemoveFolderTakesEverythingInsideAndNothingOutside)
{
    test::TempDir dir;
    const fs::path folder = dir / "tasks/gid";
    createDirectories((folder / "sub/deeper").string());
    for (int i = 0; i < 7; ++i)  // an odd count: the two threads' shares differ
        test::writeBytes(folder / ("segment-" + std::to_string(i)), "body");
    // A file two levels down: a directory can be removed only once it is empty, so removal has to
    // work from the bottom up.
    test::writeBytes(folder / "sub/deeper/key", "k");
    test::writeBytes(dir / "kept", "user's");
    // The link points outside the folder, so following it during removal would delete the kept
    // file.
    fs::create_symlink(dir / "kept", folder / "link");
    removeFolder(folder.string());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(dir / "tasks"));
    EXPECT_EQ(test::readBytes(dir / "kept"), "user's") << "a link goes, not what it names";
    removeFolder(dir / "absent");  // nothing to remove is no error
}

}  // namespace
}  // namespace tulvo::media
