/*
 * Checks that engine events run the commands set in the options, by starting real child processes
 * and reading what they leave behind. A test stores script paths as option values, creates the
 * engine, calls installHooks and then emits events for a small task that does nothing but list
 * files. The scripts append lines to one record file in a temporary directory, and the test waits
 * on an inotify watch of that directory until enough lines are there. The verdict then comes from
 * the record, the log file or the process table, since the tests take no result from emit.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gid.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/hooks.h"
#include "engine/task.h"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

// A task with nothing to transfer: lengths are zero and the file list is fixed at construction.
// The file count and first path that a command should receive come from files(). stop calls done
// at once, as there is no work to wind down.
class FilesTask : public Task {
public:
    FilesTask(Engine& engine, Gid gid, std::vector<FileEntry> files)
        : Task(engine, gid, std::make_shared<Options>(engine.options())), files_(std::move(files))
    {
    }
    void start() override {}
    void stop(bool, std::function<void()> done) override { done(); }
    int64_t totalLength() const override { return 0; }
    int64_t completedLength() const override { return 0; }
    std::vector<FileEntry> files() const override { return files_; }
    std::vector<std::string> uris() const override { return {}; }

private:
    std::vector<FileEntry> files_;
};

std::vector<FileEntry> filesAt(std::vector<std::string> paths)
{
    std::vector<FileEntry> files;
    for (auto& path : paths) {
        FileEntry entry;
        // The size is read before the push, so indexes run from 1 in list order: two paths give 1
        // and 2.
        entry.index = static_cast<int32_t>(files.size() + 1);
        entry.path = std::move(path);
        files.push_back(std::move(entry));
    }
    return files;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator))
        pieces.push_back(piece);
    // getline yields no piece after a final separator, so an empty last field is added by hand:
    // "pause|77|3|G|0|" splits into six fields, the last one empty. For '\n' this is left out,
    // because there the final separator ends a line and does not start another one.
    if (!text.empty() && text.back() == separator && separator != '\n')
        pieces.emplace_back();
    return pieces;
}

// Every child of this process, as pid and state letter from /proc.
std::vector<std::pair<int, char>> children()
{
    std::vector<std::pair<int, char>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the directory listing and this read; its stat file then gives
        // no line and the entry is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) S ppid ...": comm may hold blanks, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // For "42 (a) b) S 7 ..." the remainder is " S 7 ...", which gives state S and parent 7.
        // Cutting at the first ')' would read 'b' as the state.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid())
            found.emplace_back(std::stoi(name), state);
    }
    return found;
}

class Hooks : public ::testing::Test {
protected:
    Hooks()
    {
        // The process id and test name keep test processes that run side by side out of each
        // other's directory. Leftovers under the same name are deleted first, since scripts append
        // and old record lines would be counted.
        dir = fs::temp_directory_path() /
              ("tulvex-hooks-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // The blank in the name makes every script path contain one, so a command line split at
        // blanks would fail to start the script.
        fs::create_directories(dir / "hook dir");
        record = dir / "record.log";
        // The watch is set before any script exists, so no write to the record can precede it. It
        // covers dir itself and not "hook dir", as inotify does not descend into subdirectories.
        // Non-blocking mode is what lets the drain loop in waitForLines end.
        watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(watch, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~Hooks() override
    {
        ::close(watch);
        fs::remove_all(dir);
    }

    // A script that appends "tag|pid|argument count|arguments..." to the record.
    std::string recorder(const std::string& tag)
    {
        const fs::path path = dir / "hook dir" / (tag + ".sh");
        // A run with two files writes a line such as "start|4711|3|G|2|/d/a file.bin", with G for
        // the first argument. Appending lets commands that overlap add to the same file. The
        // temporary stream closes at the end of the statement, so the script is complete before it
        // is made executable.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "printf '%s|%s|%s|%s|%s|%s\\n' '" << tag << "' \"$$\" \"$#\" \"$1\" \"$2\" \"$3\" >> '"
                            << record.string() << "'\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    // Hands over the shared pointer, so a test can still call global->set after this and expect
    // the next event to see the new value.
    void makeEngine() { engine = std::make_unique<Engine>(global); }

    // Waits (on file events, not on time) until the record holds the lines.
    std::vector<std::string> waitForLines(size_t count)
    {
        // The deadline bounds a run in which a command never writes. The lines found so far are
        // returned then, so callers must check the size themselves.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true) {
            std::ifstream in(record);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Text after the last newline is a line still being written and is cut off. With no
            // newline at all, npos + 1 wraps to 0 and the text becomes empty.
            const auto lines = split(text.substr(0, text.rfind('\n') + 1), '\n');
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline)
                return lines;
            pollfd fd{watch, POLLIN, 0};
            // Events queue up in the descriptor, so a write that lands between reading the record
            // and this call makes poll return at once. The one-second limit brings the loop back
            // to the deadline check when nothing happens.
            if (::poll(&fd, 1, 1000) > 0) {
                char buffer[4096];
                // Takes all queued events, whose content does not matter; otherwise poll would
                // keep reporting old ones and the loop would spin.
                while (::read(watch, buffer, sizeof buffer) > 0) {
                }
            }
        }
    }

    fs::path dir;
    fs::path record;
    int watch = -1;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    // Declared after global, so it is destroyed before the fixture lets go of the options.
    std::unique_ptr<Engine> engine;
};

// Which commands an event runs, in which order, with which arguments.
TEST_F(Hooks, EventsRunTheirCommandsWithThreeArguments)
{
    const char* options[] = {"on-download-start", "on-download-pause", "on-download-complete",
                             "on-download-error", "on-download-stop", "on-bt-download-complete"};
    const char* tags[] = {"start", "pause", "complete", "error", "stop", "bt"};
    // Both arrays are read with the same index, so an option and the tag of its script must stay
    // at the same position.
    for (size_t i = 0; i < std::size(options); ++i)
        global->set(options[i], recorder(tags[i]));
    makeEngine();
    installHooks(*engine);

    // The gid must differ between cases, because it is the key by which the recorded lines are
    // matched to their case later.
    struct Case {
        const char* name;
        Event event;
        Gid gid;
        std::vector<std::string> paths;
        std::vector<std::string> tags;  // in start order
    } const cases[] = {
        {"start with two files", Event::Start, 0x1000000000000001, {"/d/a file.bin", "/d/b"}, {"start"}},
        {"pause without files", Event::Pause, 0x1000000000000002, {}, {"pause"}},
        {"complete runs complete then stop", Event::Complete, 0x1000000000000003, {"/d/c"}, {"complete", "stop"}},
        {"error runs error then stop", Event::Error, 0x1000000000000004, {"/d/e"}, {"error", "stop"}},
        {"removed runs only stop", Event::Stop, 0x1000000000000005, {"/d/r"}, {"stop"}},
        {"bt complete runs only its command", Event::BtComplete, 0x1000000000000006, {""}, {"bt"}},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        // The task is destroyed at the end of the round, possibly before its command has run, so
        // the arguments must not depend on the task staying alive.
        FilesTask task(*engine, c.gid, filesAt(c.paths));
        engine->emit(c.event, task);
        expected += c.tags.size();
    }
    const auto lines = waitForLines(expected);
    ASSERT_EQ(lines.size(), expected);

    std::ifstream pidMaxFile("/proc/sys/kernel/pid_max");
    long pidMax = 0;
    pidMaxFile >> pidMax;
    ASSERT_GT(pidMax, 0);

    // Commands of different events may overlap, so the line order in the record proves nothing.
    // Lines are grouped by field 3, the first argument. The other fields are tag, process id,
    // argument count, file count and first path.
    std::map<std::string, std::vector<std::vector<std::string>>> byGid;
    for (const auto& line : lines) {
        auto fields = split(line, '|');
        ASSERT_EQ(fields.size(), 6u) << line;
        byGid[fields[3]].push_back(fields);
    }
    for (const auto& c : cases) {
        auto runs = byGid[formatGid(c.gid)];
        ASSERT_EQ(runs.size(), c.tags.size()) << c.name;
        // Process ids are handed out cyclically, so a command started later has
        // a later id modulo the largest id.
        std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
            // With a largest id of 32768, a run with id 32760 and a later one with id 310 give 310
            // - 32760 + 32768 = 318. That is below half the range, so 32760 sorts first although
            // its number is higher.
            const long diff = (std::stol(b[1]) - std::stol(a[1]) + pidMax) % pidMax;
            return diff != 0 && diff < pidMax / 2;
        });
        for (size_t i = 0; i < runs.size(); ++i) {
            const auto& run = runs[i];
            EXPECT_EQ(run[0], c.tags[i]) << c.name;
            EXPECT_EQ(run[2], "3") << c.name;
            // No files means "0" and an empty path, while the bt case has one file with an empty
            // path and expects "1". The argument count stays 3 in both, so empty arguments must be
            // passed and not dropped.
            EXPECT_EQ(run[4], std::to_string(c.paths.size())) << c.name;
            EXPECT_EQ(run[5], c.paths.empty() ? "" : c.paths.front()) << c.name;
        }
    }
}

TEST_F(Hooks, AProgramThatCannotStartGivesAWarnLine)
{
    const auto logFile = dir / "tulvex.log";
    log::Config config;
    config.file = logFile.string();
    config.fileLevel = log::Level::Warn;
    config.consoleLevel = log::Level::Error;
    log::init(config);

    const std::string missing = (dir / "hook dir" / "missing").string();
    const auto notExecutable = dir / "hook dir" / "plain.txt";
    std::ofstream(notExecutable) << "not a program\n";
    global->set("on-download-complete", missing);
    global->set("on-download-stop", notExecutable.string());
    global->set("on-download-start", recorder("start"));
    makeEngine();
    installHooks(*engine);

    FilesTask task(*engine, 0x2000000000000001, {});
    // One Complete event covers both failures, as it runs the complete command and then the stop
    // command. The first failure must not keep the second from being tried.
    engine->emit(Event::Complete, task);
    // The download goes on: the next event still runs its command.
    engine->emit(Event::Start, task);
    ASSERT_EQ(waitForLines(1).size(), 1u);

    log::flush();
    std::ifstream in(logFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Including the line end in the search text pins the message: nothing may follow the path.
    EXPECT_NE(text.find("Could not run on-download-complete command " + missing + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Could not run on-download-stop command " + notExecutable.string() + "\r\n"),
              std::string::npos)
        << text;
    // Two line ends mean the two warnings and nothing else, so the start command that worked adds
    // no line at this level.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(Hooks, TheGlobalValueAtTheEventIsUsed)
{
    global->set("on-download-start", recorder("first"));
    makeEngine();
    installHooks(*engine);
    FilesTask task(*engine, 0x2000000000000002, {});
    engine->emit(Event::Start, task);
    // Waiting before the next emit keeps the commands from overlapping, so here the record order
    // equals the emit order.
    ASSERT_EQ(waitForLines(1).size(), 1u);

    // As a change through RPC does: the next event runs the new command, and
    // an emptied option runs nothing.
    global->set("on-download-start", recorder("second"));
    engine->emit(Event::Start, task);
    ASSERT_EQ(waitForLines(2).size(), 2u);
    global->set("on-download-start", "");
    engine->emit(Event::Start, task);
    global->set("on-download-start", recorder("third"));
    engine->emit(Event::Start, task);

    const auto lines = waitForLines(3);
    ASSERT_EQ(lines.size(), 3u);
    const char* expected[] = {"first|", "second|", "third|"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
}

TEST_F(Hooks, CommandsInheritNoDescriptor)
{
    // Descriptors this process holds without close-on-exec, as a listening
    // RPC socket or an open output file would be.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one and parallel runs do not collide.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int file = ::open((dir / "open.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);

    const fs::path script = dir / "hook dir" / "fds.py";
    // fstat succeeds just for open descriptors, so the script lists what it was started with. It
    // opens the record after the scan, which keeps that descriptor out of the list.
    std::ofstream(script) << "#!/usr/bin/python3\n"
                             "import os\n"
                             "found = []\n"
                             "for fd in range(0, 1024):\n"
                             "    try:\n"
                             "        os.fstat(fd)\n"
                             "        found.append(str(fd))\n"
                             "    except OSError:\n"
                             "        pass\n"
                             "with open('"
                          << record.string() << "', 'a') as out:\n"
                                                "    out.write(','.join(found) + '\\n')\n";
    fs::permissions(script, fs::perms::owner_all);
    global->set("on-download-start", script.string());
    makeEngine();
    installHooks(*engine);

    FilesTask task(*engine, 0x3000000000000001, filesAt({"/d/x"}));
    engine->emit(Event::Start, task);
    const auto lines = waitForLines(1);
    ::close(listener);
    ::close(file);
    ASSERT_EQ(lines.size(), 1u);
    // The three standard descriptors must be open as well, so closing everything in the child
    // would also fail.
    EXPECT_EQ(lines[0], "0,1,2");
}

TEST_F(Hooks, ManyEventsLeaveNoZombie)
{
    global->set("on-download-complete", recorder("complete"));
    global->set("on-download-stop", recorder("stop"));
    makeEngine();
    installHooks(*engine);

    constexpr int events = 40;
    for (int i = 0; i < events; ++i) {
        FilesTask task(*engine, 0x4000000000000000 + i + 1, filesAt({"/d/" + std::to_string(i)}));
        engine->emit(Event::Complete, task);
    }
    // A Complete event starts two commands, so 40 events give 80 lines.
    ASSERT_EQ(waitForLines(2 * events).size(), size_t{2 * events});

    // Each command has written its line and is ending; every one of them must
    // be reaped without this process ever waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto left = children();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        // With no descriptors to watch, poll is a plain 20 ms pause. It collects no child, so the
        // test does not itself remove the zombies it looks for.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 20);  // let the reapers run before looking again
        left = children();
    }
    EXPECT_TRUE(left.empty()) << left.size() << " children left, first in state "
                              << (left.empty() ? '-' : left.front().second);
}

}  // namespace
}  // namespace tulvo
