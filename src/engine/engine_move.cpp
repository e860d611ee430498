// Moving an unfinished download's files to another directory: the task is
// paused, its files renamed on the work pool, its directory changed, and it
// is resumed when it was running or waiting before.
#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/engine_loop_state.h"
#include "engine/file.h"
#include "engine/work_pool.h"

namespace tulvo {

void Engine::moveDownload(const TaskPtr& task, const std::string& dir,
                          std::function<void(const std::string&)> reply)
{
    const Gid gid = task->gid();
    if (moves_.count(gid))
        throwError(ErrorCode::Generic, "This download is already being moved");
    if (!task->planMove(dir))
        throwError(ErrorCode::Generic, "This download cannot be moved");
    MoveJob& job = moves_[gid];
    job.dir = dir;
    job.reply = std::move(reply);
    switch (task->state()) {
    case TaskState::Active:
        job.resumeAfterMove = true;
        if (!task->stopping())
            stopTask(task, true, TaskState::Paused);
        return;
    case TaskState::Waiting:
        job.resumeAfterMove = true;
        task->state_ = TaskState::Paused;
        startMove(task);
        return;
    case TaskState::Paused:
        startMove(task);
        return;
    default:
        moves_.erase(gid);
        throwError(ErrorCode::Generic, "Only unfinished downloads can be moved");
    }
}

void Engine::startMove(const TaskPtr& task)
{
    MoveJob& job = moves_.at(task->gid());
    job.inProgress = true;
    MovePlan plan = task->planMove(job.dir).value_or(MovePlan{});
    std::string currentDir = task->options()->get("dir");
    WorkPool& pool = workPool();
    pool.post([this, &pool, task, plan = std::move(plan), currentDir = std::move(currentDir)] {
        std::string outcome = moveFiles(plan, currentDir);
        // Back on the loop; the engine outlives every completion it runs.
        pool.complete([this, task, outcome = std::move(outcome)] {
            auto it = moves_.find(task->gid());
            if (it == moves_.end())
                return;
            MoveJob job = std::move(it->second);
            moves_.erase(it);
            if (outcome.empty()) {
                task->setDir(job.dir);
                loop_->claimed.markStale();
                log::notice("{}: moved to {}", formatGid(task->gid()), job.dir);
            }
            if (job.resumeAfterMove)
                unpause(task);
            job.reply(outcome);
        });
    });
}

}  // namespace tulvo
