#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/gid.h"
#include "core/input_file.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/task.h"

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
        InputEntry entry{{"u"}, c.options};
        const auto result = takeStoppedResult(entry);
        ASSERT_EQ(result.has_value(), c.code.has_value()) << c.name;
        if (result) {
            EXPECT_EQ(result->code, *c.code) << c.name;
            EXPECT_EQ(result->message, c.message) << c.name;
        }
        EXPECT_EQ(entry.options, c.left) << c.name;
    }
}

class InputFileRead : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    std::ofstream(file, std::ios::binary) << "http://a/x\r\n gid=1\n";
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
    for (const auto& path : {missing, directory}) {
        std::istringstream in("http://a\n");
        try {
            readInputFile(path, in);
            ADD_FAILURE() << path << " was read";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, 28);
            EXPECT_EQ(std::string(e.what()), "Cannot read input file " + path);
        }
    }
}

// A download that does nothing on its own: it completes at start when told
// to, and otherwise stays as the engine puts it.
class StubTask : public Task {
public:
    StubTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::vector<std::string> uris,
             bool completeOnStart)
        : Task(engine, gid, std::move(options)), uris_(std::move(uris)), completeOnStart_(completeOnStart)
    {
    }
    void start() override
    {
        if (completeOnStart_)
            complete();
    }
    void stop(bool, std::function<void()> done) override { done(); }
    int64_t totalLength() const override { return 0; }
    int64_t completedLength() const override { return 0; }
    std::vector<FileEntry> files() const override { return {}; }
    std::vector<std::string> uris() const override { return uris_; }

private:
    std::vector<std::string> uris_;
    bool completeOnStart_;
};

class SessionText : public ::testing::Test {
protected:
    SessionText()
    {
        // With RPC on, an idle engine does not shut itself down between polls.
        global->set("enable-rpc", "true");
        engine = std::make_unique<Engine>(global);
    }

    TaskPtr make(Gid gid, std::vector<std::string> uris, const OptionPairs& own = {},
                 bool completeOnStart = false)
    {
        auto options = std::make_shared<Options>(global);
        options->apply(own);
        return std::make_shared<StubTask>(*engine, gid, options, std::move(uris), completeOnStart);
    }

    // Runs what the engine has posted (fills, retires) without its tick.
    void settle()
    {
        engine->ioContext().restart();
        engine->ioContext().poll();
    }

    std::shared_ptr<Options> global = std::make_shared<Options>();
    std::unique_ptr<Engine> engine;
};

TEST_F(SessionText, WritesWhatNeedsRestoringInTheGivenOrder)
{
    // Started first: these run, and two of them end complete.
    auto complete = make(0xc1, {"http://h/complete"}, {}, true);
    auto forced = make(0xc2, {"http://h/forced"}, {{"force-save", "true"}}, true);
    auto active = make(0xc3, {"http://h/active"}, {{"split", "2"}});
    for (const auto& task : {complete, forced, active})
        engine->add(task);
    settle();
    ASSERT_EQ(complete->state(), TaskState::Complete);
    ASSERT_EQ(forced->state(), TaskState::Complete);
    ASSERT_EQ(active->state(), TaskState::Active);

    // Added afterwards and never polled again: they stay where add puts them.
    auto waiting = make(0xa1, {" http://a/f ", "", "http://b/f"},
                        {{"split", "4"}, {"header", "X: 1"}, {"header", "Y: 2"}, {"dir", "/d"}, {"out", "  "}});
    auto paused = make(0xa2, {"http://h/paused"}, {{"pause", "true"}});
    auto failed = make(0xa3, {"http://h/failed"});
    auto notFound = make(0xa4, {"http://h/gone"});
    auto notFoundUnsaved = make(0xa5, {"http://h/gone2"}, {{"save-not-found", "false"}});
    auto removed = make(0xa6, {"http://h/removed"});
    auto followed = make(0xa7, {"http://h/list.torrent"});
    auto noUris = make(0xa8, {});
    engine->add(waiting);
    engine->add(paused);
    engine->addStopped(failed, 7, "first line\nsecond");
    engine->addStopped(notFound, 3, "Not found");
    engine->addStopped(notFoundUnsaved, 3, "Not found");
    engine->add(removed);
    engine->remove(removed, false);
    engine->add(followed);
    followed->addFollowedBy(0xa1);
    engine->add(noUris);
    ASSERT_EQ(paused->state(), TaskState::Paused);
    ASSERT_EQ(removed->state(), TaskState::Removed);

    // The session block writes pause and gid itself, once each.
    paused->options()->set("pause", "true");
    paused->options()->set("gid", formatGid(0xa2));

    const std::string text = serializeSession(
        {complete, forced, active, waiting, paused, failed, notFound, notFoundUnsaved, removed, followed, noUris});
    EXPECT_EQ(text,
              "http://h/forced\n gid=00000000000000c2\n force-save=true\n"
              "http://h/active\n gid=00000000000000c3\n split=2\n"
              "http://a/f\thttp://b/f\n gid=00000000000000a1\n dir=/d\n header=X: 1\n header=Y: 2\n split=4\n"
              "http://h/paused\n gid=00000000000000a2\n pause=true\n"
              "http://h/failed\n gid=00000000000000a3\n error-code=7\n error-message=first line second\n"
              "http://h/gone\n gid=00000000000000a4\n error-code=3\n error-message=Not found\n");
}

TEST_F(SessionText, NoValueCanBreakALine)
{
    struct Case {
        const char* name;
        std::vector<std::string> uris;
        OptionPairs own;
        std::string expected;
    } const cases[] = {
        {"uri with LF left out", {"http://a/x\n gid=ffffffffffffffff", "http://b/y"}, {},
         "http://b/y\n gid=0000000000000001\n"},
        {"uri with CR left out", {"http://a/x\rhttp://c", "http://b/y"}, {},
         "http://b/y\n gid=0000000000000001\n"},
        {"uri with TAB left out", {"http://a/\tx", "http://b/y"}, {},
         "http://b/y\n gid=0000000000000001\n"},
        {"only unsafe uris: no entry", {"http://a/x\nhttp://evil/"}, {}, ""},
        {"uri starting with blanks cannot become an option line", {"\t http://a/x"}, {},
         "http://a/x\n gid=0000000000000001\n"},
        {"value lines keep their own name", {"http://a/x"}, {{"no-proxy", "ua\n pause=true"}},
         "http://a/x\n gid=0000000000000001\n no-proxy=ua\n no-proxy=pause=true\n"},
        {"value with CR left out", {"http://a/x"}, {{"no-proxy", "ua\rhttp://evil/"}},
         "http://a/x\n gid=0000000000000001\n"},
    };
    for (const auto& c : cases) {
        auto task = make(1, c.uris, c.own);
        EXPECT_EQ(serializeSession({task}), c.expected) << c.name;
    }
}

TEST_F(SessionText, ReadsBackAsTheSameDownloads)
{
    auto paused = make(0x1234, {"http://a/x", "http://b/x"}, {{"pause", "true"}, {"header", "A: 1"}, {"header", "B: 2"}});
    auto failed = make(0x5678, {"http://c/y"}, {{"max-tries", "3"}});
    engine->add(paused);
    engine->addStopped(failed, 24, "Authorization failed\n(401)");

    auto entries = parseInputFile(serializeSession({paused, failed}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].uris, (std::vector<std::string>{"http://a/x", "http://b/x"}));
    EXPECT_FALSE(takeStoppedResult(entries[0]));
    EXPECT_EQ(entries[0].options,
              (OptionPairs{{"gid", "0000000000001234"}, {"pause", "true"}, {"header", "A: 1"}, {"header", "B: 2"}}));

    EXPECT_EQ(entries[1].uris, (std::vector<std::string>{"http://c/y"}));
    const auto result = takeStoppedResult(entries[1]);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 24);
    EXPECT_EQ(result->message, "Authorization failed (401)");
    EXPECT_EQ(entries[1].options, (OptionPairs{{"gid", "0000000000005678"}, {"max-tries", "3"}}));

    // The list option accumulates again when the pairs are applied.
    Options restored(global);
    restored.apply(entries[0].options);
    EXPECT_EQ(restored.get("header"), "A: 1\nB: 2");
}

}  // namespace
}  // namespace tulvo
