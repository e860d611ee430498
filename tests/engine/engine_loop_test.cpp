// The engine's loop run for real: shutdown order and escalation, the tick's
// stop conditions, session saving, recovery from a throwing handler, global
// option changes and moving a download's files on the work pool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/path.h"
#include "engine_bench.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::test {
namespace {

namespace fs = std::filesystem;

// Cases build a Bench, script its tasks and drive the engine in one of two ways. With run(), the
// engine works until it ends itself, so whatever must happen meanwhile is posted to its io_context
// first or started from a listener. With drain(), ready handlers run step by step, and the test
// looks at the state in between. Results are read from the task's call list, the bench's event
// log, the queue text and files in a temporary directory. A file that cannot be read yields
// "<missing>", so a comparison fails with readable text.
std::string slurp(const std::string& path)
{
    return readFile(path).value_or("<missing>");
}

TEST(EngineLoop, ShutdownStopsActiveTasksThenSavesAndStops)
{
    TempDir dir;
    const std::string session = dir.file("session.txt");
    Bench b({{"save-session", session}});
    // The gid shows up in two forms below: decimal 171 in lists and events, and sixteen hex digits
    // in the session file. With asyncStop the stop stays pending until finishStop() is called.
    auto task = b.add(0xab, [] {
        TestTask::Script s;
        s.asyncStop = true;
        return s;
    }());
    auto& io = b.engine->ioContext();
    bool once = false;
    b.engine->addListener([&](Event event, const Task&) {
        if (event != Event::Start || once)
            return;
        once = true;
        // Posted, so the shutdown calls run after the Start notification has returned, not from
        // inside it.
        boost::asio::post(io, [&] {
            b.engine->shutdown(false);
            b.engine->shutdown(false);  // no second round
            b.engine->shutdown(true);  // escalates once, also for a stopping task
            b.engine->shutdown(true);
            EXPECT_FALSE(fs::exists(session));  // written only once the stops end
            // Queued behind the current handler: all four shutdown calls and the file check see
            // the stop still pending.
            boost::asio::post(io, [&] { task->finishStop(); });
        });
    });
    EXPECT_EQ(b.run(), ErrorCode::None);
    // Four shutdown calls leave two stops: the first plain one and the first forced one. Resume
    // data is saved only after the stop has ended.
    EXPECT_EQ(task->calls, (std::vector<std::string>{"loadResume", "start", "stop", "stop force", "saveResume"}));
    EXPECT_EQ(task->state(), TaskState::Waiting);
    EXPECT_EQ(b.lists(), "active=[] waiting=[171] stopped=[]");
    // A stop caused by shutdown sends no stop or pause event to the listeners.
    EXPECT_EQ(b.events(), std::vector<std::string>{"start 171"});
    EXPECT_TRUE(b.engine->shuttingDown());
    // Stopped for shutdown, the task is saved as waiting: no pause line.
    EXPECT_EQ(slurp(session), "http://127.0.0.1/file\n gid=00000000000000ab\n");
    struct stat info {};
    ASSERT_EQ(stat(session.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(EngineLoop, EndsByItselfAndReturnsTheLastFailure)
{
    struct EndCase {
        const char* name;
        OptionPairs globals;
        TestTask::OnStart onStart;
        ErrorCode expected;
    };
    const EndCase cases[] = {
        {"all done without RPC", {{"enable-rpc", "false"}}, TestTask::OnStart::Complete, ErrorCode::None},
        {"a failure's code without RPC", {{"enable-rpc", "false"}}, TestTask::OnStart::Fail, ErrorCode::NotFound},
        {"a thrown Error's code", {{"enable-rpc", "false"}}, TestTask::OnStart::ThrowError, ErrorCode::CannotOpen},
    };
    for (const auto& c : cases) {
        // Bench turns RPC on before it applies these globals, so "false" here wins and the engine
        // may end when idle.
        Bench b(c.globals);
        TestTask::Script s;
        s.onStart = c.onStart;
        b.add(1, s);
        EXPECT_EQ(b.run(), c.expected) << c.name;
    }
}

TEST(EngineLoop, TickStopConditions)
{
    // A process that has surely ended: our own reaped child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
    // copied output buffers a second time.
    if (child == 0)
        _exit(0);
    // A child that has ended keeps its pid until it is reaped, so this wait must come before the
    // pid is handed to the engine.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    struct StopCase {
        const char* name;
        OptionPairs globals;
    };
    const StopCase cases[] = {
        {"time limit", {{"stop", "1"}}},
        {"watched process gone", {{"stop-with-process", std::to_string(child)}}},
    };
    for (const auto& c : cases) {
        Bench b(c.globals);  // RPC on: only the stop condition ends the run
        auto task = b.add(1);
        EXPECT_EQ(b.run(), ErrorCode::None) << c.name;
        // As with an explicit shutdown, the interrupted task goes back to waiting and does not
        // count as failed.
        EXPECT_EQ(task->state(), TaskState::Waiting) << c.name;
    }
}

TEST(EngineLoop, PeriodicSessionSaving)
{
    TempDir dir;
    const std::string session = dir.file("session.txt");
    Bench b({{"save-session", session}, {"save-session-interval", "1"}});
    // Paused, the task does not start, and its session entry carries the pause line checked below.
    b.add(1, {}, {{"pause", "true"}});
    auto& io = b.engine->ioContext();
    // The second tick writes the file; the test ends the run when it appears.
    std::function<void()> watch;
    auto timer = std::make_shared<boost::asio::steady_timer>(io);
    // The function refers to itself and to the timer by reference. Both are locals that outlive
    // run(), which is what keeps the repeated waits valid.
    watch = [&] {
        if (fs::exists(session)) {
            EXPECT_EQ(slurp(session), "http://127.0.0.1/file\n gid=0000000000000001\n pause=true\n");
            // Removed before the shutdown, so that a file found after the run can only come from
            // the save made at shutdown.
            fs::remove(session);
            b.engine->shutdown(false);
            return;
        }
        // Polls by timer so the loop stays free for the engine's tick. If the file never appears,
        // the time bound in run() ends the test.
        timer->expires_after(std::chrono::milliseconds(20));
        timer->async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                watch();
        });
    };
    boost::asio::post(io, watch);
    EXPECT_EQ(b.run(), ErrorCode::None);
    // And once more at shutdown.
    EXPECT_TRUE(fs::exists(session));
}

TEST(EngineLoop, UnwritableSessionIsReportedAndShutdownGoesOn)
{
    TempDir dir;
    // The parent directories do not exist, so the session file cannot be created.
    Bench b({{"save-session", dir.file("no/such/dir/session")}});
    b.add(1);
    EXPECT_FALSE(b.engine->saveSession());
    boost::asio::post(b.engine->ioContext(), [&] { b.engine->shutdown(false); });
    // The failed save does not change the result: the run still ends with None.
    EXPECT_EQ(b.run(), ErrorCode::None);

    Bench quiet;  // no save-session: nothing written, success
    EXPECT_TRUE(quiet.engine->saveSession());
}

TEST(EngineLoop, ThrowingHandlerIsLoggedAndTheRunGoesOn)
{
    TempDir dir;
    log::Config config;
    config.file = dir.file("log.txt");
    config.consoleLevel = log::Level::Error;
    log::init(config);
    {
        Bench b;
        auto& io = b.engine->ioContext();
        bool after = false;
        // Posted ahead of the next handler, so "after" turns true only if the loop goes on once
        // the exception has been caught.
        boost::asio::post(io, [] { throw std::runtime_error("stray"); });
        boost::asio::post(io, [&] {
            after = true;
            b.engine->shutdown(false);
            // The repeated call must not log a second "Shutting down"; the count at the end checks
            // this.
            b.engine->shutdown(false);
        });
        EXPECT_EQ(b.run(), ErrorCode::None);
        EXPECT_TRUE(after);
    }
    // The inner scope has destroyed the bench by now, and the flush brings pending lines into the
    // file before it is read.
    log::flush();
    const std::string text = slurp(config.file);
    log::init(log::Config{});  // back to no file for the other tests
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    // The line ending is part of the search text, so a longer message with the same beginning
    // would not be counted.
    EXPECT_EQ(count("[error] Unhandled error: stray\r\n"), 1u) << text;
    EXPECT_EQ(count("[notice] Shutting down\r\n"), 1u) << text;
}

TEST(EngineLoop, GlobalOptionChanges)
{
    Bench b(OptionPairs{{"max-concurrent-downloads", "1"}});
    // This task has its own limit, which hides the global one, so a global change must not reach
    // it.
    auto own = b.add(1, {}, {{"max-download-limit", "10K"}});
    auto inherits = b.add(2);
    b.add(3);
    b.drain();
    EXPECT_EQ(b.lists(), "active=[1] waiting=[2 3] stopped=[]");

    b.global->set("max-concurrent-downloads", "3");
    b.global->set("max-download-limit", "1M");
    // Setting the options does not inform the engine; this call does, by name. The unknown name is
    // passed over without an error.
    b.engine->changeGlobalOption({"max-concurrent-downloads", "max-download-limit", "no-such-option"});
    b.drain();
    EXPECT_EQ(b.lists(), "active=[1 2 3] waiting=[] stopped=[]");
    auto changed = [](const TestTask& t) {
        return std::count(t.calls.begin(), t.calls.end(), "optionChanged max-download-limit");
    };
    EXPECT_EQ(changed(*own), 0);
    // Task 2 was still waiting when the change came: only running tasks hear it.
    EXPECT_EQ(changed(*inherits), 0);
    // The value is the same as before, but the call goes by the names given, so task 2, now
    // running, is told once. No drain is needed before the check.
    b.engine->changeGlobalOption({"max-download-limit"});
    EXPECT_EQ(changed(*inherits), 1);
    EXPECT_EQ(changed(*own), 0);
}

TEST(EngineLoop, MovesFilesOnThePool)
{
    TempDir dir;
    fs::create_directories(dir.file("from"));
    fs::create_directories(dir.file("to"));
    std::ofstream(dir.file("from/a.bin")) << "data";

    struct MoveCase {
        const char* name;
        bool pausedFirst;
        TaskState after;
    };
    // The order matters, as both cases share one file: the first moves it from "from" to "to", the
    // second moves it back. The second expects Active because the waiting task is started again by
    // the last drain.
    const MoveCase cases[] = {
        {"a paused download stays paused", true, TaskState::Paused},
        {"a running download waits afterwards", false, TaskState::Active},
    };
    for (const auto& c : cases) {
        const std::string from = c.pausedFirst ? dir.file("from/a.bin") : dir.file("to/a.bin");
        const std::string to = c.pausedFirst ? dir.file("to") : dir.file("from");
        Bench b;
        TestTask::Script s;
        s.movable = true;
        s.files = {FileEntry{1, from, 4, 0, true, {}}};
        auto task = b.add(1, s, {{"dir", c.pausedFirst ? dir.file("from") : dir.file("to")}});
        if (c.pausedFirst)
            b.engine->pause(task, false);
        b.drain();
        // Empty text means success, so the optional is needed to tell that from no answer yet.
        std::optional<std::string> reply;
        b.engine->moveDownload(task, to, [&](const std::string& text) { reply = text; });
        // The first move is registered before its call returns, so a second one is refused at
        // once, with no handler run in between.
        try {
            b.engine->moveDownload(task, to, [](const std::string&) {});
            ADD_FAILURE() << c.name << ": second move accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "This download is already being moved") << c.name;
        }
        try {
            // Even a forced removal is refused while the move is under way.
            b.engine->remove(task, true);
            ADD_FAILURE() << c.name << ": remove during a move accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Wait until the download has been moved") << c.name;
        }
        // A drain would not do here: it returns as soon as nothing is ready, while the pool may
        // still be moving the file.
        ASSERT_TRUE(runUntil(b.engine->ioContext(), [&] { return reply.has_value(); })) << c.name;
        b.drain();
        EXPECT_EQ(*reply, "") << c.name;
        EXPECT_EQ(task->options()->get("dir"), to) << c.name;
        EXPECT_TRUE(fs::exists(to + "/a.bin")) << c.name;
        EXPECT_EQ(task->state(), c.after) << c.name;
    }

    Bench b;
    // The default script is not movable, and the refusal is thrown, not sent to the callback.
    auto fixed = b.add(2);
    try {
        b.engine->moveDownload(fixed, dir.path(), [](const std::string&) {});
        ADD_FAILURE() << "a task without a plan was moved";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "This download cannot be moved");
    }
}

TEST(EngineLoop, MovesMeetPauseRemoveAndUnpauseAll)
{
    TempDir dir;
    fs::create_directories(dir.file("from"));
    std::ofstream(dir.file("from/b.bin")) << "data";
    // Both blocks use this script and the same file. The first must leave the file in place, or
    // the second has nothing to move.
    TestTask::Script s;
    s.movable = true;
    s.asyncStop = true;
    s.files = {FileEntry{1, dir.file("from/b.bin"), 4, 0, true, {}}};

    // A removal under way: no second stop, the task retires as removed and
    // the move is answered without renaming anything.
    {
        Bench b;
        auto task = b.add(1, s, {{"dir", dir.file("from")}});
        b.drain();
        b.engine->remove(task, false);
        std::optional<std::string> reply;
        // The move is accepted while the stop is pending, and its answer comes only after
        // finishStop().
        b.engine->moveDownload(task, dir.path(), [&](const std::string& text) { reply = text; });
        task->finishStop();
        b.drain();
        EXPECT_EQ(reply.value_or("<none>"), "The download stopped before it could be moved");
        EXPECT_EQ(std::count(task->calls.begin(), task->calls.end(), "stop"), 1);
        EXPECT_EQ(task->state(), TaskState::Removed);
        EXPECT_TRUE(fs::exists(dir.file("from/b.bin")));
    }
    // unpauseAll during the move of a paused task: it stays paused until
    // the move ends, then waits and starts.
    {
        Bench b;
        auto task = b.add(2, s, {{"dir", dir.file("from")}, {"pause", "true"}});
        b.drain();
        std::optional<std::string> reply;
        b.engine->moveDownload(task, dir.path(), [&](const std::string& text) { reply = text; });
        b.engine->unpauseAll();
        EXPECT_EQ(task->state(), TaskState::Paused);
        // The wish to resume is kept in the move job, found by gid, and acted on when the move
        // ends.
        EXPECT_TRUE(b.engine->moveJobs().at(2).resumeAfterMove);
        ASSERT_TRUE(runUntil(b.engine->ioContext(), [&] { return reply.has_value(); }));
        b.drain();
        EXPECT_EQ(*reply, "");
        EXPECT_EQ(task->state(), TaskState::Active);
        EXPECT_TRUE(fs::exists(dir.file("b.bin")));
    }
}

}  // namespace
}  // namespace tulvo::test
