/*
 * Runs one media pipeline per thread and turns its outcome into the final row of a shared Control.
 * startWorker launches the thread, whose body, runWorker, sets up FFmpeg if needed, runs the given
 * pipeline, records an exception as an error and then settles the row. Control is shared by the
 * caller, the thread and the Worker handle; its mutex guards the snapshot. Destroying the handle
 * requests a stop and waits for the thread.
 */
#include "media/worker.h"

#include <mutex>
#include <system_error>

#include "core/log.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/ffmpeg_api.h"
#include "media/pipeline.h"

namespace tulvo::media {

namespace {

// FFmpeg's AV_LOG_WARNING: its informational and verbose messages are noise.
constexpr int kFfmpegWarning = 24;

constexpr std::string_view kStateError = "error";
constexpr std::string_view kStateAwaiting = "awaiting-selection";
constexpr std::string_view kStateComplete = "complete";

std::mutex librariesMutex;
bool librariesReady = false;

// Later workers wait while the first one sets the libraries up; one whose
// set-up threw leaves the work to the next.
void initLibrariesOnce()
{
    std::lock_guard lock(librariesMutex);
    if (librariesReady)
        return;
    initLibraries();
    librariesReady = true;
}

void recordFailure(Control& control, std::string text, int32_t kind)
{
    std::lock_guard lock(control.mutex);
    // A stop makes a pipeline throw; a pause for track selection is no failure.
    if (control.stop.load() || control.snapshot.state == kStateAwaiting)
        return;
    control.snapshot.error = std::move(text);
    control.snapshot.errorKind = kind;
    control.snapshot.state = kStateError;
}

// Runs after recordFailure, so a stop also turns an already recorded "error" into "paused", while
// "complete" and "awaiting-selection" survive it. With finish set and no stop, any state but
// "error" or "complete" becomes an error.
void settle(Control& control)
{
    std::lock_guard lock(control.mutex);
    MediaRow& row = control.snapshot;
    if (control.stop.load() && row.state != kStateAwaiting && row.state != kStateComplete) {
        row.state = "paused";
    } else if (control.finish.load() && row.state != kStateError && row.state != kStateComplete) {
        // A live recording asked to finish that did not reach an output.
        row.state = kStateError;
        row.error = "Recording stopped before its current segment completed; resume to retry";
    }
    control.connections.store(0);
    // Stored last, once the row is final and the connection count is zero.
    control.done.store(1);
}

}  // namespace

void runPipeline(const WorkerArgs& args)
{
    Pipeline pipeline(args.options, args.source, args.gid, args.mediaDir, args.control);
    pipeline.run();
}

Worker::Worker(std::shared_ptr<Control> control, std::thread thread)
    : control_(std::move(control)), thread_(std::move(thread))
{
}

Worker::~Worker()
{
    // Must precede the join, which would otherwise wait for the pipeline to end by itself.
    control_->requestStop();
    if (thread_.joinable())
        thread_.join();
}

std::unique_ptr<Worker> startWorker(WorkerArgs args, PipelineRun pipeline)
{
    // Copied before args moves into the thread's closure, because the Worker needs its own share.
    std::shared_ptr<Control> control = args.control;
    std::thread thread;
    try {
        thread = std::thread([args = std::move(args), pipeline = std::move(pipeline)] { runWorker(args, pipeline); });
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
    return std::make_unique<Worker>(std::move(control), std::move(thread));
}

void runWorker(const WorkerArgs& args, const PipelineRun& pipeline)
{
    Control& control = *args.control;
    try {
        initLibrariesOnce();
        pipeline(args);
    } catch (const std::exception& error) {
        recordFailure(control, describeError(error), failureKind(error));
    } catch (...) {
        recordFailure(control, "The media worker failed", static_cast<int32_t>(FailureKind::Other));
    }
    settle(control);
    log::debug("media: {} worker ended", args.gid);
    // Called on the worker thread, after done is set; destroying the Worker from here would make
    // the thread join itself.
    if (args.ended)
        args.ended();
}

void initLibraries()
{
    const FfmpegApi& api = ffmpeg();
    api.logSetLevel(kFfmpegWarning);
    api.logSetCallback(ffmpegLogCallback);
}

void ffmpegLogCallback(void* context, int level, const char* format, va_list arguments)
{
    try {
        // FFmpeg applies its log level only in its default callback, so the filter is repeated
        // here. Lower is more severe: 16 passes, 32 is dropped.
        if (level > kFfmpegWarning || !log::enabled(log::Level::Debug))
            return;
        char line[2048];
        // Reset on each call, so every message is formatted as the start of a line.
        int printPrefix = 1;
        va_list copy;
        // Formatting consumes the copy and leaves the caller's list untouched.
        va_copy(copy, arguments);
        ffmpeg().logFormatLine2(context, level, format, copy, line, sizeof line, &printPrefix);
        va_end(copy);
        std::string_view text(line);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        log::debug("media: ffmpeg: {}", text);
    } catch (...) {
        // It runs inside FFmpeg: nothing may unwind through C frames.
    }
}

}  // namespace tulvo::media
