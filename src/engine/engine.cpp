// The engine's registry and scheduling: the task map, the three lists, the
// fill step under the concurrency limit, and the retiring of finished tasks.
// Calls into tasks may re-enter the engine (a start that completes at once,
// a completion that adds downloads), so no list iterator is held across them.
#include "engine/engine.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/post.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "engine/engine_loop_state.h"

namespace tulvo {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The form samePath compares: either separator, "." and ".." resolved.
std::string normalPath(std::string_view text)
{
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return pathToUtf8(pathFromUtf8(slashed).lexically_normal());
}

// The last component of a path; empty when normalising could change it.
std::string_view plainName(std::string_view text)
{
    // A scan from the end: find_last_of runs memchr over its set per byte.
    size_t start = text.size();
    while (start > 0 && text[start - 1] != '/' && text[start - 1] != '\\')
        --start;
    const std::string_view name = text.substr(start);
    return name == "." || name == ".." ? std::string_view() : name;
}

}  // namespace

Engine::Engine(std::shared_ptr<Options> options)
    : loop_(std::make_unique<Loop>()),
      options_(std::move(options)),
      self_(std::make_shared<Engine*>(this))
{
    auto now = std::chrono::steady_clock::now();
    startTime_ = now;
    lastSessionSave_ = now;
    lastStateSave_ = now;
}

Engine::~Engine()
{
    // Callbacks still held by tasks or services must find the engine gone.
    self_.reset();
    // Tasks first, while the services they may call still exist. They go in
    // the order of the lists, about the order they were made in, rather than
    // by GID: freed in random order, a thousand downloads' memory took
    // milliseconds longer to give back.
    tasks_.clear();
    moves_.clear();
    stopped_.clear();
    waiting_.clear();
    active_.clear();
    // Handlers still queued may hold the last reference to a task and its
    // open files. Once the pool has finished its jobs (and so posts nothing
    // more), they are destroyed without running, while every service those
    // objects use still exists.
    joinWorkPool();
    loop_->io.shutdown();
    destroyServices();
    loop_->timer.reset();
    follower_ = nullptr;
    listeners_.clear();
    loop_.reset();
}

boost::asio::io_context& Engine::ioContext() { return loop_->io; }

void Engine::post(std::function<void()> handler) { boost::asio::post(loop_->io, std::move(handler)); }

void Engine::addListener(Listener listener)
{
    if (listener)
        listeners_.push_back(std::move(listener));
}

void Engine::setFollower(Follower follower) { follower_ = std::move(follower); }

void Engine::emit(Event event, const Task& task)
{
    // A listener added while an event is delivered hears the next one.
    const size_t count = listeners_.size();
    for (size_t i = 0; i < count; ++i)
        listeners_[i](event, task);
}

void Engine::add(const TaskPtr& task, std::optional<size_t> position)
{
    tasks_[task->gid()] = task;
    task->state_ = task->options_->getBool("pause") ? TaskState::Paused : TaskState::Waiting;
    task->options_->erase("pause");
    task->loadResume();
    loop_->claimed.markStale();
    if (position && *position < waiting_.size())
        waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(*position), task);
    else
        waiting_.push_back(task);
    // A paused download cannot start, and the walk of the queue would pass
    // every other paused one for each of thousands of adds.
    if (task->state_ == TaskState::Waiting)
        schedule();
}

void Engine::addStopped(const TaskPtr& task, ErrorCode code, std::string message)
{
    tasks_[task->gid()] = task;
    task->state_ = TaskState::Error;
    task->errorCode_ = code;
    task->errorMessage_ = std::move(message);
    task->options_->erase("pause");
    task->loadResume();
    stopped_.push_back(task);
}

TaskPtr Engine::findTask(Gid gid) const
{
    auto it = tasks_.find(gid);
    return it == tasks_.end() ? nullptr : it->second;
}

TaskPtr Engine::findTaskByText(std::string_view text) const
{
    if (auto gid = parseGid(text))
        return findTask(*gid);
    if (text.empty() || text.size() > 16 || !std::all_of(text.begin(), text.end(), isHexDigit))
        return nullptr;
    TaskPtr match;
    for (const auto& [gid, task] : tasks_) {
        std::string full = formatGid(gid);
        bool same = true;
        for (size_t i = 0; i < text.size() && same; ++i)
            same = lower(text[i]) == full[i];
        if (!same)
            continue;
        if (match)
            return nullptr;  // ambiguous
        match = task;
    }
    return match;
}

bool Engine::isPathInUse(std::string_view path, Gid leaveOut) const
{
    if (path.empty())
        return false;  // unknown paths never match
    // Normalising costs more than the rest of the check: the wanted path is
    // normalised only once another path has the same name.
    std::optional<std::string> wanted;
    const auto normalWanted = [&]() -> const std::string& {
        if (!wanted)
            wanted = normalPath(path);
        return *wanted;
    };
    const std::string_view wantedName = plainName(path);
    const std::function<bool(const std::string&)> same = [&](const std::string& other) {
        if (other.empty())
            return false;
        const std::string_view name = plainName(other);
        if (!wantedName.empty() && !name.empty() && name != wantedName)
            return false;
        return normalPath(other) == normalWanted();
    };
    for (const auto& task : active_) {
        if (task->gid() == leaveOut || task->state() != TaskState::Active)
            continue;
        if (task->anyFilePath(same))
            return true;
    }
    return loop_->claimed.claimedByQueued(normalWanted, leaveOut, tasks_);
}

bool ClaimedPaths::claimedByQueued(const std::function<const std::string&()>& path, Gid leaveOut,
                                   const std::map<Gid, TaskPtr>& tasks)
{
    const auto queued = [](const Task& task) {
        return task.state() == TaskState::Waiting || task.state() == TaskState::Paused;
    };
    if (stale || changes != Options::changes()) {
        byPath.clear();
        changes = Options::changes();
        stale = false;
        for (const auto& [gid, task] : tasks) {
            if (!queued(*task))
                continue;
            for (const auto& path : task->filePaths())
                if (!path.empty())
                    byPath.emplace(normalPath(path), task);
        }
    }
    if (byPath.empty())
        return false;
    // A task indexed while queued may have started or ended since.
    const auto [first, last] = byPath.equal_range(path());
    for (auto it = first; it != last; ++it) {
        const auto task = it->second.lock();
        if (task && task->gid() != leaveOut && queued(*task))
            return true;
    }
    return false;
}

GlobalStat Engine::globalStat() const
{
    GlobalStat stat;
    for (const auto& task : active_) {
        stat.downloadSpeed += task->downloadSpeed();
        stat.uploadSpeed += task->uploadSpeed();
    }
    stat.numActive = active_.size();
    stat.numWaiting = waiting_.size();
    stat.numStopped = stopped_.size();
    stat.numStoppedTotal = numStoppedTotal_;
    return stat;
}

void Engine::schedule()
{
    if (schedulePosted_)
        return;
    schedulePosted_ = true;
    post([this] {
        schedulePosted_ = false;
        fill();
    });
}

size_t Engine::slotsInUse() const
{
    size_t used = 0;
    for (const auto& task : active_)
        if (task->countsAsActive())
            ++used;
    return used;
}

void Engine::fill()
{
    if (shuttingDown_)
        return;
    const int64_t limit = options_->getInt("max-concurrent-downloads");
    size_t i = 0;
    while (i < waiting_.size() && !shuttingDown_) {
        if (static_cast<int64_t>(slotsInUse()) >= limit)
            break;
        if (waiting_[i]->state() != TaskState::Waiting) {
            ++i;  // paused: keeps its place
            continue;
        }
        TaskPtr task = waiting_[i];
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        startTask(task);
        // The start may have added, paused or removed tasks anywhere in the
        // queue; walk again from the front (only paused tasks lie before i).
        i = 0;
    }
    if (shuttingDown_ || !active_.empty())
        return;
    for (const auto& task : waiting_)
        if (task->state() == TaskState::Waiting)
            return;
    if (!options_->getBool("enable-rpc"))
        shutdown(false);
}

void Engine::startTask(const TaskPtr& task)
{
    task->reported_ = false;
    task->state_ = TaskState::Active;
    active_.push_back(task);
    emit(Event::Start, *task);
    try {
        task->start();
    } catch (const Error& e) {
        task->fail(e.code, e.what());
    } catch (const std::exception& e) {
        task->fail(ErrorCode::Generic, e.what());
    }
}

void Engine::onTaskComplete(Task& task)
{
    // A task reports once, while active; anything else would put it in two lists.
    if (task.reported_ || task.state_ != TaskState::Active) {
        log::debug("{}: ignored a second result", formatGid(task.gid()));
        return;
    }
    task.reported_ = true;
    TaskPtr self = task.shared_from_this();
    self->saveResume();
    if (follower_)
        follower_(*self);
    for (const ProtocolKind& kind : protocols().kinds())
        if (kind.followFinished)
            kind.followFinished(*this, *self);
    post([this, self] { retire(self, TaskState::Complete); });
}

void Engine::onTaskFailed(Task& task)
{
    if (task.reported_ || task.state_ != TaskState::Active) {
        log::debug("{}: ignored a second result", formatGid(task.gid()));
        return;
    }
    task.reported_ = true;
    TaskPtr self = task.shared_from_this();
    self->saveResume();
    log::notice("Download {} failed: {}", formatGid(self->gid()), self->errorMessage());
    exitCode_ = self->errorCode();
    post([this, self] { retire(self, TaskState::Error); });
}

void Engine::retire(const TaskPtr& task, TaskState finalState)
{
    task->state_ = finalState;
    eraseTask(active_, task.get());
    stopped_.push_back(task);
    ++numStoppedTotal_;
    switch (finalState) {
    case TaskState::Complete:
        emit(Event::Complete, *task);
        break;
    case TaskState::Error:
        emit(Event::Error, *task);
        break;
    default:
        task->dropResume();
        emit(Event::Stop, *task);
        break;
    }
    trimStopped();
    // A task that reported its result while being stopped for shutdown ends
    // here rather than in its stop completion.
    if (shuttingDown_ && active_.empty())
        finishShutdown();
    schedule();
}

void Engine::trimStopped()
{
    const int64_t limit = std::max<int64_t>(0, options_->getInt("max-download-result"));
    const bool keepUnfinished = options_->getBool("keep-unfinished-download-result");
    size_t i = 0;
    while (static_cast<int64_t>(stopped_.size()) > limit && i < stopped_.size()) {
        TaskPtr task = stopped_[i];
        if (keepUnfinished && task->state() != TaskState::Complete) {
            ++i;
            continue;
        }
        auto it = tasks_.find(task->gid());
        if (it != tasks_.end() && it->second == task)
            tasks_.erase(it);
        stopped_.erase(stopped_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace tulvo
