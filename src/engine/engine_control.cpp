// Changing a task's place from outside: pause, unpause, remove, stops with
// their completion, queue positions, stopped results and replacement.
#include <algorithm>
#include <exception>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/engine_loop_state.h"

namespace tulvo {

namespace {

constexpr const char* kRemovedText = "Removed";

}  // namespace

void Engine::stopTask(const TaskPtr& task, bool force, TaskState target)
{
    task->stopping_ = true;
    // Each stop takes a new number. If a pause holds 1 and a forced removal then takes 2, the
    // pause's completion finds 1 != 2 and returns, so only the removal decides where the task ends
    // up.
    const uint64_t serial = ++task->stopSerial_;
    std::weak_ptr<Engine*> engine = self_;
    std::weak_ptr<Task> weakTask = task;
    // Only the latest stop's completion acts, and only once; the task is held
    // weakly so that a task keeping its completion does not keep itself alive.
    task->stop(force, [engine, weakTask, serial, target] {
        auto alive = engine.lock();
        auto self = weakTask.lock();
        if (!alive || !self || !self->stopping_ || self->stopSerial_ != serial)
            return;
        (*alive)->stopDone(self, target);
    });
}

void Engine::stopDone(const TaskPtr& task, TaskState target)
{
    task->stopping_ = false;
    // A task that reported its result meanwhile, or was replaced, is not
    // moved: its retire (or nothing) decides where it goes.
    if (task->reported_ || !indexOf(active_, task.get())) {
        if (shuttingDown_ && active_.empty())
            finishShutdown();
        return;
    }
    task->saveResume();
    eraseTask(active_, task.get());
    if (target == TaskState::Waiting || target == TaskState::Paused) {
        task->state_ = target;
        // The front of the queue, so with target Waiting it is the first task the next fill step
        // considers.
        waiting_.push_front(task);
        // The path index leaves out tasks that were active when it was built. Without a rebuild,
        // isPathInUse could miss the files of this task now that it is queued again.
        loop_->claimed.markStale();
        if (target == TaskState::Paused)
            emit(Event::Pause, *task);
    } else {
        // Set before retire, which hands the task to the listeners with Event::Stop. Its default
        // branch also drops the resume data saved above.
        task->errorCode_ = ErrorCode::Removed;
        task->errorMessage_ = kRemovedText;
        retire(task, TaskState::Removed);
    }
    // A move not yet in progress was waiting for this stop. It can begin only from Paused; any
    // other outcome, or a shutdown, answers the caller with a refusal.
    auto move = moves_.find(task->gid());
    if (move != moves_.end() && !move->second.inProgress) {
        if (task->state() != TaskState::Paused || shuttingDown_) {
            // Moved out first because the erase destroys the job. The entry is already gone when
            // the reply runs, so a call it makes back into the engine sees no pending move.
            auto reply = std::move(move->second.reply);
            moves_.erase(move);
            reply("The download stopped before it could be moved");
        } else {
            startMove(task);
        }
    }
    if (shuttingDown_ && active_.empty())
        finishShutdown();
    schedule();
}

void Engine::pause(const TaskPtr& task, bool force)
{
    auto move = moves_.find(task->gid());
    if (move != moves_.end())
        move->second.resumeAfterMove = false;
    if (task->state() == TaskState::Active) {
        // A second stop would take a newer serial and replace the target of the first, turning a
        // pending removal into a pause.
        if (!task->stopping())
            stopTask(task, force, TaskState::Paused);
    } else if (task->state() == TaskState::Waiting) {
        // The task keeps its place, since fill steps over paused entries. The path index counts
        // Waiting and Paused alike and needs no rebuild.
        task->state_ = TaskState::Paused;
        emit(Event::Pause, *task);
    }
}

void Engine::unpause(const TaskPtr& task)
{
    auto move = moves_.find(task->gid());
    if (move != moves_.end()) {
        // During a move the wish is only noted; the state stays as it is, so fill cannot start the
        // task while its files are being moved.
        move->second.resumeAfterMove = true;
        return;
    }
    if (task->state() == TaskState::Paused) {
        task->state_ = TaskState::Waiting;
        schedule();
    }
}

void Engine::remove(const TaskPtr& task, bool force)
{
    if (moves_.count(task->gid()))
        throwError(ErrorCode::Generic, "Wait until the download has been moved");
    switch (task->state()) {
    case TaskState::Waiting:
    case TaskState::Paused:
        // Taken out of the queue here because retire only erases from the active list.
        eraseTask(waiting_, task.get());
        task->errorCode_ = ErrorCode::Removed;
        task->errorMessage_ = kRemovedText;
        retire(task, TaskState::Removed);
        break;
    case TaskState::Active:
        // A forced removal goes through even during a stop, and its newer serial overrules the
        // earlier completion.
        if (force || !task->stopping())
            stopTask(task, force, TaskState::Removed);
        break;
    default:
        break;
    }
}

void Engine::pauseAll(bool force)
{
    for (auto& [gid, job] : moves_)
        job.resumeAfterMove = false;
    // activeTasks returns a copy, so a stop that completes within the call may change active_
    // during the loop.
    for (const auto& task : activeTasks())
        pause(task, force);
    // A copy: listeners run between the pauses.
    std::vector<TaskPtr> queue(waiting_.begin(), waiting_.end());
    for (const auto& task : queue) {
        if (task->state() != TaskState::Waiting || !indexOf(waiting_, task.get()))
            continue;
        task->state_ = TaskState::Paused;
        emit(Event::Pause, *task);
    }
}

void Engine::unpauseAll()
{
    for (auto& [gid, job] : moves_)
        job.resumeAfterMove = true;
    for (const auto& task : waiting_)
        if (task->state() == TaskState::Paused && !moves_.count(task->gid()))
            task->state_ = TaskState::Waiting;
    // One fill step serves all the tasks released above.
    schedule();
}

size_t Engine::changePosition(const TaskPtr& task, int64_t offset, int32_t how)
{
    auto index = indexOf(waiting_, task.get());
    if (!index)
        throwError(ErrorCode::Generic, "GID {} is not in the waiting queue", formatGid(task->gid()));
    if (how != PosSet && how != PosCur && how != PosEnd)
        throwError(ErrorCode::Generic, "Invalid position origin {}", how);
    // Taken out before counting, so n is the number of other tasks and also the last valid place.
    // With 5 queued and the task at index 3, n is 4: PosCur with -2 gives 1, PosEnd with 0 gives
    // 4.
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(*index));
    const uint64_t n = waiting_.size();
    const uint64_t base = how == PosSet ? 0 : how == PosCur ? *index : n;
    // Clamped to [0, n] in unsigned arithmetic: a client's offset may be any
    // 64-bit value.
    uint64_t position;
    if (offset >= 0) {
        const auto forward = static_cast<uint64_t>(offset);
        // base never exceeds n, so n - base cannot wrap, whereas base + forward could if it were
        // added before the comparison.
        position = forward > n - base ? n : base + forward;
    } else {
        // Negated after the conversion, because the lowest int64_t has no positive counterpart;
        // here it becomes 2^63 and clamps to 0.
        const uint64_t back = 0 - static_cast<uint64_t>(offset);
        position = back > base ? 0 : base - back;
    }
    waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(position), task);
    return static_cast<size_t>(position);
}

void Engine::requeue(const TaskPtr& task)
{
    if (!eraseTask(stopped_, task.get()))
        throwError(ErrorCode::Generic, "GID {} is not a stopped task", formatGid(task->gid()));
    task->state_ = TaskState::Waiting;
    task->errorCode_ = ErrorCode::None;
    task->errorMessage_.clear();
    tasks_[task->gid()] = task;
    waiting_.push_back(task);
    loop_->claimed.markStale();
    schedule();
}

bool Engine::removeDownloadResult(Gid gid)
{
    for (size_t i = 0; i < stopped_.size(); ++i) {
        if (stopped_[i]->gid() != gid)
            continue;
        TaskPtr task = stopped_[i];
        task->dropResume();
        auto it = tasks_.find(gid);
        // The map entry goes only if it is this very task; another one registered under the same
        // GID stays.
        if (it != tasks_.end() && it->second == task)
            tasks_.erase(it);
        // Erased by pointer rather than by i, as dropResume may have shifted the list.
        eraseTask(stopped_, task.get());
        return true;
    }
    return false;
}

void Engine::purgeDownloadResult()
{
    // Taken out first: dropResume may reach back into the engine.
    std::deque<TaskPtr> purged;
    purged.swap(stopped_);
    for (const auto& task : purged) {
        task->dropResume();
        auto it = tasks_.find(task->gid());
        if (it != tasks_.end() && it->second == task)
            tasks_.erase(it);
    }
}

void Engine::replaceTask(const TaskPtr& old, const TaskPtr& replacement)
{
    auto index = indexOf(active_, old.get());
    if (!index || replacement->gid() != old->gid())
        return;
    active_[*index] = replacement;
    tasks_[replacement->gid()] = replacement;
    // Must precede start: a result reported in any other state is ignored. The old task's late
    // reports are dropped the same way once it is Removed.
    replacement->state_ = TaskState::Active;
    replacement->reported_ = false;
    replacement->following_ = old->following_;
    old->state_ = TaskState::Removed;
    try {
        replacement->start();
    } catch (const Error& e) {
        replacement->fail(e.code, e.what());
    } catch (const std::exception& e) {
        replacement->fail(ErrorCode::Generic, e.what());
    }
}

}  // namespace tulvo
