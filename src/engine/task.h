// The abstract download task. The engine owns every task through shared
// pointers, drives it only through the virtual operations below, and learns
// of its end only through complete() and fail().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/gid.h"

namespace tulvo {

class Engine;
class Options;

// The JSON value status objects are written into (keys keep insertion order).
using Json = nlohmann::ordered_json;

enum class TaskState : int32_t {
    Waiting = 0,
    Active = 1,
    Paused = 2,
    Complete = 3,
    Error = 4,
    Removed = 5,
};

// "waiting", "active", ...: the values of the status key "status".
std::string_view taskStateText(TaskState state);

enum class Event : int32_t {
    Start = 0,
    Pause = 1,
    Stop = 2,
    Complete = 3,
    Error = 4,
    BtComplete = 5,
};

// The notification method name ("tulvo.onDownloadStart"...); empty for any
// other value.
std::string eventName(Event event);

struct FileUri {
    std::string uri;
    bool used = false;  // at least one connection was ever launched on it
    std::string effectiveUrl;  // after redirects; empty when none
};

struct FileEntry {
    int32_t index = 0;  // 1-based
    std::string path;  // may be empty while unknown
    int64_t length = 0;
    int64_t completedLength = 0;
    bool selected = true;
    std::vector<FileUri> uris;
};

// Pairs of existing path and new path.
using MovePlan = std::vector<std::pair<std::string, std::string>>;

// True when the requested keys are empty or hold the key.
bool wantsKey(const std::vector<std::string>& keys, std::string_view key);

// One file as status objects and the RPC file calls show it.
void writeFileObject(Json& out, const FileEntry& file);

class Task : public std::enable_shared_from_this<Task> {
public:
    Task(Engine& engine, Gid gid, std::shared_ptr<Options> options);
    virtual ~Task();

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Begin or resume. The engine has already set Active and raised Start.
    // May throw; the engine turns that into fail().
    virtual void start() = 0;
    // Stop all work and call done once, on the loop, when nothing of the task
    // runs any more. A later call replaces a pending done, which is then
    // never called.
    virtual void stop(bool force, std::function<void()> done) = 0;
    virtual int64_t totalLength() const = 0;
    virtual int64_t completedLength() const = 0;
    virtual int64_t downloadSpeed() const;
    // Bytes received since this task object was made, that is in this run;
    // only its growth is read. The default is the progress, for kinds that
    // do not count their own.
    virtual int64_t receivedLength() const;
    virtual int64_t uploadSpeed() const;
    virtual int64_t uploadLength() const;
    virtual int32_t connections() const;
    virtual std::vector<FileEntry> files() const = 0;
    // The paths of files(), without the rest: what the path-in-use check
    // asks of every running download at each start.
    virtual std::vector<std::string> filePaths() const;
    // Passes each of filePaths() to test until one passes; whether one did.
    // A kind that holds its paths lends them instead of copying.
    virtual bool anyFilePath(const std::function<bool(const std::string&)>& test) const;
    // Subclasses call the base first, then add their keys under wantsKey.
    virtual void writeStatus(Json& out, const std::vector<std::string>& keys) const;
    // A short text the console readout shows after the figures (a live
    // stream's start it waits for); empty: none.
    virtual std::string readoutNote() const { return {}; }
    virtual std::vector<std::string> uris() const = 0;
    virtual void saveResume();
    virtual void loadResume();
    virtual void dropResume();
    // Task creation drew the GID in this run rather than taking a given one:
    // nothing can be stored under it yet, so no look-up is due.
    virtual void gidDrawn();
    // A live option changed for this running task.
    virtual void optionChanged(std::string_view name);
    // The renames that would move the files into dir; empty: cannot be moved.
    virtual std::optional<MovePlan> planMove(const std::string& dir) const;
    virtual void setDir(const std::string& dir);
    // Whether the task takes a max-concurrent-downloads slot while active.
    virtual bool countsAsActive() const;
    // Every byte the download wants is in and verified, though it may still
    // be shared with peers: a run interrupted now has finished it.
    virtual bool dataComplete() const;
    // False while a complete download's data is not yet durable: until then
    // the session file keeps it, to be continued, as a crash may lose it.
    virtual bool settled() const { return true; }
    // False when the index is invalid or the task has no URIs.
    virtual bool changeUri(uint32_t index, const std::vector<std::string>& remove,
                           const std::vector<std::string>& add, int32_t position);

    // Hand the task's result to the engine; once, while it is active.
    void complete();
    void fail(ErrorCode code, std::string message);

    Engine& engine() const { return engine_; }
    Gid gid() const { return gid_; }
    const std::shared_ptr<Options>& options() const { return options_; }
    TaskState state() const { return state_; }
    bool stopping() const { return stopping_; }
    ErrorCode errorCode() const { return errorCode_; }
    const std::string& errorMessage() const { return errorMessage_; }

    // Follow links, set by the follower when a downloaded file describes further downloads.
    Gid following() const { return following_; }
    void setFollowing(Gid gid) { following_ = gid; }
    const std::vector<Gid>& followedBy() const { return followedBy_; }
    void addFollowedBy(Gid gid) { followedBy_.push_back(gid); }

private:
    friend class Engine;

    Gid following_ = 0;
    std::vector<Gid> followedBy_;
    Engine& engine_;
    const Gid gid_;
    std::shared_ptr<Options> options_;
    TaskState state_ = TaskState::Waiting;
    bool stopping_ = false;
    ErrorCode errorCode_ = ErrorCode::None;
    std::string errorMessage_;
    // Counts stop requests so that only the latest stop's completion acts.
    uint64_t stopSerial_ = 0;
    // complete() or fail() was called in this run; the retire is pending.
    bool reported_ = false;
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace tulvo
