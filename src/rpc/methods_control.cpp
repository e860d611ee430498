// The methods that change downloads that exist: remove, pause and resume one
// or all, reorder the waiting queue, change an HTTP download's mirrors, move
// a download's files, and drop finished results. Each checks the state where
// the engine's operation would otherwise quietly do nothing.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"
#include "engine/remote_params.h"
#include "rpc/dispatcher.h"
#include "rpc/method_tables.h"

namespace tulvo::rpc {

namespace {

// Turns RPC calls on existing downloads into engine operations. A handler resolves the GID to a
// task, throws a Generic error if the request cannot be carried out, and only then calls the
// engine or the task; the answer is the GID, "OK", a position or a pair of counts. The register
// functions at the end bind these handlers to method names, with the engine captured by reference,
// so it must outlive the dispatcher. No state is kept between calls.
bool isStopped(const Task& task)
{
    return task.state() == TaskState::Complete || task.state() == TaskState::Error ||
           task.state() == TaskState::Removed;
}

// Refuses only the three stopped states, so a waiting or paused download can be removed as well as
// an active one, whatever the error text suggests. The local TaskPtr keeps the task alive, so its
// GID can still be read after the engine has removed it.
Json remove(Engine& engine, const Json& params, bool force)
{
    TaskPtr task = taskParam(engine, params, 0);
    if (isStopped(*task))
        throwError(ErrorCode::Generic, "Active download not found for GID {}", gidText(*task));
    engine.remove(task, force);
    return gidText(*task);
}

// Pausing a download that is already paused is an error, not a repeated success; so is pausing a
// stopped one.
Json pause(Engine& engine, const Json& params, bool force)
{
    TaskPtr task = taskParam(engine, params, 0);
    if (task->state() != TaskState::Waiting && task->state() != TaskState::Active)
        throwError(ErrorCode::Generic, "GID {} cannot be paused now", gidText(*task));
    engine.pause(task, force);
    return gidText(*task);
}

Json unpause(Engine& engine, const Json& params)
{
    TaskPtr task = taskParam(engine, params, 0);
    if (task->state() != TaskState::Paused)
        throwError(ErrorCode::Generic, "GID {} cannot be unpaused now", gidText(*task));
    engine.unpause(task);
    return gidText(*task);
}

struct HowName {
    const char* name;
    PositionHow how;
};
constexpr HowName howNames[] = {{"POS_SET", PosSet}, {"POS_CUR", PosCur}, {"POS_END", PosEnd}};

Json changePosition(Engine& engine, const Json& params)
{
    // The mode is checked before the GID is looked at.
    const std::string how = textParam(params, 2, "how");
    const HowName* mode = nullptr;
    // The match is exact and case-sensitive: "pos_set" leaves mode null and is refused below. The
    // names differ, so at most one entry matches and the loop needs no early exit.
    for (const auto& candidate : howNames)
        if (how == candidate.name)
            mode = &candidate;
    if (!mode)
        throwError(ErrorCode::Generic, "how must be POS_SET, POS_CUR or POS_END");
    TaskPtr task = taskParam(engine, params, 0);
    // A missing position counts as 0. Negative values go to the engine unchanged, since an offset
    // may point backwards.
    const int64_t pos = integerParam(params, 1).value_or(0);
    return static_cast<int64_t>(engine.changePosition(task, pos, mode->how));
}

Json changeUri(Engine& engine, const Json& params)
{
    TaskPtr task = taskParam(engine, params, 0);
    const int64_t fileIndex = integerParam(params, 1).value_or(0);
    const std::vector<std::string> removed = stringsParam(params, 2);
    const std::vector<std::string> added = stringsParam(params, 3);
    // Any negative position, and any beyond the mirror list, means the end;
    // a huge one must not wrap round into a small one.
    int64_t position = integerParam(params, 4).value_or(-1);
    if (position < 0)
        position = -1;
    // Together with the step above this keeps the later cast to int32_t exact: -7 becomes -1, and
    // 5000000000 becomes 2147483647, where a bare cast would give 705032704.
    position = std::min<int64_t>(position, std::numeric_limits<int32_t>::max());
    // An index outside the 32-bit range must not wrap round onto file 1.
    const bool indexFits = fileIndex >= 0 && fileIndex <= std::numeric_limits<uint32_t>::max();
    // The range test comes first and short-circuits, so the task is not touched for an index such
    // as 4294967297, which the cast would turn into 1. A missing index arrives as 0 and is left to
    // the task to judge.
    if (!indexFits || !task->changeUri(static_cast<uint32_t>(fileIndex), removed, added,
                                       static_cast<int32_t>(position)))
        throwError(ErrorCode::Generic, "The file index is invalid or the task has no URIs");
    // The counts are the lengths of the two lists as sent: two URIs to remove and one to add
    // answer [2,1].
    Json counts = Json::array();
    counts.push_back(static_cast<int64_t>(removed.size()));
    counts.push_back(static_cast<int64_t>(added.size()));
    return counts;
}

void moveDownload(Engine& engine, const Json& params, Dispatcher::Reply reply)
{
    TaskPtr task = taskParam(engine, params, 0);
    const std::string dir = textParam(params, 1, "dir");
    if (dir.empty())
        throwError(ErrorCode::Generic, "dir must not be empty");
    // The reply moves into the callback and is answered there, with an empty failure text meaning
    // success. The checks above throw before this point, so for them the reply is never used here.
    engine.moveDownload(task, dir, [reply = std::move(reply)](const std::string& failure) {
        if (failure.empty())
            reply.result("OK");
        else
            reply.error(failure);
    });
}

Json removeDownloadResult(Engine& engine, const Json& params)
{
    TaskPtr task = taskParam(engine, params, 0);
    if (!engine.removeDownloadResult(task->gid()))
        throwError(ErrorCode::Generic, "Could not remove download result of GID {}", gidText(*task));
    return "OK";
}

}  // namespace

void registerControlMethods(Dispatcher& dispatcher, Engine& engine)
{
    // The plain name is registered before the forced one, which gives the fixed order of the
    // table. force is captured by value because the loop variable is gone when the handler runs.
    for (bool force : {false, true}) {
        dispatcher.add(force ? "tulvo.forceRemove" : "tulvo.remove",
                       [&engine, force](Json& params) { return remove(engine, params, force); });
    }
    for (bool force : {false, true}) {
        dispatcher.add(force ? "tulvo.forcePause" : "tulvo.pause",
                       [&engine, force](Json& params) { return pause(engine, params, force); });
    }
    for (bool force : {false, true}) {
        dispatcher.add(force ? "tulvo.forcePauseAll" : "tulvo.pauseAll", [&engine, force](Json&) {
            engine.pauseAll(force);
            return Json("OK");
        });
    }
    dispatcher.add("tulvo.unpause", [&engine](Json& params) { return unpause(engine, params); });
    dispatcher.add("tulvo.unpauseAll", [&engine](Json&) {
        engine.unpauseAll();
        return Json("OK");
    });
}

void registerQueueMethods(Dispatcher& dispatcher, Engine& engine)
{
    dispatcher.add("tulvo.changePosition", [&engine](Json& params) { return changePosition(engine, params); });
    dispatcher.add("tulvo.changeUri", [&engine](Json& params) { return changeUri(engine, params); });
    dispatcher.addAsync("tulvo.moveDownload", [&engine](Json& params, Dispatcher::Reply reply) {
        moveDownload(engine, params, std::move(reply));
    });
}

void registerResultMethods(Dispatcher& dispatcher, Engine& engine)
{
    // Purging takes no GID and answers "OK" even when there was nothing to purge; removing a
    // single result reports an error if the engine refuses.
    dispatcher.add("tulvo.purgeDownloadResult", [&engine](Json&) {
        engine.purgeDownloadResult();
        return Json("OK");
    });
    dispatcher.add("tulvo.removeDownloadResult",
                   [&engine](Json& params) { return removeDownloadResult(engine, params); });
}

}  // namespace tulvo::rpc
