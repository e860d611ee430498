/*
 * Runs the file functions on real files in temporary directories and checks both what they return
 * and what is on the disk afterwards. Calls that return a std::error_code are tested with
 * EXPECT_FALSE for success, since an empty code converts to false; moveFiles returns a message
 * instead, empty on success. Moves between file systems are tested by pairing a directory in
 * /dev/shm with an ordinary temporary one, which relies on the two being mounted separately. Each
 * test makes its own directories, so the tests can run in any order.
 */
#include "engine/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "engine/download_claim.h"
#include "engine/test_files.h"

namespace tulvo {
namespace {

using test::kMiB;
using test::readBytes;
using test::TempDir;
using test::writeBytes;

// Space really taken on the disk, which is below the file's size when it has holes; -1 when the
// path cannot be read.
int64_t allocatedBytes(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    // On Linux st_blocks counts units of 512 bytes, whatever block size the file system itself
    // uses.
    return static_cast<int64_t>(st.st_blocks) * 512;
}

// The number goes before the last extension, or at the end if there is none. A candidate is passed
// over when it exists on the disk or when the callback says another download holds it.
TEST(NumberedName, FindsTheFirstFreeVariant)
{
    struct Case {
        const char* name;
        const char* path;
        bool parentheses;
        std::vector<std::string> existing;
        std::vector<std::string> taken;  // held by other downloads
        std::string expected;
    };
    // In the last case (1) is taken, (2) exists and (3) is taken, so the answer is (4): both
    // reasons for skipping are mixed in one search.
    const Case cases[] = {
        {"dot style skips an existing variant", "x/report.pdf", false, {"x/report.1.pdf"}, {}, "x/report.2.pdf"},
        {"parentheses style", "dir/file.zip", true, {}, {}, "dir/file (1).zip"},
        {"only the last extension is kept", "dir/archive.tar.gz", false, {}, {}, "dir/archive.tar.1.gz"},
        {"no extension", "dir/README", false, {}, {}, "dir/README.1"},
        {"a leading dot is no extension", "dir/.profile", false, {}, {}, "dir/.profile.1"},
        {"taken and existing candidates are skipped", "dir/a.bin", true, {"dir/a (2).bin"},
         {"dir/a (1).bin", "dir/a (3).bin"}, "dir/a (4).bin"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& name : c.existing)
            writeBytes(dir / name, "x");
        // Stays an empty function when the case has no taken names, so the search is also tested
        // without a callback.
        TakenTest taken;
        if (!c.taken.empty()) {
            taken = [&](const std::string& candidate) {
                // Candidates arrive as full paths, so the names of the case are joined to the
                // directory before comparing.
                for (const auto& name : c.taken)
                    if (candidate == dir / name)
                        return true;
                return false;
            };
        }
        // The plain path need not exist: dir/file.zip is never created, yet the result is
        // "dir/file (1).zip". Whether a new name is needed at all is for the caller to decide.
        EXPECT_EQ(numberedName(dir / c.path, c.parentheses, taken), dir / c.expected) << c.name;
    }
}

// The search has an end, so a directory where every name is taken gives no name instead of an
// endless loop.
TEST(NumberedName, GivesUpAfter9999Candidates)
{
    TempDir dir;
    int asked = 0;
    // None of the candidates exists on the disk, so each one gets as far as the callback, and the
    // count equals the number of names tried.
    auto result = numberedName(dir / "f.txt", false, [&](const std::string&) {
        ++asked;
        return true;
    });
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(asked, 9999);
}

TEST(File, OpenCreatesDirectoriesAndKeepsOrEmptiesContent)
{
    struct Case {
        const char* name;
        bool existing;
        bool truncate;
        std::string expected;
    };
    const Case cases[] = {
        {"new file in missing directories", false, false, ""},
        {"new file with truncate", false, true, ""},
        {"existing file kept", true, false, "old content"},
        {"existing file emptied", true, true, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // In the cases without an existing file neither a nor a/b is there yet, so open has to
        // make both.
        const std::string path = dir / "a/b/c";
        if (c.existing)
            writeBytes(path, "old content");
        File file;
        ASSERT_FALSE(file.open(path, c.truncate)) << c.name;
        EXPECT_TRUE(file.isOpen());
        EXPECT_FALSE(file.close());
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(readBytes(path), c.expected) << c.name;
    }
}

// Failures are reported as codes to compare with std::errc, not as exceptions, and a failed open
// leaves the object closed.
TEST(File, FailuresAreErrorCodes)
{
    TempDir dir;
    writeBytes(dir / "plain", "x");
    File file;
    // A regular file stands where a directory is needed. This fails for root too, unlike a case
    // built on missing permissions.
    EXPECT_EQ(file.open(dir / "plain/child", false), std::errc::not_a_directory);
    EXPECT_FALSE(file.isOpen());
    // Opening for reading does not create the file, in contrast to open.
    EXPECT_EQ(file.openRead(dir / "missing"), std::errc::no_such_file_or_directory);
    char byte = 0;
    // Both opens above failed, so there is no descriptor, and reading or writing must say so.
    EXPECT_EQ(file.write(0, &byte, 1), std::errc::bad_file_descriptor);
    uint64_t count = 99;
    EXPECT_EQ(file.read(0, &byte, 1, count), std::errc::bad_file_descriptor);
}

// Both a full device and a used-up quota count as a full disk. The category matters as well as the
// number: ENOSPC in the future category is some other error.
TEST(File, FullDiskIsToldApart)
{
    struct Case {
        const char* name;
        std::error_code error;
        bool full;
    };
    const Case cases[] = {
        {"no space on the device", std::error_code(ENOSPC, std::system_category()), true},
        {"the user's quota used up", std::error_code(EDQUOT, std::system_category()), true},
        {"as a portable condition", std::make_error_code(std::errc::no_space_on_device), true},
        {"an input/output error", std::error_code(EIO, std::system_category()), false},
        {"a denied access", std::error_code(EACCES, std::system_category()), false},
        {"the same number in another category", std::error_code(ENOSPC, std::future_category()), false},
        {"no error", std::error_code(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isDiskFull(c.error), c.full) << c.name;
    // What the file layer reports for a full device is one of them.
    File file;
    // Opening /dev/full succeeds and each write to it fails with ENOSPC, which gives a real
    // full-disk error without filling a disk.
    ASSERT_FALSE(file.open("/dev/full", false));
    char byte = 0;
    EXPECT_TRUE(isDiskFull(file.write(0, &byte, 1)));
}

TEST(File, WritesAtOffsetsAndReadsBack)
{
    TempDir dir;
    const std::string path = dir / "data";
    File file;
    ASSERT_FALSE(file.open(path, true));
    const std::string tail = test::randomBytes(300000, 1);
    // Written first and far from the start, so the file begins with a hole; the four bytes written
    // next must not disturb what lies behind them.
    ASSERT_FALSE(file.write(5 * kMiB, tail.data(), tail.size()));
    ASSERT_FALSE(file.write(0, "head", 4));
    // Writing nothing is a success, not an error.
    ASSERT_FALSE(file.write(0, "", 0));

    std::string back(tail.size(), '\0');
    uint64_t count = 0;
    ASSERT_FALSE(file.read(5 * kMiB, back.data(), back.size(), count));
    EXPECT_EQ(count, tail.size());
    EXPECT_EQ(back, tail);
    // Reading at or past the end is no error either: the call succeeds and the count of 0 is what
    // tells the caller.
    ASSERT_FALSE(file.read(5 * kMiB + tail.size(), back.data(), 10, count));
    EXPECT_EQ(count, 0u) << "at the end of the file";
    ASSERT_FALSE(file.read(100 * kMiB, back.data(), 10, count));
    EXPECT_EQ(count, 0u) << "past the end of the file";
    ASSERT_FALSE(file.close());

    const std::string content = readBytes(path);
    ASSERT_EQ(content.size(), 5 * kMiB + tail.size());
    EXPECT_EQ(content.substr(0, 4), "head");
    // The part between the two writes, from byte 4 up to 5 MiB, was never written and must read as
    // zeros.
    EXPECT_EQ(content.substr(4, 5 * kMiB - 4), std::string(5 * kMiB - 4, '\0'));
}

// allocate can only make a file longer. Data already there is kept, the added part reads as zeros,
// and full decides whether that part gets real blocks or stays a hole.
TEST(File, AllocateSparseOrWithRealBlocks)
{
    struct Case {
        const char* name;
        int64_t existing;  // bytes of data already in the file
        int64_t length;
        bool full;
        int64_t expectedSize;
        bool expectBlocks;  // allocated blocks cover the whole file
    };
    // The shorter sparse case still expects blocks, because its 3 MiB were written as data before
    // allocate was called and nothing is taken away from them.
    const Case cases[] = {
        {"none stays sparse", 0, 10 * kMiB, false, 10 * kMiB, false},
        {"prealloc writes real blocks", 0, 10 * kMiB, true, 10 * kMiB, true},
        {"prealloc over partial data keeps it", kMiB + 17, 10 * kMiB, true, 10 * kMiB, true},
        {"sparse tail of partial data", kMiB + 17, 10 * kMiB, false, 10 * kMiB, false},
        {"shorter length never cuts (full)", 3 * kMiB, kMiB, true, 3 * kMiB, true},
        {"shorter length never cuts (sparse)", 3 * kMiB, kMiB, false, 3 * kMiB, true},
        {"same length changes nothing", 2 * kMiB, 2 * kMiB, true, 2 * kMiB, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir / "data";
        // Random bytes make it plain if any of the old data were overwritten; with a length of 0
        // the file simply starts out empty.
        const std::string data = test::randomBytes(static_cast<size_t>(c.existing), 7);
        writeBytes(path, data);
        File file;
        ASSERT_FALSE(file.open(path, false)) << c.name;
        EXPECT_FALSE(file.allocate(c.length, c.full)) << c.name;
        ASSERT_FALSE(file.close()) << c.name;

        const std::string content = readBytes(path);
        ASSERT_EQ(static_cast<int64_t>(content.size()), c.expectedSize) << c.name;
        EXPECT_EQ(content.substr(0, data.size()), data) << c.name;
        // Searches from the end of the old data onwards, so finding nothing means that everything
        // added is zero.
        EXPECT_EQ(content.find_first_not_of('\0', data.size()), std::string::npos) << c.name;
        // The margin of 4 MiB allows for rounding to blocks. With 1 MiB + 17 bytes of data in a 10
        // MiB file, the space used must be below 6 MiB, which a file with real blocks could not
        // meet.
        if (c.expectBlocks)
            EXPECT_GE(allocatedBytes(path), c.expectedSize) << c.name;
        else
            EXPECT_LT(allocatedBytes(path), c.expectedSize - 4 * kMiB) << c.name;
    }
}

// The abort flag is set from another thread while the allocation runs. Stopping early counts as
// success, and the file keeps the length that was filled by then.
TEST(File, AbortStopsAFullAllocationAndKeepsWhatWasFilled)
{
    TempDir dir;
    const std::string path = dir / "big";
    const int64_t length = test::largeAllocation(dir.path());
    File file;
    ASSERT_FALSE(file.open(path, true));
    // Starts out as an error, so the check for success below can pass only if allocate really
    // returned and stored its result.
    std::error_code result = std::make_error_code(std::errc::interrupted);
    std::thread allocation([&] { result = file.allocate(length, true); });
    // Waits for the first 4 MiB, so that the abort hits an allocation in progress and not one that
    // has yet to begin.
    const bool grew = test::waitForSize(dir.path(), path, 4 * kMiB);
    // Set even if the file did not grow, so that the join below does not have to wait for the
    // whole length.
    file.abort.exchange(true);
    allocation.join();
    // Checked only after the join: returning from the test with the thread still joinable would
    // end the program. The join also makes it correct to read result here.
    ASSERT_TRUE(grew);
    EXPECT_FALSE(result) << result.message();
    ASSERT_FALSE(file.close());

    const int64_t size = test::readBytes(path).size();
    EXPECT_GE(size, 4 * kMiB);
    EXPECT_LT(size, length);
    // The file is filled in steps of 4 MiB and the abort takes effect between two of them, so no
    // partial step is left at the end.
    EXPECT_EQ(size % (4 * kMiB), 0);
    EXPECT_LT(allocatedBytes(path), size + 16 * kMiB) << "the reservation beyond the cut is given back";

    // The flag stays set: this file allocates nothing more.
    ASSERT_FALSE(file.open(path, false));
    // Reports success although the size does not change, so a caller cannot take success to mean
    // that the length was reached.
    EXPECT_FALSE(file.allocate(size + 8 * kMiB, true));
    EXPECT_EQ(fileSize(path), size);
}

TEST(FileFunctions, SizeExistenceRemovalAndTimes)
{
    TempDir dir;
    const std::string path = dir / "f";
    writeBytes(path, "12345");
    EXPECT_TRUE(fileExists(path));
    // A directory counts as existing too, not just a regular file.
    EXPECT_TRUE(fileExists(dir.path()));
    EXPECT_FALSE(fileExists(dir / "missing"));
    EXPECT_EQ(fileSize(path), 5);
    // -1 tells a missing file from an empty one, whose size would be 0.
    EXPECT_EQ(fileSize(dir / "missing"), -1);

    struct TimeCase {
        int64_t time;
    };
    // Time 0 is a real time, the start of the Unix epoch, and must be set like any other and not
    // be taken for "no time given".
    for (const auto& c : {TimeCase{0}, TimeCase{1700000000}}) {
        setFileTime(path, c.time);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, c.time);
        EXPECT_EQ(st.st_atim.tv_sec, c.time);
    }
    // Has no way to report the failure; what matters is that the missing file is not created by
    // it.
    setFileTime(dir / "missing", 5);
    EXPECT_FALSE(fileExists(dir / "missing"));

    EXPECT_FALSE(removeFile(path));
    EXPECT_FALSE(fileExists(path));
    EXPECT_FALSE(removeFile(path)) << "a missing path is no error";
}

// Decides by name for /dev, /proc and /sys, even where nothing exists at the path, and by file
// type elsewhere, following links.
TEST(FileFunctions, DeviceOutputsAreToldFromFiles)
{
    TempDir dir;
    writeBytes(dir / "plain", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "to-null").c_str()), 0);
    // Names are normalised first, so /dev/shm/./../null counts as /dev/null. /dev/shm holds
    // ordinary files and is excepted, and /devices shares only its first letters with /dev.
    const struct {
        std::string path;
        bool device;
    } cases[] = {
        {"-", true},
        {"/dev/null", true},
        {"/dev/stdout", true},  // a plain file too when output is redirected: never renamed past
        {"/dev/new-file.bin", true},
        {"/dev/../dev/null", true},
        {"/dev/shm/./../null", true},
        {"//dev//null", true},
        {"/dev", true},
        {"/proc/self/fd/1", true},
        {"/sys/kernel/x", true},
        {dir / "fifo", true},
        {dir / "to-null", true},
        {dir / "plain", false},
        {dir / "missing", false},
        {dir.path(), false},
        {"/dev/shm/tulvex-test.bin", false},
        {"/devices/x.bin", false},
        {"relative.bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isDeviceOutput(c.path), c.device) << c.path;
}

// A download asks its output path three questions from one lstat; each
// answer must be the one its own system call gives, links and all.
TEST(FileFunctions, OneLookAnswersAsTheCallsItSpares)
{
    TempDir dir;
    writeBytes(dir / "plain", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Relative link targets are resolved from the directory of the link, so these point to their
    // neighbours in the temporary directory.
    ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("plain", (dir / "to-plain").c_str()), 0);
    // lstat finds this link although its target is missing, so an answer taken from the first look
    // alone would wrongly say that it exists.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "to-null").c_str()), 0);
    // Through a folder link and "..": the text normalised names dir/name
    // (a FIFO), the kernel reaches dir/sub/name (a plain file).
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "sub/inner").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("sub/inner", (dir / "deep").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "name").c_str(), 0600), 0);
    writeBytes(dir / "sub/name", "y");
    // The row with deep/../name expects device to be true, so that answer follows the normalised
    // text and its FIFO, while the plain file is what a system call on the same path would reach.
    const struct {
        std::string path;
        bool exists;
        bool device;
    } cases[] = {
        {dir / "missing", false, false},
        {dir / "plain", true, false},
        {dir.path(), true, false},
        {dir / "fifo", true, true},
        {dir / "to-fifo", true, true},
        {dir / "to-plain", true, false},
        {dir / "dangling", false, false},
        {dir / "to-null", true, true},
        {dir / "plain/below", false, false},
        {dir / "deep/../name", true, true},
        {dir / "sub//name", true, false},
    };
    for (const auto& c : cases) {
        // One look serves all three questions below, and each is also asked without it, so the two
        // forms are held to the same answer.
        const PathLook look = PathLook::at(c.path);
        EXPECT_EQ(fileExists(c.path), c.exists) << c.path;
        EXPECT_EQ(fileExists(c.path, look), c.exists) << c.path;
        EXPECT_EQ(isDeviceOutput(c.path), c.device) << c.path;
        EXPECT_EQ(isDeviceOutput(c.path, look), c.device) << c.path;
        EXPECT_EQ(fileClaimKey(c.path, &look), fileClaimKey(c.path)) << c.path;
    }
}

// Values must match exactly, including case, and an unknown value gets the plain choice: no full
// allocation, and dots for numbering. Each value is put to both functions, so a word of one option
// must mean nothing to the other.
TEST(FileFunctions, AllocationAndRenamingChoices)
{
    struct Case {
        const char* value;
        bool full;
        bool parentheses;
    };
    const Case cases[] = {
        {"none", false, false},   {"prealloc", true, false},     {"falloc", true, false},
        {"trunc", false, false},  {"Prealloc", false, false},    {"parentheses", false, true},
        {"dot", false, false},    {"Parentheses", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isFullAllocation(c.value), c.full) << c.value;
        EXPECT_EQ(isParenthesesStyle(c.value), c.parentheses) << c.value;
    }
}

// The target is replaced and the source is gone afterwards. Between file systems the kernel's
// rename fails, so the content has to be copied, and the result must look the same as after a
// rename.
TEST(FileFunctions, RenameReplacesWithinAndAcrossFileSystems)
{
    TempDir work;
    TempDir shm("/dev/shm");
    struct Case {
        const char* name;
        std::string from;
        std::string to;
    };
    const Case cases[] = {
        {"same file system", work / "a", work / "b"},
        {"across file systems", shm / "a", work / "c"},
    };
    for (const auto& c : cases) {
        const std::string content = test::randomBytes(3 * kMiB + 5, 3);
        writeBytes(c.from, content);
        writeBytes(c.to, "old");
        // Set after the content is written, since writing would move the modification time to now.
        setFileTime(c.from, 1600000000);
        EXPECT_FALSE(renameFile(c.from, c.to)) << c.name;
        EXPECT_FALSE(fileExists(c.from)) << c.name;
        EXPECT_EQ(readBytes(c.to), content) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(c.to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << c.name << ": the time travels with the file";
    }
    EXPECT_EQ(renameFile(work / "missing", work / "x"), std::errc::no_such_file_or_directory);
}

// Unlike renameFile, an existing target is an error here, and both files must keep their content.
TEST(FileFunctions, MoveFileNeverReplaces)
{
    TempDir work;
    TempDir shm("/dev/shm");
    struct Case {
        const char* name;
        std::string from;
    };
    for (const auto& c : {Case{"same file system", work / "src"}, Case{"across file systems", shm / "src"}}) {
        writeBytes(c.from, "new");
        writeBytes(work / "dst", "existing");
        EXPECT_EQ(moveFile(c.from, work / "dst"), std::errc::file_exists) << c.name;
        EXPECT_EQ(readBytes(work / "dst"), "existing") << c.name;
        EXPECT_EQ(readBytes(c.from), "new") << c.name;
    }
}

// Gives each test three files to move and helpers for the usual plan and for checking that nothing
// has moved.
class MoveFiles : public ::testing::Test {
protected:
    // old/sub/a.bin, old/b.bin, old/c.bin with distinct content.
    void SetUp() override
    {
        // Each file contains its own path as text, so after a move the content still tells where
        // it came from.
        for (const auto& name : {"old/sub/a.bin", "old/b.bin", "old/c.bin"})
            writeBytes(dir / name, name);
    }
    // Pairs of source and destination in the order in which they are moved; tests change single
    // pairs to make a chosen step fail.
    std::vector<std::pair<std::string, std::string>> plan(const std::string& target)
    {
        return {{dir / "old/sub/a.bin", target + "/sub/a.bin"},
                {dir / "old/b.bin", target + "/b.bin"},
                {dir / "old/c.bin", target + "/c.bin"}};
    }
    void expectAtSources()
    {
        for (const auto& name : {"old/sub/a.bin", "old/b.bin", "old/c.bin"})
            EXPECT_EQ(readBytes(dir / name), name);
    }

    TempDir dir;
};

TEST_F(MoveFiles, MovesAndPrunesEmptiedDirectoriesBelowTheBase)
{
    // The second argument is the base: directories emptied by the move are removed below it, but
    // never the base itself.
    EXPECT_EQ(moveFiles(plan(dir / "new"), dir / "old"), "");
    for (const auto& name : {"sub/a.bin", "b.bin", "c.bin"})
        EXPECT_EQ(readBytes(dir / ("new/" + std::string(name))), "old/" + std::string(name));
    EXPECT_FALSE(fileExists(dir / "old/sub")) << "emptied directory removed";
    EXPECT_TRUE(fileExists(dir / "old")) << "the base itself stays";
}

TEST_F(MoveFiles, PruningComparesWholePathElements)
{
    // A base of .../d/dl must not prune .../d/dl2, which merely shares its text.
    writeBytes(dir / "d/dl2/sub/x.bin", "x");
    ::mkdir((dir / "d/dl").c_str(), 0755);
    // The emptied directory lies outside the base, so it has to stay.
    EXPECT_EQ(moveFiles({{dir / "d/dl2/sub/x.bin", dir / "new/x.bin"}}, dir / "d/dl"), "");
    EXPECT_TRUE(fileExists(dir / "d/dl2/sub"));
    EXPECT_EQ(moveFiles({{dir / "new/x.bin", dir / "d/dl/y/x.bin"}}, dir / "new/"), "");
    EXPECT_TRUE(fileExists(dir / "new")) << "a trailing slash still names the base";
}

TEST_F(MoveFiles, KeepsAnExistingDestination)
{
    // The conflict is with the second pair, so the test also shows what becomes of the first one.
    writeBytes(dir / "new/b.bin", "someone else's");
    EXPECT_EQ(moveFiles(plan(dir / "new"), dir / "old"), (dir / "new/b.bin") + " already exists");
    expectAtSources();
    EXPECT_EQ(readBytes(dir / "new/b.bin"), "someone else's");
    // Moving the first file would have made this directory, so its absence shows that no trace of
    // that move is left.
    EXPECT_FALSE(fileExists(dir / "new/sub"));
}

TEST_F(MoveFiles, RollsBackWhenALaterFileFails)
{
    auto pairs = plan(dir / "new");
    // The third file's directory is a regular file: its move fails even as root.
    writeBytes(dir / "blocker", "file");
    // The first two pairs are fine and get moved before this one fails, so there is something to
    // bring back.
    pairs[2].second = dir / "blocker/c.bin";
    const std::string message = moveFiles(pairs, dir / "old");
    // rfind with position 0 tests only for a match at the start; the system's own error text
    // follows it and is not compared.
    EXPECT_EQ(message.rfind("Cannot move " + pairs[2].first + " to " + pairs[2].second + ": ", 0), 0u)
        << message;
    EXPECT_EQ(message.find("could not be moved back"), std::string::npos) << message;
    expectAtSources();
    EXPECT_FALSE(fileExists(dir / "new/b.bin"));
}

TEST_F(MoveFiles, ReportsAFailedRollBack)
{
    // The second pair takes the place the first file came from (as a
    // directory), so the first file cannot go back; the third pair fails.
    writeBytes(dir / "blocker", "file");
    writeBytes(dir / "other/q.bin", "q");
    // After the first pair old/b.bin is free, and the second makes a directory of that name to
    // hold q.bin. When the third fails, q.bin can return, but old/b.bin is no longer free for the
    // first file.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {dir / "old/b.bin", dir / "new/b.bin"},
        {dir / "other/q.bin", dir / "old/b.bin/q.bin"},
        {dir / "old/c.bin", dir / "blocker/c.bin"},
    };
    const std::string message = moveFiles(pairs, dir / "old");
    EXPECT_NE(message.find("Cannot move " + pairs[2].first), std::string::npos) << message;
    // The message names where the stranded file is now and where it belongs, so it can be found
    // and moved by hand.
    EXPECT_NE(message.find((dir / "new/b.bin") + " could not be moved back to " + (dir / "old/b.bin")),
              std::string::npos)
        << message;
    EXPECT_EQ(readBytes(dir / "new/b.bin"), "old/b.bin") << "the file that could not go back is kept";
    // One failed return does not keep the other files from being moved back.
    EXPECT_EQ(readBytes(dir / "other/q.bin"), "q");
}

TEST_F(MoveFiles, MovesAcrossFileSystems)
{
    TempDir shm("/dev/shm");
    // Several MiB and an odd 3 bytes, so a copy made in blocks has to handle a short last one.
    const std::string content = test::randomBytes(5 * kMiB + 3, 9);
    writeBytes(shm / "dl/sub/big.bin", content);
    writeBytes(shm / "dl/small.bin", "small");
    EXPECT_EQ(moveFiles({{shm / "dl/sub/big.bin", dir / "new/sub/big.bin"},
                         {shm / "dl/small.bin", dir / "new/small.bin"}},
                        shm / "dl"),
              "");
    EXPECT_EQ(readBytes(dir / "new/sub/big.bin"), content);
    EXPECT_EQ(readBytes(dir / "new/small.bin"), "small");
    EXPECT_FALSE(fileExists(shm / "dl/sub/big.bin"));
    // Pruning works on the source's file system as it does for a plain rename: sub is removed and
    // the base dl stays.
    EXPECT_FALSE(fileExists(shm / "dl/sub"));
    EXPECT_TRUE(fileExists(shm / "dl"));
}

}  // namespace
}  // namespace tulvo
