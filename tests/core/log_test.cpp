/*
 * Checks log output by formatting single messages in memory and by reading back the files that a
 * configured log writes. log::init takes a Config with a level for the file and one for the
 * console, and the free logging functions work from the latest setup, so each case calls it before
 * it logs or asks what is enabled. The fixture gives each file test its own directory and reads
 * files in binary, which keeps the CR LF line ends visible.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "core/log.h"

namespace tulvo {
namespace {

std::string formatAt(int level, const std::string& pattern)
{
    auto formatter = log::makeFormatter(pattern);
    spdlog::details::log_msg msg("tulvo", static_cast<spdlog::level::level_enum>(level), "hello");
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    return fmt::to_string(out);
}

TEST(Log, LevelFlagPrintsTheProgramsNamesAndLinesEndInCrLf)
{
    // The index is spdlog's own level number, and the program's names sit one step lower: spdlog's
    // trace (0) prints as debug, its debug (1) as info, its info (2) as notice. Warn (3) keeps its
    // name, and err, critical and off (4 to 6) print as error.
    const char* expected[] = {"debug", "info", "notice", "warn", "error", "error", "error"};
    for (int level = 0; level < 7; ++level)
        EXPECT_EQ(formatAt(level, "[%*] %v"), std::string("[") + expected[level] + "] hello\r\n") << level;
    EXPECT_TRUE(std::regex_match(formatAt(3, "%Y-%m-%d %H:%M:%S.%e [%*] %v"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[warn\] hello\r\n)")));
}

TEST(Log, ParseLevelIsExact)
{
    log::Level level = log::Level::Info;
    EXPECT_TRUE(log::parseLevel("warn", level));
    EXPECT_EQ(level, log::Level::Warn);
    // A refused name leaves the output argument alone, so level still holds Warn from the call
    // above. "warning" is refused here, although the log-level option accepts it and stores
    // "warn".
    EXPECT_FALSE(log::parseLevel("WARN", level));
    EXPECT_FALSE(log::parseLevel("warning", level));
    EXPECT_EQ(level, log::Level::Warn);
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path()
            / ("tulvex-log-" + std::to_string(::getpid()) + "-"
               + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes without creating, so log::init has to make the directory itself, and nothing
        // left by an earlier run is counted.
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
};

TEST_F(LogFile, FileLevelFiltersAndWarningsReachTheDiskAtOnce)
{
    const auto file = dir_ / "sub" / "log.txt";  // missing parents are created
    log::Config config;
    config.file = file.string();
    config.fileLevel = log::Level::Info;
    config.consoleLevel = log::Level::Error;
    config.maxSize = 1 << 20;
    config.maxFiles = 2;
    log::init(config);
    EXPECT_TRUE(log::initialized());
    EXPECT_FALSE(log::enabled(log::Level::Debug));
    EXPECT_TRUE(log::enabled(log::Level::Info));

    log::debug("not {}", "written");
    log::info("number {}", 1);
    log::warn("number {}", 2);
    // No flush: a warning flushes everything before it.
    const std::string text = read(file);
    // The match covers the whole text, so the debug line, or one more line of any kind, would fail
    // it.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\S+ \S+ \[info\] number 1\r\n\S+ \S+ \[warn\] number 2\r\n)")))
        << text;
}

TEST_F(LogFile, RotationKeepsTheConfiguredNumberOfFiles)
{
    struct Case {
        int64_t maxFiles;
        int expectedFiles;
    };
    // maxFiles includes the file being written: 1 leaves log.txt alone, 3 leaves it with two
    // numbered older ones.
    const Case cases[] = {{1, 1}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFiles);
        std::filesystem::remove_all(dir_);
        log::Config config;
        config.file = (dir_ / "log.txt").string();
        config.consoleLevel = log::Level::Error;
        config.maxSize = 1024;
        config.maxFiles = c.maxFiles;
        log::init(config);
        // Each message has at least 44 characters, so 200 of them make over 8,800 bytes. That is
        // more than three files of 1024 bytes can hold, and the oldest lines have to be dropped.
        for (int i = 0; i < 200; ++i)
            log::info("line {} of a log that outgrows its size limit", i);
        // Info lines may still be buffered; without the flush the sizes and the search for the
        // last line could miss them.
        log::flush();
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            ++files;
            EXPECT_LE(std::filesystem::file_size(entry.path()), 1024u) << entry.path();
        }
        EXPECT_EQ(files, c.expectedFiles);
        EXPECT_NE(read(dir_ / "log.txt").find("line 199 "), std::string::npos);
        if (c.maxFiles == 3) {
            EXPECT_TRUE(std::filesystem::exists(dir_ / "log.2.txt"));
        }
    }
}

TEST_F(LogFile, TheSmallestSinkLevelDecidesWhatIsFormatted)
{
    using L = log::Level;
    struct Case {
        const char* file;  // "" none, "-" standard output, "f" a file
        L fileLevel;
        L consoleLevel;
        L minimum;
    };
    const Case cases[] = {
        {"", L::Debug, L::Error, L::Error},   // no file: the file level plays no part
        {"", L::Debug, L::Notice, L::Notice},
        {"f", L::Info, L::Error, L::Info},
        {"f", L::Error, L::Debug, L::Debug},
        {"-", L::Warn, L::Notice, L::Notice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        log::Config config;
        config.file = std::string(c.file) == "f" ? (dir_ / "log.txt").string() : c.file;
        config.fileLevel = c.fileLevel;
        config.consoleLevel = c.consoleLevel;
        log::init(config);
        // Comparing numbers works because Level's values rise with severity. For a file at Info
        // and a console at Error, Info and above must be enabled, since the file still wants them.
        for (int level = 0; level <= 4; ++level)
            EXPECT_EQ(log::enabled(static_cast<L>(level)), level >= static_cast<int>(c.minimum)) << level;
    }
}

TEST_F(LogFile, AnUnopenableFileThrows)
{
    std::filesystem::create_directories(dir_);
    // A regular file stands where the path needs a directory. Opening below it fails whatever
    // rights the user has, which a test based on permissions could not promise.
    std::ofstream(dir_ / "plain") << "x";
    log::Config config;
    config.file = (dir_ / "plain" / "log.txt").string();
    EXPECT_ANY_THROW(log::init(config));
}

}  // namespace
}  // namespace tulvo
