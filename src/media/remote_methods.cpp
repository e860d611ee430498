// The remote methods only media downloads understand: ending a live
// recording and retrying a failed media download with changed options.
// Adding, pausing, status and removal of media downloads go through the core
// methods.
#include "media/remote_methods.h"

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/option_table.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/remote_params.h"
#include "media/media_task.h"

namespace tulvo::media {

namespace {

std::shared_ptr<MediaTask> mediaTask(Engine& engine, const Json& params)
{
    TaskPtr task = taskParam(engine, params, 0);
    auto media = std::dynamic_pointer_cast<MediaTask>(task);
    if (!media)
        throwError(ErrorCode::Generic, "GID {} is not a media download", textParam(params, 0, "gid"));
    return media;
}

Json finishMedia(Engine& engine, const Json& params)
{
    auto task = mediaTask(engine, params);
    if (!task->finishRecording())
        throwError(ErrorCode::Generic, "The task is not an active live recording");
    // The worker must run to finish the recording.
    if (task->state() == TaskState::Paused)
        engine.unpause(task);
    return gidText(*task);
}

Json retryMedia(Engine& engine, const Json& params)
{
    auto task = mediaTask(engine, params);
    if (task->state() != TaskState::Error || task->mediaState() != "error")
        throwError(ErrorCode::Generic, "Only failed media tasks can be retried");
    // Pairs applied before a refused one stay applied.
    for (const auto& [name, value] : optionsParam(params, 1)) {
        const OptionDef* row = findOption(name);
        if (!row)
            throwError(ErrorCode::Generic, "Unknown option {}", name);
        if (!row->has(OptionFlag::PerTask))
            continue;
        task->options()->set(name, value);  // its refusal is the call's answer
    }
    engine.requeue(task);
    return gidText(*task);
}

}  // namespace

std::vector<RemoteMethod> remoteMethods()
{
    return {{"tulvo.finishMedia", finishMedia}, {"tulvo.retryMedia", retryMedia}};
}

}  // namespace tulvo::media
