/*
 * Follows an input file from its bytes to the entries made of it. readInputFile returns the raw
 * text of a path, or of the given stream when the path is "-". parseInputFile turns such text into
 * entries, which hold uris and options in file order, and describe prints them for comparison.
 * takeStoppedResult then removes the error-code and error-message pairs from an entry and returns
 * the result they record, if there is one. The reading tests work in a temporary directory made by
 * their fixture.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/gid.h"
#include "core/input_file.h"
#include "core/options.h"

namespace tulvo {
namespace {

// Entries printed one per line as "uri|uri {name=value}{name=value}" so a
// table can state the whole expected parse in one string.
std::string describe(const std::vector<InputEntry>& entries)
{
    std::string out;
    for (const auto& entry : entries) {
        std::string uris;
        for (const auto& uri : entry.uris)
            uris += (uris.empty() ? "" : "|") + uri;
        out += uris + " ";
        for (const auto& [name, value] : entry.options)
            out += "{" + name + "=" + value + "}";
        out += "\n";
    }
    return out;
}

// A blank or tab in the first byte makes an option line, '#' a comment, and other text a uri line.
// That is why " #dir=/t" is an option named "#dir", while a line holding just \x0b opens an entry
// without uris that takes the options below it. An option line is trimmed at both ends and split
// at its first '=': " dir = /tmp " gives the name "dir " and the value " /tmp".
TEST(InputFile, ParsesLinesByTheirFirstByte)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } const cases[] = {
        {"one uri with options", "http://a/x\n dir=/tmp\n\tsplit=4\n",
         "http://a/x {dir=/tmp}{split=4}\n"},
        {"mirrors on one line", "http://a/x\thttp://b/x\n", "http://a/x|http://b/x \n"},
        {"double tab and trailing blanks drop empty uris", "http://a/x\t\thttp://b/x  \t \n",
         "http://a/x|http://b/x \n"},
        {"option line before any entry is ignored", " dir=/tmp\nhttp://a/x\n out=f\n",
         "http://a/x {out=f}\n"},
        {"option line without equals is ignored", "http://a/x\n justtext\n out=f\n",
         "http://a/x {out=f}\n"},
        {"blanks around equals stay in name and value", "http://a/x\n dir = /tmp \n",
         "http://a/x {dir = /tmp}\n"},
        {"value keeps later equals signs", "http://a/x\n header=A=b\n",
         "http://a/x {header=A=b}\n"},
        {"empty name goes through", "http://a/x\n =v\n", "http://a/x {=v}\n"},
        {"comment only in the first byte", "# note\nhttp://a/x\n #dir=/t\n",
         "http://a/x {#dir=/t}\n"},
        {"empty and lone CR lines skipped", "\n\r\nhttp://a/x\n\n\r\n out=f\n",
         "http://a/x {out=f}\n"},
        {"CRLF reads as LF", "http://a/x\r\n out=f\r\nhttp://b/y\r\n",
         "http://a/x {out=f}\nhttp://b/y \n"},
        {"two CRs leave one which trimming removes", "http://a/x\r\r\n out=f\r\r\n",
         "http://a/x {out=f}\n"},
        {"last line without LF", "http://a/x\n out=f", "http://a/x {out=f}\n"},
        {"leading BOM skipped", "\xEF\xBB\xBFhttp://a/x\n", "http://a/x \n"},
        {"BOM elsewhere is a uri byte", "http://a/x\n\xEF\xBB\xBFhttp://b\n",
         "http://a/x \n\xEF\xBB\xBFhttp://b \n"},
        {"uri line of blanks starts an empty entry", "http://a/x\n\x0b\n out=f\n",
         "http://a/x \n {out=f}\n"},
        {"duplicates kept in file order", "u\n header=A: 1\n header=B: 2\n",
         "u {header=A: 1}{header=B: 2}\n"},
        {"empty text", "", ""},
        {"only a BOM", "\xEF\xBB\xBF", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(parseInputFile(c.text)), c.expected) << c.name;
}

// Both names leave the options even when no result comes of them, so they don't go on as ordinary
// options. A code outside 1..32 becomes 1, and so do an empty and an overflowing value, which are
// first recorded as 0. Text that is not a number records nothing and leaves an earlier code
// standing: "5" followed by "x" gives 5. A message without a code gives no result.
TEST(InputFile, TakesTheStoppedResult)
{
    struct Case {
        const char* name;
        OptionPairs options;
        std::optional<int32_t> code;
        std::string message;
        OptionPairs left;
    } const cases[] = {
        {"code and message", {{"gid", "1"}, {"error-code", "7"}, {"error-message", "boom"}, {"dir", "d"}},
         7, "boom", {{"gid", "1"}, {"dir", "d"}}},
        {"code above 32 becomes 1", {{"error-code", "99"}}, 1, "", {}},
        {"negative code becomes 1", {{"error-code", "-3"}}, 1, "", {}},
        {"overflow records 0 which becomes 1", {{"error-code", "99999999999"}}, 1, "", {}},
        {"empty value records 0", {{"error-code", ""}}, 1, "", {}},
        {"leading zeros allowed", {{"error-code", "0032"}}, 32, "", {}},
        {"letter gives nothing and drops both", {{"error-code", "7x"}, {"error-message", "m"}, {"out", "o"}},
         std::nullopt, "", {{"out", "o"}}},
        {"plus sign refused", {{"error-code", "+7"}}, std::nullopt, "", {}},
        {"minus alone refused", {{"error-code", "-"}}, std::nullopt, "", {}},
        {"bad later value keeps earlier code", {{"error-code", "5"}, {"error-code", "x"}}, 5, "", {}},
        {"later message wins", {{"error-message", "a"}, {"error-code", "2"}, {"error-message", "b"}}, 2, "b", {}},
        {"names are case-sensitive", {{"Error-Code", "5"}}, std::nullopt, "", {{"Error-Code", "5"}}},
        {"message alone dropped", {{"error-message", "m"}}, std::nullopt, "", {}},
        {"int32 minimum is in range of the reader", {{"error-code", "-2147483648"}}, 1, "", {}},
    };
    for (const auto& c : cases) {
        // The call changes the entry's options, so the row's pairs are copied into a fresh entry
        // and the table stays as written.
        InputEntry entry{{"u"}, c.options};
        const auto result = takeStoppedResult(entry);
        // Has to be an ASSERT: the code below dereferences c.code whenever there is a result,
        // which is valid only if both agree on having one.
        ASSERT_EQ(result.has_value(), c.code.has_value()) << c.name;
        if (result) {
            EXPECT_EQ(errorNumber(result->code), *c.code) << c.name;
            EXPECT_EQ(result->message, c.message) << c.name;
        }
        EXPECT_EQ(entry.options, c.left) << c.name;
    }
}

class InputFileRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep test processes that run at the same time out of
        // each other's directories.
        dir = std::filesystem::temp_directory_path() /
              ("tulvex-input-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(InputFileRead, ReadsFilesAndTheHyphenFromTheStream)
{
    const auto file = dir / "list.txt";
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before it is read. Binary mode keeps the "\r\n" as written; the reader hands it on
    // unchanged, and dealing with line ends is left to the parser.
    std::ofstream(file, std::ios::binary) << "http://a/x\r\n gid=1\n";
    // An empty stream shows where the text came from: if the path were ignored and the stream
    // read, the result would be empty.
    std::istringstream none;
    EXPECT_EQ(readInputFile(file.string(), none), "http://a/x\r\n gid=1\n");

    std::istringstream in("http://b/y\n pause=true\n");
    EXPECT_EQ(readInputFile("-", in), "http://b/y\n pause=true\n");
    std::istringstream empty;
    EXPECT_EQ(readInputFile("-", empty), "");
}

TEST_F(InputFileRead, RefusesWhatIsNotAReadableFile)
{
    const std::string missing = (dir / "missing").string();
    const std::string directory = dir.string();
    const std::pair<std::string, std::string> cases[] = {{missing, "no such file or directory"},
                                                         {directory, "it is a directory"}};
    for (const auto& [path, reason] : cases) {
        // The stream holds a valid line, so a reader that fell back to it for a bad path would
        // return normally and reach ADD_FAILURE. That macro doesn't end the test, and the next
        // path is still tried.
        std::istringstream in("http://a\n");
        try {
            readInputFile(path, in);
            ADD_FAILURE() << path << " was read";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_EQ(std::string(e.what()), "Cannot read input file " + path + ": " + reason);
        }
    }
}

}  // namespace
}  // namespace tulvo
