/*
 * Checks the text the console front end prints, from pure formatting up to a Console attached to a
 * live Engine. formatResults, describeTask and readoutLine are called with made-up figures and
 * their strings compared whole. The ConsoleRun fixture then writes a Console's output into a
 * string stream: options are set first, then the engine is made, tasks are added, and output is
 * produced between start() and stop(). Start events print inside emit(), while later ticks need
 * the engine's io_context to be run, so those tests take real seconds.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/options.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/task.h"
#include "engine/test_files.h"

namespace tulvo {
namespace {

// Progress figures set by the test; it stays active until the engine stops it.
class ProgressTask : public Task {
public:
    using Task::Task;
    void start() override {}
    // Reports back inside the call, so stopping leaves nothing pending in the loop.
    void stop(bool, std::function<void()> done) override { done(); }
    int64_t totalLength() const override { return total; }
    int64_t completedLength() const override { return done; }
    int64_t downloadSpeed() const override { return speed; }
    int64_t receivedLength() const override { return received; }
    int32_t connections() const override { return peers; }
    std::vector<FileEntry> files() const override { return fileList; }
    std::vector<std::string> uris() const override { return {"http://127.0.0.1/x"}; }
    bool dataComplete() const override { return allData; }

    int64_t total = 0;
    int64_t done = 0;
    int64_t speed = 0;
    int64_t received = 0;
    int32_t peers = 0;
    bool allData = false;  // every byte in, only sharing it
    std::vector<FileEntry> fileList;
};

// Describes one file of a task. An empty path stands for a file with no name yet, and without a
// uri the entry has no source either, which the results table shows as n/a.
FileEntry file(std::string path, int64_t length, int64_t done, bool selected = true, std::string uri = {})
{
    FileEntry entry;
    entry.path = std::move(path);
    entry.length = length;
    entry.completedLength = done;
    entry.selected = selected;
    if (!uri.empty())
        entry.uris.push_back(FileUri{uri, false, {}});
    return entry;
}

TEST(ConsoleResults, DefaultLayout)
{
    // The rows cover each way a cell can fall back: speed -1 is unknown and prints n/a, while 0 is
    // a real figure and prints 0B/s. Unselected files are left out, so the third row names its
    // first file and counts two more, not three, and the last row, with nothing selected, has n/a
    // for its path.
    const std::vector<ResultRow> rows = {
        {0x2089b0aa00000001, TaskState::Complete, 1536, {file("/d/a.bin", 10, 10)}},
        {0x3100000000000002, TaskState::Error, -1, {}},
        {0x4200000000000003, TaskState::Paused, 0,
         {file("/d/1", 200, 50), file("/d/skipped", 5, 0, false), file("", 0, 0, true, "http://h/2"),
          file("", 10, 10)}},
        {0x5300000000000004, TaskState::Removed, 2 * 1024 * 1024, {file("", 0, 0, true)}},
        {0x6400000000000005, TaskState::Active, 12, {file("/d/x", 1, 0, false)}},
    };
    // The gid column holds the top six hex digits: 0x2089b0aa00000001 becomes 2089b0. Active and
    // paused rows share INPR.
    EXPECT_EQ(formatResults(rows, false),
              "\n"
              "Download Results:\n"
              "gid   |stat|avg speed  |path/URI\n"
              "======+====+===========+=======================================================\n"
              "2089b0|OK  |   1.5KiB/s|/d/a.bin\n"
              "310000|ERR |        n/a|n/a\n"
              "420000|INPR|       0B/s|/d/1 (2more)\n"
              "530000|RM  |   2.0MiB/s|n/a\n"
              "640000|INPR|      12B/s|n/a\n"
              "\n"
              "Status Legend:\n"
              "(OK):download completed.\n"
              "(ERR):error occurred.\n"
              "(INPR):download in-progress.\n"
              "(RM):download removed.\n");
}

TEST(ConsoleResults, FullLayout)
{
    // The waiting row comes first on purpose: the table keeps the order given, while the legend
    // has its own fixed order and lists just the states that occur.
    const std::vector<ResultRow> rows = {
        {0x4200000000000003, TaskState::Waiting, -1,
         {file("/d/1", 200, 50), file("/d/skipped", 5, 0, false),
          file("", 0, 0, true, "http://user:pw@h/2?token=x"),  // shown without credentials
          file("", 10, 10)}},
        {0x2089b0aa00000001, TaskState::Complete, 1536, {file("/d/a.bin", 10, 10)}},
        {0x7500000000000006, TaskState::Active, -1, {}},
    };
    // Each selected file gets a line, with gid, state and speed on the first one only. The
    // percentage is per file: 50 of 200 bytes is 25, and a length of 0 gives "-" instead of a
    // division by zero. The URI loses its user part and its query.
    EXPECT_EQ(formatResults(rows, true),
              "\n"
              "Download Results:\n"
              "gid   |stat|avg speed  |  %|path/URI\n"
              "======+====+===========+===+===================================================\n"
              "420000|INPR|        n/a| 25|/d/1\n"
              "      |    |           |  -|http://h/2\n"
              "      |    |           |100|n/a\n"
              "2089b0|OK  |   1.5KiB/s|100|/d/a.bin\n"
              "750000|INPR|        n/a|  -|n/a\n"
              "\n"
              "Status Legend:\n"
              "(OK):download completed.\n"
              "(INPR):download in-progress.\n");
}

TEST(ConsoleReadout, DescribesProgress)
{
    Engine engine(std::make_shared<Options>());
    struct Case {
        const char* name;
        int64_t total, done, speed;
        int32_t peers;
        std::string expected;
    } const cases[] = {
        {"percentage and ETA", 3 * 1024 * 1024, 1536 * 1024, 256 * 1024, 4,
         "#2089b0 1.5MiB/3.0MiB(50%) CN:4 DL:256.0KiB ETA:6s"},
        {"unknown total: no percentage, no ETA", 0, 100, 10, 1, "#2089b0 100B/0B CN:1 DL:10B"},
        {"no speed: no ETA", 1000, 10, 0, 0, "#2089b0 10B/1000B(1%) CN:0 DL:0B"},
        {"done: no ETA", 1000, 1000, 5, 2, "#2089b0 1000B/1000B(100%) CN:2 DL:5B"},
        {"long ETA", 100000, 0, 1, 1, "#2089b0 0B/97.7KiB(0%) CN:1 DL:1B ETA:27h46m40s"},
    };
    for (const auto& c : cases) {
        ProgressTask task(engine, 0x2089b0aa00000001, std::make_shared<Options>(engine.options()));
        task.total = c.total;
        task.done = c.done;
        task.speed = c.speed;
        task.peers = c.peers;
        EXPECT_EQ(describeTask(task), c.expected) << c.name;
    }
}

TEST(ConsoleReadout, NarrowTerminalDropsWholeFieldsLeastUsefulFirst)
{
    Engine engine(std::make_shared<Options>());
    ProgressTask task(engine, 0x48ae2c0000000001, std::make_shared<Options>(engine.options()));
    // Both quotients are cut, not rounded: 8388608 of 50000000 bytes is 16.8%, shown as 16%, and
    // the 41611392 bytes left at 1 MiB/s take 39.7 seconds, shown as 39s.
    task.total = 50'000'000;
    task.done = 8 * 1024 * 1024;
    task.speed = 1024 * 1024;
    task.peers = 1;
    struct Case {
        const char* name;
        size_t others, limit;
        // The full line has 56 characters, so a limit of 56 keeps it and 55 drops CN, leaving 51.
        // At 39 the sizes give way to the bare percentage, for 35 characters. At 29, losing "(+1)"
        // still leaves 31, so the GID goes too, for 23. The speed is never dropped: at limit 5 the
        // result is 11 characters long, longer than asked for.
        std::string expected;
    } const cases[] = {
        {"no limit", 1, 0, "[#48ae2c 8.0MiB/47.7MiB(16%) CN:1 DL:1.0MiB ETA:39s](+1)"},
        {"fits exactly", 1, 56, "[#48ae2c 8.0MiB/47.7MiB(16%) CN:1 DL:1.0MiB ETA:39s](+1)"},
        {"connections first", 1, 55, "[#48ae2c 8.0MiB/47.7MiB(16%) DL:1.0MiB ETA:39s](+1)"},
        {"then sizes, the percentage stays (40 columns)", 1, 39, "[#48ae2c 16% DL:1.0MiB ETA:39s](+1)"},
        {"then the count of others and the GID (30 columns)", 1, 29, "[16% DL:1.0MiB ETA:39s]"},
        {"then the percentage", 0, 20, "[DL:1.0MiB ETA:39s]"},
        {"then the ETA", 0, 12, "[DL:1.0MiB]"},
        {"the speed stays, cut by the caller", 0, 5, "[DL:1.0MiB]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readoutLine(task, c.others, c.limit), c.expected) << c.name;

    task.total = 0;  // unknown: neither percentage nor ETA to keep
    // Without connections the line would still have 29 characters; dropping the sizes brings it to
    // 19, so the GID can stay within the limit of 20.
    EXPECT_EQ(readoutLine(task, 0, 20), "[#48ae2c DL:1.0MiB]");
}

// Holds the options and the engine for tests that run a Console. A test sets its options on global
// before makeEngine(), and makes the engine before any task, since tasks refer to it.
class ConsoleRun : public ::testing::Test {
protected:
    ConsoleRun()
    {
        // With RPC on, an idle engine does not shut itself down between polls.
        global->set("enable-rpc", "true");
    }

    void makeEngine() { engine = std::make_unique<Engine>(global); }

    // Adds a task and lets the engine start it. The total and completed figures are in place
    // before add(); other figures and the file list can be set on the returned task afterwards.
    std::shared_ptr<ProgressTask> addActive(Gid gid, int64_t total, int64_t done)
    {
        auto task = std::make_shared<ProgressTask>(*engine, gid, std::make_shared<Options>(global));
        task->total = total;
        task->done = done;
        engine->add(task);
        // add() alone does not make the task active: the engine does that in work posted to its
        // loop, which has to run before the state is checked.
        settle();
        EXPECT_EQ(task->state(), TaskState::Active);
        return task;
    }

    // Runs what the engine has posted (fills, retires) without its tick.
    void settle()
    {
        // An io_context that has run out of work stays stopped and would run nothing until
        // restarted. poll() then executes what is ready and does not wait for timers.
        engine->ioContext().restart();
        engine->ioContext().poll();
    }

    // Runs the loop until the output holds the number of line feeds; the
    // console's timer is the only thing that can make it grow.
    bool runUntilLines(const std::ostringstream& out, size_t lines)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        engine->ioContext().restart();
        while (true) {
            const std::string text = out.str();
            if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(lines))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Waits at most five seconds for one handler, so that the deadline is looked at again
            // even when the loop stays silent.
            engine->ioContext().run_one_for(std::chrono::seconds(5));
        }
    }

    std::shared_ptr<Options> global = std::make_shared<Options>();
    // Declared after global, so the engine is destroyed before the fixture lets go of the options.
    std::unique_ptr<Engine> engine;
};

TEST_F(ConsoleRun, PipedOutputGivesProgressOnlyWithTheSummary)
{
    // A log wants a line per summary interval, not one a second.
    global->set("summary-interval", "2");
    global->set("download-result", "hide");
    makeEngine();
    auto first = addActive(0x1100000000000001, 2048, 1024);
    addActive(0x2200000000000002, 0, 0);

    std::ostringstream out;
    Console console(*engine, out, false);
    // Taken before start(), which itself makes the first tick. The others follow a second apart,
    // so the fourth comes about three seconds after this point.
    const auto begin = std::chrono::steady_clock::now();
    console.start();
    engine->emit(Event::Start, *first);  // one line as a download starts
    // One line for the Start event, then two summaries of four line feeds each: the blank line,
    // the heading and one line per task.
    ASSERT_TRUE(runUntilLines(out, 1 + 2 * 4));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    console.stop();

    const std::string summary = "\n *** Download Progress Summary ***\n"
                                "[#110000 1.0KiB/2.0KiB(50%) CN:0 DL:0B]\n"
                                "[#220000 0B/0B CN:0 DL:0B]\n";
    EXPECT_EQ(out.str(), "[#110000 1.0KiB/2.0KiB(50%) CN:0 DL:0B]\n" + summary + summary);
    // The summaries come with the second and the fourth tick.
    EXPECT_GE(elapsed, std::chrono::seconds(3));
}

TEST_F(ConsoleRun, TerminalRewritesTheLineInPlace)
{
    global->set("summary-interval", "0");
    global->set("download-result", "hide");
    makeEngine();
    std::ostringstream out;
    Console console(*engine, out, true);
    console.start();  // nothing active: nothing printed

    // These two tasks are never added to the engine. They only carry figures for the events, so
    // start() and the ticks do not see them.
    ProgressTask longer(*engine, 0xaaaaaa0000000001, std::make_shared<Options>(global));
    longer.total = 3 * 1024 * 1024;
    longer.done = 1024;
    longer.speed = 1024;
    ProgressTask shorter(*engine, 0xbbbbbb0000000002, std::make_shared<Options>(global));
    engine->emit(Event::Start, longer);
    engine->emit(Event::Pause, shorter);  // only Start is shown
    engine->emit(Event::Start, shorter);
    console.stop();

    // 3 MiB less 1 KiB at 1 KiB/s leaves 3071 seconds, which is 51m11s.
    const std::string first = "[#aaaaaa 1.0KiB/3.0MiB(0%) CN:0 DL:1.0KiB ETA:51m11s]";
    const std::string second = "[#bbbbbb 0B/0B CN:0 DL:0B]";
    // A carriage return moves back without erasing, so the shorter line needs spaces up to the
    // length of the previous one, or its tail would stay visible. stop() adds the line feed that
    // ends the readout.
    EXPECT_EQ(out.str(), "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ') + "\n");
}

TEST_F(ConsoleRun, TerminalReadoutFitsTheWidth)
{
    global->set("summary-interval", "0");
    global->set("download-result", "hide");
    makeEngine();
    struct Case {
        const char* name;
        size_t width;
        std::string expected;
    } const cases[] = {
        // One column short of the width, also the padding over the longer line.
        {"fields dropped", 20, "\r[DL:1.5MiB ETA:2s]\r[#bbbbbb DL:0B]   \n"},
        {"cut when even the speed does not fit", 8, "\r[DL:1.5\r[DL:0B]\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The fourth argument is the terminal width, given here so that the result does not depend
        // on where the test runs.
        Console console(*engine, out, true, c.width);
        console.start();

        ProgressTask longer(*engine, 0xaaaaaa0000000001, std::make_shared<Options>(global));
        longer.total = 3 * 1024 * 1024;
        longer.speed = 1536 * 1024;
        ProgressTask shorter(*engine, 0xbbbbbb0000000002, std::make_shared<Options>(global));
        engine->emit(Event::Start, longer);
        engine->emit(Event::Start, shorter);
        console.stop();
        EXPECT_EQ(out.str(), c.expected) << c.name;
    }
}

TEST_F(ConsoleRun, AverageSpeedIsThisRunsBytesOverTheDownloadsOwnActiveTime)
{
    global->set("summary-interval", "0");
    global->set("show-console-readout", "false");
    makeEngine();
    std::ostringstream out;
    Console console(*engine, out, false);
    console.start();

    // Resumed at half: only the bytes it received count, and its time ends
    // when it completes, however long the other one goes on.
    auto quick = addActive(0x1100000000000001, 200 * 1024 * 1024, 100 * 1024 * 1024);
    // received counts the bytes of this run and done those of the whole file, including the half
    // that was there before. Only received may enter the average.
    quick->received = 100 * 1024 * 1024;
    quick->done = quick->total;
    quick->complete();
    settle();
    ASSERT_EQ(quick->state(), TaskState::Complete);
    // Keeps a download going after quick has completed, so the console's run is clearly longer
    // than quick's own active time.
    addActive(0x2200000000000002, 100, 0);
    ASSERT_TRUE(engine->ioContext().run_one_for(std::chrono::seconds(30)));  // a tick a second later
    console.stop();

    const std::string text = out.str();
    const size_t row = text.find("110000|OK  |");
    ASSERT_NE(row, std::string::npos) << text;
    // The matched text is 12 characters long and the speed column after it 11 wide.
    const std::string speed = text.substr(row + 12, 11);
    // 100 MiB within the ten milliseconds or so between its start and its
    // completion; counted over the second the other one ran, it would read
    // below 100MiB/s.
    double bytes = std::stod(speed), scale = 1;
    for (const char* unit : {"KiB/s", "MiB/s", "GiB/s", "TiB/s"}) {
        scale *= 1024;
        if (speed.ends_with(unit))
            bytes *= scale;
    }
    // The bound is met as long as the 100 MiB are spread over no more than a tenth of a second,
    // which leaves room for a slow machine.
    EXPECT_GE(bytes, 1000.0 * 1024 * 1024) << text;
}

TEST_F(ConsoleRun, SummaryLeavesTheCursorOnAFreshLine)
{
    global->set("summary-interval", "1");
    global->set("download-result", "hide");
    makeEngine();
    auto task = addActive(0x1100000000000001, 100, 50);
    // The summary names the first file only; the second has no path and must not add a FILE line.
    task->fileList = {file("/d/one", 60, 30), file("", 40, 20)};

    std::ostringstream out;
    Console console(*engine, out, true);
    console.start();  // readout, then the first summary at once
    ProgressTask other(*engine, 0x2200000000000002, std::make_shared<Options>(global));
    engine->emit(Event::Start, other);
    console.stop();

    // The summary's leading line feed ends the unfinished readout line. The next readout then
    // starts on an empty line, so it is not padded although it is shorter than the one before.
    EXPECT_EQ(out.str(),
              "\r[#110000 50B/100B(50%) CN:0 DL:0B]"
              "\n *** Download Progress Summary ***\n"
              "[#110000 50B/100B(50%) CN:0 DL:0B]\n"
              "FILE: /d/one\n"
              "\r[#220000 0B/0B CN:0 DL:0B]\n");
}

TEST_F(ConsoleRun, SummaryWithoutReadout)
{
    global->set("summary-interval", "1");
    global->set("show-console-readout", "false");
    global->set("download-result", "hide");
    makeEngine();
    auto task = addActive(0x1100000000000001, 100, 50);
    task->fileList = {file("/d/one", 100, 50)};

    std::ostringstream out;
    Console console(*engine, out, false);
    console.start();
    engine->emit(Event::Start, *task);  // no readout line for it either
    console.stop();
    // With the readout off, the summary still prints on its own schedule, and stop() adds no line
    // feed since no readout line is open.
    EXPECT_EQ(out.str(),
              "\n *** Download Progress Summary ***\n"
              "[#110000 50B/100B(50%) CN:0 DL:0B]\n"
              "FILE: /d/one\n");
}

TEST_F(ConsoleRun, QuietPrintsNothing)
{
    // quiet has to win over both other settings, each of which would print something by itself.
    global->set("quiet", "true");
    global->set("summary-interval", "1");
    global->set("download-result", "full");
    makeEngine();
    auto task = addActive(0x1100000000000001, 100, 50);

    std::ostringstream out;
    Console console(*engine, out, false);
    console.start();
    engine->emit(Event::Start, *task);
    ASSERT_TRUE(engine->ioContext().run_one_for(std::chrono::seconds(30)));  // the second tick
    console.stop();
    EXPECT_EQ(out.str(), "");
}

TEST_F(ConsoleRun, ResultsAtStop)
{
    struct Case {
        const char* name;
        const char* showReadout;
        const char* layout;
        std::string expected;
    } const cases[] = {
        {"default layout", "false", "default",
         "\nDownload Results:\n"
         "gid   |stat|avg speed  |path/URI\n"
         "======+====+===========+=======================================================\n"
         "110000|INPR|        n/a|/d/one\n"
         "220000|INPR|        n/a|http://h/two\n"
         "\nStatus Legend:\n(INPR):download in-progress.\n"},
        {"full layout", "false", "full",
         "\nDownload Results:\n"
         "gid   |stat|avg speed  |  %|path/URI\n"
         "======+====+===========+===+===================================================\n"
         "110000|INPR|        n/a| 50|/d/one\n"
         "220000|INPR|        n/a|  -|http://h/two\n"
         "\nStatus Legend:\n(INPR):download in-progress.\n"},
        {"hide", "false", "hide", ""},
    };
    for (const auto& c : cases) {
        // Each case gets new options and a new engine, so no setting or task of the previous case
        // carries over. enable-rpc is set again because the fixture's constructor set it on the
        // options being replaced here.
        global = std::make_shared<Options>();
        global->set("enable-rpc", "true");
        global->set("summary-interval", "0");
        global->set("show-console-readout", c.showReadout);
        global->set("download-result", c.layout);
        makeEngine();
        auto active = addActive(0x1100000000000001, 100, 50);
        active->fileList = {file("/d/one", 100, 50)};
        // Added paused: never active while the console runs, so no average speed.
        auto paused = std::make_shared<ProgressTask>(*engine, 0x2200000000000002, std::make_shared<Options>(global));
        // Set before add(), so that the engine finds the task paused and does not start it.
        // addActive() cannot be used here, as it expects the active state.
        paused->options()->set("pause", "true");
        paused->fileList = {file("", 0, 0, true, "http://h/two")};
        engine->add(paused);
        settle();

        std::ostringstream out;
        Console console(*engine, out, false);
        console.start();
        // One more tick, so that at least a second passes since the first sight.
        ASSERT_TRUE(engine->ioContext().run_one_for(std::chrono::seconds(30))) << c.name;
        console.stop();
        // The active task received nothing, so its speed is n/a even after a full second, not
        // 0B/s. The paused one has no path and is named by its URI; its length of 0 gives "-" in
        // the full layout.
        EXPECT_EQ(out.str(), c.expected) << c.name;
    }
}

TEST_F(ConsoleRun, ResultsCountSharingAsDoneAndNameFailuresWithoutAFileByTheirUri)
{
    global->set("summary-interval", "0");
    global->set("show-console-readout", "false");
    makeEngine();
    test::TempDir dir;
    // Only part.bin exists on disk. show.mp4 is never written, and that difference decides how the
    // two failed downloads are named.
    test::writeBytes(dir / "part.bin", "xyz");
    auto sharing = addActive(0x1100000000000001, 100, 100);
    // The task stays active, as one that only shares does, yet its row must read OK.
    sharing->allData = true;
    sharing->fileList = {file(dir / "shared.bin", 100, 100)};
    auto early = addActive(0x2200000000000002, 0, 0);
    early->fileList = {file(dir / "show.mp4", 0, 0, true, "http://h/show.m3u8")};
    early->fail(ErrorCode::NotFound, "http://h/show.m3u8: HTTP 404 Not Found");
    auto late = addActive(0x3300000000000003, 100, 3);
    late->fileList = {file(dir / "part.bin", 100, 3, true, "http://h/part.bin")};
    late->fail(ErrorCode::Network, "gone");
    // Lets the engine retire both failed tasks before the console exists, so their rows have to
    // come from what the engine keeps, not from events the console saw.
    settle();

    std::ostringstream out;
    Console console(*engine, out, false);
    console.start();
    console.stop();
    const std::string text = out.str();
    EXPECT_NE(text.find("\n220000|ERR |        n/a|http://h/show.m3u8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n330000|ERR |        n/a|" + (dir / "part.bin") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n110000|OK  |"), std::string::npos) << text;
    // Covers the row and the legend alike: an active task with all its data must not bring in the
    // in-progress state.
    EXPECT_EQ(text.find("INPR"), std::string::npos) << text;
}

TEST_F(ConsoleRun, NoDownloadsNoTable)
{
    // download-result keeps its default here, so the empty output is due to the absence of
    // downloads: no heading, legend or blank line is printed for an empty table.
    makeEngine();
    std::ostringstream out;
    Console console(*engine, out, false);
    console.start();
    console.stop();
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tulvo
