// The engine's asio state, kept out of engine.h: the event loop, the tick
// timer and the services made on first use. Private to the engine's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/engine.h"
#include "engine/engine_service.h"
#include "engine/protocol_kind.h"
#include "engine/session_file.h"

namespace tulvo {

// The event loop, able to destroy its queued handlers (without running them)
// before it is itself destroyed.
struct LoopContext : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
};

// The paths that waiting and paused tasks' files claim, in normal form, so
// that a path check costs the same with a queue of ten or of a hundred
// thousand. Such a task runs nothing of its own: its paths change only with
// options (any set's change makes the index stale) or when it enters the
// queue again (the engine says so). Active tasks are read on every check.
struct ClaimedPaths {
    void markStale() { stale = true; }
    // Whether a waiting or paused task other than leaveOut claims the path
    // (normalised), asked for only when a queued task claims any path.
    bool claimedByQueued(const std::function<const std::string&()>& path, Gid leaveOut,
                         const std::map<Gid, TaskPtr>& tasks);

    std::unordered_multimap<std::string, std::weak_ptr<const Task>> byPath;
    uint64_t changes = 0;  // Options::changes() when byPath was built
    bool stale = true;
};

struct Engine::Loop {
    LoopContext io;
    // Keeps run() going until stopServices, even with nothing queued.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
        io.get_executor()};
    std::optional<boost::asio::steady_timer> timer{std::in_place, io};
    bool tickPending = false;
    std::unique_ptr<WorkPool> workPool;
    std::unique_ptr<StateStore> stateStore;
    // By rank: the order of shutdown and destruction.
    std::map<int, std::unique_ptr<EngineService>> services;
    ProtocolList protocols;
    ClaimedPaths claimed;
    // Held for the session file named now, from start-up or the first save.
    std::unique_ptr<SessionFileLock> sessionLock;

    Loop();  // both where the services' types are complete
    ~Loop();
};

// Position of a task in one of the engine's lists, by identity.
template <typename List>
std::optional<size_t> indexOf(const List& list, const Task* task)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == task)
            return i;
    return std::nullopt;
}

// Removes the task from the list; false when it was not there.
template <typename List>
bool eraseTask(List& list, const Task* task)
{
    auto i = indexOf(list, task);
    if (i)
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
    return i.has_value();
}

}  // namespace tulvo
