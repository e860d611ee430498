// The worker thread's rules: which final state a run leaves for each mix of
// pipeline outcome and stop or finish request, the stop of a running worker,
// the one-time library set-up, and FFmpeg's log lines.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/options.h"
#include "engine/test_files.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/ffmpeg_api.h"
#include "media/media_worker.h"
#include "support/run_until.h"

namespace tulvo::media {
namespace {

using namespace std::chrono_literals;

// Each test hands the worker a small lambda in place of a real pipeline and then reads the Control
// they share: the stop, finish and done flags and the snapshot. The table test calls runWorker on
// its own thread, so the outcome is settled when the call returns; the threaded tests go through
// startWorker and poll an atomic or the done flag. Pipelines change the snapshot under the
// control's mutex, and the tests read it without the lock once done is set or the worker is
// joined. The last test feeds FFmpeg's log callback directly and reads the log file back.
constexpr const char* kResumeHint = "Recording stopped before its current segment completed; resume to retry";

// The caller keeps its own reference to the control, so the snapshot can still be inspected after
// the worker has let go of its arguments.
WorkerArgs argsFor(std::shared_ptr<Control> control)
{
    return {std::make_shared<Options>(), "https://127.0.0.1/live.m3u8", "0123456789abcdef", "/nonexistent",
            std::move(control)};
}

void setState(const WorkerArgs& args, const char* state)
{
    // The lock covers just this assignment, so a pipeline can throw right after the call without
    // still holding the mutex.
    std::lock_guard lock(args.control->mutex);
    args.control->snapshot.state = state;
}

TEST(MediaWorker, FinalStateFollowsThePipelineAndTheRequests)
{
    // Both requests are set before the pipeline starts, so a case shows how a request weighs
    // against the outcome, not how its timing does.
    struct Case {
        const char* name;
        bool stop;
        bool finish;
        std::function<void(const WorkerArgs&)> pipeline;
        const char* state;
        std::string error;
        FailureKind kind;
    };
    const Case cases[] = {
        {"a media failure keeps its kind", false, false,
         [](const WorkerArgs&) { throw Failure(FailureKind::AuthenticationRequired, "login needed"); }, "error",
         "login needed", FailureKind::AuthenticationRequired},
        {"any other exception is kind 5", false, false,
         [](const WorkerArgs&) { throw std::runtime_error("broken"); }, "error", "broken", FailureKind::Other},
        {"a system error shows its code", false, false,
         [](const WorkerArgs&) { throw std::system_error(std::make_error_code(std::errc::io_error), "x"); },
         "error", "Media system operation failed: code=5", FailureKind::Other},
        {"a stop while probing pauses without an error", true, false,
         [](const WorkerArgs& a) {
             // The stop flag is already set when this throws, so the exception counts as the
             // result of the stop: its text must not reach the snapshot.
             setState(a, "probing");
             throw std::runtime_error("aborted by stop");
         },
         "paused", "", FailureKind::None},
        {"a stop after completion keeps complete", true, false,
         [](const WorkerArgs& a) { setState(a, "complete"); }, "complete", "", FailureKind::None},
        {"a stop while awaiting selection keeps it", true, false,
         [](const WorkerArgs& a) { setState(a, "awaiting-selection"); }, "awaiting-selection", "", FailureKind::None},
        {"a failure while awaiting selection is not recorded", false, false,
         [](const WorkerArgs& a) {
             // The state is set before the throw and must outlast it; "late" may appear nowhere in
             // the snapshot.
             setState(a, "awaiting-selection");
             throw std::runtime_error("late");
         },
         "awaiting-selection", "", FailureKind::None},
        {"finish on a recording that did not publish fails with the resume hint", false, true,
         [](const WorkerArgs& a) { setState(a, "recording"); }, "error", kResumeHint, FailureKind::None},
        {"finish on a completed recording keeps complete", false, true,
         [](const WorkerArgs& a) { setState(a, "complete"); }, "complete", "", FailureKind::None},
        {"finish keeps the pipeline's own failure", false, true,
         [](const WorkerArgs&) { throw Failure(FailureKind::ProtectedMedia, "drm"); }, "error", "drm", FailureKind::ProtectedMedia},
        {"stop and finish while awaiting selection: the finish rule applies", true, true,
         [](const WorkerArgs& a) { setState(a, "awaiting-selection"); }, "error", kResumeHint, FailureKind::None},
        {"a pipeline that returns in another state leaves it for the task", false, false,
         [](const WorkerArgs& a) { setState(a, "downloading"); }, "downloading", "", FailureKind::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<Control>();
        control->stop = c.stop;
        control->finish = c.finish;
        // Starts at 4 so that the 0 expected below shows the run cleared it.
        control->connections = 4;
        runWorker(argsFor(control), c.pipeline);
        EXPECT_EQ(control->snapshot.state, c.state);
        EXPECT_EQ(control->snapshot.error, c.error);
        EXPECT_EQ(control->snapshot.errorKind, c.kind);
        EXPECT_EQ(control->connections.load(), 0);
        EXPECT_EQ(control->done.load(), 1);
    }
}

// The pipeline of a running download: it sleeps on wakeup until told to stop.
void waitForStop(const WorkerArgs& args, std::atomic<bool>& running)
{
    std::unique_lock lock(args.control->mutex);
    args.control->snapshot.state = "recording";
    running = true;
    // The flag is read again after each wake, so a spurious wake-up or the 10 s timeout merely
    // loops.
    while (!args.control->stop.load())
        args.control->wakeup.wait_for(lock, 10s);
    throw std::runtime_error("interrupted");
}

TEST(MediaWorker, DestroyingTheHolderStopsAndJoinsARunningWorker)
{
    auto control = std::make_shared<Control>();
    // Declared before the worker, so it outlives the thread that writes to it through a reference.
    std::atomic<bool> running{false};
    auto worker = startWorker(argsFor(control), [&running](const WorkerArgs& a) { waitForStop(a, running); });
    ASSERT_TRUE(tulvo::test::waitUntil([&] { return running.load(); }));
    EXPECT_EQ(control->done.load(), 0);
    // Nothing else here requests the stop, and done is checked without polling: the reset has to
    // raise the flag, wake the pipeline and wait for the thread to end.
    worker.reset();
    EXPECT_EQ(control->done.load(), 1);
    EXPECT_EQ(control->snapshot.state, "paused");
    EXPECT_EQ(control->snapshot.error, "");
}

TEST(MediaWorker, AFinishRequestWakesTheWorker)
{
    auto control = std::make_shared<Control>();
    std::atomic<bool> running{false};
    auto worker = startWorker(argsFor(control), [&running](const WorkerArgs& a) {
        std::unique_lock lock(a.control->mutex);
        a.control->snapshot.state = "recording";
        running = true;
        while (!a.control->finish.load())
            a.control->wakeup.wait_for(lock, 10s);
        a.control->snapshot.state = "complete";
    });
    ASSERT_TRUE(tulvo::test::waitUntil([&] { return running.load(); }));
    control->requestFinish();
    // Polls done instead of resetting the holder, because a reset would raise stop and spoil the
    // last check, that a finish request leaves stop at 0.
    ASSERT_TRUE(tulvo::test::waitUntil([&] { return control->done.load() != 0; }));
    EXPECT_EQ(control->snapshot.state, "complete");
    EXPECT_EQ(control->stop.load(), 0);
}

TEST(MediaWorker, LibrariesAreSetUpOnceBeforeAnyPipelineRuns)
{
    // Two workers starting together both find FFmpeg's log level set.
    std::atomic<int> sawWarningLevel{0};
    // The counter is atomic because both workers may raise it at the same time; 24 is FFmpeg's
    // warning level.
    auto checkLevel = [&sawWarningLevel](const WorkerArgs&) {
        if (ffmpeg().logGetLevel() == 24)
            ++sawWarningLevel;
    };
    auto first = std::make_shared<Control>();
    auto second = std::make_shared<Control>();
    {
        auto a = startWorker(argsFor(first), checkLevel);
        auto b = startWorker(argsFor(second), checkLevel);
        // Waits inside the scope, since leaving it destroys the holders and so stops their
        // workers.
        EXPECT_TRUE(tulvo::test::waitUntil([&] { return first->done.load() && second->done.load(); }));
    }
    EXPECT_EQ(sawWarningLevel.load(), 2);
    // A later worker does not set them up again.
    ffmpeg().logSetLevel(32);
    // The level now stands at 32, so a second set-up would show as 24. The reset joins the worker
    // before the level is read.
    auto third = std::make_shared<Control>();
    startWorker(argsFor(third), [](const WorkerArgs&) {}).reset();
    EXPECT_EQ(ffmpeg().logGetLevel(), 32);
    // The level belongs to the whole process, so it is put back for the tests that follow.
    ffmpeg().logSetLevel(24);
}

// The callback takes a va_list, which can be built only inside a variadic function.
void logThroughFfmpeg(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    ffmpegLogCallback(nullptr, level, format, arguments);
    va_end(arguments);
}

TEST(MediaWorker, FfmpegWarningsReachTheLogAtDebugWithoutTheirLineEnd)
{
    test::TempDir dir;
    const std::string file = dir / "tulvex.log";
    // The file level must be Debug, or the forwarded lines, which are logged at debug, would not
    // reach the file.
    log::init({.file = file, .fileLevel = log::Level::Debug, .consoleLevel = log::Level::Error});
    logThroughFfmpeg(16, "muxer said %s\r\n", "no");  // error
    logThroughFfmpeg(24, "stream %d is odd\n", 3);  // warning
    logThroughFfmpeg(32, "informational %d\n", 1);
    logThroughFfmpeg(48, "debug chatter\n");
    log::flush();
    const std::string text = test::readBytes(file);
    EXPECT_NE(text.find("[debug] media: ffmpeg: muxer said no\r\n"), std::string::npos) << text;
    // The message was given with a bare \n and still ends in \r\n, so the line end in the file is
    // the logger's own.
    EXPECT_NE(text.find("[debug] media: ffmpeg: stream 3 is odd\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("informational"), std::string::npos) << text;
    EXPECT_EQ(text.find("chatter"), std::string::npos) << text;
}

}  // namespace
}  // namespace tulvo::media
