/*
 * Checks how arguments and configuration text become ordered name/value pairs, and how those pairs
 * are merged into one global option set. The first tests feed tables of input to parseCommandLine
 * and parseConfig and compare the pairs, the URIs or the error text. The later ones pass parsed
 * arguments on to buildGlobalOptions, which also reads a configuration file. Their fixture points
 * XDG_CONFIG_HOME at a directory of its own, so a test must write its file there before it builds
 * the options. That variable belongs to the whole process and is put back after each test.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_line.h"
#include "core/error.h"
#include "core/path.h"

namespace tulvo {
namespace {

// A row describes either a success or a failure. When error is set, options and uris are not
// compared and stay empty in the table.
struct ArgsCase {
    const char* what;
    std::vector<std::string> args;
    OptionPairs options;
    std::vector<std::string> uris;
    const char* error;  // null: parses
};

// Letters in one argument are read from left to right: "-cV" sets two booleans, while in "-cd" the
// "d" needs a value and takes the next argument. A needed value is taken whatever it looks like,
// so "--dir -q" sets dir to "-q". Booleans and a bare --help never take the next argument, which
// then counts as a URI. An unknown long option is assumed to need a value and is passed on as a
// pair.
const ArgsCase kArgsCases[] = {
    {"short option with a separate value", {"-d", "/tmp/x"}, {{"dir", "/tmp/x"}}, {}, nullptr},
    {"short option with an attached value", {"-d/tmp/x"}, {{"dir", "/tmp/x"}}, {}, nullptr},
    {"boolean letters chain", {"-cV"}, {{"continue", "true"}, {"check-integrity", "true"}}, {}, nullptr},
    {"a value letter ends the chain", {"-cd", "/x"}, {{"continue", "true"}, {"dir", "/x"}}, {}, nullptr},
    {"bare -h", {"-h"}, {{"help", "#basic"}}, {}, nullptr},
    {"-h with a topic", {"-h#all"}, {{"help", "#all"}}, {}, nullptr},
    {"bare --help takes no value", {"--help", "#all"}, {{"help", "#basic"}}, {"#all"}, nullptr},
    {"--help=topic", {"--help=#all"}, {{"help", "#all"}}, {}, nullptr},
    {"a bool does not take the next argument", {"--quiet", "http://h/f"}, {{"quiet", "true"}}, {"http://h/f"}, nullptr},
    {"a value may look like an option", {"--dir", "-q"}, {{"dir", "-q"}}, {}, nullptr},
    {"value after the first equals sign", {"--header=A=B", "--out="}, {{"header", "A=B"}, {"out", ""}}, {}, nullptr},
    {"unknown long option swallows the next argument", {"--bogus", "x"}, {{"bogus", "x"}}, {}, nullptr},
    {"retired boolean without a value", {"--async-dns", "u"}, {{"async-dns", "true"}}, {"u"}, nullptr},
    {"old boolean alias without a value", {"--bt-require-crypto"}, {{"bt-require-crypto", "true"}}, {}, nullptr},
    {"double dash ends the options", {"--", "-x", "--dir"}, {}, {"-x", "--dir"}, nullptr},
    {"a lone hyphen and the empty text are URIs", {"-", ""}, {}, {"-", ""}, nullptr},
    {"long option missing its value", {"--dir"}, {}, {}, "--dir requires a value"},
    {"unknown long option missing its value", {"--bogus"}, {}, {}, "--bogus requires a value"},
    {"unknown letter", {"-cy"}, {}, {}, "Unknown option -y"},
    {"short option missing its value", {"-q", "-d"}, {}, {}, "-d requires a value"},
};

TEST(CommandLine, ArgumentVectors)
{
    for (const auto& c : kArgsCases) {
        SCOPED_TRACE(c.what);
        try {
            ParsedArgs parsed = parseCommandLine(c.args);
            // A row that should have failed but parsed ends the whole test here, since a fatal
            // assertion returns from the function. The one in the handler below also keeps a null
            // text away from the string comparison.
            ASSERT_EQ(c.error, nullptr) << "parsed";
            EXPECT_EQ(parsed.options, c.options);
            EXPECT_EQ(parsed.uris, c.uris);
        } catch (const Error& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.code, ErrorCode::BadInput);
        }
    }
}

TEST(CommandLine, LastOptionValueTakesTheLastPair)
{
    // The bare -h puts "#basic" into the list first, so help occurs twice and the later "#http"
    // must win. A name that was not given yields nullopt, not an empty value.
    ParsedArgs parsed = parseCommandLine({"-h", "--help=#http", "--dir=a"});
    EXPECT_EQ(lastOptionValue(parsed, "help"), "#http");
    EXPECT_EQ(lastOptionValue(parsed, "version"), std::nullopt);
}

// As with the argument rows, a null error means that the pairs are compared.
struct ConfigCase {
    const char* what;
    const char* text;
    OptionPairs pairs;
    const char* error;
};

const ConfigCase kConfigCases[] = {
    {"blanks around names and values", "  dir = /d  \n\tsplit=4\t", {{"dir", "/d"}, {"split", "4"}}, nullptr},
    {"CR LF lines", "dir=/d\r\nquiet\r\n", {{"dir", "/d"}, {"quiet", "true"}}, nullptr},
    {"comments and blank lines", "# dir=x\n\n   \n  #split=2\nout=a#b", {{"out", "a#b"}}, nullptr},
    {"empty value kept", "out=", {{"out", ""}}, nullptr},
    {"value keeps later equals signs", "header=X-A=1", {{"header", "X-A=1"}}, nullptr},
    {"retired boolean alone", "enable-mmap", {{"enable-mmap", "true"}}, nullptr},
    {"unknown names pass the reader", "bogus=1", {{"bogus", "1"}}, nullptr},
    {"a value option alone", "quiet\n\ndir\n", {}, "/etc/t.conf:3: expected name=value"},
    {"an unknown name alone", "bogus", {}, "/etc/t.conf:1: expected name=value"},
};

TEST(CommandLine, ConfigurationLines)
{
    for (const auto& c : kConfigCases) {
        SCOPED_TRACE(c.what);
        try {
            // The text is passed in directly; the path serves as the prefix of the error messages.
            OptionPairs pairs = parseConfig(c.text, "/etc/t.conf");
            ASSERT_EQ(c.error, nullptr) << "parsed";
            EXPECT_EQ(pairs, c.pairs);
        } catch (const Error& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.code, ErrorCode::BadInput);
        }
    }
}

// A private configuration home for the global option set.
class GlobalOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() / ("tulvex-conf-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "tulvo");
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid afterwards.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old)
            oldXdg_ = old;
        hadXdg_ = old != nullptr;
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }

    void TearDown() override
    {
        // A variable that was unset must be unset again, not left as empty text, so the flag is
        // kept apart from the saved value.
        if (hadXdg_)
            ::setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(dir_);
    }

    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the options are built. A second call replaces the earlier contents.
    void writeConfig(const std::string& text) { std::ofstream(dir_ / "tulvo" / "tulvo.conf") << text; }

    std::filesystem::path dir_;
    std::string oldXdg_;
    bool hadXdg_ = false;
};

TEST_F(GlobalOptions, TheCommandLineWinsAndListsKeepBoth)
{
    writeConfig("split=4\nheader=From-File: 1\ntimeout=9\n");
    // split is set in both places and the command line's 2 replaces the file's 4. header is a
    // list, so both values stay, the file's first, joined by a newline. timeout appears only in
    // the file and keeps its 9.
    auto options = buildGlobalOptions(parseCommandLine({"--split=2", "--header=From-Cli: 2"}));
    EXPECT_EQ(options->get("split"), "2");
    EXPECT_EQ(options->get("timeout"), "9");
    EXPECT_EQ(options->get("header"), "From-File: 1\nFrom-Cli: 2");
}

TEST_F(GlobalOptions, NoConfSkipsTheFileUntilALaterFalse)
{
    writeConfig("split=4\n");
    struct Case {
        std::vector<std::string> args;
        const char* split;
    };
    // 16 is the built-in value of split and shows that the file was skipped; 4 shows that it was
    // read. When no-conf is repeated, the last one decides.
    const Case cases[] = {
        {{"--no-conf"}, "16"},
        {{"--no-conf", "--no-conf=false"}, "4"},
        {{"--no-conf=false", "--no-conf"}, "16"},
        {{}, "4"},
    };
    for (const auto& c : cases) {
        auto options = buildGlobalOptions(parseCommandLine(c.args));
        EXPECT_EQ(options->get("split"), c.split) << testing::PrintToString(c.args);
    }
}

TEST_F(GlobalOptions, ExplicitPathsMustBeReadableTheDefaultNeedNotExist)
{
    // With no file at the default place the options must still build, with split at its built-in
    // 16. A path given by --conf-path gets no such leniency.
    std::filesystem::remove(dir_ / "tulvo" / "tulvo.conf");
    EXPECT_EQ(buildGlobalOptions(parseCommandLine({}))->get("split"), "16");

    const std::string missing = (dir_ / "missing.conf").string();
    try {
        buildGlobalOptions(parseCommandLine({"--conf-path=" + missing}));
        // Reached only if the missing file was accepted. The macro records a failure and returns
        // without throwing, so the handler below does not see it.
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read configuration file " + missing + ": no such file or directory");
        EXPECT_EQ(e.code, ErrorCode::BadInput);
    }

    const std::string other = (dir_ / "other.conf").string();
    std::ofstream(other) << "split=7\n";
    EXPECT_EQ(buildGlobalOptions(parseCommandLine({"--conf-path=" + other}))->get("split"), "7");
}

TEST_F(GlobalOptions, ConfigurationErrorsNameTheFileAndLine)
{
    // A malformed line, and names and values the options refuse, alike.
    const std::string path = (dir_ / "tulvo" / "tulvo.conf").string();
    // The blank line, the comment line and the CR LF ending each count as they stand in the file.
    // The second and third texts are well formed, so their errors come from the option checks and
    // must still carry the position of the pair.
    const struct {
        const char* text;
        std::string message;
    } cases[] = {
        {"split=2\n\nout\n", path + ":3: expected name=value"},
        {"split=2\n# x\ntimeout=0\n", path + ":3: Invalid value for --timeout: '0' (expected 1..600)"},
        {"split=2\r\ndirr=/x\r\n", path + ":2: Unknown option --dirr"},
    };
    for (const auto& c : cases) {
        writeConfig(c.text);
        try {
            buildGlobalOptions(parseCommandLine({}));
            // This failure is not fatal, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(GlobalOptions, AnEmptyDirBecomesTheWorkingDirectory)
{
    // An explicit empty value is replaced by the full path of the current directory, while leaving
    // the option out keeps the built-in ".".
    auto options = buildGlobalOptions(parseCommandLine({"--dir="}));
    EXPECT_EQ(options->get("dir"), pathToUtf8(std::filesystem::current_path()));
    EXPECT_EQ(buildGlobalOptions(parseCommandLine({}))->get("dir"), ".");
}

}  // namespace
}  // namespace tulvo
