// The one owner of every download task: the map by GID, the active list, the
// waiting queue and the stopped list, the event listeners, the 1-second tick,
// the services made on first use, and the ordered shutdown. Everything here
// runs on the engine's event loop on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gid.h"
#include "engine/task.h"

namespace boost::asio {
class io_context;
}

namespace tulvo {

class Options;
class WorkPool;
class StateStore;
class EngineService;
class ProtocolList;
enum class ServiceRank : int;

using Listener = std::function<void(Event, const Task&)>;
using Follower = std::function<void(Task&)>;
// Runs once the shutdown has saved the session and before the loop stops;
// the loop stops when it calls proceed (once, on the loop).
using ShutdownHold = std::function<void(std::function<void()> proceed)>;

struct GlobalStat {
    int64_t downloadSpeed = 0;
    int64_t uploadSpeed = 0;
    size_t numActive = 0;
    size_t numWaiting = 0;  // paused tasks included
    size_t numStopped = 0;
    uint64_t numStoppedTotal = 0;
};

// A pending move of a download's files to another directory.
struct MoveJob {
    std::string dir;
    std::function<void(const std::string&)> reply;  // empty text: moved
    bool resumeAfterMove = false;
    bool inProgress = false;
};

// Where changePosition counts from.
enum PositionHow : int32_t { PosSet = 0, PosCur = 1, PosEnd = 2 };

class Engine {
public:
    explicit Engine(std::shared_ptr<Options> options);
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    boost::asio::io_context& ioContext();
    // The global option set; every download's own set has it as parent.
    const std::shared_ptr<Options>& options() const { return options_; }

    // --- listeners and the follower
    void addListener(Listener listener);
    void setFollower(Follower follower);
    // Calls every listener in the order they were added.
    void emit(Event event, const Task& task);

    // --- registry
    // Registers a new task (its GID must be unused) and queues it at the
    // position, or at the end when none is given or it is beyond the queue.
    void add(const TaskPtr& task, std::optional<size_t> position = std::nullopt);
    // Registers a task restored as a failed result.
    void addStopped(const TaskPtr& task, ErrorCode code, std::string message);
    TaskPtr findTask(Gid gid) const;
    // A full GID text or a unique prefix of 1 to 16 hex digits (any case).
    TaskPtr findTaskByText(std::string_view text) const;
    std::vector<TaskPtr> activeTasks() const { return active_; }
    // Downloads that ended (complete, failed or removed) since the start.
    uint64_t endedCount() const { return numStoppedTotal_; }
    const std::deque<TaskPtr>& waitingTasks() const { return waiting_; }
    const std::deque<TaskPtr>& stoppedTasks() const { return stopped_; }
    const std::map<Gid, TaskPtr>& allTasks() const { return tasks_; }
    // Whether another unfinished task lists a file at the path.
    bool isPathInUse(std::string_view path, Gid leaveOut) const;
    GlobalStat globalStat() const;
    // Error code of the last download that failed; None when none did.
    ErrorCode exitCode() const { return exitCode_; }
    bool shuttingDown() const { return shuttingDown_; }

    // --- scheduling
    // Posts one fill step unless one is pending.
    void schedule();

    // --- reports from tasks (Task::complete and Task::fail)
    void onTaskComplete(Task& task);
    void onTaskFailed(Task& task);

    // --- control
    // Asks an active task to stop; target Waiting, Paused or Removed.
    void stopTask(const TaskPtr& task, bool force, TaskState target);
    void pause(const TaskPtr& task, bool force);
    void unpause(const TaskPtr& task);
    void remove(const TaskPtr& task, bool force);  // may throw Error 1
    void pauseAll(bool force);
    void unpauseAll();
    // New 0-based place in the waiting queue; may throw Error 1.
    size_t changePosition(const TaskPtr& task, int64_t offset, int32_t how);
    void requeue(const TaskPtr& task);  // may throw Error 1
    bool removeDownloadResult(Gid gid);
    void purgeDownloadResult();
    // Puts a replacement with the same GID in an active task's place.
    void replaceTask(const TaskPtr& old, const TaskPtr& replacement);

    // --- moves of a download's files
    void moveDownload(const TaskPtr& task, const std::string& dir,
                      std::function<void(const std::string&)> reply);  // may throw Error 1
    const std::map<Gid, MoveJob>& moveJobs() const { return moves_; }

    // --- loop
    // Runs the event loop until shutdown has finished; returns the exit code.
    ErrorCode run();
    // Writes the session file now; false when the write failed or another
    // process writes that file.
    bool saveSession();
    // Makes this process the one that writes the session file named by
    // save-session (nothing when it names none), before any download is
    // added. Throws Error 28 when the file cannot be written or another
    // process holds it (SessionFileLock).
    void claimSessionFile();
    // After the global values changed (RPC changeGlobalOption).
    void changeGlobalOption(const std::vector<std::string>& names);
    // Begins the shutdown; a later forced call escalates once.
    void shutdown(bool force);
    // What must finish before the loop stops (the RPC server writing the
    // answers it owes); one at most, a later call replaces it.
    void setShutdownHold(ShutdownHold hold) { shutdownHold_ = std::move(hold); }

    // --- services, each made on first use and owned by the engine
    WorkPool& workPool();
    StateStore& stateStore();
    // The protocols' services (engine_service.h: useService); shut down and
    // destroyed in rank order.
    EngineService* findService(ServiceRank rank) const;
    EngineService& addService(ServiceRank rank, std::unique_ptr<EngineService> service);

    // --- the protocols: the kinds of download task creation makes, each
    // registered by its protocol
    ProtocolList& protocols();
    const ProtocolList& protocols() const;

private:
    struct Loop;

    void fill();
    size_t slotsInUse() const;
    void destroyServices();
    void applyOptionsToServices(const std::vector<std::string>& names);
    // Shuts the services of ranks from..below-1 down in rank order, each once
    // the one before has finished, then calls then.
    void shutdownServices(int from, int below, std::function<void()> then);
    void joinWorkPool();
    void startTask(const TaskPtr& task);
    void retire(const TaskPtr& task, TaskState finalState);
    void trimStopped();
    void stopDone(const TaskPtr& task, TaskState target);
    void startMove(const TaskPtr& task);
    void tick();
    void armTick();
    void finishShutdown();
    void stopServices();
    void stopLoop();
    void post(std::function<void()> handler);

    // Owns the io_context and the tick timer; made first, destroyed last.
    std::unique_ptr<Loop> loop_;
    std::shared_ptr<Options> options_;
    std::map<Gid, TaskPtr> tasks_;
    std::vector<TaskPtr> active_;
    std::deque<TaskPtr> waiting_;
    std::map<Gid, MoveJob> moves_;
    std::deque<TaskPtr> stopped_;
    uint64_t numStoppedTotal_ = 0;
    // A deque: a listener that adds a listener does not move itself.
    std::deque<Listener> listeners_;
    Follower follower_;
    ShutdownHold shutdownHold_;
    bool schedulePosted_ = false;
    bool shuttingDown_ = false;
    bool forced_ = false;
    // The exit waited for the syncs of the downloads that just completed.
    bool settleWaited_ = false;
    bool finishing_ = false;
    ErrorCode exitCode_ = ErrorCode::None;
    std::chrono::steady_clock::time_point startTime_;
    std::chrono::steady_clock::time_point lastSessionSave_;
    std::chrono::steady_clock::time_point lastStateSave_;
    // Callbacks handed to tasks hold this weakly, so a completion that
    // arrives after the engine is gone does nothing.
    std::shared_ptr<Engine*> self_;
    // Services (work pool, state store, the protocols' services) and the
    // protocol list live in the loop record so that this header needs none of
    // their definitions.
};

}  // namespace tulvo
