// The engine's life: the event loop with its recovery from stray exceptions,
// the 1-second tick, session saving, global option changes, the services made
// on first use and the ordered shutdown.
#include <climits>
#include <exception>

#include <boost/asio/post.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/option_table.h"
#include "core/options.h"
#include "core/path.h"
#include "core/process.h"
#include "engine/engine.h"
#include "engine/engine_loop_state.h"
#include "engine/engine_service.h"
#include "engine/session_file.h"
#include "engine/work_pool.h"

namespace tulvo {

namespace {

constexpr unsigned kSessionFileMode = 0600;  // it holds secrets

int64_t secondsSince(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

ErrorCode Engine::run()
{
    tick();
    schedule();
    for (;;) {
        try {
            loop_->io.run();
            break;
        } catch (const std::exception& e) {
            // The queued work stays queued; one bad handler never ends the run.
            log::error("Unhandled error: {}", e.what());
        }
    }
    return exitCode_;
}

void Engine::tick()
{
    log::flush();
    const auto now = std::chrono::steady_clock::now();

    const int64_t stateInterval = options_->getInt("state-save-interval");
    if (secondsSince(lastStateSave_, now) >= stateInterval) {
        lastStateSave_ = now;
        for (const auto& task : activeTasks())
            task->saveResume();
    }

    const int64_t sessionInterval = options_->getInt("save-session-interval");
    if (sessionInterval > 0 && secondsSince(lastSessionSave_, now) >= sessionInterval) {
        lastSessionSave_ = now;
        saveSession();
    }

    const int64_t stopAfter = options_->getInt("stop");
    if (stopAfter > 0 && secondsSince(startTime_, now) >= stopAfter)
        shutdown(false);

    const int64_t watched = options_->getInt("stop-with-process");
    if (watched > 0 && watched <= INT32_MAX && !isProcessRunning(static_cast<int32_t>(watched))) {
        log::notice("Process {} ended; shutting down", watched);
        shutdown(false);
    }

    armTick();
}

void Engine::armTick()
{
    if (!loop_->timer || loop_->io.stopped())
        return;
    loop_->timer->expires_after(std::chrono::seconds(1));
    loop_->tickPending = true;
    loop_->timer->async_wait([this](const boost::system::error_code& ec) {
        loop_->tickPending = false;
        if (ec || loop_->io.stopped())
            return;
        tick();
    });
}

void Engine::claimSessionFile()
{
    const std::string path = options_->get("save-session");
    if (path.empty()) {
        loop_->sessionLock.reset();
        return;
    }
    if (loop_->sessionLock && loop_->sessionLock->sessionPath() == path)
        return;
    // The new lock first: a change back and forth never leaves a gap.
    auto lock = std::make_unique<SessionFileLock>(path);
    loop_->sessionLock = std::move(lock);
}

bool Engine::saveSession()
{
    const std::string path = options_->get("save-session");
    if (path.empty())
        return true;
    // save-session may have been changed since start-up: the file it names
    // now is written only once this process holds it.
    try {
        claimSessionFile();
    } catch (const Error& e) {
        log::error("{}; the session was not saved", e.what());
        return false;
    }
    std::vector<TaskPtr> tasks(active_.begin(), active_.end());
    tasks.insert(tasks.end(), waiting_.begin(), waiting_.end());
    tasks.insert(tasks.end(), stopped_.begin(), stopped_.end());
    if (!writeFileAtomic(path, serializeSession(tasks), kSessionFileMode)) {
        log::error("Could not write the session file {}", path);
        return false;
    }
    return true;
}

void Engine::changeGlobalOption(const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (name == "max-concurrent-downloads")
            schedule();
    const auto running = activeTasks();
    for (const auto& name : names) {
        const OptionDef* row = findOption(name);
        if (!row || !row->has(OptionFlag::Live))
            continue;
        for (const auto& task : running)
            if (!task->options()->hasLocal(name))
                task->optionChanged(name);
    }
    applyOptionsToServices(names);
}

void Engine::shutdown(bool force)
{
    if (shuttingDown_ && (!force || forced_))
        return;
    shuttingDown_ = true;
    if (force)
        forced_ = true;
    log::notice("Shutting down");
    if (active_.empty()) {
        post([this] { finishShutdown(); });
        return;
    }
    for (const auto& task : activeTasks())
        if (force || !task->stopping())
            stopTask(task, force, TaskState::Waiting);
}

void Engine::finishShutdown()
{
    if (finishing_)
        return;
    // Downloads that completed a moment ago leave their records (resume row,
    // session entry) once their data is durable: the exit waits for that
    // sync, which the write-back started as their blocks were written keeps
    // short. A forced exit does not wait.
    if (loop_->workPool && !forced_ && !settleWaited_) {
        settleWaited_ = true;
        loop_->workPool->whenSettled([alive = std::weak_ptr<Engine*>(self_)] {
            if (auto engine = alive.lock())
                (*engine)->finishShutdown();
        });
        return;
    }
    finishing_ = true;
    saveSession();
    // A service may finish on a later turn (a network node once its port
    // mappings are gone); the next waits for it.
    shutdownServices(0, static_cast<int>(afterShutdownHold), [this] { stopServices(); });
}

void Engine::stopServices()
{
    // The loop keeps running until the holder lets it go.
    if (shutdownHold_) {
        ShutdownHold hold = std::move(shutdownHold_);
        shutdownHold_ = nullptr;
        hold([alive = std::weak_ptr<Engine*>(self_)] {
            if (auto engine = alive.lock())
                (*engine)->stopServices();
        });
        return;
    }
    // The late services after the holder: an answer still owed may wait on them.
    shutdownServices(static_cast<int>(afterShutdownHold), INT_MAX, [this] { stopLoop(); });
}

void Engine::stopLoop()
{
    if (loop_->timer && loop_->tickPending)
        loop_->timer->cancel();
    // Queued jobs finish; the completions they post are not run, since the
    // loop stops next.
    joinWorkPool();
    loop_->guard.reset();
    loop_->io.stop();
}

}  // namespace tulvo
