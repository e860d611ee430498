/*
 * Checks path, file-name and file helpers against tables of inputs and exact results. The
 * text-only tests need no set-up. The home and config lookups run under environment variables that
 * scoped objects change and restore, and the file tests work in a temporary directory made before
 * the test and deleted after it. writeFileAtomic is both tested here and used to lay out files for
 * the readFile and makeDirectories tests, so a break in it shows up in several places. A case name
 * or the input is streamed into the failure message to tell which row failed.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/path.h"
#include "core/text.h"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

// A private directory per test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string that
        // is read back afterwards.
        std::string pattern = (fs::temp_directory_path() / "tulvex-path-XXXXXX").string();
        // A failed ASSERT in SetUp skips the test body, so no test runs with an empty dir.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps remove_all from throwing out of the teardown. A directory
        // that cannot be removed does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string file(std::string_view name) const { return (dir / name).string(); }

    fs::path dir;
};

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnv {
public:
    // A null value removes the variable, while "" sets it to an empty text; the tests rely on that
    // difference. Only the pointer to the name is kept, so it must outlive the object, as a string
    // literal does.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied into a string because the setenv or unsetenv below may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        // An empty optional means the variable was not set before, so it is removed again. A
        // variable that was set to "" holds an empty string here and is put back as such.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The home directory the system's user database records for the real user id, independent of HOME.
// It is "" when there is no entry or the entry has no directory.
std::string passwordHome()
{
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(Path, ConversionKeepsBytesAndTurnsBackslashesIntoSlashes)
{
    EXPECT_EQ(pathToUtf8(pathFromUtf8("C:\\dl\\file.bin")), "C:/dl/file.bin");
    // The lone 0xE9 bytes are not valid UTF-8, so a conversion that repaired or rejected them
    // would change the name and miss the file on disk.
    EXPECT_EQ(pathToUtf8(pathFromUtf8("/dl/\xE9t\xE9")), "/dl/\xE9t\xE9");  // bytes stay bytes
}

TEST(Path, ResolveJoinsOnlyRelativePaths)
{
    // Backslashes count as separators before the absolute test is made: "\\abs\\x.bin" becomes
    // "/abs/x.bin" and so replaces the base, while "sub\\x.bin" is joined to it. An empty base
    // adds no separator, which keeps "x.bin" relative.
    struct Case {
        std::string_view base, path, out;
    } const cases[] = {
        {"/dl", "x.bin", "/dl/x.bin"},
        {"/dl/", "x.bin", "/dl/x.bin"},
        {"/dl", "sub\\x.bin", "/dl/sub/x.bin"},
        {"/dl", "/abs/x.bin", "/abs/x.bin"},
        {"/dl", "\\abs\\x.bin", "/abs/x.bin"},
        {"", "x.bin", "x.bin"},
        {"rel", "x.bin", "rel/x.bin"},
        // As a path object joins them: one separator added only where the
        // base does not end in one, the rest kept as written.
        {"/dl", "", "/dl/"},
        {"/dl/", "", "/dl/"},
        {"/", "x.bin", "/x.bin"},
        {".", "x.bin", "./x.bin"},
        {"/dl/..", "x.bin", "/dl/../x.bin"},
        {"/dl//", "a//x.bin", "/dl//a//x.bin"},
        {"dl\\", "x.bin", "dl/x.bin"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolvePath(c.base, c.path), c.out) << c.base << " + " << c.path;
}

TEST(Path, ExtensionIsTheLastNamesFromItsLastDot)
{
    // A dot that starts the last name does not begin an extension, so "/dl/.profile" has none, but
    // in "..x" the last dot is the second character and gives ".x". In "/dl.d/file" the only dot
    // belongs to the directory and is ignored.
    struct Case {
        std::string_view path, extension;
    } const cases[] = {
        {"a.torrent", ".torrent"},
        {"/dl/a.tar.gz", ".gz"},
        {"http://host/dir/file.TORRENT", ".TORRENT"},
        {"/dl.d/file", ""},
        {"/dl/.profile", ""},
        {"/dl/..x", ".x"},
        {"/dl/name.", "."},
        {"/dl/", ""},
        {"..", ""},
        {".", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileExtension(c.path), c.extension) << c.path;
}

TEST(Path, SanitizeFileNameMakesOneSafeName)
{
    // A replaced character costs one underscore, so the two characters before x and the four after
    // it give "__x____". The control-character literal is split into pieces because a hex escape
    // takes every hex digit that follows: "\x01b" would be read as one number. Device names match
    // without regard to case, on the part before the first dot.
    struct Case {
        std::string_view name;
        std::string in, out;
    } const cases[] = {
        {"reserved characters", "a:b*c.txt", "a_b_c.txt"},
        {"separators", "a/b\\c", "a_b_c"},
        {"quotes and angles", "\"<x>|?\"", "__x____"},
        {"controls and DEL", "a\x01" "b\x7f" "c\td", "a_b_c_d"},
        {"device name with extension", "CON.txt", "_CON.txt"},
        {"device name with digit", "Com7", "_Com7"},
        {"digit zero is no device", "com0", "com0"},
        {"printer port", "lpt9.log", "_lpt9.log"},
        {"nul with two extensions", "nul.tar.gz", "_nul.tar.gz"},
        {"longer stem is no device", "auxiliary.txt", "auxiliary.txt"},
        {"trailing dots and spaces", " x . . ", "x"},
        {"dot dot", "..", ""},
        {"dot", ".", ""},
        {"blanks", "   ", ""},
        {"empty", "", ""},
        {"hidden file kept", ".config", ".config"},
        {"latin-1 repaired", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"utf-8 kept", "\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeFileName(c.in), c.out) << c.name;
}

TEST(Path, SanitizeFileNameCutsLongNamesKeepingExtensionAndCharacters)
{
    // The limit is 240 bytes, not characters. With ".mkv" the stem is cut from 296 to 240 - 4 =
    // 236 bytes. A 41-byte extension is not kept, so the plain first 240 bytes remain. In the
    // third row the two-byte character fills bytes 240 and 241, so a cut at 240 would split it and
    // the result stops at 239.
    struct Case {
        std::string_view name;
        std::string in, out;
    } const cases[] = {
        {"short extension kept", std::string(296, 'a') + ".mkv", std::string(236, 'a') + ".mkv"},
        {"long extension dropped", std::string(259, 'a') + "." + std::string(40, 'b'),
         std::string(259, 'a').substr(0, 240)},
        {"cut inside a character drops it", std::string(239, 'a') + "\xC3\xA9" + std::string(60, 'x'),
         std::string(239, 'a')},
        {"exactly 240 stays", std::string(240, 'z'), std::string(240, 'z')},
    };
    for (const auto& c : cases) {
        const std::string out = sanitizeFileName(c.in);
        EXPECT_EQ(out, c.out) << c.name;
        // The next two checks hold for any row, whatever its expected text: the result fits the
        // limit and no character was cut in half.
        EXPECT_LE(out.size(), 240u) << c.name;
        EXPECT_TRUE(isValidUtf8(out)) << c.name;
    }
}

TEST(Path, SamePathComparesNormalisedTextExactly)
{
    // Dot elements, doubled slashes and backslashes are evened out before the comparison, so
    // "D:\\Dl\\.\\x\\..\\a.bin" reduces to "D:/Dl/a.bin". A relative path stays different from an
    // absolute one with the same names.
    struct Case {
        std::string_view a, b;
        bool same;
    } const cases[] = {
        {"D:/Dl/a.bin", "D:\\Dl\\.\\x\\..\\a.bin", true},
        {"/dl//sub/./a", "/dl/sub/a", true},
        {"/dl/a.bin", "/dl/x/../a.bin", true},
        // Linux names are case-sensitive: folding would match another file.
        {"D:/Dl/a.bin", "d:\\dl\\.\\x\\..\\A.BIN", false},
        {"/dl/a", "/dl/b", false},
        {"dl/a", "/dl/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Path, SafeRelativePathsStayInsideTheirDirectory)
{
    // Any ".." element refuses the path, even in "a/../b", which would end up inside again. Only a
    // whole element counts, so "a..b", "..c" and "d.." pass. One letter and a colon is refused as
    // a drive prefix, with or without a slash after it, but the digit in "1:x" makes that an
    // ordinary name.
    struct Case {
        std::string_view in;
        bool safe;
    } const cases[] = {
        {"", false},
        {"/a", false},
        {"\\a", false},
        {"//server/share", false},
        {"D:a", false},
        {"D:/a", false},
        {"c:\\a", false},
        {"a/../b", false},
        {"..", false},
        {"../x", false},
        {"..\\..\\x", false},
        {"a\\..\\b", false},
        {"a/..", false},
        {"a/./b", true},
        {"a/b", true},
        {".", true},
        {"a..b/..c/d..", true},
        {"dir/", true},
        {"1:x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSafeRelativePath(c.in), c.safe) << "'" << c.in << "'";
}

TEST(Path, VolumesAreAlwaysAvailable)
{
    // The mount point does not exist, and the answer is still yes with an empty hint.
    EXPECT_TRUE(isVolumeAvailable("/no/such/mount/x"));
    EXPECT_EQ(driveUnavailableHint("/no/such/mount/x"), "");
}

TEST(Path, HomeDirectoryFallsBackThroughItsSources)
{
    // The expected value is looked up at run time because it depends on the user who runs the
    // tests.
    const std::string fromPasswd = passwordHome();
    struct Case {
        std::string_view name;
        const char* home;
        const char* profile;
        std::string out;
    } const cases[] = {
        {"HOME first", "/home/me", "/profile", "/home/me"},
        {"empty HOME skipped", "", "C:\\Users\\me", "C:/Users/me"},
        {"password database last", nullptr, nullptr, fromPasswd},
    };
    for (const auto& c : cases) {
        // Both variables are set in every row, so the surroundings of the test run cannot leak in.
        // They are restored at the end of each pass, before the next row.
        ScopedEnv home("HOME", c.home);
        ScopedEnv profile("USERPROFILE", c.profile);
        EXPECT_EQ(homeDirectory(), c.out) << c.name;
    }
}

TEST(Path, DefaultConfigPathPrefersAnAbsoluteXdgDirectory)
{
    // A relative XDG_CONFIG_HOME is passed over, not joined to anything: "rel/cfg" leads to the
    // same path as no value at all.
    struct Case {
        std::string_view name;
        const char* xdg;
        const char* home;
        std::string out;
    } const cases[] = {
        {"absolute XDG", "/xdg", "/home/me", "/xdg/tulvo/tulvo.conf"},
        {"relative XDG ignored", "rel/cfg", "/home/me", "/home/me/.config/tulvo/tulvo.conf"},
        {"no XDG", nullptr, "/home/me", "/home/me/.config/tulvo/tulvo.conf"},
        {"neither", nullptr, nullptr, passwordHome() + "/.config/tulvo/tulvo.conf"},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        // Cleared so that the last row, without HOME, has to reach the password database.
        ScopedEnv profile("USERPROFILE", nullptr);
        EXPECT_EQ(defaultConfigPath(), c.out) << c.name;
    }
}

using FileHelpers = TempDir;

TEST_F(FileHelpers, WriteFileAtomicCreatesAndReplacesWhole)
{
    const std::string path = file("session");
    // The length is given because the text holds a NUL: a, NUL, b, CR, LF and 0xFF make 6 bytes.
    // Without it the string would end after "a".
    const std::string binary("a\0b\r\n\xFF", 6);
    // The contents shrink from 100000 bytes to 6 to none, so any tail left over from an earlier,
    // longer write would show.
    ASSERT_TRUE(writeFileAtomic(path, std::string(100000, 'x')));
    EXPECT_EQ(readFile(path), std::string(100000, 'x'));
    ASSERT_TRUE(writeFileAtomic(path, binary));
    EXPECT_EQ(readFile(path), binary);
    ASSERT_TRUE(writeFileAtomic(path, ""));
    // The comparison is with an empty string and not with nullopt: an empty file is still a file
    // that was read.
    EXPECT_EQ(readFile(path), std::string());
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(FileHelpers, WriteFileAtomicGivesTheModeEvenOverALeftoverTemporary)
{
    const std::string path = file("secret");
    const std::string victim = file("victim");
    ASSERT_TRUE(writeFileAtomic(victim, "keep"));
    // A stale world-readable ".tmp" that is a link to another file must
    // neither be written through nor lend its permissions.
    fs::create_symlink(victim, path + ".tmp");
    ASSERT_TRUE(writeFileAtomic(path, "token", 0600));
    struct stat info {};
    // lstat does not follow links. With stat, a link renamed into place would look like the
    // regular file it points to.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path), "token");
    EXPECT_EQ(readFile(victim), "keep");
}

TEST_F(FileHelpers, WriteFileAtomicFailureLeavesTheOldFileAndNoTemporary)
{
    // prepare runs just before its row's write and lays out the obstacle. An ASSERT inside such a
    // lambda leaves only the lambda, not the test.
    struct Case {
        std::string_view name;
        std::string path;
        std::function<void()> prepare;
        std::string oldContent;
        // False where the obstacle itself is the ".tmp" entry: that directory was there before the
        // write and is not expected to vanish.
        bool temporaryGone = true;
    } const cases[] = {
        {"missing directory", file("no/such/dir/f"), [] {}, ""},
        {"target is a directory", file("d"),
         [this] {
             fs::create_directory(file("d"));
             // The file inside keeps the directory from being empty, so a plain remove could not
             // clear it out of the way.
             ASSERT_TRUE(writeFileAtomic(file("d/inner"), "x"));
         },
         ""},
        {"temporary name taken by a directory", file("kept"),
         [this] {
             ASSERT_TRUE(writeFileAtomic(file("kept"), "old"));
             fs::create_directory(file("kept.tmp"));
             ASSERT_TRUE(writeFileAtomic(file("kept.tmp/inner"), "x"));
         },
         "old", false},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_FALSE(writeFileAtomic(c.path, "new")) << c.name;
        // An empty oldContent marks rows that have no earlier file to compare with.
        if (!c.oldContent.empty()) {
            EXPECT_EQ(readFile(c.path), c.oldContent) << c.name;
        }
        if (c.temporaryGone) {
            EXPECT_FALSE(fs::exists(c.path + ".tmp")) << c.name;
        }
    }
}

TEST_F(FileHelpers, MakeDirectoriesMakesWhatIsMissingAndKeepsWhatIsThere)
{
    ASSERT_TRUE(writeFileAtomic(file("plain"), ""));
    fs::create_directory(file("kept"));
    // Set explicitly because the mode from create_directory depends on the umask of the test run.
    fs::permissions(file("kept"), fs::perms(0755));
    fs::create_directory_symlink(file("kept"), file("link"));
    struct Case {
        std::string_view name;
        std::string path;
        bool made;
        std::vector<std::string> created;  // folders that must now have the mode
    } const cases[] = {
        {"an existing folder keeps its mode", file("kept"), true, {}},
        {"a link to a folder serves", file("link"), true, {}},
        {"a missing last element", file("kept/new"), true, {file("kept/new")}},
        {"missing ancestors", file("a/b/c"), true, {file("a"), file("a/b"), file("a/b/c")}},
        {"a trailing slash", file("t/u/"), true, {file("t"), file("t/u")}},
        {"a dot element", file("d/."), true, {file("d")}},
        {"a file in the way", file("plain"), false, {}},
        {"a file as an ancestor", file("plain/sub/x"), false, {}},
    };
    // The rows share one directory and run in order. Every folder that had to be made must carry
    // the requested 0700, not just the last: for "a/b/c" that is a, a/b and a/b/c.
    for (const auto& c : cases) {
        const std::error_code ec = makeDirectories(c.path, 0700);
        if (!c.made) {
            EXPECT_EQ(ec, std::errc::not_a_directory) << c.name;
            continue;
        }
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        EXPECT_TRUE(fs::is_directory(c.path)) << c.name;
        for (const std::string& made : c.created)
            EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << c.name << ": " << made;
    }
    // Checked after the loop because several rows went through this folder, directly, by the link
    // and as the parent of "new"; none may have changed its mode.
    EXPECT_EQ(fs::status(file("kept")).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(FileHelpers, ReadFileReadsOnlyRegularFiles)
{
    ASSERT_TRUE(writeFileAtomic(file("empty"), ""));
    // The fifo has no writer, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    fs::create_symlink(file("empty"), file("link"));
    struct Case {
        std::string_view name;
        std::string path;
        // nullopt means not read, while an empty string means read and found empty.
        std::optional<std::string> out;
    } const cases[] = {
        {"empty file is an empty text", file("empty"), std::string()},
        {"link to a file is read", file("link"), std::string()},
        {"missing file", file("missing"), std::nullopt},
        {"directory is not read", dir.string(), std::nullopt},
        {"fifo is not read and does not block", file("fifo"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readFile(c.path), c.out) << c.name;
}

}  // namespace
}  // namespace tulvo
