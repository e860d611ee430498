#include "media/media_worker.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/ffmpeg_api.h"
#include "media/pipeline.h"

namespace tulvo::media {

namespace {

constexpr std::string_view kStateError = "error";
constexpr std::string_view kStateAwaiting = "awaiting-selection";
constexpr std::string_view kStateComplete = "complete";

// FFmpeg's libraries take tens of milliseconds to load, and a pipeline first
// reads media with them only after it has fetched something: they load on a
// helper thread meanwhile, and the pipeline's first FFmpeg call waits for
// that load (or, when it failed, tries again and throws the failure there).
std::thread preloadLibraries()
{
    try {
        return std::thread([] {
            try {
                initLibraries();
            } catch (...) {
                // The pipeline's own first call reports it.
            }
        });
    } catch (const std::system_error&) {
        return {};  // no thread to spare: the first call loads them
    }
}

void recordFailure(Control& control, std::string text, FailureKind kind, ErrorCode code)
{
    std::lock_guard lock(control.mutex);
    // A stop makes a pipeline throw; a pause for track selection is no failure.
    if (control.stop.load() || control.snapshot.state == kStateAwaiting)
        return;
    control.snapshot.error = std::move(text);
    control.snapshot.errorKind = kind;
    control.snapshot.errorCode = code;
    control.snapshot.state = kStateError;
}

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
    control.done.store(1);
}

}  // namespace

void runPipeline(const WorkerArgs& args)
{
    Pipeline pipeline(args.options, args.source, args.gid, args.mediaDir, args.control);
    pipeline.run();
}

MediaWorker::MediaWorker(std::shared_ptr<Control> control, std::thread thread)
    : control_(std::move(control)), thread_(std::move(thread))
{
}

MediaWorker::~MediaWorker()
{
    control_->requestStop();
    if (thread_.joinable())
        thread_.join();
}

std::unique_ptr<MediaWorker> startWorker(WorkerArgs args, PipelineRun pipeline)
{
    std::shared_ptr<Control> control = args.control;
    std::thread thread;
    try {
        thread = std::thread([args = std::move(args), pipeline = std::move(pipeline)] { runWorker(args, pipeline); });
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
    return std::make_unique<MediaWorker>(std::move(control), std::move(thread));
}

void runWorker(const WorkerArgs& args, const PipelineRun& pipeline)
{
    Control& control = *args.control;
    std::thread preload = preloadLibraries();
    try {
        pipeline(args);
    } catch (const std::exception& error) {
        recordFailure(control, describeError(error), failureKind(error), failureCode(error));
    } catch (...) {
        recordFailure(control, "The media worker failed", FailureKind::Other, ErrorCode::Network);
    }
    if (preload.joinable())
        preload.join();
    settle(control);
    log::debug("media: {} worker ended", args.gid);
    if (args.ended)
        args.ended();
}

void initLibraries()
{
    ffmpeg();
}

}  // namespace tulvo::media
