// The worker thread of one media download. The task starts it with a
// flattened copy of its options and meets it only in the shared Control:
// the thread runs the media pipeline to its end, records a failure, settles
// the final state and sets done, which the task sees on its next tick.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tulvo {
class Options;
}

namespace tulvo::media {

struct Control;

struct WorkerArgs {
    std::shared_ptr<const Options> options;  // parentless: the worker never sees later changes
    std::string source;
    std::string gid;  // text form
    std::string mediaDir;
    std::shared_ptr<Control> control;
    // Called on the worker thread once done is set, so that the task need not
    // wait for its next tick to notice the end. May be empty.
    std::function<void()> ended;
};

// One run of the pipeline on the worker thread; returns normally with the
// state it reached, or throws.
using PipelineRun = std::function<void(const WorkerArgs&)>;

// This build's pipeline: one Pipeline, built and run.
void runPipeline(const WorkerArgs& args);

class MediaWorker {
public:
    MediaWorker(std::shared_ptr<Control> control, std::thread thread);
    // Asks the thread to stop and waits for it.
    ~MediaWorker();
    MediaWorker(const MediaWorker&) = delete;
    MediaWorker& operator=(const MediaWorker&) = delete;

private:
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

// Starts the thread on runWorker. Throws std::system_error "thread
// constructor failed" when no thread can be made.
std::unique_ptr<MediaWorker> startWorker(WorkerArgs args, PipelineRun pipeline = runPipeline);

// The thread body: the pipeline, with the one-time library set-up running
// beside it on a helper thread, then the final state under the Control's
// mutex; sets done last of all.
void runWorker(const WorkerArgs& args, const PipelineRun& pipeline);

// FFmpeg loaded with its logging set up, once per process; a failure is
// retried by the next caller.
void initLibraries();

}  // namespace tulvo::media
